/*
 * Runs configuration texts through LoadClientView and checks the resulting view or the exact error
 * message. The fixture writes each text to a file in a temporary directory, so reading, decoding,
 * defaults and validation are all exercised together. Accepted documents show how values are
 * trimmed, cleaned and defaulted, and which sections mark a client as configured. Rejected ones
 * come in two tables: one breaks a single rule per document, the other breaks several at once to
 * pin down which is reported first.
 */
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/config/config.hpp"

namespace tavrel::config {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

class ClientViewTest : public ::testing::Test {
 protected:
  // Overwrites the same config.json on each call, so a test can load several texts in turn and
  // each load sees just the latest.
  base::Result<ClientView> View(std::string_view text) {
    testing::WriteFile(dir_ / "config.json", text);
    return LoadClientView(dir_ / "config.json");
  }
  base::Result<ClientView> ViewDoc(const Value& doc) { return View(doc.dump()); }

  // A valid enabled block for tests to alter. The patch is merged member by member, so a case
  // names just what it changes; null removes a member. The https URL lets the block pass without
  // an ssh profile.
  static Value Update(const Value& patch = Value::object()) {
    Value u = {{"enabled", true},
               {"repo_url", "https://updates.example.org/desktop"},
               {"state_path", "/var/lib/tavrel/update-state"},
               {"stage_root", "/var/lib/tavrel/stage"}};
    u.merge_patch(patch);
    return u;
  }

  testing::TempDir dir_;
};

// Configured stays false although ServerID, DisplayName and ClientRole all end up filled: the flag
// reflects what the document said, not the defaults.
TEST_F(ClientViewTest, EmptyObject) {
  auto v = View("{}");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->ServerID, "default");
  EXPECT_EQ(v->DisplayName, "default");
  EXPECT_EQ(v->ClientRole, "normal");
  EXPECT_EQ(v->IdentityFile, "");
  EXPECT_EQ(v->KnownHosts, "");
  EXPECT_FALSE(v->Projection);
  EXPECT_FALSE(v->Update);
  EXPECT_FALSE(v->Configured);
  EXPECT_FALSE(v->UpdateConfigured);
}

// The second object holds an unknown member, which would be an error if it were decoded.
TEST_F(ClientViewTest, ReadsTheFirstOfTwoObjects) {
  auto v = View(R"({"server_id": "first"} {"server_id": "second", "bogus": 1})");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->ServerID, "first");
  EXPECT_EQ(v->DisplayName, "first");
  EXPECT_TRUE(v->Configured);
}

// Each string is trimmed, and the two key paths are cleaned as well: "keys/../kh" becomes "kh" and
// is accepted although it is relative. The repository has an empty id and an unusable URL, yet
// loads, because this view just asks whether the list is empty.
TEST_F(ClientViewTest, ServerSection) {
  auto v = View(R"({
    "server_id": " office ",
    "server_display_name": "  Head office ",
    "client_role": " ro ",
    "transport": {"identity_file": " /keys//id ", "known_hosts": "keys/../kh"},
    "repositories": [{"id": "", "repo_url": "not checked here"}]
  })");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->ServerID, "office");
  EXPECT_EQ(v->DisplayName, "Head office");
  EXPECT_EQ(v->ClientRole, "ro");
  // Cleaned only: the transport rules belong to Load.
  EXPECT_EQ(v->IdentityFile, "/keys/id");
  EXPECT_EQ(v->KnownHosts, "kh");
  EXPECT_TRUE(v->Configured);
}

// Stating the role counts even when it equals the default, whereas a blank server_id is empty
// after trimming and does not. A repository list counts by having an element, so [{}] is enough
// and [] is not. Update and transport blocks leave the flag false.
TEST_F(ClientViewTest, ConfiguredMarks) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {R"({"server_id": "s"})", true},
      {R"({"server_display_name": "d"})", true},
      {R"({"client_role": "normal"})", true},
      {R"({"server_id": "  "})", false},
      {R"({"projection": {"working_copy": "/w", "cache_path": "/c", "relative_view_path": "v"}})", true},
      {R"({"repositories": [{}]})", true},
      {R"({"repositories": []})", false},
      {R"({"update": {"enabled": false}})", false},
      {R"({"transport": {"identity_file": "/k"}})", false},
  };
  for (const auto& c : cases) {
    auto v = View(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().Message();
    EXPECT_EQ(v->Configured, c.want) << c.text;
  }
}

