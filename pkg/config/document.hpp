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
  std::string identity_file;
  std::string known_hosts;
};

struct DocProjection {
  std::string working_copy;
  std::string relative_view_path;
  std::string cache_path;
  std::string interval;
};

struct DocUpdateSSH {
  std::string identity_file;
  std::string known_hosts;
  int64_t port = 0;
  std::string host_name;
};

struct DocUpdate {
  bool enabled = false;
  std::string repo_url;
  std::string channel;
  std::string component;
  std::string platform;
  std::string state_path;
  std::string stage_root;
  std::string svn_program;
  std::optional<DocUpdateSSH> ssh;
};

struct DocTier {
  double max_mb = 0;
  std::string interval;
};

struct DocRepo {
  std::string id;
  std::string repo_url;
  std::string local_path;
  std::string watch_interval;
  std::string commit_interval;
  std::string access;
  int64_t global_slots = 0;
  int64_t max_batch_files = 0;
  double max_batch_mib = 0;
  double backlog_flush_mib = 0;
  std::string shutdown_commit_timeout;
  bool lock_first = false;
  bool edit_passports = false;
  std::string edit_passport_ttl;
  std::string edit_passport_heartbeat;
  std::string edit_passport_max_session;
  std::string edit_passport_close_grace;
  std::vector<std::string> shout_patterns;
  std::string rate_limit_shout;
  std::string poll_interval;
  std::vector<DocTier> commit_tiers;
};

struct Document {
  std::string server_id;
  std::string server_display_name;
  std::string client_role;
  std::optional<DocTransport> transport;
  std::optional<DocProjection> projection;
  std::optional<DocUpdate> update;
  std::vector<DocRepo> repositories;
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
