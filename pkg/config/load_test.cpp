#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/config/config.hpp"

namespace tavrel::config {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
namespace fs = std::filesystem;

class LoadTest : public ::testing::Test {
 protected:
  LoadTest() : root_(fs::canonical(dir_.path()).native()), file_(dir_ / "config.json") {}

  // A valid one-repository document; patch is merged into the entry (a
  // null member removes it).
  Value Doc(const Value& entry_patch = Value::object()) const {
    Value entry = {{"id", "docs"},
                   {"repo_url", "svn+ssh://_tavrel-data@svn.example.org/repos/docs"},
                   {"local_path", root_ + "/docs"},
                   {"commit_interval", "30s"}};
    entry.merge_patch(entry_patch);
    return {{"transport", {{"identity_file", "/keys/id"}, {"known_hosts", "/keys/known_hosts"}}},
            {"repositories", Value::array({entry})}};
  }

  base::Result<std::vector<Repo>> LoadText(std::string_view text) {
    testing::WriteFile(file_, text);
    return Load(file_);
  }
  base::Result<std::vector<Repo>> LoadDoc(const Value& doc) { return LoadText(doc.dump()); }

  std::string Quoted() const { return base::Quote(file_.native()); }

  testing::TempDir dir_;
  std::string root_;
  fs::path file_;
};

TEST_F(LoadTest, FullConfigWithTwoRepositories) {
  fs::create_directories(root_ + "/docs");
  const std::string text = R"({
    "server_id": "  srv-1 ",
    "server_display_name": "Main office",
    "client_role": "normal",
    "transport": {"identity_file": " /keys//id ", "known_hosts": "/keys/./known_hosts"},
    "projection": null,
    "repositories": [
      {
        "id": " docs ",
        "repo_url": " svn+ssh://_tavrel-data@svn.example.org/repos/docs ",
        "local_path": " )" +
                           root_ + R"(/docs/ ",
        "watch_interval": "2s",
        "commit_interval": "1m30s",
        "access": " r ",
        "global_slots": -3,
        "max_batch_files": 500,
        "max_batch_mib": 64.5,
        "backlog_flush_mib": 128,
        "shutdown_commit_timeout": "45s",
        "lock_first": true,
        "edit_passports": true,
        "edit_passport_ttl": "20m",
        "edit_passport_heartbeat": "1m",
        "edit_passport_max_session": "8h",
        "edit_passport_close_grace": "10s",
        "shout_patterns": [" urgent ", "urgent", "", "fire|flood", null],
        "rate_limit_shout": "0",
        "poll_interval": "5m",
        "commit_tiers": [{"max_mb": 10, "interval": " 10s "}, {"max_mb": 50.5, "interval": "1m"}, {"max_mb": 0, "interval": "5m"}]
      },
      {
        "id": "media",
        "repo_url": "SVN+SSH://_tavrel-client@svn.example.org/repos/media",
        "local_path": ")" + root_ +
                           R"(/media",
        "commit_interval": "1h",
        "watch_interval": null
      }
    ]
  })";
  auto repos = LoadText(text);
  ASSERT_TRUE(repos) << repos.error().Message();
  ASSERT_EQ(repos->size(), 2u);

  const Repo& a = (*repos)[0];
  EXPECT_EQ(a.ID, "docs");
  EXPECT_EQ(a.RepoURL, "svn+ssh://_tavrel-data@svn.example.org/repos/docs");
  EXPECT_EQ(a.LocalPath, root_ + "/docs");
  EXPECT_EQ(a.SSHIdentityFile, "/keys/id");
  EXPECT_EQ(a.SSHKnownHosts, "/keys/known_hosts");
  EXPECT_EQ(a.SSHHostName, "");
  EXPECT_EQ(a.SSHPort, 0);
  EXPECT_EQ(a.SessionTimeout, 0s);
  EXPECT_EQ(a.ServerID, "srv-1");
  EXPECT_EQ(a.ServerDisplayName, "Main office");
  EXPECT_EQ(a.ClientRole, "normal");
  EXPECT_EQ(a.Access, "r");
  EXPECT_EQ(a.Purpose, "");
  EXPECT_FALSE(a.Sparse);
  EXPECT_FALSE(a.Anchor);
  EXPECT_EQ(a.WatchInterval, 2s);
  EXPECT_EQ(a.CommitInterval, 90s);
  EXPECT_EQ(a.GlobalSlots, -3);
  EXPECT_EQ(a.MaxBatchFiles, 500);
  EXPECT_EQ(a.MaxBatchMiB, 64.5);
  EXPECT_EQ(a.BacklogFlushMiB, 128);
  EXPECT_EQ(a.ShutdownCommitTimeout, 45s);
  EXPECT_TRUE(a.LockFirst);
  EXPECT_TRUE(a.EditPassports);
  EXPECT_EQ(a.EditPassportTTL, 20min);
  EXPECT_EQ(a.EditPassportHeartbeat, 1min);
  EXPECT_EQ(a.EditPassportMaxSession, 8h);
  EXPECT_EQ(a.EditPassportCloseGrace, 10s);
  EXPECT_THAT(a.ShoutPatterns, ::testing::ElementsAre("urgent", "fire|flood"));
  EXPECT_EQ(a.RateLimitShout, 0s);
  EXPECT_EQ(a.PollInterval, 5min);
  ASSERT_EQ(a.CommitTiers.size(), 3u);
  EXPECT_EQ(a.CommitTiers[0].MaxMB, 10);
  EXPECT_EQ(a.CommitTiers[0].Interval, 10s);
  EXPECT_EQ(a.CommitTiers[1].MaxMB, 50.5);
  EXPECT_EQ(a.CommitTiers[1].Interval, 1min);
  EXPECT_EQ(a.CommitTiers[2].MaxMB, 0);
  EXPECT_EQ(a.CommitTiers[2].Interval, 5min);

  const Repo& b = (*repos)[1];
  EXPECT_EQ(b.ID, "media");
  // The scheme is kept in its canonical lower case, so that every later
  // test of the URL's transport sees the one spelling.
  EXPECT_EQ(b.RepoURL, "svn+ssh://_tavrel-client@svn.example.org/repos/media");
  // Missing folders keep their cleaned absolute path.
  EXPECT_EQ(b.LocalPath, root_ + "/media");
  EXPECT_EQ(b.Access, "rw");
  EXPECT_EQ(b.WatchInterval, 0s);
  EXPECT_EQ(b.CommitInterval, 1h);
  // Passport settings stay unset; the defaults only serve the checks.
  EXPECT_EQ(b.EditPassportTTL, 0s);
  EXPECT_EQ(b.EditPassportHeartbeat, 0s);
  EXPECT_TRUE(b.ShoutPatterns.empty());
  EXPECT_TRUE(b.CommitTiers.empty());
  EXPECT_EQ(b.ServerID, "srv-1");
}

