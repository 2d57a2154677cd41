// loopback_server.hpp: the real tavrel-server program serving a fresh state
// folder on 127.0.0.1, for tests of the programs that talk to it (test-only).
//
// The state folder is set up through the program's own admin commands (init,
// add-client, create-repo, configure, invite) and the pinned known-hosts file
// through known-host, as a user would. Without a mail command the server
// writes each one-time code's message into its outbox, which Outbox and
// OneTimeCodes read (tests that use them link tavrel_cmd_tavrel_server). serve runs as a child process on a port the
// system picks; the destructor kills and reaps it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/enrolment.hpp"
#include "cmd/tavrel-server/onboard.hpp"
#include "cmd/tavrel-server/serve_child.hpp"
#include "internal/sshconv/conversation.hpp"
#include "internal/sshconv/known_hosts.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::server::test {

class LoopbackServer {
 public:
  // program: the tavrel-server binary; dir: an empty folder this server owns.
  LoopbackServer(std::filesystem::path program, std::filesystem::path dir)
      : program_(std::move(program)), dir_(std::move(dir)) {}
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { Stop(); }

  std::filesystem::path state() const { return dir_ / "state"; }
  int port() const { return port_; }
  // The serving process (0 while none runs).
  pid_t pid() const { return child_ ? child_->pid() : 0; }

  // Runs one admin command on the state folder; its standard output trimmed.
  std::string Admin(const std::string& command, std::vector<std::string> args) {
    std::vector<std::string> argv = {program_.string(), command, state().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = svntest::RunCommandOk(argv);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? std::string(base::TrimSpace(r->out)) : "";
  }

  // init, then a fresh Ed25519 client key (ssh-keygen) registered as
  // client_id; the private key file.
  std::filesystem::path InitWithClient(const std::string& client_id) {
    Admin("init", {});
    const std::filesystem::path key = dir_ / "id_ed25519";
    auto made = svntest::RunCommandOk({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    Admin("add-client", {client_id, key.string() + ".pub"});
    return key;
  }

  // Starts serve on port (0: one the system picks) and waits up to 10 s for
  // the port it bound. A port the system picked came from the range it
  // also takes client ports from: while the server was away, a connection
  // of any program may have been given it as its own end, and the server
  // cannot bind it again until that connection ends. A restart on a named
  // port is tried again for a while, bounded.
  void Start(int port = 0) {
    auto served = StartServe(program_, state(), dir_ / "port", port);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!served && port != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      served = StartServe(program_, state(), dir_ / "port", port);
    }
    ASSERT_TRUE(served.has_value()) << served.error().Message();
    port_ = served->port;
    child_.emplace(std::move(served->child));
  }

  // Kills serve and reaps it; the port stays known (and closed).
  void Stop() {
    if (!child_) return;
    child_->Kill();
    base::IgnoreError(child_->Wait(), "a killed server's status tells nothing");
    child_.reset();
  }

  // Writes the pinned known-hosts file of this server at 127.0.0.1:port().
  std::filesystem::path WriteKnownHosts(const std::filesystem::path& file) {
    testing::WriteFile(file, KnownHostsLine() + "\n");
    return file;
  }
  // The known-hosts line of this server at 127.0.0.1:port().
  std::string KnownHostsLine() { return Admin("known-host", {"127.0.0.1", std::to_string(port_)}); }

  // Makes public_key ("ssh-ed25519 base64") the bootstrap key that the
  // onboarding account accepts (configure --bootstrap-public-key).
  void UseBootstrapKey(const std::string& public_key) {
    const std::filesystem::path file = dir_ / "bootstrap.pub";
    testing::WriteFile(file, public_key + "\n");
    Admin("configure", {"--bootstrap-public-key", file.string()});
  }

  // A single-use invitation for this server at 127.0.0.1:port() (after
  // Start), its one-time code going to the outbox.
  std::string Invite(const std::string& server_id) {
    return Admin("invite", {"--server-id", server_id, "--address", "127.0.0.1:" + std::to_string(port_)});
  }

  // The messages in the outbox, oldest first.
  std::vector<std::string> Outbox() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(state() / "outbox", ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(testing::ReadFile(f));
    return out;
  }
  // The one-time codes of the outbox's messages, oldest first.
  std::vector<std::string> OneTimeCodes() const {
    std::vector<std::string> codes;
    for (const auto& m : Outbox()) codes.push_back(OneTimeCodeIn(m));
    return codes;
  }

 private:
  std::filesystem::path program_;
  std::filesystem::path dir_;
  std::optional<base::Child> child_;
  int port_ = 0;
};

// One onboarding request to server's onboarding account over SSH from
// loopback, logged in with identity against the server's pinned host key.
inline base::Result<sshconv::Reply> OnboardOverSsh(const LoopbackServer& server, const sshconv::KnownHosts& pins,
                                                   const sshconv::Identity& identity,
                                                   const onboarding::OnboardRequest& request) {
  sshconv::ConversationSpec spec{
      .host = "127.0.0.1",
      .port = server.port(),
      .connect_timeout = std::chrono::seconds(10),
      .handshake = {.user = std::string(kOnboardAccount), .known_hosts = &pins, .identity = &identity},
      .command = std::string(kOnboardCommand),
      .input = onboarding::EncodeOnboardRequest(request) + "\n"};
  return sshconv::Converse(base::Context::Background(), spec);
}

}  // namespace tavrel::server::test
