/*
 * Changes a realm's alert snapshot by a read, an edit in memory and a commit to a Subversion
 * repository, using svnadmin, svnlook and svnmucc. Raise checks its arguments, takes the state
 * lock, loads the last snapshot through Youngest and Committed, edits one incident and validates
 * the result; only then does it make the mailbox, if there is none, and commit. The lock is held
 * until Raise returns, so two raises cannot build on the same generation. RaiseAlert is the entry
 * point and adds the realm to the error.
 */
#include "cmd/tavrel-server/alerts.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "pkg/alertchannel/alertchannel.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {

namespace fs = std::filesystem;

namespace {

// Subversion's error code for a path that a revision does not contain. The code is matched rather
// than the words around it, which may be translated.
constexpr std::string_view kPathNotFound = "E160013";

base::Result<int64_t> Youngest(const fs::path& repo) {
  const std::string out = TAVREL_TRY(RunToolOutput({"svnlook", "youngest", repo.string()}));
  const std::string_view trimmed = base::TrimSpace(out);
  int64_t youngest = -1;
  const auto [end, err] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), youngest);
  // The whole output must be one number, since from_chars by itself would accept the 12 of "12x".
  if (err != std::errc() || end != trimmed.data() + trimmed.size() || youngest < 0)
    return base::Fail(base::Errorf("svnlook youngest: unexpected output %q", trimmed));
  return youngest;
}

// Makes the realm's mailbox aside and renames it in, so a failed svnadmin
// leaves no half repository under the served root.
base::Status MakeMailbox(const fs::path& repo) {
  const fs::path parent = repo.parent_path();
  TAVREL_TRY(base::MakeDirs(parent, 0700));
  // The scratch directory lies beside the target, so the rename stays within one file system and
  // takes effect in one step.
  const fs::path scratch = parent / (".create-" + TAVREL_TRY(base::RandomHex()));
  // The steps run in a lambda so that an early return ends only the lambda, and the cleanup below
  // still gets its turn.
  auto made = [&]() -> base::Status {
    TAVREL_TRY(RunTool({"svnadmin", "create", scratch.string()}));
    if (::rename(scratch.c_str(), repo.c_str()) != 0)
      return base::Fail(base::ErrnoError("rename", repo.string(), errno));
    // The rename is an entry in the parent directory, so it is the parent that has to be synced
    // for the mailbox to survive a crash.
    return base::SyncDir(parent);
  }();
  if (!made) TAVREL_TRY(detail::RemoveAll(scratch));
  return made;
}

// The committed snapshot, or nothing before the first commit.
base::Result<std::optional<alertchannel::Snapshot>> Committed(const fs::path& repo, int64_t rev,
                                                              std::string_view realm_id) {
  // Revision 0 is the empty start of every repository. A raise that made the mailbox but failed to
  // commit leaves it so, and the next raise then starts a new snapshot in the same repository.
  if (rev == 0) return std::optional<alertchannel::Snapshot>();
  auto text =
      RunToolOutput({"svnlook", "cat", "-r", std::to_string(rev), repo.string(), std::string(kAlertSnapshotFile)});
  if (!text) {
    // Revisions without a snapshot file count as an empty mailbox. Other svnlook failures stop the
    // raise, so that an unreadable snapshot is not mistaken for a missing one and replaced.
    if (text.error().Message().find(kPathNotFound) != std::string::npos) return std::optional<alertchannel::Snapshot>();
    return base::Fail(text.error());
  }
  alertchannel::Decoded d = alertchannel::Decode(*text, realm_id);
  if (!d.status) return base::Fail(base::Wrap(d.status.error(), "committed alert snapshot"));
  return std::optional<alertchannel::Snapshot>(std::move(*d.snapshot));
}

base::Status Commit(const State& state, const fs::path& repo, int64_t base_rev, int64_t generation,
                    const std::string& bytes) {
  const fs::path scratch = state.dir() / (".alert-" + TAVREL_TRY(base::RandomHex()));
  auto committed = [&]() -> base::Status {
    TAVREL_TRY(base::MakeDirs(scratch, 0700));
    const fs::path file = scratch / kAlertSnapshotFile;
    TAVREL_TRY(base::WriteFileAtomic(file, bytes, {.mode = 0600}));
    // The revision given with -r is the one the snapshot was read from, so svnmucc refuses the put
    // if the file has changed since. The configuration directory lies in the scratch directory,
    // which keeps the user's own Subversion settings out and goes away with the rest.
    return RunTool({"svnmucc", "--non-interactive", "--no-auth-cache", "--config-dir",
                    (scratch / "svn-config").string(), "-r", std::to_string(base_rev), "-m",
                    base::Sprintf("Tavrel alert snapshot, generation %d", generation), "put", file.string(),
                    FileURL(repo / kAlertSnapshotFile)});
  }();
  // Cleanup runs whether or not the commit worked. The commit's error is returned first, so a
  // cleanup failure cannot hide it.
  const auto cleaned = detail::RemoveAll(scratch);
  TAVREL_TRY(committed);
  return cleaned;
}

