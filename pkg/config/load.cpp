// load.cpp: the repositories of config.json with every rule applied.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/config/document.hpp"
#include "pkg/config/path_rules.hpp"
#include "pkg/config/regex.hpp"
#include "pkg/config/url.hpp"

namespace tavrel::config {

using namespace std::chrono_literals;

namespace {

bool HasBlankOrBreak(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

// realpath where the path exists, else the cleaned absolute path.
base::Result<std::string> CanonicalPath(std::string_view configured) {
  const std::string cleaned = base::CleanPath(configured);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(cleaned.c_str(), nullptr), &std::free);
  if (resolved) return base::CleanPath(resolved.get());
  if (errno == ENOENT) return cleaned;
  const base::Error cause = base::ErrnoError("realpath", cleaned, errno);
  return base::Fail(base::Errorf("cannot resolve symlinks for %q: %w", configured, cause));
}

// An optional duration that must be at least one nanosecond when given.
bool OptionalPositive(std::string_view text, Duration& out) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return true;
  auto d = base::ParseDuration(t);
  if (!d || *d < 1ns) return false;
  out = *d;
  return true;
}

base::Result<Repo> RepoOf(const DocRepo& e, size_t n, const ClientView& view, const std::string& identity_file,
                          const std::string& known_hosts,
                          std::unordered_map<std::string, size_t>& first_index) {
  Repo r;
  r.id = std::string(base::TrimSpace(e.id));
  if (r.id.empty()) return base::Fail(base::Sprintf("config[%d]: missing 'id'", n));
  if (auto [it, fresh] = first_index.emplace(r.id, n); !fresh) {
    return base::Fail(base::Sprintf("config[%d].id: duplicate %q (first entry: config[%d])", n, r.id, it->second));
  }

  r.repo_url = std::string(base::TrimSpace(e.repo_url));
  if (r.repo_url.empty()) return base::Fail(base::Sprintf("config[%d]: missing 'repo_url'", n));
  auto url = SplitURL(r.repo_url);
  if (!url || url->scheme != "svn+ssh" || url->host.empty() || !url->has_user ||
      (url->user != "_tavrel-client" && url->user != "_tavrel-data")) {
    return base::Fail(base::Sprintf("config[%d].repo_url: svn+ssh:// transport required: %q", n, r.repo_url));
  }
  if (url->has_password || url->has_port || url->has_query || url->has_fragment) {
    return base::Fail(
        base::Sprintf("config[%d].repo_url: svn+ssh URL must not contain password, port, query or fragment", n));
  }

  const std::string_view local = base::TrimSpace(e.local_path);
  if (local.empty()) return base::Fail(base::Sprintf("config[%d]: missing 'local_path'", n));
  if (!base::IsAbsPath(local)) return base::Fail(base::Sprintf("config[%d].local_path: absolute path required: %q", n, local));
  auto canonical = CanonicalPath(local);
  if (!canonical) return base::Fail(base::Errorf("config[%d].local_path: %w", n, canonical.error()));
  r.local_path = std::move(*canonical);

  if (!OptionalPositive(e.watch_interval, r.watch_interval)) {
    return base::Fail(base::Sprintf("config[%d].watch_interval: positive duration required", n));
  }

  {
    const std::string_view t = base::TrimSpace(e.commit_interval);
    base::Result<Duration> d = base::Fail("empty");
    if (!t.empty()) d = base::ParseDuration(t);
    if (d && *d <= Duration::zero()) d = base::Fail("positive duration required");
    if (!d) return base::Fail(base::Errorf("config[%d].commit_interval: %w", n, d.error()));
    r.commit_interval = *d;
  }

  if (const std::string_view t = base::TrimSpace(e.rate_limit_shout); !t.empty()) {
    auto d = base::ParseDuration(t);
    if (!d || *d < Duration::zero()) {
      return base::Fail(base::Sprintf("config[%d].rate_limit_shout: non-negative duration required", n));
    }
    r.rate_limit_shout = *d;
  }
  if (!OptionalPositive(e.poll_interval, r.poll_interval)) {
    return base::Fail(base::Sprintf("config[%d].poll_interval: positive duration required", n));
  }
  if (!OptionalPositive(e.shutdown_commit_timeout, r.shutdown_commit_timeout)) {
    return base::Fail(base::Sprintf("config[%d].shutdown_commit_timeout: positive duration required", n));
  }

  const struct {
    const char* name;
    const std::string& text;
    Duration& out;
  } passports[] = {
      {"edit_passport_ttl", e.edit_passport_ttl, r.edit_passport_ttl},
      {"edit_passport_heartbeat", e.edit_passport_heartbeat, r.edit_passport_heartbeat},
      {"edit_passport_max_session", e.edit_passport_max_session, r.edit_passport_max_session},
      {"edit_passport_close_grace", e.edit_passport_close_grace, r.edit_passport_close_grace},
  };
  for (const auto& p : passports) {
    if (!OptionalPositive(p.text, p.out)) {
      const base::Error cause = base::Error::New("positive duration required");
      return base::Fail(base::Errorf("config[%d].%s: %w", n, p.name, cause));
    }
  }
  // The consumer's defaults stand in for unset values, so that a lone
  // setting cannot contradict them.
  const Duration ttl = r.edit_passport_ttl > Duration::zero() ? r.edit_passport_ttl : Duration(15min);
  const Duration heartbeat = r.edit_passport_heartbeat > Duration::zero() ? r.edit_passport_heartbeat : Duration(5min);
  const Duration max_session =
      r.edit_passport_max_session > Duration::zero() ? r.edit_passport_max_session : Duration(24h);
  if (heartbeat >= ttl) {
    return base::Fail(base::Sprintf("config[%d]: edit_passport_heartbeat must be shorter than edit_passport_ttl", n));
  }
  if (max_session < ttl) {
    return base::Fail(base::Sprintf("config[%d]: edit_passport_max_session must be >= edit_passport_ttl", n));
  }

  if (e.max_batch_files < 0 || e.max_batch_mib < 0 || e.backlog_flush_mib < 0) {
    return base::Fail(base::Sprintf("config[%d]: batch limits must not be negative", n));
  }
  if (e.max_batch_mib > 0 && e.backlog_flush_mib > 0 && e.max_batch_mib > e.backlog_flush_mib) {
    return base::Fail(base::Sprintf("config[%d]: backlog_flush_mib must be >= max_batch_mib", n));
  }

  for (size_t k = 0; k < e.shout_patterns.size(); ++k) {
    if (auto st = CheckRegex(base::TrimSpace(e.shout_patterns[k])); !st) {
      return base::Fail(base::Errorf("config[%d].shout_patterns[%d]: %w", n, k, st.error()));
    }
  }

  for (size_t k = 0; k < e.commit_tiers.size(); ++k) {
    const DocTier& tier = e.commit_tiers[k];
    auto interval = base::ParseDuration(base::TrimSpace(tier.interval));
    if (!interval || *interval < 1ns) {
      return base::Fail(base::Sprintf("config[%d].commit_tiers[%d]: positive interval required", n, k));
    }
    if (tier.max_mb < 0) {
      return base::Fail(base::Sprintf("config[%d].commit_tiers[%d].max_mb: value must not be negative", n, k));
    }
    if (k > 0) {
      const double prev = e.commit_tiers[k - 1].max_mb;
      if (prev == 0) {
        return base::Fail(base::Sprintf("config[%d].commit_tiers[%d]: tier after max_mb=0 is unreachable", n, k));
      }
      if (tier.max_mb > 0 && tier.max_mb <= prev) {
        return base::Fail(base::Sprintf("config[%d].commit_tiers[%d].max_mb: values must increase", n, k));
      }
    }
    r.commit_tiers.push_back(TierSpec{.max_mb = tier.max_mb, .interval = *interval});
  }

  r.access = std::string(base::TrimSpace(e.access));
  if (r.access.empty()) r.access = "rw";
  if (view.client_role == "ro") r.access = "r";
  if (r.access != "rw" && r.access != "r") return base::Fail(base::Sprintf("config[%d].access: expected rw or r", n));

  r.ssh_identity_file = identity_file;
  r.ssh_known_hosts = known_hosts;
  r.server_id = view.server_id;
  r.server_display_name = view.display_name;
  r.client_role = view.client_role;
  r.global_slots = e.global_slots;
  r.max_batch_files = e.max_batch_files;
  r.max_batch_mib = e.max_batch_mib;
  r.backlog_flush_mib = e.backlog_flush_mib;
  r.lock_first = e.lock_first;
  r.edit_passports = e.edit_passports;
  for (const std::string& raw : e.shout_patterns) {
    const std::string_view p = base::TrimSpace(raw);
    if (p.empty() || std::find(r.shout_patterns.begin(), r.shout_patterns.end(), p) != r.shout_patterns.end()) {
      continue;
    }
    r.shout_patterns.emplace_back(p);
  }
  return r;
}

}  // namespace

