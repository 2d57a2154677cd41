#include "pkg/ipcclient/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/ipcclient/wire.hpp"

namespace tavrel::ipcclient {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
namespace cv1 = contract::v1;

Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

// A daemon stand-in that answers one request with a line made from it.
class OneShotDaemon {
 public:
  OneShotDaemon(const std::filesystem::path& path, std::function<std::string(const cv1::Request&)> answer) {
    sockaddr_un addr;
    if (!FillAddress(path, addr)) std::abort();
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    if (::listen(listener_.get(), 4) != 0) std::abort();
    thread_ = std::thread([this, answer = std::move(answer)] {
      base::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c) return;
      LineReader r(c.get(), 4096, 1 << 20);
      auto line = r.Next(Soon());
      if (!line || !*line) return;
      auto req = cv1::DecodeRequest(**line);
      if (!req) return;
      seen_ = *req;
      base::IgnoreError(WriteAll(c.get(), answer(*req), Soon()), "the client judges the answer");
    });
  }
  ~OneShotDaemon() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const cv1::Request& seen() const { return seen_; }

 private:
  base::UniqueFd listener_;
  std::thread thread_;
  cv1::Request seen_;
};

TEST(Client, ChecksTheAnswersFrame) {
  tavrel::testing::TempDir tmp;
  struct Case {
    const char* name;
    std::function<std::string(const cv1::Request&)> answer;
    const char* want;  // empty: succeeds
  };
  auto line = [](cv1::Response r) { return cv1::EncodeResponse(r) + "\n"; };
  const Case cases[] = {
      {"ok", [&](const cv1::Request& q) { return line(cv1::OkResponse(q.request_id, R"({"a":1})")); }, ""},
      {"other protocol",
       [&](const cv1::Request& q) {
         auto r = cv1::OkResponse(q.request_id);
         r.protocol = "tavrel.contract/v2";
         return line(r);
       },
       R"(protocol mismatch: got "tavrel.contract/v2" want "tavrel.contract/v1")"},
      {"other id", [&](const cv1::Request&) { return line(cv1::OkResponse("elsewhere")); },
       "request_id mismatch: sent "},
      {"odd status",
       [&](const cv1::Request& q) {
         auto r = cv1::OkResponse(q.request_id);
         r.status = "maybe";
         return line(r);
       },
       R"(unknown status "maybe")"},
      {"error without body",
       [&](const cv1::Request& q) {
         auto r = cv1::OkResponse(q.request_id);
         r.status = "error";
         return line(r);
       },
       "error response from daemon"},
      {"not json", [&](const cv1::Request&) { return std::string("oops\n"); }, "receive: json: "},
      {"silence", [&](const cv1::Request&) { return std::string(); }, "receive: connection closed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = tmp / ("d" + std::to_string(n++) + ".sock");
    OneShotDaemon d(path, c.answer);
    Client client{.socket_path = path, .timeout = std::chrono::seconds(2), .client_id = "tavrelctl"};
    auto r = client.Call(base::Context::Background(), "repo.status", "", "");
    if (std::string(c.want).empty()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(*r, R"({"a":1})");
    } else {
      EXPECT_THAT(r, FailsWith(c.want));
    }
  }
}

TEST(Client, SendsAFreshIdentifiedRequestAndReadsAnEmptyResultAsObject) {
  tavrel::testing::TempDir tmp;
  auto path = tmp / "d.sock";
  OneShotDaemon d(path,
                  [](const cv1::Request& q) { return cv1::EncodeResponse(cv1::OkResponse(q.request_id)) + "\n"; });
  Client client{.socket_path = path, .timeout = std::chrono::seconds(2), .client_id = "tavrelctl"};
  auto r = client.Call(base::Context::Background(), "repo.lock", "r7", "");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, "{}");
  d.Join();
  EXPECT_THAT(d.seen().Validate(), IsOk());
  EXPECT_TRUE(base::Uuid::Parse(d.seen().request_id).has_value()) << d.seen().request_id;
  EXPECT_EQ(d.seen().client_id, "tavrelctl");
  EXPECT_EQ(d.seen().command, "repo.lock");
  EXPECT_EQ(d.seen().repo_id, "r7");
  EXPECT_EQ(d.seen().payload, "{}");
}

TEST(DefaultSocketPath, RuntimeFolderElseHome) {
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* saved_home = std::getenv("HOME");
  std::string runtime = saved_runtime ? saved_runtime : "";
  std::string home = saved_home ? saved_home : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(DefaultSocketPath(), "/run/user/1234/tavrel.sock");
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DefaultSocketPath(), "/home/someone/.tavrel/daemon.sock");
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace tavrel::ipcclient
