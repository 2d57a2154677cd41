// test_support.hpp: what the tests of tavrel-server share (test-only).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/control.hpp"
#include "cmd/tavrel-server/enrolment.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/tunnel.hpp"
#include "internal/sshserver/server.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server::test {

// The clients the tests' stores hold, and the address one was last reached
// from.
inline constexpr char kClient[] = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
inline constexpr char kOther[] = "0b5f6c2e-1111-4222-8333-444455556666";
inline constexpr char kReached[] = "127.0.0.1:2222";

#ifdef TAVREL_SERVER_BIN
// The built tavrel-server run with args, as an administrator runs it.
inline base::Result<svntest::CommandResult> Server(std::vector<std::string> args) {
  args.insert(args.begin(), TAVREL_SERVER_BIN);
  return svntest::RunCommand(args);
}

// One admin command line with the exit status it ends with and a part of
// its error text.
struct AdminCase {
  std::vector<std::string> args;
  int code;
  std::string err;
};

inline void ExpectAdminAnswers(const std::vector<AdminCase>& cases) {
  for (const auto& c : cases) {
    auto r = Server(c.args);
    ASSERT_THAT(r, testing::IsOk());
    EXPECT_EQ(r->exit_code, c.code) << (c.args.empty() ? "" : c.args[0]) << " " << r->err;
    EXPECT_THAT(r->err, ::testing::HasSubstr(c.err));
  }
}
#endif

#ifdef TAVREL_SERVER_EXEC_LOCAL
// svn run in dir (its own configuration there) over the local exec program,
// logged in to the state folder's server as account with key.
inline base::Result<svntest::CommandResult> SvnAs(const std::filesystem::path& state, const std::string& account,
                                                  const std::filesystem::path& public_key_file,
                                                  const std::filesystem::path& dir, std::vector<std::string> args) {
  const std::string tunnel =
      std::string(TAVREL_SERVER_EXEC_LOCAL) + " " + state.string() + " " + account + " " + public_key_file.string();
  std::vector<std::string> argv = {"svn", "--non-interactive", "--no-auth-cache", "--config-dir",
                                   (dir / "svn-config").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return svntest::RunCommand(argv, {.cwd = dir, .env = {"SVN_SSH=" + tunnel}});
}
#endif

// Session streams over strings: the whole input is offered at once, then the
// end of input.
class MemoryStreams final : public sshserver::Streams {
 public:
  explicit MemoryStreams(std::string input = {}) : in_(std::move(input)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), in_.size() - pos_);
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Status Write(std::string_view b) override {
    std::lock_guard lock(mu_);
    out_.append(b);
    return base::Ok();
  }
  base::Status WriteError(std::string_view b) override {
    std::lock_guard lock(mu_);
    err_.append(b);
    return base::Ok();
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::string in_;
  size_t pos_ = 0;
  std::mutex mu_;
  std::string out_, err_;
};

// A fresh Ed25519 key pair made by ssh-keygen: the private key file and its
// public line ("ssh-ed25519 AAAA... comment").
struct KeyPair {
  std::filesystem::path private_file;
  std::filesystem::path public_file;
  std::string public_line;
};

inline KeyPair MakeKey(const std::filesystem::path& dir, const std::string& name) {
  KeyPair k{dir / name, dir / (name + ".pub"), {}};
  auto made = svntest::RunCommandOk(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name + "@test", "-f", k.private_file.string()});
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
  k.public_line = testing::ReadFile(k.public_file);
  return k;
}

// The Subversion UUID of a repository folder.
inline std::string SvnUUID(const std::filesystem::path& repo) {
  auto r = svntest::RunCommandOk({"svnlook", "uuid", repo.string()});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? std::string(base::TrimSpace(r->out)) : "";
}

// The youngest revision of a repository folder.
inline int64_t SvnYoungest(const std::filesystem::path& repo) {
  auto r = svntest::RunCommandOk({"svnlook", "youngest", repo.string()});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? std::stoll(std::string(base::TrimSpace(r->out))) : -1;
}

