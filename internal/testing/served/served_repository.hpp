// served_repository.hpp: one repository "docs" of the real tavrel-server
// on loopback, committed to straight on the server's disk, and a client of
// the real tavrel-svn that reaches it over svn+ssh through the daemon's
// ssh tunnel, as the daemon reads a served repository.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/client/exec_client.hpp"

namespace tavrel::testing {

class ServedRepository {
 public:
  // The URL the client reads the repository at.
  static constexpr std::string_view kURL = "svn+ssh://_tavrel-client@127.0.0.1/docs";

  // svn: the built tavrel-svn the client runs.
  explicit ServedRepository(std::string svn);
  ~ServedRepository();
  ServedRepository(const ServedRepository&) = delete;
  ServedRepository& operator=(const ServedRepository&) = delete;

  // Creates the repository with the commits (svnmucc actions each), starts
  // the server and makes the client; fails the test on a fault (call it
  // under ASSERT_NO_FATAL_FAILURE).
  void Start(const std::vector<std::vector<std::string>>& commits);
  // One more commit of svnmucc actions straight into the repository.
  void Mucc(std::vector<std::string> actions);
  // A new file holding bytes, for a "put" of Mucc.
  std::string File(const std::string& bytes);
  // Ends the server: nothing more can be read from it.
  void StopServer() { server_.Stop(); }

  const std::filesystem::path& tmp() const { return tmp_.path(); }
  const std::shared_ptr<client::ExecClient>& svn() const { return svn_; }

 private:
  TempDir tmp_;
  std::string svnPath_;
  server::test::LoopbackServer server_;
  client::FeatureCache cache_;
  client::ProcessBudget budget_;
  std::shared_ptr<client::ExecClient> svn_;
  int files_ = 0;
};

}  // namespace tavrel::testing
