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
#include "pkg/base/url.hpp"
#include "pkg/config/document.hpp"
#include "pkg/config/path_rules.hpp"
#include "pkg/config/regex.hpp"
#include "pkg/config/url.hpp"

namespace tavrel::config {

using namespace std::chrono_literals;

namespace {

// Callers pass trimmed paths, so a hit means a blank inside the path.
bool HasBlankOrBreak(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

// realpath where the path exists, else the cleaned absolute path.
base::Result<std::string> CanonicalPath(std::string_view configured) {
  // Cleaning works on the text alone and comes first, so "/a/link/../b" is already "/a/b" when
  // realpath follows links.
  const std::string cleaned = base::CleanPath(configured);
  // With a null buffer realpath allocates its result with malloc, so the owner has to release it
  // with free and not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(cleaned.c_str(), nullptr), &std::free);
  if (resolved) return base::CleanPath(resolved.get());
  // A path that does not exist yet is acceptable and keeps its cleaned form. Other causes, such as
  // a denied directory or a loop of links, fail. errno must be read before another library call
  // can change it.
  if (errno == ENOENT) return cleaned;
  const base::Error cause = base::ErrnoError("realpath", cleaned, errno);
  return base::Fail(base::Errorf("cannot resolve symlinks for %q: %w", configured, cause));
}

// An optional duration that must be at least one nanosecond when given.
bool OptionalPositive(std::string_view text, Duration& out) {
  const std::string_view t = base::TrimSpace(text);
  // Blank text succeeds without touching out, which keeps its zero for "not set". A written "0s"
  // is refused below instead of passing as unset.
  if (t.empty()) return true;
  auto d = base::ParseDuration(t);
  if (!d || *d < 1ns) return false;
  out = *d;
  return true;
}

// Builds one repository from its decoded entry, checking in source order and returning at the
// first violation. n is the zero-based position used in every message. first_index belongs to Load
// and is shared by all entries, which is how a duplicate in another entry is found.
base::Result<Repo> RepoOf(const DocRepo& e, size_t n, const ClientView& view, const std::string& identity_file,
                          const std::string& known_hosts, std::unordered_map<std::string, size_t>& first_index) {
  Repo r;
  r.ID = std::string(base::TrimSpace(e.ID));
  if (r.ID.empty()) return base::Fail(base::Sprintf("config[%d]: missing 'id'", n));
  // emplace leaves an existing entry alone, so it->second is still the first position. With IDs a,
  // b, a the third call reports config[2] as a duplicate of config[0]. IDs are compared trimmed
  // and with case kept.
  if (auto [it, fresh] = first_index.emplace(r.ID, n); !fresh) {
    return base::Fail(base::Sprintf("config[%d].id: duplicate %q (first entry: config[%d])", n, r.ID, it->second));
  }

  r.RepoURL = std::string(base::TrimSpace(e.RepoURL));
  if (r.RepoURL.empty()) return base::Fail(base::Sprintf("config[%d]: missing 'repo_url'", n));
  auto url = base::SplitURL(r.RepoURL);
  if (!url || url->scheme != "svn+ssh" || url->host.empty() || !url->has_user ||
      (url->user != "_tavrel-client" && url->user != "_tavrel-data")) {
    return base::Fail(base::Sprintf("config[%d].repo_url: svn+ssh:// transport required: %q", n, r.RepoURL));
  }
  // The message leaves the URL out, since at this point it may hold a password.
  if (url->has_password || url->has_port || url->has_query || url->has_fragment) {
    return base::Fail(
        base::Sprintf("config[%d].repo_url: svn+ssh URL must not contain password, port, query or fragment", n));
  }
  r.RepoURL = WithLowerScheme(r.RepoURL);

  const std::string_view local = base::TrimSpace(e.LocalPath);
  if (local.empty()) return base::Fail(base::Sprintf("config[%d]: missing 'local_path'", n));
  // This has to precede CanonicalPath: realpath would resolve a relative path against the daemon's
  // current directory.
  if (!base::IsAbsPath(local))
    return base::Fail(base::Sprintf("config[%d].local_path: absolute path required: %q", n, local));
  auto canonical = CanonicalPath(local);
  if (!canonical) return base::Fail(base::Errorf("config[%d].local_path: %w", n, canonical.error()));
  r.LocalPath = std::move(*canonical);

  if (!OptionalPositive(e.WatchInterval, r.WatchInterval)) {
    return base::Fail(base::Sprintf("config[%d].watch_interval: positive duration required", n));
  }

  {
    const std::string_view t = base::TrimSpace(e.CommitInterval);
    // Unlike the other durations this one is required. Starting from a failed result lets empty,
    // unreadable and non-positive texts leave through the same return, each with its own cause.
    base::Result<Duration> d = base::Fail("empty");
    if (!t.empty()) d = base::ParseDuration(t);
    if (d && *d <= Duration::zero()) d = base::Fail("positive duration required");
    if (!d) return base::Fail(base::Errorf("config[%d].commit_interval: %w", n, d.error()));
    r.CommitInterval = *d;
  }

  if (const std::string_view t = base::TrimSpace(e.RateLimitShout); !t.empty()) {
    auto d = base::ParseDuration(t);
    // Zero is allowed here, unlike in OptionalPositive; "0s" ends up the same as an absent member.
    if (!d || *d < Duration::zero()) {
      return base::Fail(base::Sprintf("config[%d].rate_limit_shout: non-negative duration required", n));
    }
    r.RateLimitShout = *d;
  }
  if (!OptionalPositive(e.PollInterval, r.PollInterval)) {
    return base::Fail(base::Sprintf("config[%d].poll_interval: positive duration required", n));
  }
  if (!OptionalPositive(e.ShutdownCommitTimeout, r.ShutdownCommitTimeout)) {
    return base::Fail(base::Sprintf("config[%d].shutdown_commit_timeout: positive duration required", n));
  }

  // The rows hold references into e and r, so the loop writes each parsed duration straight into
  // the repository.
  const struct {
    const char* name;
    const std::string& text;
    Duration& out;
  } passports[] = {
      {"edit_passport_ttl", e.EditPassportTTL, r.EditPassportTTL},
      {"edit_passport_heartbeat", e.EditPassportHeartbeat, r.EditPassportHeartbeat},
      {"edit_passport_max_session", e.EditPassportMaxSession, r.EditPassportMaxSession},
      {"edit_passport_close_grace", e.EditPassportCloseGrace, r.EditPassportCloseGrace},
  };
  for (const auto& p : passports) {
    if (!OptionalPositive(p.text, p.out)) {
      const base::Error cause = base::Error::New("positive duration required");
      return base::Fail(base::Errorf("config[%d].%s: %w", n, p.name, cause));
    }
  }
  // The consumer's defaults stand in for unset values, so that a lone
  // setting cannot contradict them.
  const Duration ttl = r.EditPassportTTL > Duration::zero() ? r.EditPassportTTL : Duration(15min);
  const Duration heartbeat = r.EditPassportHeartbeat > Duration::zero() ? r.EditPassportHeartbeat : Duration(5min);
  const Duration max_session = r.EditPassportMaxSession > Duration::zero() ? r.EditPassportMaxSession : Duration(24h);
  // These effective values are used for comparison alone; r keeps zero for what was not set. A
  // lone heartbeat of 20m fails against the default 15min, and a lone ttl of 4m fails against the
  // default heartbeat of 5min. Equal values fail too.
  if (heartbeat >= ttl) {
    return base::Fail(base::Sprintf("config[%d]: edit_passport_heartbeat must be shorter than edit_passport_ttl", n));
  }
  // Equality is accepted here. A lone ttl of 48h is refused, because the default session maximum
  // is 24h.
  if (max_session < ttl) {
    return base::Fail(base::Sprintf("config[%d]: edit_passport_max_session must be >= edit_passport_ttl", n));
  }

  if (e.MaxBatchFiles < 0 || e.MaxBatchMiB < 0 || e.BacklogFlushMiB < 0) {
    return base::Fail(base::Sprintf("config[%d]: batch limits must not be negative", n));
  }
  // Zero means "not set", so the two limits are compared when both are given. A batch of 64 with
  // no backlog limit passes, as does 64 with 64; 64 with 32 fails.
  if (e.MaxBatchMiB > 0 && e.BacklogFlushMiB > 0 && e.MaxBatchMiB > e.BacklogFlushMiB) {
    return base::Fail(base::Sprintf("config[%d]: backlog_flush_mib must be >= max_batch_mib", n));
  }

  // The check runs over the list as written, before blanks and duplicates are dropped, so k is the
  // position in the file.
  for (size_t k = 0; k < e.ShoutPatterns.size(); ++k) {
    if (auto st = CheckRegex(base::TrimSpace(e.ShoutPatterns[k])); !st) {
      return base::Fail(base::Errorf("config[%d].shout_patterns[%d]: %w", n, k, st.error()));
    }
  }

  for (size_t k = 0; k < e.CommitTiers.size(); ++k) {
    const DocTier& tier = e.CommitTiers[k];
    auto interval = base::ParseDuration(base::TrimSpace(tier.Interval));
    if (!interval || *interval < 1ns) {
      return base::Fail(base::Sprintf("config[%d].commit_tiers[%d]: positive interval required", n, k));
    }
    if (tier.MaxMB < 0) {
      return base::Fail(base::Sprintf("config[%d].commit_tiers[%d].max_mb: value must not be negative", n, k));
    }
    // Sizes must rise strictly, and 0 may stand only at the end. 1, 10, 0 passes; 10, 10 fails at
    // the second tier because the value does not increase; 0, 5 fails there because the catch-all
    // before it already takes everything.
    if (k > 0) {
      const double prev = e.CommitTiers[k - 1].MaxMB;
      if (prev == 0) {
        return base::Fail(base::Sprintf("config[%d].commit_tiers[%d]: tier after max_mb=0 is unreachable", n, k));
      }
      if (tier.MaxMB > 0 && tier.MaxMB <= prev) {
        return base::Fail(base::Sprintf("config[%d].commit_tiers[%d].max_mb: values must increase", n, k));
      }
    }
    r.CommitTiers.push_back(TierSpec{.MaxMB = tier.MaxMB, .Interval = *interval});
  }

  r.Access = std::string(base::TrimSpace(e.Access));
  if (r.Access.empty()) r.Access = "rw";
  // The role is applied before the check below, so for a client with role "ro" the result is "r"
  // whatever the entry says.
  if (view.ClientRole == "ro") r.Access = "r";
  if (r.Access != "rw" && r.Access != "r") return base::Fail(base::Sprintf("config[%d].access: expected rw or r", n));

  // The server-wide values are copied into every repository, so a consumer holding one Repo needs
  // neither the document nor the view.
  r.SSHIdentityFile = identity_file;
  r.SSHKnownHosts = known_hosts;
  r.ServerID = view.ServerID;
  r.ServerDisplayName = view.DisplayName;
  r.ClientRole = view.ClientRole;
  r.GlobalSlots = e.GlobalSlots;
  r.MaxBatchFiles = e.MaxBatchFiles;
  r.MaxBatchMiB = e.MaxBatchMiB;
  r.BacklogFlushMiB = e.BacklogFlushMiB;
  r.LockFirst = e.LockFirst;
  r.EditPassports = e.EditPassports;
  for (const std::string& raw : e.ShoutPatterns) {
    const std::string_view p = base::TrimSpace(raw);
    // Comparison is on trimmed text and the first occurrence keeps its place: " abc", "abc" and ""
    // leave the single pattern "abc".
    if (p.empty() || std::find(r.ShoutPatterns.begin(), r.ShoutPatterns.end(), p) != r.ShoutPatterns.end()) {
      continue;
    }
    r.ShoutPatterns.emplace_back(p);
  }
  return r;
}

}  // namespace

base::Result<std::vector<Repo>> Load(const std::filesystem::path& path) {
  auto bytes = base::ReadFileLimited(path, kMaxConfigBytes);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) {
      return base::Fail(base::Sprintf("configuration file %q does not exist", path.native()));
    }
    return base::Fail(base::Errorf("cannot read %q: %w", path.native(), bytes.error()));
  }

