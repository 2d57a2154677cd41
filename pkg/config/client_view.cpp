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

// Paths are trimmed and cleaned before they are judged, so "team/./docs/" is stored as "team/docs"
// and "a/../../up" is refused for what it resolves to.
base::Result<Projection> ProjectionOf(const DocProjection& p) {
  Projection out;
  out.WorkingCopy = CleanTrimmed(p.WorkingCopy);
  out.CachePath = CleanTrimmed(p.CachePath);
  if (!base::IsAbsPath(out.WorkingCopy) || !base::IsAbsPath(out.CachePath)) {
    return base::Fail("config.projection: working_copy and cache_path must be absolute paths");
  }
  out.RelativeViewPath = base::CleanPath(base::TrimSpace(p.RelativeViewPath));
  if (!IsSafeRelative(out.RelativeViewPath)) {
    return base::Fail("config.projection.relative_view_path: safe relative path required");
  }
  const std::string_view interval = base::TrimSpace(p.Interval);
  // A missing or blank interval means one minute; "0", "-1m" and text that does not parse share
  // one error.
  if (interval.empty()) {
    out.Interval = 60s;
  } else {
    auto d = base::ParseDuration(interval);
    if (!d || *d <= Duration::zero()) return base::Fail("config.projection.interval: positive duration required");
    out.Interval = *d;
  }
  return out;
}

base::Result<UpdateConfig> UpdateOf(const DocUpdate& u) {
  UpdateConfig cfg = TAVREL_TRY(
      NewUpdateConfig(u.RepoURL, u.Channel, u.Component, u.Platform, u.StatePath, u.StageRoot, u.SVNProgram));
  if (u.SSH) {
    cfg.SSH = UpdateSSHConfig{
        .IdentityFile = std::string(base::TrimSpace(u.SSH->IdentityFile)),
        .KnownHosts = std::string(base::TrimSpace(u.SSH->KnownHosts)),
        .Port = u.SSH->Port,
        .HostName = std::string(base::TrimSpace(u.SSH->HostName)),
    };
  }
  // Must follow the SSH copy: the check judges the URL together with the profile, and an svn+ssh
  // URL without one is refused. Port is copied unchecked above and is judged here too.
  TAVREL_TRY(cfg.ValidateTransport());
  return cfg;
}

}  // namespace

base::Result<ClientView> ClientViewOf(const Document& doc) {
  ClientView v;
  v.ServerID = std::string(base::TrimSpace(doc.ServerID));
  v.DisplayName = std::string(base::TrimSpace(doc.ServerDisplayName));
  v.ClientRole = std::string(base::TrimSpace(doc.ClientRole));
  if (doc.Transport) {
    v.IdentityFile = CleanTrimmed(doc.Transport->IdentityFile);
    v.KnownHosts = CleanTrimmed(doc.Transport->KnownHosts);
  }
  // Has to be worked out before the defaults below, which fill all three strings and would make
  // even an empty document count as configured. Transport and update settings do not count.
  v.Configured = !v.ServerID.empty() || !v.DisplayName.empty() || !v.ClientRole.empty() || doc.Projection.has_value() ||
                 !doc.Repositories.empty();
  if (v.ServerID.empty()) v.ServerID = "default";
  // Runs after the ServerID default, so {} shows "default" and a document with just server_id
  // "first" shows "first".
  if (v.DisplayName.empty()) v.DisplayName = v.ServerID;
  if (v.ClientRole.empty()) v.ClientRole = "normal";
  if (v.ClientRole != "normal" && v.ClientRole != "ro") return base::Fail("config.client_role: expected normal or ro");
  if (doc.Projection) v.Projection = TAVREL_TRY(ProjectionOf(*doc.Projection));
  v.UpdateConfigured = doc.Update.has_value();
  // A disabled block is recorded through UpdateConfigured but its members are not validated here.
  if (doc.Update && doc.Update->Enabled) v.Update = TAVREL_TRY(UpdateOf(*doc.Update));
  return v;
}

base::Result<ClientView> LoadClientView(const std::filesystem::path& path) {
  const std::string bytes = TAVREL_TRY(base::ReadFileLimited(path, kMaxConfigBytes));
  base::json::DecodeOptions opts;
  // The read above already enforced kMaxConfigBytes, so the decoder's own limit is set to what was
  // read and cannot be exceeded.
  opts.max_bytes = bytes.size();
  // Decoding stops after the first value; whatever follows it in the file is ignored.
  opts.allow_trailing = true;
  const base::json::Value value = TAVREL_TRY(base::json::Decode(bytes, opts));
  const Document doc = TAVREL_TRY(DecodeDocument(value));
  return ClientViewOf(doc);
}

}  // namespace tavrel::config
