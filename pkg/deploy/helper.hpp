// helper.hpp: the local deploy endpoint, a minimal SSH server on a loopback
// address that lives for one activation session.
//
// The server's worker reaches it through the activation tunnel's remote
// forward, logs in as "tavrel-worker" with the worker key the onboarding
// exchange pinned (one attempt per connection), and runs "tavrel-deploy/v1"
// with one request on standard input: generate the installation identity or
// prove service access with it. The answer is one response line and the
// exit status (0 ok, 1 error). Everything else (other logins, shells,
// terminals, other commands, forwarding, other channel types) is refused by
// internal/sshserver, which serves one exec per connection: a worker that
// asks for both actions uses two connections.
//
// The endpoint binds itself to the operation and client of the first valid
// request (or to the configured ones); every later request must carry the
// same pair.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/sshconv/ed25519_key.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/deploy/helper_protocol.hpp"
#include "pkg/deploy/identity.hpp"

namespace tavrel::sshserver {
class Server;
class Streams;
}  // namespace tavrel::sshserver

namespace tavrel::deploy {

// What serves prove_service_access (SSHAccessProver in access_proof.hpp).
// ctx ends when the worker's connection goes or the endpoint closes.
class ServiceAccessProver {
 public:
  virtual ~ServiceAccessProver() = default;
  [[nodiscard]] virtual base::Status ProveServiceAccess(const base::Context& ctx, std::string_view operation_id,
                                                        std::string_view client_id) = 0;
};

struct HelperConfig {
  // Bound from the start when set (a UUID, with ClientID); both empty in an
  // activation session, which binds to the first valid request.
  std::string OperationID;
  std::string ClientID;
  // host:port; empty means "127.0.0.1:0". Only IP loopback literals.
  std::string ListenAddr;
  // The wire encoding of the only key allowed to log in (required).
  std::string WorkerKey;
  // The endpoint's host key; empty: a fresh key for this endpoint only.
  sshconv::Ed25519Key HostSigner;
  std::shared_ptr<InstallationIdentityGenerator> Identity;  // required
  std::shared_ptr<ServiceAccessProver> Access;              // may be absent
};

struct HelperEndpoint {
  std::string Address;          // the listener's actual host:port
  std::string HostPublicKey;    // "ssh-ed25519 base64", no comment
  std::string HostFingerprint;  // "SHA256:" and unpadded base64
};

class Helper {
 public:
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  HelperEndpoint Endpoint() const { return endpoint_; }
  // Stops the endpoint: the listener and every connection are closed and
  // every task has ended when it returns. Runs once; a concurrent or later
  // call waits for that run. Never from a task of the endpoint's own.
  void Close();
  // Fired when the endpoint has stopped.
  const base::Signal& Done() const { return done_; }

 private:
  friend base::Result<std::unique_ptr<Helper>> StartHelper(const base::Context& ctx, HelperConfig config);
  Helper() = default;
  int execute(const base::Context& ctx, sshserver::Streams& io);
  // Binds the first pair; whether the request's pair is the bound one.
  bool bindRequest(const std::string& operation_id, const std::string& client_id);

  HelperConfig config_;
  HelperEndpoint endpoint_;
  std::unique_ptr<sshserver::Server> server_;
  sshconv::Ed25519Key generated_;  // wiped at close
  base::Signal done_;
  std::once_flag close_once_;
  std::thread watcher_;

  std::mutex bind_mu_;
  std::string bound_operation_;
  std::string bound_client_;
};

// Validates the configuration, listens and starts serving; returns at once.
// The endpoint closes itself when ctx ends. Errors: "operation_id must be
// UUID: %w", "deploy helper operation_id and client_id must be both bound
// or both empty", "deploy helper requires pinned worker public key", "deploy
// helper requires identity generator", "deploy helper listen address: %w",
// "deploy helper may listen only on an IP loopback address", and the
// server's own.
[[nodiscard]] base::Result<std::unique_ptr<Helper>> StartHelper(const base::Context& ctx, HelperConfig config);

// Whether two public keys (wire encodings) are present and name the same
// type with the same encoding.
bool keysEqual(std::string_view a, std::string_view b);

}  // namespace tavrel::deploy