TEST_F(ClientViewTest, Projection) {
  auto v = View(R"({"projection": {"working_copy": " /srv/wc/ ", "relative_view_path": "team/./docs/",
                                   "cache_path": "/var//cache", "interval": null}})");
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_TRUE(v->Projection);
  EXPECT_EQ(v->Projection->WorkingCopy, "/srv/wc");
  EXPECT_EQ(v->Projection->RelativeViewPath, "team/docs");
  EXPECT_EQ(v->Projection->CachePath, "/var/cache");
  // A null interval is treated like an absent one and gets the default of one minute.
  EXPECT_EQ(v->Projection->Interval, 60s);

  v = View(
      R"({"projection": {"working_copy": "/w", "relative_view_path": "v", "cache_path": "/c", "interval": "90s"}})");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Projection->Interval, 90s);
}

// Each document breaks one rule and is otherwise valid, so the message identifies the rule that
// fired. Messages are compared in full, which means that rewording an error in the code has to be
// matched here.
TEST_F(ClientViewTest, Rules) {
  const auto projection = [](const Value& patch) {
    Value p = {{"working_copy", "/w"}, {"relative_view_path", "view"}, {"cache_path", "/c"}};
    p.merge_patch(patch);
    return Value{{"projection", p}};
  };
  const auto update = [](const Value& patch) { return Value{{"update", Update(patch)}}; };
  // Roles are case-sensitive, hence "RO" fails. The view path is judged after cleaning: "a/.."
  // collapses to "." and "a/../../up" to "../up", both refused like their short forms. The ssh
  // cases with a relative identity file and port 70000 keep the https URL, which shows that a
  // given profile is checked even when the URL does not need one.
  const struct {
    Value doc;
    std::string want;
  } cases[] = {
      {{{"client_role", "admin"}}, "config.client_role: expected normal or ro"},
      {{{"client_role", "RO"}}, "config.client_role: expected normal or ro"},
      {projection({{"working_copy", "w"}}), "config.projection: working_copy and cache_path must be absolute paths"},
      {projection({{"cache_path", nullptr}}), "config.projection: working_copy and cache_path must be absolute paths"},
      {projection({{"relative_view_path", nullptr}}),
       "config.projection.relative_view_path: safe relative path required"},
      {projection({{"relative_view_path", "."}}), "config.projection.relative_view_path: safe relative path required"},
      {projection({{"relative_view_path", "a/.."}}),
       "config.projection.relative_view_path: safe relative path required"},
      {projection({{"relative_view_path", "../up"}}),
       "config.projection.relative_view_path: safe relative path required"},
      {projection({{"relative_view_path", "a/../../up"}}),
       "config.projection.relative_view_path: safe relative path required"},
      {projection({{"relative_view_path", "/abs"}}),
       "config.projection.relative_view_path: safe relative path required"},
      {projection({{"interval", "0"}}), "config.projection.interval: positive duration required"},
      {projection({{"interval", "-1m"}}), "config.projection.interval: positive duration required"},
      {projection({{"interval", "often"}}), "config.projection.interval: positive duration required"},
      {update({{"repo_url", "ftp://h/x"}}), "config.update.repo_url: svn, svn+ssh or https URL required"},
      {update({{"repo_url", "svn+ssh://updates.example.org/desktop"}}),
       "config.update.ssh: explicit pinned transport profile required"},
      {update({{"ssh", {{"identity_file", "id"}, {"known_hosts", "/kh"}}}}),
       "config.update.ssh: absolute identity and known_hosts paths without whitespace required"},
      {update({{"ssh", {{"identity_file", "/id"}, {"known_hosts", "/kh"}, {"port", 70000}}}}),
       "config.update.ssh: invalid host or port"},
  };
  for (const auto& c : cases) {
    auto v = ViewDoc(c.doc);
    ASSERT_FALSE(v) << c.doc.dump();
    EXPECT_EQ(v.error().Message(), c.want) << c.doc.dump();
  }
}