TEST_F(LoadTest, DefaultsOfTheServerSection) {
  auto repos = LoadDoc(Doc());
  ASSERT_TRUE(repos) << repos.error().Message();
  ASSERT_EQ(repos->size(), 1u);
  EXPECT_EQ((*repos)[0].ServerID, "default");
  EXPECT_EQ((*repos)[0].ServerDisplayName, "default");
  EXPECT_EQ((*repos)[0].ClientRole, "normal");
  EXPECT_EQ((*repos)[0].Access, "rw");
}

TEST_F(LoadTest, ReadOnlyRoleForcesReadAccess) {
  Value doc = Doc({{"access", "rw"}});
  doc["client_role"] = " ro ";
  auto repos = LoadDoc(doc);
  ASSERT_TRUE(repos) << repos.error().Message();
  EXPECT_EQ((*repos)[0].Access, "r");
  EXPECT_EQ((*repos)[0].ClientRole, "ro");
}

TEST_F(LoadTest, EntryRules) {
  const std::string local = root_ + "/docs";
  const struct {
    const char* name;
    Value patch;
    std::string want;
  } cases[] = {
      {"empty id", {{"id", " "}}, "config[0]: missing 'id'"},
      {"no id", {{"id", nullptr}}, "config[0]: missing 'id'"},
      {"empty url", {{"repo_url", ""}}, "config[0]: missing 'repo_url'"},
      {"https url",
       {{"repo_url", "https://svn.example.org/r"}},
       R"(config[0].repo_url: svn+ssh:// transport required: "https://svn.example.org/r")"},
      {"no user",
       {{"repo_url", "svn+ssh://svn.example.org/r"}},
       R"(config[0].repo_url: svn+ssh:// transport required: "svn+ssh://svn.example.org/r")"},
      {"other user",
       {{"repo_url", "svn+ssh://alice@svn.example.org/r"}},
       R"(config[0].repo_url: svn+ssh:// transport required: "svn+ssh://alice@svn.example.org/r")"},
      {"user only in the path",
       {{"repo_url", "svn+ssh://svn.example.org/_tavrel-data@x/r"}},
       R"(config[0].repo_url: svn+ssh:// transport required: "svn+ssh://svn.example.org/_tavrel-data@x/r")"},
      {"no host",
       {{"repo_url", "svn+ssh://_tavrel-data@/r"}},
       R"(config[0].repo_url: svn+ssh:// transport required: "svn+ssh://_tavrel-data@/r")"},
      {"unparsable",
       {{"repo_url", "svn+ssh://_tavrel-data@ho st/r"}},
       R"(config[0].repo_url: svn+ssh:// transport required: "svn+ssh://_tavrel-data@ho st/r")"},
      {"port",
       {{"repo_url", "svn+ssh://_tavrel-data@svn.example.org:22/r"}},
       "config[0].repo_url: svn+ssh URL must not contain password, port, query or fragment"},
      {"empty port",
       {{"repo_url", "svn+ssh://_tavrel-data@svn.example.org:/r"}},
       "config[0].repo_url: svn+ssh URL must not contain password, port, query or fragment"},
      {"password",
       {{"repo_url", "svn+ssh://_tavrel-data:secret@svn.example.org/r"}},
       "config[0].repo_url: svn+ssh URL must not contain password, port, query or fragment"},
      {"query",
       {{"repo_url", "svn+ssh://_tavrel-data@svn.example.org/r?x=1"}},
       "config[0].repo_url: svn+ssh URL must not contain password, port, query or fragment"},
      {"fragment",
       {{"repo_url", "svn+ssh://_tavrel-data@svn.example.org/r#top"}},
       "config[0].repo_url: svn+ssh URL must not contain password, port, query or fragment"},
      {"empty local path", {{"local_path", "  "}}, "config[0]: missing 'local_path'"},
      {"relative local path", {{"local_path", "docs/x"}}, R"(config[0].local_path: absolute path required: "docs/x")"},
      {"bad watch", {{"watch_interval", "soon"}}, "config[0].watch_interval: positive duration required"},
      {"zero watch", {{"watch_interval", "0s"}}, "config[0].watch_interval: positive duration required"},
      {"no commit interval", {{"commit_interval", nullptr}}, "config[0].commit_interval: empty"},
      {"blank commit interval", {{"commit_interval", "  "}}, "config[0].commit_interval: empty"},
      {"bad commit interval",
       {{"commit_interval", "often"}},
       R"(config[0].commit_interval: time: invalid duration "often")"},
      {"zero commit interval", {{"commit_interval", "0"}}, "config[0].commit_interval: positive duration required"},
      {"negative commit interval",
       {{"commit_interval", "-5s"}},
       "config[0].commit_interval: positive duration required"},
      {"negative shout rate",
       {{"rate_limit_shout", "-1s"}},
       "config[0].rate_limit_shout: non-negative duration required"},
      {"bad shout rate", {{"rate_limit_shout", "x"}}, "config[0].rate_limit_shout: non-negative duration required"},
      {"zero poll", {{"poll_interval", "0"}}, "config[0].poll_interval: positive duration required"},
      {"bad shutdown timeout",
       {{"shutdown_commit_timeout", "1x"}},
       "config[0].shutdown_commit_timeout: positive duration required"},
      {"zero ttl", {{"edit_passport_ttl", "0"}}, "config[0].edit_passport_ttl: positive duration required"},
      {"negative heartbeat",
       {{"edit_passport_heartbeat", "-1m"}},
       "config[0].edit_passport_heartbeat: positive duration required"},
      {"bad max session",
       {{"edit_passport_max_session", "long"}},
       "config[0].edit_passport_max_session: positive duration required"},
      {"zero close grace",
       {{"edit_passport_close_grace", "0s"}},
       "config[0].edit_passport_close_grace: positive duration required"},
      {"ttl below default heartbeat",
       {{"edit_passport_ttl", "4m"}},
       "config[0]: edit_passport_heartbeat must be shorter than edit_passport_ttl"},
      {"heartbeat equal to ttl",
       {{"edit_passport_ttl", "20m"}, {"edit_passport_heartbeat", "20m"}},
       "config[0]: edit_passport_heartbeat must be shorter than edit_passport_ttl"},
      {"max session below default ttl",
       {{"edit_passport_max_session", "10m"}},
       "config[0]: edit_passport_max_session must be >= edit_passport_ttl"},
      {"negative files", {{"max_batch_files", -1}}, "config[0]: batch limits must not be negative"},
      {"negative mib", {{"max_batch_mib", -0.5}}, "config[0]: batch limits must not be negative"},
      {"negative flush", {{"backlog_flush_mib", -1}}, "config[0]: batch limits must not be negative"},
      {"flush below batch",
       {{"max_batch_mib", 10}, {"backlog_flush_mib", 5}},
       "config[0]: backlog_flush_mib must be >= max_batch_mib"},
      {"tier without interval",
       {{"commit_tiers", {{{"max_mb", 10}}}}},
       "config[0].commit_tiers[0]: positive interval required"},
      {"tier zero interval",
       {{"commit_tiers", {{{"max_mb", 10}, {"interval", "0s"}}}}},
       "config[0].commit_tiers[0]: positive interval required"},
      {"tier negative size",
       {{"commit_tiers", {{{"max_mb", -1}, {"interval", "1s"}}}}},
       "config[0].commit_tiers[0].max_mb: value must not be negative"},
      {"tiers 10, 10",
       {{"commit_tiers", {{{"max_mb", 10}, {"interval", "1s"}}, {{"max_mb", 10}, {"interval", "2s"}}}}},
       "config[0].commit_tiers[1].max_mb: values must increase"},
      {"tiers 10, 5",
       {{"commit_tiers", {{{"max_mb", 10}, {"interval", "1s"}}, {{"max_mb", 5}, {"interval", "2s"}}}}},
       "config[0].commit_tiers[1].max_mb: values must increase"},
      {"tiers 0, 10",
       {{"commit_tiers", {{{"max_mb", 0}, {"interval", "1s"}}, {{"max_mb", 10}, {"interval", "2s"}}}}},
       "config[0].commit_tiers[1]: tier after max_mb=0 is unreachable"},
      {"tiers 0, 0",
       {{"commit_tiers", {{{"max_mb", 0}, {"interval", "1s"}}, {{"max_mb", 0}, {"interval", "2s"}}}}},
       "config[0].commit_tiers[1]: tier after max_mb=0 is unreachable"},
      {"bad access", {{"access", "write"}}, "config[0].access: expected rw or r"},
      {"access in capitals", {{"access", "RW"}}, "config[0].access: expected rw or r"},
  };
  for (const auto& c : cases) {
    auto repos = LoadDoc(Doc(c.patch));
    ASSERT_FALSE(repos) << c.name;
    EXPECT_EQ(repos.error().Message(), c.want) << c.name;
  }
}

TEST_F(LoadTest, EntryRulesThatPass) {
  const struct {
    const char* name;
    Value patch;
  } cases[] = {
      {"client user, any scheme case", {{"repo_url", "Svn+Ssh://_tavrel-client@svn.example.org/r"}}},
      {"at in path", {{"repo_url", "svn+ssh://_tavrel-data@svn.example.org/r/a@b"}}},
      {"ipv6 host", {{"repo_url", "svn+ssh://_tavrel-data@[2001:db8::1]/r"}}},
      {"zero shout rate", {{"rate_limit_shout", "0s"}}},
      {"flush unset with batch", {{"max_batch_mib", 10}, {"backlog_flush_mib", 0}}},
      {"flush equal to batch", {{"max_batch_mib", 10}, {"backlog_flush_mib", 10}}},
      {"short ttl with short heartbeat", {{"edit_passport_ttl", "4m"}, {"edit_passport_heartbeat", "1m"}}},
      {"tiers 10, 50, 0",
       {{"commit_tiers",
         {{{"max_mb", 10}, {"interval", "1s"}},
          {{"max_mb", 50}, {"interval", "2s"}},
          {{"max_mb", 0}, {"interval", "3s"}}}}}},
      {"null members keep defaults", {{"lock_first", nullptr}, {"global_slots", nullptr}, {"commit_tiers", nullptr}}},
  };
  for (const auto& c : cases) {
    auto repos = LoadDoc(Doc(c.patch));
    EXPECT_TRUE(repos) << c.name << ": " << repos.error().Message();
  }
}

// Each entry breaks two rules; the rule checked first is the one reported.
TEST_F(LoadTest, EntryRulesInOrder) {
  const struct {
    const char* name;
    Value patch;
    std::string want;
  } cases[] = {
      {"id before url", {{"id", ""}, {"repo_url", ""}}, "config[0]: missing 'id'"},
      {"url before local path", {{"repo_url", ""}, {"local_path", ""}}, "config[0]: missing 'repo_url'"},
      {"transport before port",
       {{"repo_url", "svn+ssh://svn.example.org:22/r"}},
       R"(config[0].repo_url: svn+ssh:// transport required: "svn+ssh://svn.example.org:22/r")"},
      {"port before local path",
       {{"repo_url", "svn+ssh://_tavrel-data@svn.example.org:22/r"}, {"local_path", "rel"}},
       "config[0].repo_url: svn+ssh URL must not contain password, port, query or fragment"},
      {"local path before watch",
       {{"local_path", "rel"}, {"watch_interval", "x"}},
       R"(config[0].local_path: absolute path required: "rel")"},
      {"watch before commit",
       {{"watch_interval", "x"}, {"commit_interval", nullptr}},
       "config[0].watch_interval: positive duration required"},
      {"commit before shout rate",
       {{"commit_interval", nullptr}, {"rate_limit_shout", "-1s"}},
       "config[0].commit_interval: empty"},
      {"shout rate before poll",
       {{"rate_limit_shout", "-1s"}, {"poll_interval", "0"}},
       "config[0].rate_limit_shout: non-negative duration required"},
      {"poll before shutdown",
       {{"poll_interval", "0"}, {"shutdown_commit_timeout", "0"}},
       "config[0].poll_interval: positive duration required"},
      {"shutdown before passports",
       {{"shutdown_commit_timeout", "0"}, {"edit_passport_ttl", "0"}},
       "config[0].shutdown_commit_timeout: positive duration required"},
      {"ttl before heartbeat",
       {{"edit_passport_ttl", "0"}, {"edit_passport_heartbeat", "0"}},
       "config[0].edit_passport_ttl: positive duration required"},
      {"heartbeat before max session",
       {{"edit_passport_heartbeat", "0"}, {"edit_passport_max_session", "0"}},
       "config[0].edit_passport_heartbeat: positive duration required"},
      {"max session before close grace",
       {{"edit_passport_max_session", "0"}, {"edit_passport_close_grace", "0"}},
       "config[0].edit_passport_max_session: positive duration required"},
      {"close grace before the passport relations",
       {{"edit_passport_close_grace", "0"}, {"edit_passport_ttl", "4m"}},
       "config[0].edit_passport_close_grace: positive duration required"},
      {"heartbeat relation before max session relation",
       {{"edit_passport_ttl", "20m"}, {"edit_passport_heartbeat", "20m"}, {"edit_passport_max_session", "10m"}},
       "config[0]: edit_passport_heartbeat must be shorter than edit_passport_ttl"},
      {"passport relations before batch limits",
       {{"edit_passport_ttl", "4m"}, {"max_batch_files", -1}},
       "config[0]: edit_passport_heartbeat must be shorter than edit_passport_ttl"},
      {"negative batch before flush relation",
       {{"max_batch_files", -1}, {"max_batch_mib", 10}, {"backlog_flush_mib", 5}},
       "config[0]: batch limits must not be negative"},
      {"batch limits before shout patterns",
       {{"max_batch_mib", 10}, {"backlog_flush_mib", 5}, {"shout_patterns", {"("}}},
       "config[0]: backlog_flush_mib must be >= max_batch_mib"},
      {"shout patterns before tiers",
       {{"shout_patterns", {"ok", "("}}, {"commit_tiers", {{{"max_mb", -1}, {"interval", "1s"}}}}},
       "config[0].shout_patterns[1]: error parsing regexp: *"},
      {"tier interval before its size",
       {{"commit_tiers", {{{"max_mb", -1}, {"interval", "0s"}}}}},
       "config[0].commit_tiers[0]: positive interval required"},
      {"tier size before reachability",
       {{"commit_tiers", {{{"max_mb", 0}, {"interval", "1s"}}, {{"max_mb", -1}, {"interval", "1s"}}}}},
       "config[0].commit_tiers[1].max_mb: value must not be negative"},
      {"tiers before access",
       {{"commit_tiers", {{{"max_mb", 0}, {"interval", "1s"}}, {{"max_mb", 10}, {"interval", "1s"}}}},
        {"access", "write"}},
       "config[0].commit_tiers[1]: tier after max_mb=0 is unreachable"},
  };
  for (const auto& c : cases) {
    auto repos = LoadDoc(Doc(c.patch));
    ASSERT_FALSE(repos) << c.name;
    if (c.want.ends_with('*')) {
      EXPECT_THAT(repos.error().Message(), ::testing::StartsWith(c.want.substr(0, c.want.size() - 1))) << c.name;
    } else {
      EXPECT_EQ(repos.error().Message(), c.want) << c.name;
    }
  }
}

// The document, the transport, the server section, the entries in file order
// and then their overlap: the first of these that fails is reported.
TEST_F(LoadTest, DocumentRulesInOrder) {
  Value no_transport = Doc();
  no_transport.erase("transport");

  Value undecodable = no_transport;
  undecodable["bogus"] = 1;
  auto repos = LoadDoc(undecodable);
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), "invalid JSON " + Quoted() + R"(: config: unknown member "bogus")");

  Value bad_role = no_transport;
  bad_role["client_role"] = "admin";
  repos = LoadDoc(bad_role);
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), "config.transport: identity_file and known_hosts must be absolute paths");

  bad_role = Doc({{"id", ""}});
  bad_role["client_role"] = "admin";
  repos = LoadDoc(bad_role);
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), "config.client_role: expected normal or ro");

  // A later entry's failure wins over an overlap with an earlier one, and an
  // earlier entry's failure over a later one's.
  Value doc = Doc({{"local_path", root_ + "/a"}});
  Value second = doc["repositories"][0];
  second["id"] = "two";
  second["local_path"] = root_ + "/a/b";
  second["access"] = "write";
  doc["repositories"].push_back(second);
  repos = LoadDoc(doc);
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), "config[1].access: expected rw or r");

  doc["repositories"][0]["commit_interval"] = "0";
  repos = LoadDoc(doc);
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), "config[0].commit_interval: positive duration required");
}