  // Decoding happens twice. The first pass tolerates trailing data, so an error in the document
  // itself is reported ahead of anything that follows it. The read above has already bounded the
  // size, so the decoder's limit is simply the length at hand.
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

  // A missing transport section becomes two empty paths, which the absolute-path check refuses;
  // the section is thus required even with no repositories. The copy must stay in scope, because
  // the views taken next point into its strings.
  const DocTransport transport = doc->Transport.value_or(DocTransport{});
  const std::string_view identity = base::TrimSpace(transport.IdentityFile);
  const std::string_view known_hosts = base::TrimSpace(transport.KnownHosts);
  if (!base::IsAbsPath(identity) || !base::IsAbsPath(known_hosts)) {
    return base::Fail("config.transport: identity_file and known_hosts must be absolute paths");
  }
  if (HasBlankOrBreak(identity) || HasBlankOrBreak(known_hosts)) {
    return base::Fail("config.transport: paths must not contain whitespace");
  }
  const std::string identity_clean = base::CleanPath(identity);
  const std::string known_hosts_clean = base::CleanPath(known_hosts);

  // The server section is settled before the loop, since RepoOf takes the role and server names
  // from it and the role can override an entry's access.
  const ClientView view = TAVREL_TRY(ClientViewOf(*doc));

  std::vector<Repo> repos;
  repos.reserve(doc->Repositories.size());
  std::unordered_map<std::string, size_t> first_index;
  for (size_t n = 0; n < doc->Repositories.size(); ++n) {
    repos.push_back(TAVREL_TRY(RepoOf(doc->Repositories[n], n, view, identity_clean, known_hosts_clean, first_index)));
  }

  // This waits until all entries are built because it compares canonical paths: two entries that
  // reach one directory through different links are caught. Starting j at i + 1 visits each pair
  // once, six for four repositories, and never compares an entry with itself. Letter case is
  // folded, so /srv/Data and /srv/data/x count as nested.
  for (size_t i = 0; i < repos.size(); ++i) {
    for (size_t j = i + 1; j < repos.size(); ++j) {
      if (Overlap(repos[i].LocalPath, repos[j].LocalPath, /*fold_case=*/true)) {
        return base::Fail(base::Sprintf(
            "config: repositories %q and %q have overlapping roots: %q and %q; nesting watched directories is "
            "forbidden",
            repos[i].ID, repos[j].ID, repos[i].LocalPath, repos[j].LocalPath));
      }
    }
  }
  return repos;
}

}  // namespace tavrel::config
