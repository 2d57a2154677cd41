// contract_server.hpp: the daemon's real contract server (ipcserver) on a
// socket in a temporary folder, with the stand-in services of the contract
// server's own tests, for states a real daemon cannot reach quickly
// (test-only): a thousand repositories, or commands it does not serve. Its
// registry is filled directly; every answer is the real handler's.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::testing::standin {

class ContractServer {
 public:
  enum class Services {
    kEvery,  // every service slot holds a stand-in: system.hello offers all
    kNone,   // no service: the commands of the services are not served
  };

  // The clock drives uptime and event stamps; the real clock when null.
  explicit ContractServer(Services services = Services::kEvery, std::shared_ptr<base::Clock> clock = nullptr);
  ContractServer(const ContractServer&) = delete;
  ContractServer& operator=(const ContractServer&) = delete;
  ~ContractServer();

  [[nodiscard]] base::Status Start();
  void Stop();

  ipcserver::Server& server() { return *server_; }
  const std::filesystem::path& socket_path() const { return socket_; }
  // A client of the socket with the given identifier.
  ipcclient::Client Client(std::string client_id = "tavrel-test") const;

  // Registers count attached read-write repositories of server_id, named
  // "<prefix>0001" and on, each with a folder of its own under the
  // temporary folder (not created). Their identifiers, in order.
  std::vector<std::string> AddRepositories(int count, const std::string& server_id = "home",
                                           const std::string& prefix = "repo-");

  // The repository's anchor damage, as the source gives it at each status
  // read (the daemon's damage watch feeds the same hook), announced to the
  // clients when it is set. False when no such repository is registered.
  bool SetAnchorDamageSource(const std::string& server_id, const std::string& repo_id,
                             ipcserver::AnchorDamageSource source);

 private:
  TempDir tmp_;
  std::filesystem::path socket_;
  std::unique_ptr<ipcserver::Server> server_;
  bool started_ = false;
};

}  // namespace tavrel::testing::standin