TEST_F(LoadTest, UnicodeBlanksAreTrimmed) {
  auto repos = LoadDoc(Doc({{"id", "\u00a0docs\u3000\t"}, {"access", "\u2003r"}}));
  ASSERT_TRUE(repos) << repos.error().Message();
  EXPECT_EQ((*repos)[0].ID, "docs");
  EXPECT_EQ((*repos)[0].Access, "r");
}

TEST_F(LoadTest, ShoutPatternMustCompile) {
  auto repos = LoadDoc(Doc({{"shout_patterns", {"ok", " (broken "}}}));
  ASSERT_FALSE(repos);
  EXPECT_THAT(repos.error().Message(), ::testing::StartsWith("config[0].shout_patterns[1]: error parsing regexp: "));
}

TEST_F(LoadTest, ShoutPatternsTrimmedAndDeduplicated) {
  auto repos = LoadDoc(Doc({{"shout_patterns", {"  a  ", "a", ""}}}));
  ASSERT_TRUE(repos) << repos.error().Message();
  EXPECT_THAT((*repos)[0].ShoutPatterns, ::testing::ElementsAre("a"));
}

TEST_F(LoadTest, TransportRules) {
  const struct {
    Value transport;
    std::string want;
  } cases[] = {
      {nullptr, "config.transport: identity_file and known_hosts must be absolute paths"},
      {Value::object(), "config.transport: identity_file and known_hosts must be absolute paths"},
      {{{"identity_file", "keys/id"}, {"known_hosts", "/k"}},
       "config.transport: identity_file and known_hosts must be absolute paths"},
      {{{"identity_file", "/keys/id"}, {"known_hosts", "  "}},
       "config.transport: identity_file and known_hosts must be absolute paths"},
      {{{"identity_file", "/keys/my id"}, {"known_hosts", "/k"}},
       "config.transport: paths must not contain whitespace"},
      {{{"identity_file", "/keys/id"}, {"known_hosts", "/k\tx"}},
       "config.transport: paths must not contain whitespace"},
  };
  for (const auto& c : cases) {
    Value doc = Doc();
    doc["transport"] = c.transport;
    auto repos = LoadDoc(doc);
    ASSERT_FALSE(repos) << c.transport.dump();
    EXPECT_EQ(repos.error().Message(), c.want) << c.transport.dump();
  }
}

