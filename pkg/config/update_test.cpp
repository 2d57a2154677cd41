/*
 * Pins what NewUpdateConfig normalises and refuses, and what ValidateTransport demands of the SSH
 * profile. Constructor tests fill an Args, whose defaults pass, with the fields of interest and
 * send it through Make. The transport test sets RepoURL and SSH on a bare UpdateConfig instead, so
 * a URL reaches the check exactly as written. Refusals are compared as whole messages, so
 * rewording a text or swapping two rules fails a test.
 */
#include <string>

#include <gtest/gtest.h>

#include "pkg/config/config.hpp"

namespace tavrel::config {
namespace {

// Named arguments for one call. The three filled fields hold values that pass; the empty ones make
// the constructor choose its defaults. Designated initialisers must follow the declaration order,
// so moving a field here breaks the cases that name it.
struct Args {
  std::string url = "https://updates.example.org/desktop";
  std::string channel;
  std::string component;
  std::string platform;
  std::string state_path = "/var/lib/tavrel/state";
  std::string stage_root = "/var/lib/tavrel/stage";
  std::string program;
};

// All seven arguments are strings, so the compiler would not notice two of them swapped; this is
// the one place that fixes their order.
base::Result<UpdateConfig> Make(const Args& a) {
  return NewUpdateConfig(a.url, a.channel, a.component, a.platform, a.state_path, a.stage_root, a.program);
}

TEST(NewUpdateConfigTest, DefaultsAndTrimming) {
  auto cfg = Make({.url = "  https://updates.example.org/desktop/// ",
                   .state_path = " /var/lib//tavrel/state/ ",
                   .stage_root = "/var/lib/tavrel/./stage"});
  // ASSERT ends the test here, because the lines below dereference cfg and need a value in it.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->RepoURL, "https://updates.example.org/desktop");
  EXPECT_EQ(cfg->Channel, "stable");
  EXPECT_EQ(cfg->Component, "desktop");
  EXPECT_EQ(cfg->Platform, "linux-amd64");
  EXPECT_EQ(cfg->StatePath, "/var/lib/tavrel/state");
  EXPECT_EQ(cfg->StageRoot, "/var/lib/tavrel/stage");
  EXPECT_EQ(cfg->SVNProgram, "svn");
  // NewUpdateConfig takes no SSH argument, so the profile stays unset; ValidateTransport is what
  // asks for one.
  EXPECT_FALSE(cfg->SSH);

  // Another platform is a valid identifier here; the update configuration
  // refuses it for this system later.
  cfg = Make({.channel = " beta ", .component = " desktop ", .platform = "windows-amd64", .program = " /opt/svn "});
  // Success also shows that the component is trimmed before it is compared: " desktop " passes the
  // rule that refuses "mobile".
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Channel, "beta");
  EXPECT_EQ(cfg->Platform, "windows-amd64");
  EXPECT_EQ(cfg->SVNProgram, "/opt/svn");
}

// Inputs close to the refusals below: 128 characters pass as a channel where 129 fail, and a user
// name passes where "u:pw" fails. The svn+ssh URL passes without a profile, since that is not the
// constructor's check.
TEST(NewUpdateConfigTest, Accepted) {
  for (const Args& a : {
           Args{.url = "svn://updates.example.org/desktop"},
           Args{.url = "svn+ssh://_tavrel-data@updates.example.org/desktop"},
           Args{.url = "HTTPS://updates.example.org:8443/desktop"},
           Args{.url = "https://reader@updates.example.org/desktop"},
           Args{.url = "https://[2001:db8::5]/desktop"},
           Args{.channel = std::string(128, 'c')},
           Args{.channel = "rc-1.2_x", .platform = "Linux.arm64_v8-a"},
       }) {
    auto cfg = Make(a);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a good result.
    EXPECT_TRUE(cfg) << a.url << " " << a.channel << ": " << cfg.error().Message();
  }
}

// Only the scheme changes case. User, host and path keep theirs, as does the escape %2F, because
// repository paths can differ by case alone.
TEST(NewUpdateConfigTest, SchemeKeptInLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {" SVN+SSH://_tavrel-data@updates.example.org/Desktop/ ", "svn+ssh://_tavrel-data@updates.example.org/Desktop"},
      {"Svn://Updates.example.org/desktop", "svn://Updates.example.org/desktop"},
      {"HTTPS://updates.example.org:8443/A%2Fb", "https://updates.example.org:8443/A%2Fb"},
  };
  for (const auto& [url, want] : cases) {
    auto cfg = Make({.url = url});
    ASSERT_TRUE(cfg) << url << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->RepoURL, want);
  }
}

