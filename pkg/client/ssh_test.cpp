/*
 * Checks the exact SSH command lines, the environment handed to Subversion and the refusal of
 * svn+ssh by a client that has no pinned command. The first tests are pure string comparisons on
 * made-up paths, so no key file or server is needed. They share the process-wide tunnel program,
 * which makes their order matter: the system ssh line is checked while it is unset. The
 * parameterized fixture instead changes HOME and SVN_SSH in the real process environment and
 * restores them after each test.
 */
#include "pkg/client/ssh.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/client/exec_client.hpp"

namespace tavrel::client {
namespace {

// The line for port 0 and no host, and the common start of the longer system lines. Option order
// is part of the expectation, so reordering options in BuildSSHCommand fails these tests.
const std::string kSys =
    "ssh -F /dev/null -T -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none -o PasswordAuthentication=no "
    "-o KbdInteractiveAuthentication=no -o StrictHostKeyChecking=yes -o UserKnownHostsFile=/k/known -o "
    "HostKeyAlgorithms=ssh-ed25519 -i /k/id -o ServerAliveInterval=15 -o ServerAliveCountMax=3";

// Needs the tunnel program to be unset, so it has to run before the TunnelProgram test, which sets
// one and leaves it set.
TEST(BuildSSHCommand, SystemOpenSSH) {
  struct Case {
    int port;
    std::optional<std::string_view> host;
    std::string want;
  };
  // A host's own port gives way to the port argument, and a blank host equals no host, while a
  // blank inside a host refuses the line. The values -1 and 65536 lie just outside the accepted
  // range.
  const Case cases[] = {
      {0, std::nullopt, kSys},
      {22, "srv", kSys + " -p 22 -o HostName=srv -o HostKeyAlias=srv"},
      {2222, "srv", kSys + " -p 2222 -o HostName=srv -o HostKeyAlias=[srv]:2222"},
      {0, " srv ", kSys + " -o HostName=srv -o HostKeyAlias=srv"},
      {2222, "srv:9999", kSys + " -p 2222 -o HostName=srv -o HostKeyAlias=[srv]:2222"},
      {2222, "[::1]:9999", kSys + " -p 2222 -o HostName=::1 -o HostKeyAlias=[::1]:2222"},
      {0, "[fe80::1]", kSys + " -o HostName=fe80::1 -o HostKeyAlias=fe80::1"},
      {0, "   ", kSys},
      {0, "a b", ""},
      {-1, std::nullopt, ""},
      {65536, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildSSHCommand("/k/id", "/k/known", c.port, c.host), c.want) << c.port << " " << c.host.value_or("-");
  }
  EXPECT_EQ(BuildSSHCommand("/k/id", "/k/known hosts", 0, std::nullopt), "");
  EXPECT_EQ(BuildSSHCommand("k/id", "/k/known", 0, std::nullopt), "");
  EXPECT_EQ(BuildSSHCommand("", "/k/known", 0, std::nullopt), "");
}

TEST(BuildSSHCommand, TunnelProgram) {
  EXPECT_EQ(base::ErrorText(UseSSHTunnelProgram("tavrel")),
            "ssh tunnel program must be an absolute path without quotes: \"tavrel\"");
  EXPECT_EQ(base::ErrorText(UseSSHTunnelProgram("/a\"b")),
            "ssh tunnel program must be an absolute path without quotes: \"/a\\\"b\"");
  // Both refusals above must have left the setting untouched, so the system line is still built.
  EXPECT_EQ(CurrentSSHTunnelProgram(), "");
  EXPECT_EQ(BuildSSHCommand("/k/id", "/k/known", 0, std::nullopt), kSys);
  ASSERT_TRUE(UseSSHTunnelProgram("/opt/my apps/tavrel"));
  // The program path holds a blank and therefore appears in quotes; the other arguments stay bare.
  EXPECT_EQ(BuildSSHCommand("/k/id", "/k/known", 2222, "srv"),
            "\"/opt/my apps/tavrel\" ssh-exec -i /k/id -known-hosts /k/known -alive 15 -alive-max 3 -p 2222 "
            "-host-name srv -host-key-alias [srv]:2222");
  EXPECT_EQ(BuildSSHCommand("/k/id", "/k/known", 0, std::nullopt),
            "\"/opt/my apps/tavrel\" ssh-exec -i /k/id -known-hosts /k/known -alive 15 -alive-max 3");
}

TEST(SvnProcessEnvironment, LocaleAndTunnel) {
  // Mixed-case names show that matching ignores letter case, and LC_ALLX shows that the whole name
  // is compared, not a prefix.
  std::vector<std::string> parent = {"A=1", "lc_all=C", "Svn_Ssh=old", "LC_ALLX=keep"};
  // Without a command the inherited Svn_Ssh entry survives; only the locale is replaced.
  EXPECT_EQ(SvnProcessEnvironment(parent, ""),
            (std::vector<std::string>{"A=1", "Svn_Ssh=old", "LC_ALLX=keep", "LC_ALL=C.UTF-8"}));
  EXPECT_EQ(SvnProcessEnvironment(parent, "ssh -T"),
            (std::vector<std::string>{"A=1", "LC_ALLX=keep", "LC_ALL=C.UTF-8", "SVN_SSH=ssh -T"}));
  EXPECT_EQ(base::ErrorText(PinnedSSHEnvironment(parent, "/k/id", "", 0, std::nullopt)),
            "SVN SSH transport requires a valid identity and pinned known_hosts profile");
  auto env = PinnedSSHEnvironment({}, "/k/id", "/k/known", 0, std::nullopt);
  ASSERT_TRUE(env);
  // SVN_SSH is appended last, after LC_ALL, which is why looking at the back is enough.
  EXPECT_TRUE(env->back().starts_with("SVN_SSH=")) << env->back();
}

// A client without a pinned SSH command refuses svn+ssh URLs in any letter
// case of the scheme, on the helper road (param true) and the svn command
// line (false). Subversion reads the scheme without regard to case, so a
// URL that slipped past would reach the user's own ssh through SVN_SSH: a
// logging stand-in there shows whether anything tried.
class UnpinnedSSHTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A variable that was not set gets no entry in saved_, which tells TearDown to unset it rather
    // than restore an empty value.
    for (const char* name : {"HOME", "SVN_SSH"}) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
    }
    // svn and libsvn read and create their configuration under HOME.
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    // Each run appends its arguments, one per line, so the mere existence of the log proves that
    // the tunnel was started.
    tavrel::testing::WriteFile(dir_ / "ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log().string() + "'\nexit 1\n");
    ASSERT_EQ(::chmod((dir_ / "ssh").c_str(), 0755), 0);
    ::setenv("SVN_SSH", (dir_ / "ssh").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"HOME", "SVN_SSH"}) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  std::filesystem::path log() const { return dir_ / "ssh.log"; }