TEST_F(LoadTest, EmptyObjectNeedsTransport) {
  auto repos = LoadText("{}");
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), "config.transport: identity_file and known_hosts must be absolute paths");
}

TEST_F(LoadTest, ServerSectionErrorsAsTheyAre) {
  Value doc = Doc();
  doc["client_role"] = "admin";
  auto repos = LoadDoc(doc);
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), "config.client_role: expected normal or ro");

  doc = Doc();
  doc["projection"] = {{"working_copy", "wc"}, {"cache_path", "/c"}, {"relative_view_path", "v"}};
  repos = LoadDoc(doc);
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), "config.projection: working_copy and cache_path must be absolute paths");
}

TEST_F(LoadTest, StrictDecoding) {
  const std::string prefix = "invalid JSON " + Quoted() + ": ";
  const auto with = [&](const char* pointer, Value v) {
    Value doc = Doc();
    doc[Value::json_pointer(pointer)] = std::move(v);
    return doc.dump();
  };
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {with("/bogus", 1), R"(config: unknown member "bogus")"},
      {with("/transport/port", 22), R"(config.transport: unknown member "port")"},
      {with("/projection", {{"working_copy", "/w"}, {"extra", true}}), R"(config.projection: unknown member "extra")"},
      {with("/update", {{"enabled", false}, {"mirror", "x"}}), R"(config.update: unknown member "mirror")"},
      {with("/update", {{"ssh", {{"user", "x"}}}}), R"(config.update.ssh: unknown member "user")"},
      {with("/repositories/0/Id", "x"), R"(config.repositories[0]: unknown member "Id")"},
      {with("/repositories/0/commit_tiers", {{{"max_mb", 1}, {"interval", "1s"}, {"min_mb", 0}}}),
       R"(config.repositories[0].commit_tiers[0]: unknown member "min_mb")"},
      {with("/server_id", 5), R"(config: member "server_id" must be a string)"},
      {with("/repositories", Value::object()), R"(config: member "repositories" must be an array)"},
      {with("/repositories/0/global_slots", "4"),
       R"(config.repositories[0]: member "global_slots" must be an integer)"},
      {with("/repositories/0/max_mb_typo", 1), R"(config.repositories[0]: unknown member "max_mb_typo")"},
      {with("/repositories/0/lock_first", "true"), R"(config.repositories[0]: member "lock_first" must be a boolean)"},
      {with("/repositories/0/max_batch_mib", "10"),
       R"(config.repositories[0]: member "max_batch_mib" must be a number)"},
      {with("/repositories/0/shout_patterns", {1}), "config.repositories[0].shout_patterns[0]: value must be a string"},
      {with("/repositories/1", 7), "config.repositories[1]: value is not an object"},
      {with("/update/ssh/port", "22"), R"(config.update.ssh: member "port" must be an integer)"},
      {"[]", "config: value is not an object"},
  };
  for (const auto& c : cases) {
    auto repos = LoadText(c.text);
    ASSERT_FALSE(repos) << c.text;
    EXPECT_EQ(repos.error().Message(), prefix + c.want) << c.text;
  }
}