base::Result<RaisedAlert> Raise(const State& state, std::string_view realm_id, std::string_view key,
                                std::string_view severity, std::string_view status, std::string_view text,
                                base::WallTime now) {
  // The realm becomes a directory name in the mailbox path, so a spelling that differs from its
  // own canonical form is refused rather than converted.
  auto canonical = control::v1::CanonicalUUID("realm id", realm_id);
  if (!canonical || *canonical != realm_id) return base::Fail(base::Errorf("realm %s is invalid", realm_id));
  if (severity != "info" && severity != "warning" && severity != "error")
    return base::Fail(base::Errorf("severity %q is invalid", severity));
  if (status != "active" && status != "resolved") return base::Fail(base::Errorf("status %q is invalid", status));

  auto lock = TAVREL_TRY(state.Lock());
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  if (std::none_of(reg.Clients.begin(), reg.Clients.end(),
                   [&](const ClientRecord& c) { return c.RealmID == realm_id; })) {
    return base::Fail(base::Errorf("realm %s has no client here", realm_id));
  }
  // Mailboxes and hosted repositories share one root, so a repository of this name would occupy
  // the very directory that the mailboxes need.
  if (reg.FindRepositoryByName(kAlertsFolder))
    return base::Fail("a hosted repository holds the alert mailboxes' folder");

  const fs::path repo = AlertMailbox(state, realm_id);
  std::error_code ec;
  // A Subversion repository has a file named format at its top. With an error_code, exists answers
  // false on a failed lookup and does not throw.
  const bool made = fs::exists(repo / "format", ec);
  const int64_t youngest = made ? TAVREL_TRY(Youngest(repo)) : 0;
  // value_or builds its argument even when a snapshot was read; the new epoch is then dropped and
  // the committed one kept. A new snapshot starts at generation 0, so the increment below makes
  // its first commit generation 1.
  alertchannel::Snapshot next = TAVREL_TRY(Committed(repo, youngest, realm_id))
                                    .value_or(alertchannel::Snapshot{.Schema = std::string(alertchannel::kSchema),
                                                                     .RealmID = std::string(realm_id),
                                                                     .Epoch = base::Uuid::NewRandom().String(),
                                                                     .Generation = 0,
                                                                     .Incidents = {}});
  const base::ZonedTime at{.time = now, .offset_seconds = 0, .utc_z = true};
  auto it = std::find_if(next.Incidents.begin(), next.Incidents.end(),
                         [&](const alertchannel::Incident& in) { return in.Key == key; });
  if (it == next.Incidents.end()) {
    next.Incidents.push_back({.ID = base::Uuid::NewRandom().String(),
                              .Key = std::string(key),
                              .Version = 1,
                              .Severity = std::string(severity),
                              .Status = std::string(status),
                              .Text = std::string(text),
                              .FirstSeen = at,
                              .ChangedAt = at});
    // push_back may move the vector's storage and so invalidate the old iterator, which was the
    // end in any case.
    it = next.Incidents.end() - 1;
  } else if (it->Severity == severity && it->Status == status && it->Text == text) {
    // Leaving here skips both the increment and the commit. Generation 0 is free to mean
    // "unchanged" because committed generations start at 1.
    return RaisedAlert{.IncidentID = it->ID, .Version = it->Version, .Generation = 0};
  } else {
    // The identifier, the key and the first-seen time stay as they were. Version counts the
    // changes of this incident and Generation those of the whole snapshot: raising A, changing A
    // and then raising B leaves A at version 2, B at version 1 and the generation at 3.
    it->Severity = std::string(severity);
    it->Status = std::string(status);
    it->Text = std::string(text);
    it->Version += 1;
    it->ChangedAt = at;
  }
  next.Generation += 1;
  // What a client would refuse is never committed.
  TAVREL_TRY(next.Validate(realm_id));
  const RaisedAlert raised{.IncidentID = it->ID, .Version = it->Version, .Generation = next.Generation};
  // Nothing has been written up to here, so a first raise that fails validation leaves no empty
  // mailbox behind.
  if (!made) TAVREL_TRY(MakeMailbox(repo));
  TAVREL_TRY(Commit(state, repo, youngest, next.Generation,
                    base::json::Encode(alertchannel::ToJSON(next), detail::kFileLayout)));
  return raised;
}

}  // namespace

fs::path AlertMailbox(const State& state, std::string_view realm_id) {
  return state.repositories_root() / kAlertsFolder / std::string(realm_id);
}

base::Result<RaisedAlert> RaiseAlert(const State& state, std::string_view realm_id, std::string_view key,
                                     std::string_view severity, std::string_view status, std::string_view text,
                                     base::WallTime now) {
  auto raised = Raise(state, realm_id, key, severity, status, text, now);
  if (!raised) return base::Fail(base::Errorf("raise alert of realm %s: %w", realm_id, raised.error()));
  return raised;
}

}  // namespace tavrel::server
