#include "pkg/client/ssh.hpp"

#include <gtest/gtest.h>

namespace tavrel::client {
namespace {

const std::string kSys =
    "ssh -F /dev/null -T -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none -o PasswordAuthentication=no "
    "-o KbdInteractiveAuthentication=no -o StrictHostKeyChecking=yes -o UserKnownHostsFile=/k/known -o "
    "HostKeyAlgorithms=ssh-ed25519 -i /k/id -o ServerAliveInterval=15 -o ServerAliveCountMax=3";

TEST(BuildSSHCommand, SystemOpenSSH) {
  struct Case {
    int port;
    std::optional<std::string_view> host;
    std::string want;
  };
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
  EXPECT_EQ(CurrentSSHTunnelProgram(), "");
  EXPECT_EQ(BuildSSHCommand("/k/id", "/k/known", 0, std::nullopt), kSys);
  ASSERT_TRUE(UseSSHTunnelProgram("/opt/my apps/tavrel"));
  EXPECT_EQ(BuildSSHCommand("/k/id", "/k/known", 2222, "srv"),
            "\"/opt/my apps/tavrel\" ssh-exec -i /k/id -known-hosts /k/known -alive 15 -alive-max 3 -p 2222 "
            "-host-name srv -host-key-alias [srv]:2222");
  EXPECT_EQ(BuildSSHCommand("/k/id", "/k/known", 0, std::nullopt),
            "\"/opt/my apps/tavrel\" ssh-exec -i /k/id -known-hosts /k/known -alive 15 -alive-max 3");
}

TEST(SvnProcessEnvironment, LocaleAndTunnel) {
  std::vector<std::string> parent = {"A=1", "lc_all=C", "Svn_Ssh=old", "LC_ALLX=keep"};
  EXPECT_EQ(SvnProcessEnvironment(parent, ""),
            (std::vector<std::string>{"A=1", "Svn_Ssh=old", "LC_ALLX=keep", "LC_ALL=C.UTF-8"}));
  EXPECT_EQ(SvnProcessEnvironment(parent, "ssh -T"),
            (std::vector<std::string>{"A=1", "LC_ALLX=keep", "LC_ALL=C.UTF-8", "SVN_SSH=ssh -T"}));
  EXPECT_EQ(base::ErrorText(PinnedSSHEnvironment(parent, "/k/id", "", 0, std::nullopt)),
            "SVN SSH transport requires a valid identity and pinned known_hosts profile");
  auto env = PinnedSSHEnvironment({}, "/k/id", "/k/known", 0, std::nullopt);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->back().starts_with("SVN_SSH=")) << env->back();
}

}  // namespace
}  // namespace tavrel::client