TEST_F(LoadTest, IntegersOnlyAsPlainLiterals) {
  const std::string good = Doc().dump();
  for (const char* literal : {"1.0", "1e3", "1E3", "10.5", "9223372036854775808"}) {
    std::string text = good;
    text.insert(text.find("\"commit_interval\""), std::string("\"max_batch_files\":") + literal + ",");
    auto repos = LoadText(text);
    ASSERT_FALSE(repos) << literal;
    EXPECT_EQ(repos.error().Message(),
              "invalid JSON " + Quoted() + R"(: config.repositories[0]: member "max_batch_files" must be an integer)")
        << literal;
  }
  std::string text = good;
  text.insert(text.find("\"commit_interval\""), "\"max_batch_files\":-0,\"global_slots\":9223372036854775807,");
  EXPECT_TRUE(LoadText(text));
  // Numbers take any literal.
  text = good;
  text.insert(text.find("\"commit_interval\""), "\"max_batch_mib\":1e1,\"backlog_flush_mib\":2E1,");
  auto repos = LoadText(text);
  ASSERT_TRUE(repos) << repos.error().Message();
  EXPECT_EQ((*repos)[0].MaxBatchMiB, 10);
  EXPECT_EQ((*repos)[0].BacklogFlushMiB, 20);
}

