// head_read_test.cpp: the early HEAD read's answer and its end. The server
// read is a stand-in here: a real one cannot be made to hang on demand.
#include "pkg/commit/head_read.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::commit {
namespace {

using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

class ScriptedHead : public client::Client {
 public:
  bool Offers(client::Operation op) const override { return op == client::Operation::kCommitTransaction; }
  explicit ScriptedHead(std::function<base::Result<int64_t>(const base::Context&)> answer)
      : answer_(std::move(answer)) {}
  base::Result<int64_t> CommitHead(const base::Context& ctx, const std::string& url) override {
    asked.push_back(url);
    return answer_(ctx);
  }
  client::CommitOutcome Commit(const base::Context&, const client::CommitRequest&) override {
    return {"", 0, base::Fail("not asked")};
  }
  base::Result<int64_t> FindCommit(const base::Context&, const std::string&, const std::string&, int64_t) override {
    return base::Fail("not asked");
  }
  std::vector<std::string> asked;  // written by the read's task, read after it ended

 private:
  std::function<base::Result<int64_t>(const base::Context&)> answer_;
};

// Blocks until its context ends, then answers that context's error.
base::Result<int64_t> Unanswered(const base::Context& ctx, std::atomic<bool>& ended) {
  ctx.Done().WaitForever();
  ended = true;
  return base::Fail(ctx.Err().error());
}

TEST(HeadRead, TakeGivesTheServersAnswer) {
  struct Case {
    const char* name;
    base::Result<int64_t> answer;
  };
  const std::vector<Case> cases = {
      {"a revision", int64_t{41}},
      {"a failure", base::Fail("svn: E170013: Unable to connect to a repository")},
  };
  for (const Case& c : cases) {
    auto committer = std::make_shared<ScriptedHead>([&](const base::Context&) { return c.answer; });
    base::Result<int64_t> got = int64_t{-1};
    {
      HeadRead read(base::Context::Background(), committer, "svn+ssh://host/repo");
      EXPECT_TRUE(read.For("svn+ssh://host/repo")) << c.name;
      EXPECT_FALSE(read.For("svn+ssh://host/other")) << c.name;
      got = read.Take(base::Context::Background());
    }
    EXPECT_EQ(committer->asked, std::vector<std::string>{"svn+ssh://host/repo"}) << c.name;
    if (c.answer) {
      ASSERT_THAT(got, IsOk()) << c.name;
      EXPECT_EQ(*got, *c.answer) << c.name;
    } else {
      EXPECT_THAT(got, FailsWith(c.answer.error().Message())) << c.name;
    }
  }
}

// A read no commit takes is ended, not waited out: the server may never
// answer.
TEST(HeadRead, AReadThatNobodyTakesIsEndedAtItsEnd) {
  std::atomic<bool> ended{false};
  auto committer = std::make_shared<ScriptedHead>([&](const base::Context& ctx) { return Unanswered(ctx, ended); });
  { HeadRead read(base::Context::Background(), committer, "svn+ssh://host/repo"); }
  EXPECT_TRUE(ended.load());
}

// The caller's end breaks off its wait; the read itself runs on until the
// object ends it.
TEST(HeadRead, TheCallersEndBreaksOffTheWait) {
  std::atomic<bool> ended{false};
  auto committer = std::make_shared<ScriptedHead>([&](const base::Context& ctx) { return Unanswered(ctx, ended); });
  HeadRead read(base::Context::Background(), committer, "svn+ssh://host/repo");
  auto [caller, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(read.Take(caller));
  EXPECT_FALSE(ended.load());
}

// The read belongs to the context it was started under.
TEST(HeadRead, TheStartingContextsEndEndsTheRead) {
  std::atomic<bool> ended{false};
  auto committer = std::make_shared<ScriptedHead>([&](const base::Context& ctx) { return Unanswered(ctx, ended); });
  auto [start, cancel] = base::Context::WithCancel(base::Context::Background());
  HeadRead read(start, committer, "svn+ssh://host/repo");
  cancel();
  EXPECT_FALSE(read.Take(base::Context::Background()));
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace tavrel::commit
