// document.hpp: the decoded form of config.json, shared by the package's
// readers and writer (not part of the package's public interface).
//
// Texts are held exactly as written (trimming is a rule, applied by the
// readers); an absent or null member keeps its zero value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/config/config.hpp"

namespace tavrel::config {

struct DocTransport {
  std::string IdentityFile;
  std::string KnownHosts;
};

struct DocProjection {
  std::string WorkingCopy;
  std::string RelativeViewPath;
  std::string CachePath;
  std::string Interval;
};

struct DocUpdateSSH {
  std::string IdentityFile;
  std::string KnownHosts;
  int64_t Port = 0;
  std::string HostName;
};

struct DocUpdate {
  bool Enabled = false;
  std::string RepoURL;
  std::string Channel;
  std::string Component;
  std::string Platform;
  std::string StatePath;
  std::string StageRoot;
  std::string SVNProgram;
  std::optional<DocUpdateSSH> SSH;
};

struct DocTier {
  double MaxMB = 0;
  std::string Interval;
};

struct DocRepo {
  std::string ID;
  std::string RepoURL;
  std::string LocalPath;
  std::string WatchInterval;
  std::string CommitInterval;
  std::string Access;
  int64_t GlobalSlots = 0;
  int64_t MaxBatchFiles = 0;
  double MaxBatchMiB = 0;
  double BacklogFlushMiB = 0;
  std::string ShutdownCommitTimeout;
  bool LockFirst = false;
  bool EditPassports = false;
  std::string EditPassportTTL;
  std::string EditPassportHeartbeat;
  std::string EditPassportMaxSession;
  std::string EditPassportCloseGrace;
  std::vector<std::string> ShoutPatterns;
  std::string RateLimitShout;
  std::string PollInterval;
  std::vector<DocTier> CommitTiers;
};

struct Document {
  std::string ServerID;
  std::string ServerDisplayName;
  std::string ClientRole;
  std::optional<DocTransport> Transport;
  std::optional<DocProjection> Projection;
  std::optional<DocUpdate> Update;
  std::vector<DocRepo> Repositories;
};

// Maps a parsed JSON value onto the document model, refusing unknown members
// at every level and values of the wrong type. The value null is the empty
// document.
[[nodiscard]] base::Result<Document> DecodeDocument(const base::json::Value& value);

// The server-section steps shared by Load, LoadClientView and
// WithUpdateChannel.
[[nodiscard]] base::Result<ClientView> ClientViewOf(const Document& doc);

// Trimmed and cleaned; an empty text stays empty.
std::string CleanTrimmed(std::string_view s);

}  // namespace tavrel::config