// Role, then projection (paths, view path, interval), then the update block
// (its own rules before the transport rules): the first failure is reported.
TEST_F(ClientViewTest, RulesInOrder) {
  // Every document here has at least two faults. In the last one the svn+ssh URL lacks its profile
  // and state_path is relative; the path error wins because NewUpdateConfig runs before
  // ValidateTransport.
  const struct {
    const char* text;
    std::string want;
  } cases[] = {
      {R"({"client_role": "admin", "projection": {"working_copy": "w"}})", "config.client_role: expected normal or ro"},
      {R"({"projection": {"working_copy": "w", "relative_view_path": "..", "interval": "0"},
           "update": {"enabled": true}})",
       "config.projection: working_copy and cache_path must be absolute paths"},
      {R"({"projection": {"working_copy": "/w", "cache_path": "/c", "relative_view_path": "..", "interval": "0"}})",
       "config.projection.relative_view_path: safe relative path required"},
      {R"({"projection": {"working_copy": "/w", "cache_path": "/c", "relative_view_path": "v", "interval": "0"},
           "update": {"enabled": true}})",
       "config.projection.interval: positive duration required"},
      {R"({"update": {"enabled": true, "repo_url": "svn+ssh://h/r", "state_path": "s", "stage_root": "/t"}})",
       "config.update: state_path and stage_root must be absolute paths"},
  };
  for (const auto& c : cases) {
    auto v = View(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Message(), c.want) << c.text;
  }
}

// Follows a full block through to the view: strings lose their outer blanks and the URL its
// trailing slashes.
TEST_F(ClientViewTest, EnabledUpdateBlock) {
  Value doc = {{"update", Update({{"repo_url", " svn+ssh://_tavrel-data@updates.example.org/desktop// "},
                                  {"channel", " beta "},
                                  {"svn_program", "/usr/bin/svn"},
                                  {"ssh",
                                   {{"identity_file", " /k/id "},
                                    {"known_hosts", "/k/kh"},
                                    {"port", 2222},
                                    {"host_name", "updates-internal"}}}})}};
  auto v = ViewDoc(doc);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->UpdateConfigured);
  // An update block alone does not make the client configured, even when enabled and complete.
  EXPECT_FALSE(v->Configured);
  ASSERT_TRUE(v->Update);
  EXPECT_EQ(v->Update->RepoURL, "svn+ssh://_tavrel-data@updates.example.org/desktop");
  EXPECT_EQ(v->Update->Channel, "beta");
  // Component and platform are not in the document, so these two values are the defaults.
  EXPECT_EQ(v->Update->Component, "desktop");
  EXPECT_EQ(v->Update->Platform, "linux-amd64");
  EXPECT_EQ(v->Update->StatePath, "/var/lib/tavrel/update-state");
  EXPECT_EQ(v->Update->StageRoot, "/var/lib/tavrel/stage");
  EXPECT_EQ(v->Update->SVNProgram, "/usr/bin/svn");
  ASSERT_TRUE(v->Update->SSH);
  EXPECT_EQ(v->Update->SSH->IdentityFile, "/k/id");
  EXPECT_EQ(v->Update->SSH->KnownHosts, "/k/kh");
  EXPECT_EQ(v->Update->SSH->Port, 2222);
  EXPECT_EQ(v->Update->SSH->HostName, "updates-internal");
}

// The URL and channel would not do for an enabled block, but they are not looked at while enabled
// is false. UpdateConfigured still tells such a block apart from none at all, and null counts as
// none.
TEST_F(ClientViewTest, DisabledUpdateBlockIsOnlyRecorded) {
  auto v = View(R"({"update": {"enabled": false, "repo_url": "not a url", "channel": "?"}})");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->UpdateConfigured);
  EXPECT_FALSE(v->Update);

  v = View(R"({"update": null})");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE(v->UpdateConfigured);
}

// Errors from decoding and reading reach the caller as they are, with no prefix added by
// LoadClientView.
TEST_F(ClientViewTest, ErrorsAreNotWrapped) {
  // cache_path is missing too, but the unknown member is reported, since decoding fails before
  // ClientViewOf gets to check any paths.
  auto v = View(R"({"projection": {"working_copy": "/w", "surprise": 1}})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), R"(config.projection: unknown member "surprise")");

  v = View(R"({"server_id": )");
  ASSERT_FALSE(v);
  // Just the prefix is compared, so the test does not depend on how the parser words a truncated
  // document.
  EXPECT_THAT(v.error().Message(), ::testing::StartsWith("json: "));

  v = LoadClientView(dir_ / "absent.json");
  ASSERT_FALSE(v);
  // The error must keep its system cause as well as its text, so that callers can tell an absent
  // file from a bad one.
  EXPECT_TRUE(base::IsNotExist(v.error())) << v.error().Message();
  EXPECT_EQ(v.error().Message(), "open " + (dir_ / "absent.json").native() + ": No such file or directory");
}

}  // namespace
}  // namespace tavrel::config
