/*
 * Checks what clients built from Options report through their accessors, and whether a commit
 * progress callback survives being put into a context and read back. No case issues a client
 * operation; the first builds through New and casts to the concrete type to reach the accessors.
 */
#include "pkg/client/client.hpp"

#include <gtest/gtest.h>

#include "pkg/client/exec_client.hpp"

namespace tavrel::client {
namespace {

TEST(New, Defaults) {
  struct Case {
    std::chrono::nanoseconds in;
    std::chrono::nanoseconds want;
  };
  // Zero and negative timeouts both become 1800 seconds, while 45 seconds is kept as given.
  for (auto [in, want] : {Case{std::chrono::nanoseconds(0), std::chrono::seconds(1800)},
                          Case{-std::chrono::seconds(5), std::chrono::seconds(1800)},
                          Case{std::chrono::seconds(45), std::chrono::seconds(45)}}) {
    Options o;
    o.Timeout = in;
    auto c = New(o);
    auto* e = dynamic_cast<ExecClient*>(c.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->timeout(), want);
    EXPECT_EQ(e->svn_path(), "svn");
    EXPECT_FALSE(e->UsesHelper());
    EXPECT_EQ(e->ssh_command(), "");
  }
}

TEST(New, SSHCommandNeedsBothFiles) {
  Options o;
  o.SSHKnownHosts = "/k/known";
  EXPECT_EQ(ExecClient(o).ssh_command(), "");
  o.SSHIdentityFile = "/k/id";
  o.SSHPort = 2222;
  o.SSHHostName = "srv";
  // Either option style passes, but both must carry the alias as [srv]:2222, with the port.
  EXPECT_TRUE(ExecClient(o).ssh_command().ends_with("-p 2222 -o HostName=srv -o HostKeyAlias=[srv]:2222") ||
              ExecClient(o).ssh_command().ends_with("-host-key-alias [srv]:2222"));
}

TEST(WithCommitProgress, EmptyCallbackLeavesTheContext) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(CommitProgressOf(WithCommitProgress(ctx, nullptr)), nullptr);
  EXPECT_NE(CommitProgressOf(WithCommitProgress(ctx, [](const CommitProgress&) {})), nullptr);
}

}  // namespace
}  // namespace tavrel::client