TEST_F(LoadTest, SyntaxAndTrailingData) {
  auto repos = LoadText(R"({"transport": )");
  ASSERT_FALSE(repos);
  EXPECT_THAT(repos.error().Message(), ::testing::StartsWith("invalid JSON " + Quoted() + ": json: "));

  repos = LoadText(Doc().dump() + "\n" + Doc().dump());
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), "invalid JSON " + Quoted() + ": trailing data after document");

  repos = LoadText(Doc().dump() + " x");
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), "invalid JSON " + Quoted() + ": trailing data after document");

  repos = LoadText(" \n" + Doc().dump() + "\n\t ");
  EXPECT_TRUE(repos) << repos.error().Message();

  // The document itself is judged before what follows it.
  Value bad = Doc();
  bad["bogus"] = 1;
  repos = LoadText(bad.dump() + "{}");
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), "invalid JSON " + Quoted() + R"(: config: unknown member "bogus")");
}

TEST_F(LoadTest, ReadFailures) {
  auto repos = Load(dir_ / "missing.json");
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(),
            "configuration file " + base::Quote((dir_ / "missing.json").native()) + " does not exist");

  fs::create_directory(dir_ / "folder.json");
  repos = Load(dir_ / "folder.json");
  ASSERT_FALSE(repos);
  EXPECT_THAT(repos.error().Message(),
              ::testing::StartsWith("cannot read " + base::Quote((dir_ / "folder.json").native()) + ": "));

  // Past the cap the file is not read whole: a few spaces more than a
  // configuration could ever need. Both readers refuse it.
  const fs::path big = dir_ / "big.json";
  testing::WriteFile(big, "{}" + std::string(kMaxConfigBytes - 1, ' '));
  const std::string exceeds = big.native() + ": file exceeds " + std::to_string(kMaxConfigBytes) + " bytes";
  repos = Load(big);
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), "cannot read " + base::Quote(big.native()) + ": " + exceeds);
  auto view = LoadClientView(big);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().Message(), exceeds);
  testing::WriteFile(big, "{}" + std::string(kMaxConfigBytes - 2, ' '));
  EXPECT_TRUE(LoadClientView(big).has_value());
}