base::Result<std::vector<Repo>> Load(const std::filesystem::path& path) {
  auto bytes = base::ReadFilePrefix(path, SIZE_MAX);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) {
      return base::Fail(base::Sprintf("configuration file %q does not exist", path.native()));
    }
    return base::Fail(base::Errorf("cannot read %q: %w", path.native(), bytes.error()));
  }

  base::json::DecodeOptions opts;
  opts.max_bytes = bytes->size();
  opts.allow_trailing = true;
  auto value = base::json::Decode(*bytes, opts);
  if (!value) return base::Fail(base::Errorf("invalid JSON %q: %w", path.native(), value.error()));
  auto doc = DecodeDocument(*value);
  if (!doc) return base::Fail(base::Errorf("invalid JSON %q: %w", path.native(), doc.error()));
  // The first value parsed, so a failure now can only be what follows it.
  opts.allow_trailing = false;
  if (!base::json::Decode(*bytes, opts)) {
    return base::Fail(base::Sprintf("invalid JSON %q: trailing data after document", path.native()));
  }

  const DocTransport transport = doc->transport.value_or(DocTransport{});
  const std::string_view identity = base::TrimSpace(transport.identity_file);
  const std::string_view known_hosts = base::TrimSpace(transport.known_hosts);
  if (!base::IsAbsPath(identity) || !base::IsAbsPath(known_hosts)) {
    return base::Fail("config.transport: identity_file and known_hosts must be absolute paths");
  }
  if (HasBlankOrBreak(identity) || HasBlankOrBreak(known_hosts)) {
    return base::Fail("config.transport: paths must not contain whitespace");
  }
  const std::string identity_clean = base::CleanPath(identity);
  const std::string known_hosts_clean = base::CleanPath(known_hosts);

  const ClientView view = TAVREL_TRY(ClientViewOf(*doc));

  std::vector<Repo> repos;
  repos.reserve(doc->repositories.size());
  std::unordered_map<std::string, size_t> first_index;
  for (size_t n = 0; n < doc->repositories.size(); ++n) {
    repos.push_back(
        TAVREL_TRY(RepoOf(doc->repositories[n], n, view, identity_clean, known_hosts_clean, first_index)));
  }

  for (size_t i = 0; i < repos.size(); ++i) {
    for (size_t j = i + 1; j < repos.size(); ++j) {
      if (Overlap(repos[i].local_path, repos[j].local_path, /*fold_case=*/true)) {
        return base::Fail(base::Sprintf(
            "config: repositories %q and %q have overlapping roots: %q and %q; nesting watched directories is "
            "forbidden",
            repos[i].id, repos[j].id, repos[i].local_path, repos[j].local_path));
      }
    }
  }
  return repos;
}

}  // namespace tavrel::config
