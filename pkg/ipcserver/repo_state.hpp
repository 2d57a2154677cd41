// repo_state.hpp: the live record of one repository in the contract server.
#pragma once

#include <string>

namespace tavrel::ipcserver {

class Server;

class RepoState {
 public:
  // server may be null: the record then stores every value but emits
  // nothing.
  RepoState(Server* server, std::string id, std::string server_id)
      : server_(server), id_(std::move(id)), server_id_(std::move(server_id)) {}
  RepoState(const RepoState&) = delete;
  RepoState& operator=(const RepoState&) = delete;

  // Fixed at creation; read without the lock.
  const std::string& ID() const { return id_; }
  const std::string& ServerID() const { return server_id_; }

 private:
  Server* server_;
  const std::string id_;
  const std::string server_id_;
};

}  // namespace tavrel::ipcserver