// Commits the folders /<prefix>1 .. /<prefix>n to a repository folder
// through file://, one revision each.
inline void CommitFolders(const std::filesystem::path& repo, int n, const std::string& prefix = "dir") {
  for (int i = 1; i <= n; ++i) {
    auto r = svntest::RunCommandOk({"svn", "mkdir", "-q", "-m", "folder " + std::to_string(i),
                                    "file://" + repo.string() + "/" + prefix + std::to_string(i)});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
}

// What a client's enrolment over 127.0.0.1 leaves on the server: its
// service repository, the address it reached and its client view.
inline void EnrolOverLoopback(const State& state, const std::string& client_id) {
  Enrolment e;
  e.ClientID = client_id;
  ASSERT_THAT(EnsureServiceRepository(state, e), testing::IsOk());
  auto lock = state.Lock();
  ASSERT_THAT(lock, testing::IsOk());
  const base::WallTime now = base::Clock::Real()->WallNow();
  ASSERT_THAT(state.NoteClientAddress(client_id, "127.0.0.1:22", now), testing::IsOk());
  ASSERT_THAT(PublishClientView(state, client_id, now), testing::IsOk());
}

// The client view last committed to a client's service repository.
inline clientview::View CommittedViewOf(const State& state, const std::string& client_id) {
  auto text = svntest::RunCommandOk({"svnlook", "cat", ServiceRepository(state, client_id).string(), "view.json"});
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Message());
  auto view = clientview::Decode(text ? text->out : "");
  EXPECT_TRUE(view.has_value()) << (view ? "" : view.error().Message());
  return view ? *view : clientview::View{};
}

struct Answer {
  int code = -1;
  std::string out, err;
};

// A fresh state folder tmp_/state (state_) to which a test adds its clients
// with keys of their own. A derived SetUp calls this one first and stops on
// its failure.
class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = State::Init(tmp_ / "state");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    state_.emplace(std::move(*s));
  }

  // A fresh key pair (files named name) registered as the active client id.
  KeyPair AddClientWithKey(const std::string& id, const std::string& name) {
    KeyPair key = MakeKey(tmp_.path(), name);
    auto added = state_->AddClient(id, key.public_line);
    EXPECT_TRUE(added.has_value()) << added.error().Message();
    return key;
  }

#ifdef TAVREL_SERVER_EXEC_LOCAL
  // svn in tmp_ over the local exec program, logged in as account with key.
  base::Result<svntest::CommandResult> Svn(const KeyPair& key, std::vector<std::string> args,
                                           const std::string& account = "_tavrel-client") {
    return SvnAs(state_->dir(), account, key.public_file, tmp_.path(), std::move(args));
  }
#endif

  testing::TempDir tmp_;
  std::optional<State> state_;
};

// The state folder with the active client kClient (key_) and its control
// sessions served directly (ServeControl over MemoryStreams) on a fake clock.
class ControlFixture : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    if (HasFatalFailure()) return;
    key_ = AddClientWithKey(kClient, "alice");
  }

  // One session of client, which reached this server at address.
  Answer SendAs(const std::string& client, const std::string& input, std::string_view address = {}) {
    MemoryStreams io(input);
    Answer a;
    a.code = ServeControl(*state_, client, io, clock_, address);
    a.out = io.out();
    a.err = io.err();
    return a;
  }
  Answer Send(const std::string& input) { return SendAs(kClient, input); }
  Answer SendFrom(const std::string& address, const std::string& input) { return SendAs(kClient, input, address); }

  template <class P>
  control::v1::Ticket Ticket(std::string_view type, const P& payload, std::string op = base::Uuid::NewRandom().String(),
                             std::string_view client = kClient) {
    auto t = control::v1::NewTicket(op, base::Uuid::NewRandom().String(), type, client, payload, clock_->WallNow());
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
    return *t;
  }

  static std::string Line(const control::v1::Ticket& t) {
    auto text = control::v1::MarshalTicket(t);
    EXPECT_TRUE(text.has_value());
    return *text + "\n";
  }

  // The answer as the control client reads it: one valid result that echoes
  // the ticket.
  static control::v1::Result Parse(const control::v1::Ticket& t, const Answer& a) {
    EXPECT_EQ(a.code, 0) << a.err;
    EXPECT_TRUE(a.out.ends_with("\n"));
    auto r = control::v1::ParseResult(base::TrimSpace(a.out));
    EXPECT_TRUE(r.has_value()) << a.out << (r ? "" : r.error().Message());
    if (!r) return {};
    EXPECT_EQ(r->OperationID, t.OperationID);
    EXPECT_EQ(r->RequestID, t.RequestID);
    EXPECT_EQ(r->Type, t.Type);
    return *r;
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  KeyPair key_;
};

}  // namespace tavrel::server::test
