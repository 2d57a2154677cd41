/*
 * Checks WithUpdateChannel by comparing complete output texts, so member order, indentation,
 * escapes and number spelling all count. The cases follow its three outcomes: the input returned
 * untouched when the channel already matches, an existing block rewritten with a new channel, and
 * a new block built from the defaults. A final table covers the refusals and which one wins when
 * an input has two faults.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/config/config.hpp"

namespace tavrel::config {
namespace {

// Compact, unsorted, with numbers and escapes that a decode-and-encode
// round trip would change.
constexpr std::string_view kInput =
    R"({"update":{"state_path":"/var/s","enabled":true,"repo_url":"https://updates.example/desktop",)"
    R"("channel":"stable","stage_root":"/var/st"},"server_id":"srv <a&b>","server_display_name":"caf\u00e9 \/ bar",)"
    R"("repositories":[{"local_path":"/x","id":"a","max_batch_mib":1e1,"backlog_flush_mib":20.50,)"
    R"("shout_patterns":[],"commit_tiers":[{"interval":"1m","max_mb":10.0},{"max_mb":0,"interval":"5m"}]}],)"
    R"("projection":null,"client_role":"normal"})";

constexpr std::string_view kBeta = R"({
  "client_role": "normal",
  "projection": null,
  "repositories": [
    {
      "local_path": "/x",
      "id": "a",
      "max_batch_mib": 1e1,
      "backlog_flush_mib": 20.50,
      "shout_patterns": [],
      "commit_tiers": [
        {
          "interval": "1m",
          "max_mb": 10.0
        },
        {
          "max_mb": 0,
          "interval": "5m"
        }
      ]
    }
  ],
  "server_display_name": "caf\u00e9 \/ bar",
  "server_id": "srv \u003ca\u0026b\u003e",
  "update": {
    "channel": "beta",
    "enabled": true,
    "repo_url": "https://updates.example/desktop",
    "stage_root": "/var/st",
    "state_path": "/var/s"
  }
}
)";

// The URL ends in a slash so that its removal shows in the output, and HostName holds < and > to
// exercise escaping inside the ssh record. Component, Platform and SVNProgram are not assigned
// here; the expected block shows the values they end up with.
UpdateConfig Defaults() {
  UpdateConfig d;
  d.RepoURL = "svn+ssh://_tavrel-data@updates.example/rel/";
  d.Channel = "stable";
  d.StatePath = "/var/lib/t/state";
  d.StageRoot = "/var/lib/t/stage";
  d.SSH = UpdateSSHConfig{.IdentityFile = "/k/id", .KnownHosts = "/k/kh", .Port = 0, .HostName = "upd<1>"};
  return d;
}

TEST(WithUpdateChannelTest, SameChannelKeepsTheBytes) {
  // No defaults are needed: the document has its own update block, and defaults are consulted when
  // that block is absent.
  auto out = WithUpdateChannel(kInput, "stable", std::nullopt);
  ASSERT_TRUE(out) << out.error().Message();
  // Byte equality proves the compact, unsorted input was not laid out again on this path.
  EXPECT_EQ(*out, kInput);
}

TEST(WithUpdateChannelTest, OtherChannelRewritesSorted) {
  auto out = WithUpdateChannel(kInput, "beta", Defaults());
  ASSERT_TRUE(out) << out.error().Message();
  // Defaults were passed, yet the block keeps its own URL and paths and gains no component,
  // platform or ssh member.
  EXPECT_EQ(*out, kBeta);
  // Written once, the file is stable under the same choice.
  auto again = WithUpdateChannel(*out, "beta", std::nullopt);
  // The second call finds "beta" already set and returns its input.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *out);
}

// The stored channel is compared as written: " beta " differs from "beta", so choosing beta
// rewrites the document although trimming would make them equal.
TEST(WithUpdateChannelTest, ChannelComparedBeforeTrimming) {
  const std::string in = R"({"update": {"enabled": true, "channel": " beta ", "repo_url": "svn://h/r",
    "state_path": "/s", "stage_root": "/t", "port_note": 1}})";
  // An unknown member inside update is refused like anywhere else.
  EXPECT_FALSE(WithUpdateChannel(in, "beta", std::nullopt));

  const std::string ok = R"({"update": {"enabled": true, "channel": " beta ", "repo_url": "svn://h/r",
    "state_path": "/s", "stage_root": "/t"}})";
  auto out = WithUpdateChannel(ok, "beta", std::nullopt);
  ASSERT_TRUE(out) << out.error().Message();
  // The rewrite stores the requested channel text, so the blanks around the old value are gone.
  EXPECT_EQ(*out, R"({
  "update": {
    "channel": "beta",
    "enabled": true,
    "repo_url": "svn://h/r",
    "stage_root": "/t",
    "state_path": "/s"
  }
}
)");
}

// A new block takes the channel from the argument, not from the defaults, which say "stable". Its
// members are sorted, but ssh keeps the order in which it was filled: identity_file, known_hosts,
// host_name. Port 0 is left out.
TEST(WithUpdateChannelTest, NewBlockFromDefaults) {
  const std::string expected = R"({
  "server_id": "s",
  "update": {
    "channel": "alpha",
    "component": "desktop",
    "enabled": true,
    "platform": "linux-amd64",
    "repo_url": "svn+ssh://_tavrel-data@updates.example/rel",
    "ssh": {
      "identity_file": "/k/id",
      "known_hosts": "/k/kh",
      "host_name": "upd\u003c1\u003e"
    },
    "stage_root": "/var/lib/t/stage",
    "state_path": "/var/lib/t/state",
    "svn_program": "svn"
  }
}
)";
  // A null update member is no update block.
  for (const char* in : {R"({"server_id":"s"})", R"({"update":null,"server_id":"s"})"}) {
    // With a null member, the new block replaces the null under the same key, so both inputs give
    // one text.
    auto out = WithUpdateChannel(in, "alpha", Defaults());
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, expected) << in;
  }

  // The opposite choices: a port that is set is written as a number, and an empty host name is
  // omitted. The ssh record is kept although the URL is https, and the given platform and program
  // replace the fallbacks.
  UpdateConfig d = Defaults();
  d.RepoURL = "https://updates.example/rel";
  d.SSH->Port = 2222;
  d.SSH->HostName = "";
  d.Platform = "linux-amd64";
  d.SVNProgram = "/usr/bin/svn";
  auto out = WithUpdateChannel("{}", "stable", d);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, R"({
  "update": {
    "channel": "stable",
    "component": "desktop",
    "enabled": true,
    "platform": "linux-amd64",
    "repo_url": "https://updates.example/rel",
    "ssh": {
      "identity_file": "/k/id",
      "known_hosts": "/k/kh",
      "port": 2222
    },
    "stage_root": "/var/lib/t/stage",
    "state_path": "/var/lib/t/state",
    "svn_program": "/usr/bin/svn"
  }
}
)");
}

// Duplicates collapse when the document is rewritten, both at the top level and inside update:
// server_id "b" wins over "a", and the channel appears once.
TEST(WithUpdateChannelTest, RepeatedMembersKeepTheLastValue) {
  auto out = WithUpdateChannel(
      R"({"server_id":"a","update":{"enabled":true,"channel":"alpha","channel":"stable","repo_url":"svn://h/r",)"
      R"("state_path":"/s","stage_root":"/t"},"server_id":"b"})",
      "beta", std::nullopt);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, R"({
  "server_id": "b",
  "update": {
    "channel": "beta",
    "enabled": true,
    "repo_url": "svn://h/r",
    "stage_root": "/t",
    "state_path": "/s"
  }
}
)");
  // The last channel counts when deciding whether anything changes.
  auto same = WithUpdateChannel(R"({"update":{"enabled":true,"channel":"alpha","channel":"stable",)"
                                R"("repo_url":"svn://h/r","state_path":"/s","stage_root":"/t"}})",
                                "stable", std::nullopt);
  ASSERT_TRUE(same) << same.error().Message();
  // The last channel, "stable", equals the request, so the input comes back with its duplicate
  // member still in place.
  EXPECT_TRUE(same->starts_with(R"({"update":{"enabled":true,"channel":"alpha")"));
}

// Each row expects one exact message, which also fixes the order of the checks: channel name, JSON
// syntax, document content, the disabled flag, missing defaults, then the new block's own values.
TEST(WithUpdateChannelTest, Refusals) {
  UpdateConfig relative = Defaults();
  relative.StatePath = "state";
  UpdateConfig unpinned = Defaults();
  // The URL is still svn+ssh, so dropping the profile makes ValidateTransport refuse it.
  unpinned.SSH.reset();
  // Has both faults. The path error is expected because NewBlock runs NewUpdateConfig before
  // ValidateTransport.
  UpdateConfig unpinned_relative = relative;
  unpinned_relative.SSH.reset();
  const struct {
    std::string in;
    std::string channel;
    std::optional<UpdateConfig> defaults;
    std::string want;
  } cases[] = {
      {"{}", "Beta", Defaults(), "update channel must be alpha, beta or stable"},
      {"{}", "nightly", Defaults(), "update channel must be alpha, beta or stable"},
      {"{}", " beta", Defaults(), "update channel must be alpha, beta or stable"},
      {"null", "beta", Defaults(), "configuration must be a JSON object"},
      {"[]", "beta", Defaults(), "json: value is not an object"},
      {R"("text")", "beta", Defaults(), "json: value is not an object"},
      {"42", "beta", Defaults(), "json: value is not an object"},
      {"{} {}", "beta", Defaults(), "json: trailing data after value"},
      {R"({"client_role": "owner"})", "beta", Defaults(), "config.client_role: expected normal or ro"},
      {R"({"surprise": true})", "beta", Defaults(), R"(config: unknown member "surprise")"},
      {R"({"update": {"enabled": false}})", "beta", Defaults(),
       "updates are explicitly disabled; choosing a channel will not enable them"},
      {R"({"update": {"enabled": true, "repo_url": "ftp://h/x", "state_path": "/s", "stage_root": "/t"}})", "beta",
       Defaults(), "config.update.repo_url: svn, svn+ssh or https URL required"},
      {"{}", "beta", std::nullopt, "this build has no update distribution defaults"},
      {"{}", "beta", relative, "config.update: state_path and stage_root must be absolute paths"},
      {"{}", "beta", unpinned, "config.update.ssh: explicit pinned transport profile required"},
      // Two faults at once: the earlier step is reported.
      {"[]", "nightly", Defaults(), "update channel must be alpha, beta or stable"},
      {"[1", "beta", Defaults(), "json: unexpected end of JSON input"},
      {R"({"client_role": "owner", "update": {"enabled": false}})", "beta", Defaults(),
       "config.client_role: expected normal or ro"},
      {R"({"update": {"enabled": false}})", "beta", std::nullopt,
       "updates are explicitly disabled; choosing a channel will not enable them"},
      {"{}", "beta", unpinned_relative, "config.update: state_path and stage_root must be absolute paths"},
  };
  for (const auto& c : cases) {
    auto out = WithUpdateChannel(c.in, c.channel, c.defaults);
    // The assertion must precede the next line, since error() is meaningful on a failed result. It
    // prints the input and channel because rows have no names.
    ASSERT_FALSE(out) << c.in << " " << c.channel;
    EXPECT_EQ(out.error().Message(), c.want) << c.in << " " << c.channel;
  }
}

}  // namespace
}  // namespace tavrel::config