  tavrel::testing::TempDir dir_;
  std::map<std::string, std::string> saved_;
};

TEST_P(UnpinnedSSHTest, RefusesTheSchemeInAnyLetterCase) {
  Options o;
  if (GetParam()) {
#ifdef TAVREL_SVN_PATH
    // Setting the helper path selects the helper road; the false parameter leaves it at its
    // default.
    o.NativeSVNPath = TAVREL_SVN_PATH;
#else
    FAIL() << "tavrel-svn is part of this tree and must be built for this test";
#endif
  }
  ExecClient c(o);
  const base::Context ctx = base::Context::Background();
  // Spelled out instead of using kSSHTransportRefused, so that a change to the constant's wording
  // shows up here.
  constexpr std::string_view kRefusal = "svn+ssh transport requires an installation identity and pinned known_hosts";
  int n = 0;
  for (std::string_view scheme : {"svn+ssh", "SVN+SSH", "Svn+Ssh", "svn+SSH"}) {
    const std::string url = std::string(scheme) + "://_tavrel-data@127.0.0.1/repo";
    EXPECT_EQ(base::ErrorText(c.GetInfo(ctx, url)), kRefusal) << url;
    // Each scheme gets its own target, wc0 to wc3, so nothing left by one checkout can influence
    // the next.
    const std::string wc = (dir_ / base::Sprintf("wc%d", n++)).string();
    EXPECT_EQ(base::ErrorText(c.Checkout(ctx, url, wc)), kRefusal) << url;
    // Checked inside the loop, so a failure names the spelling that got through and prints the
    // arguments it passed.
    EXPECT_FALSE(std::filesystem::exists(log())) << url << ": " << tavrel::testing::ReadFile(log());
  }
}

// Bool() yields false and true, and the lambda turns them into the readable test name suffixes
// SvnCli and Helper.
INSTANTIATE_TEST_SUITE_P(Roads, UnpinnedSSHTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Helper" : "SvnCli"; });

}  // namespace
}  // namespace tavrel::client