TEST_F(LoadTest, DuplicateIds) {
  Value doc = Doc();
  Value second = doc["repositories"][0];
  second["local_path"] = root_ + "/other";
  Value third = second;
  third["id"] = " docs ";
  third["local_path"] = root_ + "/third";
  second["id"] = "Docs";  // exact comparison: a different id
  doc["repositories"].push_back(second);
  doc["repositories"].push_back(third);
  auto repos = LoadDoc(doc);
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), R"(config[2].id: duplicate "docs" (first entry: config[0]))");
}

TEST_F(LoadTest, OverlappingRoots) {
  fs::create_directories(root_ + "/work");
  fs::create_directories(root_ + "/Work/docs");
  fs::create_directories(root_ + "/work2");
  const auto pair = [&](const std::string& a, const std::string& b) {
    Value doc = Doc({{"id", "one"}, {"local_path", a}});
    Value second = doc["repositories"][0];
    second["id"] = "two";
    second["local_path"] = b;
    doc["repositories"].push_back(second);
    return LoadDoc(doc);
  };
  const auto overlap_text = [](const std::string& a, const std::string& b) {
    return base::Sprintf(
        "config: repositories %q and %q have overlapping roots: %q and %q; nesting watched directories is forbidden",
        "one", "two", a, b);
  };

  auto repos = pair(root_ + "/work", root_ + "/Work/docs");
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), overlap_text(root_ + "/work", root_ + "/Work/docs"));

  repos = pair(root_ + "/Work/docs", root_ + "/work");
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), overlap_text(root_ + "/Work/docs", root_ + "/work"));

  repos = pair(root_ + "/work", root_ + "/work/");
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(), overlap_text(root_ + "/work", root_ + "/work"));

  repos = pair(root_ + "/work", root_ + "/work2");
  EXPECT_TRUE(repos) << repos.error().Message();
}