TEST(NewUpdateConfigTest, Refused) {
  // The cases with two faults fix the order of the rules: scheme, forbidden URL parts, component,
  // channel, platform, paths, program. Component comes before channel although the arguments run
  // the other way. A stage_root of " " is refused like a relative path, and the program with a NUL
  // needs its explicit length 5, or the string would end at "svn".
  const struct {
    Args args;
    const char* want;
  } cases[] = {
      {{.url = ""}, "config.update.repo_url: svn, svn+ssh or https URL required"},
      {{.url = "http://updates.example.org/desktop"}, "config.update.repo_url: svn, svn+ssh or https URL required"},
      {{.url = "file:///srv/updates"}, "config.update.repo_url: svn, svn+ssh or https URL required"},
      {{.url = "https:///desktop"}, "config.update.repo_url: svn, svn+ssh or https URL required"},
      {{.url = "updates.example.org/desktop"}, "config.update.repo_url: svn, svn+ssh or https URL required"},
      {{.url = "https://up dates/desktop"}, "config.update.repo_url: svn, svn+ssh or https URL required"},
      {{.url = "https://u:pw@updates.example.org/d"},
       "config.update.repo_url: password, query and fragment are forbidden"},
      {{.url = "https://updates.example.org/d?x=1"},
       "config.update.repo_url: password, query and fragment are forbidden"},
      {{.url = "https://updates.example.org/d#f"},
       "config.update.repo_url: password, query and fragment are forbidden"},
      {{.component = "mobile"}, "config.update.component: desktop client requires desktop"},
      {{.channel = "be ta"}, "config.update.channel: invalid identifier"},
      {{.channel = std::string(129, 'c')}, "config.update.channel: invalid identifier"},
      {{.channel = "kanäle"}, "config.update.channel: invalid identifier"},
      {{.platform = "win/amd64"}, "config.update.platform: invalid identifier"},
      // Both invalid: the channel is reported.
      {{.channel = "a b", .platform = "c d"}, "config.update.channel: invalid identifier"},
      {{.state_path = "state"}, "config.update: state_path and stage_root must be absolute paths"},
      {{.stage_root = " "}, "config.update: state_path and stage_root must be absolute paths"},
      {{.program = "svn\n--config-dir=/tmp"}, "config.update: invalid program name"},
      {{.program = "sv\rn"}, "config.update: invalid program name"},
      {{.program = std::string("svn\0x", 5)}, "config.update: invalid program name"},
      // Two rules broken at once: the earlier rule is reported.
      {{.url = "ftp://u:pw@h/x"}, "config.update.repo_url: svn, svn+ssh or https URL required"},
      {{.url = "https://h/x?q", .component = "mobile"},
       "config.update.repo_url: password, query and fragment are forbidden"},
      {{.channel = "a b", .component = "mobile"}, "config.update.component: desktop client requires desktop"},
      {{.platform = "c d", .state_path = "s"}, "config.update.platform: invalid identifier"},
      {{.state_path = "s", .program = "svn\n"}, "config.update: state_path and stage_root must be absolute paths"},
  };
  for (const auto& c : cases) {
    auto cfg = Make(c.args);
    // Stops at the first case wrongly accepted, as the next line needs an error to read.
    ASSERT_FALSE(cfg) << c.want;
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
}

TEST(ValidateTransportTest, Cases) {
  // Port 0 and an empty HostName pass, so both may be left unset.
  const UpdateSSHConfig good{.IdentityFile = "/k/id", .KnownHosts = "/k/kh", .Port = 0, .HostName = ""};
  // Changes a copy of good, so each refused profile breaks one rule and the message can come from
  // that rule alone.
  const auto with = [&](auto&& change) {
    UpdateSSHConfig s = good;
    change(s);
    return s;
  };
  const char* kPaths = "config.update.ssh: absolute identity and known_hosts paths without whitespace required";
  const char* kHost = "config.update.ssh: invalid host or port";
  const struct {
    std::string url;
    // nullopt means no profile at all, which svn and https accept and svn+ssh refuses, in upper
    // case too.
    std::optional<UpdateSSHConfig> ssh;
    const char* want;  // nullptr: passes
  } cases[] = {
      {"https://h/x", std::nullopt, nullptr},
      {"svn://h/x", std::nullopt, nullptr},
      {"svn+ssh://h/x", std::nullopt, "config.update.ssh: explicit pinned transport profile required"},
      {"SVN+SSH://h/x", std::nullopt, "config.update.ssh: explicit pinned transport profile required"},
      {"svn+ssh://h/x", good, nullptr},
      {"https://h/x", good, nullptr},
      {"svn+ssh://h/x", with([](auto& s) {
         // The highest port that passes; 65536 and -1 are refused.
         s.Port = 65535;
         s.HostName = "h.internal";
       }),
       nullptr},
      {"svn+ssh://h/x", with([](auto& s) { s.IdentityFile = "k/id"; }), kPaths},
      {"svn+ssh://h/x", with([](auto& s) { s.KnownHosts = ""; }), kPaths},
      {"svn+ssh://h/x", with([](auto& s) { s.IdentityFile = "/k/my id"; }), kPaths},
      {"svn+ssh://h/x", with([](auto& s) { s.KnownHosts = "/k/kh\n"; }), kPaths},
      {"svn+ssh://h/x", with([](auto& s) { s.KnownHosts = std::string("/k/kh\0", 6); }), kPaths},
      {"svn+ssh://h/x", with([](auto& s) { s.Port = -1; }), kHost},
      {"svn+ssh://h/x", with([](auto& s) { s.Port = 65536; }), kHost},
      {"svn+ssh://h/x", with([](auto& s) { s.HostName = "h x"; }), kHost},
      {"svn+ssh://h/x", with([](auto& s) { s.HostName = "h\t"; }), kHost},
  };
  for (const auto& c : cases) {
    // Just two fields are set, so the transport check must not depend on the channel, paths or
    // program.
    UpdateConfig cfg;
    cfg.RepoURL = c.url;
    cfg.SSH = c.ssh;
    auto st = cfg.ValidateTransport();
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tavrel::config
