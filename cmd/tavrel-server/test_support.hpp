// test_support.hpp: what the tests of tavrel-server share (test-only).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/tavrel-server/state.hpp"
#include "internal/sshserver/server.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/temp_dir.hpp"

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

}  // namespace tavrel::server::test