TEST_F(LoadTest, OverlapSeenThroughSymbolicLinks) {
  fs::create_directories(root_ + "/real/sub");
  fs::create_directory_symlink(root_ + "/real", root_ + "/link");
  Value doc = Doc({{"id", "one"}, {"local_path", root_ + "/real"}});
  Value second = doc["repositories"][0];
  second["id"] = "two";
  second["local_path"] = root_ + "/link/sub";
  doc["repositories"].push_back(second);
  auto repos = LoadDoc(doc);
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Message(),
            base::Sprintf("config: repositories %q and %q have overlapping roots: %q and %q; nesting watched "
                          "directories is forbidden",
                          "one", "two", root_ + "/real", root_ + "/real/sub"));
}

TEST_F(LoadTest, CanonicalLocalPath) {
  fs::create_directories(root_ + "/real/docs");
  fs::create_directory_symlink(root_ + "/real", root_ + "/link");
  auto repos = LoadDoc(Doc({{"local_path", root_ + "//link/./docs/../docs/"}}));
  ASSERT_TRUE(repos) << repos.error().Message();
  EXPECT_EQ((*repos)[0].LocalPath, root_ + "/real/docs");

  // A dangling link does not exist: the cleaned path is kept as written.
  fs::create_directory_symlink(root_ + "/nowhere", root_ + "/dangling");
  repos = LoadDoc(Doc({{"local_path", root_ + "/dangling/x/"}}));
  ASSERT_TRUE(repos) << repos.error().Message();
  EXPECT_EQ((*repos)[0].LocalPath, root_ + "/dangling/x");
}

TEST_F(LoadTest, UnresolvableLocalPath) {
  fs::create_symlink(root_ + "/loop-b", root_ + "/loop-a");
  fs::create_symlink(root_ + "/loop-a", root_ + "/loop-b");
  const std::string configured = root_ + "/loop-a/docs";
  auto repos = LoadDoc(Doc({{"local_path", configured}}));
  ASSERT_FALSE(repos);
  EXPECT_THAT(repos.error().Message(), ::testing::StartsWith("config[0].local_path: cannot resolve symlinks for " +
                                                             base::Quote(configured) + ": "));
}

}  // namespace
}  // namespace tavrel::config
