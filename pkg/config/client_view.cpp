// client_view.cpp: the server section of config.json.
#include <chrono>
#include <cstdint>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/config/document.hpp"
#include "pkg/config/path_rules.hpp"

namespace tavrel::config {

using namespace std::chrono_literals;

namespace {

base::Result<Projection> ProjectionOf(const DocProjection& p) {
  Projection out;
  out.working_copy = CleanTrimmed(p.working_copy);
  out.cache_path = CleanTrimmed(p.cache_path);
  if (!base::IsAbsPath(out.working_copy) || !base::IsAbsPath(out.cache_path)) {
    return base::Fail("config.projection: working_copy and cache_path must be absolute paths");
  }
  out.relative_view_path = base::CleanPath(base::TrimSpace(p.relative_view_path));
  if (!IsSafeRelative(out.relative_view_path)) {
    return base::Fail("config.projection.relative_view_path: safe relative path required");
  }
  const std::string_view interval = base::TrimSpace(p.interval);
  if (interval.empty()) {
    out.interval = 60s;
  } else {
    auto d = base::ParseDuration(interval);
    if (!d || *d <= Duration::zero()) return base::Fail("config.projection.interval: positive duration required");
    out.interval = *d;
  }
  return out;
}

base::Result<UpdateConfig> UpdateOf(const DocUpdate& u) {
  UpdateConfig cfg = TAVREL_TRY(
      NewUpdateConfig(u.repo_url, u.channel, u.component, u.platform, u.state_path, u.stage_root, u.svn_program));
  if (u.ssh) {
    cfg.ssh = UpdateSSHConfig{
        .identity_file = std::string(base::TrimSpace(u.ssh->identity_file)),
        .known_hosts = std::string(base::TrimSpace(u.ssh->known_hosts)),
        .port = u.ssh->port,
        .host_name = std::string(base::TrimSpace(u.ssh->host_name)),
    };
  }
  TAVREL_TRY(cfg.ValidateTransport());
  return cfg;
}

}  // namespace

base::Result<ClientView> ClientViewOf(const Document& doc) {
  ClientView v;
  v.server_id = std::string(base::TrimSpace(doc.server_id));
  v.display_name = std::string(base::TrimSpace(doc.server_display_name));
  v.client_role = std::string(base::TrimSpace(doc.client_role));
  if (doc.transport) {
    v.identity_file = CleanTrimmed(doc.transport->identity_file);
    v.known_hosts = CleanTrimmed(doc.transport->known_hosts);
  }
  v.configured = !v.server_id.empty() || !v.display_name.empty() || !v.client_role.empty() ||
                 doc.projection.has_value() || !doc.repositories.empty();
  if (v.server_id.empty()) v.server_id = "default";
  if (v.display_name.empty()) v.display_name = v.server_id;
  if (v.client_role.empty()) v.client_role = "normal";
  if (v.client_role != "normal" && v.client_role != "ro") return base::Fail("config.client_role: expected normal or ro");
  if (doc.projection) v.projection = TAVREL_TRY(ProjectionOf(*doc.projection));
  v.update_configured = doc.update.has_value();
  if (doc.update && doc.update->enabled) v.update = TAVREL_TRY(UpdateOf(*doc.update));
  return v;
}

base::Result<ClientView> LoadClientView(const std::filesystem::path& path) {
  const std::string bytes = TAVREL_TRY(base::ReadFilePrefix(path, SIZE_MAX));
  base::json::DecodeOptions opts;
  opts.max_bytes = bytes.size();
  opts.allow_trailing = true;
  const base::json::Value value = TAVREL_TRY(base::json::Decode(bytes, opts));
  const Document doc = TAVREL_TRY(DecodeDocument(value));
  return ClientViewOf(doc);
}

}  // namespace tavrel::config
