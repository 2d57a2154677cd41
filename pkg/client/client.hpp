// client.hpp: the daemon's Subversion client: construction options and the Client value.
//
// Package client is the daemon's only road to Subversion. Every other part of
// the daemon makes a Client with New and calls its operations; none starts
// tavrel-svn or svn itself. Each operation runs the helper program when the
// client has a helper path and the svn command line otherwise. What is
// process-wide (the helper process budget, the feature cache, the SSH tunnel
// program) lives in budget.hpp, features.hpp and ssh.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::client {

// One projection-removal request of the helper during update or cleanup.
struct ProjectionRemoval {
  std::string Schema;     // "tavrel.svn-projection/v1"
  std::string Operation;  // the operation token of the command
  uint32_t Sequence = 0;  // 1 for the first request of a command
  std::string Root;       // absolute working-copy root
  std::string Path;       // canonical relative path of the item
  std::string FileID;     // file binding "volume:index"
  friend bool operator==(const ProjectionRemoval&, const ProjectionRemoval&) = default;
};

// The counters of a running commit.
struct CommitProgress {
  int64_t FilesDone = 0;  // files whose content was sent
  int64_t BytesSent = 0;  // bytes of content sent so far
  friend bool operator==(const CommitProgress&, const CommitProgress&) = default;
};
using CommitProgressFunc = std::function<void(const CommitProgress&)>;

// A context that carries a commit progress callback into the commits run
// under it; an empty callback returns ctx unchanged.
base::Context WithCommitProgress(const base::Context& ctx, CommitProgressFunc fn);
// The callback carried by ctx, or null.
const CommitProgressFunc* CommitProgressOf(const base::Context& ctx);

using ProjectionRemoveFunc = std::function<base::Status(const base::Context&, const ProjectionRemoval&)>;
using ProjectionCompleteFunc = std::function<base::Status(const base::Context&, const std::string& working_copy)>;
// Called at the start of every server mutation; the function it returns (may
// be empty) is called exactly once when the command's call returns.
using MutationEndFunc = std::function<void()>;
using BeginMutationFunc = std::function<MutationEndFunc()>;

// Construction options; every field may be left empty.
struct Options {
  // Removes one projected placeholder on the helper's request during update
  // or cleanup. A client with it never runs the svn command line.
  ProjectionRemoveFunc ProjectionRemove;
  // Finishes the projection of a working copy when a caller asks.
  ProjectionCompleteFunc ProjectionComplete;
  // Marks the start and end of a server mutation (lock, commit, unlock,
  // remote-tree-move, remote-file-delete).
  BeginMutationFunc BeginMutation;
  // Program name or path of svn; "svn" when empty.
  std::string SvnPath;
  // Absolute path of tavrel-svn; empty makes the client use svn only.
  std::string NativeSVNPath;
  // Time limit of one command; 30 minutes when zero or negative.
  std::chrono::nanoseconds Timeout{0};
  // Scope of the client's logger.
  std::string LogScope;
  // Absolute paths of the installation's private key and of the pinned
  // known-hosts file; with neither, no SSH command is built.
  std::string SSHIdentityFile;
  std::string SSHKnownHosts;
  // SSH port of the server; 0 means the default.
  int SSHPort = 0;
  // Host (or host:port) to connect to; empty gives no host options.
  std::string SSHHostName;
};

// The default time limit of one command.
inline constexpr std::chrono::seconds kDefaultTimeout{1800};

// The Subversion client. Operations take a cancellation context first; one
// client runs one Subversion process at a time (callers needing parallel
// commands use separate clients). Optional capabilities are further
// interfaces that a caller finds with dynamic_cast; the value New makes
// offers all of them. Operation families declare their members here as they
// are added.
class Client {
 public:
  virtual ~Client() = default;
};

// Builds a client: the SSH command line first (with the tunnel program in
// force now), then the record. Never fails and starts nothing.
std::shared_ptr<Client> New(Options opts);

}  // namespace tavrel::client
