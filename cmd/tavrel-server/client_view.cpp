/*
 * Builds the document that tells one client which repositories it may use, and commits it to that
 * client's service repository. PublishClientView canonicalises the identifier and calls Publish,
 * which reads the registry and the youngest committed document, builds the next one with
 * ClientViewOf and commits it only when the content differs. The revision that was read is also
 * the base of the commit, so a document changed in between makes the commit fail instead of being
 * overwritten. Subversion is reached through the svnlook and svnmucc tools.
 */
#include "cmd/tavrel-server/client_view.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <system_error>

#include "cmd/tavrel-server/control.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {

namespace {

namespace fs = std::filesystem;

// Used when the host name cannot be read or is not valid as a display name.
constexpr std::string_view kFallbackDisplayName = "tavrel-server";
// svnlook's code for a path that the revision does not hold.
constexpr std::string_view kPathNotFound = "E160013";

// The view committed in revision rev, as text; nothing when the revision
// holds none.
base::Result<std::optional<std::string>> CommittedText(const fs::path& repo, int64_t rev) {
  auto text = RunToolOutput({"svnlook", "cat", "-r", std::to_string(rev), repo.string(), std::string(kViewFile)});
  if (text) return std::optional<std::string>(std::move(*text));
  // Only the missing path counts as "no view yet". Any other failure must stay an error, or
  // Publish would take an unreadable view for an absent one and start again at generation 1.
  if (text.error().Message().find(kPathNotFound) != std::string::npos) return std::optional<std::string>();
  return base::Fail(text.error());
}

// The generation a committed document carries. A document this server
// wrote in an older form may hold none (0).
int64_t GenerationOf(std::string_view text) {
  // Reads the number loosely, for documents that clientview::Decode refuses. A document with
  // "generation": 7 gives 7, so the next view is 8; text that is not a JSON object, a missing
  // field, 7.5 or -3 all give 0.
  auto v = base::json::Decode(text, {.max_bytes = clientview::kMaxDocumentBytes});
  if (!v || !v->is_object()) return 0;
  const auto it = v->find("generation");
  if (it == v->end() || !it->is_number_integer()) return 0;
  return std::max<int64_t>(0, it->get<int64_t>());
}

// Whether two views say the same, the generation and its time aside.
base::Result<bool> SameContent(clientview::View a, const clientview::View& b) {
  // a is a copy, so overwriting its two fields leaves the caller's view alone, and the encoded
  // texts can then differ only in content.
  a.Generation = b.Generation;
  a.GeneratedAt = b.GeneratedAt;
  const std::string x = TAVREL_TRY(clientview::Encode(a, clientview::Layout::kCompact));
  const std::string y = TAVREL_TRY(clientview::Encode(b, clientview::Layout::kCompact));
  return x == y;
}

// Commits bytes as the view of repo on top of revision base: one revision,
// refused by Subversion when the document changed after base.
base::Status Commit(const State& state, const fs::path& repo, int64_t base, int64_t generation,
                    const std::string& bytes) {
  // The random part keeps two commits running at once from sharing a scratch folder.
  const fs::path scratch = state.dir() / (".view-" + TAVREL_TRY(base::RandomHex()));
  // The steps run inside a lambda so that a failing TAVREL_TRY leaves only the lambda, and the
  // scratch folder is still removed below.
  auto committed = [&]() -> base::Status {
    TAVREL_TRY(base::MakeDirs(scratch, 0700));
    const fs::path file = scratch / kViewFile;
    TAVREL_TRY(base::WriteFileAtomic(file, bytes, {.mode = 0600}));
    // The private --config-dir keeps the account's own Subversion settings out of the commit and
    // disappears with the scratch folder. --non-interactive makes a question fail instead of
    // waiting for an answer.
    return RunTool({"svnmucc", "--non-interactive", "--no-auth-cache", "--config-dir",
                    (scratch / "svn-config").string(), "-r", std::to_string(base), "-m",
                    base::Sprintf("Tavrel client view, generation %d", generation), "put", file.string(),
                    FileURL(repo / kViewFile)});
  }();
  const auto cleaned = detail::RemoveAll(scratch);
  // The commit's error comes before the cleanup's, since it says why no view was published.
  TAVREL_TRY(committed);
  return cleaned;
}

// Returns the generation committed, or 0 when nothing was. id names a folder here, so it must
// already be in canonical form, which PublishClientView sees to.
base::Result<int64_t> Publish(const State& state, const std::string& id, base::WallTime now) {
  const fs::path repo = ServiceRepository(state, id);
  std::error_code ec;
  // A client without a service repository has nowhere to receive a view; that is no error.
  if (!fs::exists(repo / "format", ec)) return int64_t{0};

  Registry reg = TAVREL_TRY(state.ReadRegistry());
  ClientRecord* client = reg.FindClient(id);
  if (!client) return base::Fail("client is not registered");
  // A client without a realm gets one on its first publication. It is stored before the view is
  // built, so no committed view names a realm that the registry lacks, and a later failure leaves
  // the same identifier for the next attempt. client points into reg, so WriteRegistry sees the
  // change.
  if (client->RealmID.empty()) {
    client->RealmID = base::Uuid::NewRandom().String();
    TAVREL_TRY(state.WriteRegistry(reg));
  }

  const std::string youngest_text = TAVREL_TRY(RunToolOutput({"svnlook", "youngest", repo.string()}));
  const std::string_view trimmed = base::TrimSpace(youngest_text);
  int64_t youngest = -1;
  // The whole trimmed text must be a number: "12" gives 12, while "12x" stops early and is
  // refused.
  const auto [end, err] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), youngest);
  if (err != std::errc() || end != trimmed.data() + trimmed.size() || youngest < 0)
    return base::Fail(base::Errorf("svnlook youngest: unexpected output %q", trimmed));

  const std::optional<std::string> committed = TAVREL_TRY(CommittedText(repo, youngest));
  std::optional<clientview::View> current;
  int64_t generation = 0;
  if (committed) {
    auto decoded = clientview::Decode(*committed);
    if (decoded) current = std::move(*decoded);
    // A document that decodes gives its own generation; one that does not still gives what
    // GenerationOf finds, so numbering goes on instead of restarting.
    generation = current ? current->Generation : GenerationOf(*committed);
  }
  const clientview::View next = TAVREL_TRY(ClientViewOf(reg, *client, ServerDisplayName(), generation + 1, now));
  // Unchanged content makes no revision, so publishing again is harmless and returns 0. A document
  // that did not decode leaves current empty and is therefore replaced even if it would say the
  // same.
  if (current && TAVREL_TRY(SameContent(*current, next))) return int64_t{0};

  // The committed layout is indented while SameContent compares compact encodings, so a difference
  // in layout alone is no change.
  const std::string bytes = TAVREL_TRY(clientview::Encode(next, clientview::Layout::kIndented));
  TAVREL_TRY(Commit(state, repo, youngest, next.Generation, bytes));
  return next.Generation;
}

}  // namespace

std::string ServerDisplayName() {
  // The array starts zeroed and gethostname gets one byte less than its size, so the text ends in
  // a NUL even when a long name is cut off.
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) == 0) {
    const std::string name(buf.data());
    if (clientview::ValidateServerDisplayName(name)) return name;
  }
  return std::string(kFallbackDisplayName);
}

base::Result<clientview::View> ClientViewOf(const Registry& reg, const ClientRecord& client,
                                            std::string_view display_name, int64_t generation, base::WallTime now) {
  clientview::View v;
  v.Schema = std::string(clientview::kSchema);
  v.ServerDisplayName = std::string(display_name);
  v.ClientID = client.ClientID;
  v.RealmID = client.RealmID;
  v.Generation = generation;
  v.GeneratedAt = base::ZonedTime{.time = now, .offset_seconds = 0, .utc_z = true};
  v.ClientRole = "normal";
  // Every active client may ask this server for a repository.
  v.Capabilities = clientview::Capabilities{.CanCreateRepositories = true};
  for (const RepositoryRecord& repo : reg.Repositories) {
    // What svnserve's rules let the client do (state.hpp).
    const std::string_view access = reg.AccessOf(client, repo);
    // Repositories the client may not use are left out entirely, so the view does not reveal their
    // names.
    if (access.empty()) continue;
    const std::string url = RepositoryURL(client.Address, repo.Name);
    if (url.empty()) continue;
    // The owner's realm tells the client whose repository it is: its owner
    // realm may delete it, the others only detach their copies.
    std::string owner_realm;
    // Without an owner, or with one no longer registered, the owner's realm stays empty.
    if (const ClientRecord* owner = repo.Owner.empty() ? nullptr : reg.FindClient(repo.Owner)) {
      owner_realm = owner->RealmID;
    }
    v.Repositories.push_back({.RepoID = repo.RepoID,
                              .DisplayName = repo.Name,
                              .URL = url,
                              .Access = std::string(access),
                              .State = "active",
                              .OwnerRealmID = std::move(owner_realm),
                              .EditingPolicy = repo.EditingPolicy,
                              .Purpose = repo.Purpose,
                              .ParentRepoID = repo.ParentRepoID});
  }
  v.RealmAlias = reg.Realms.AliasOf(client.RealmID);
  // The lock-release requests this client asked or was asked, of the
  // repositories its view lists.
  const auto listed = [&](std::string_view repo_id) {
    // Looks in the list built above, so the repository loop must be finished before this is
    // called.
    return std::any_of(v.Repositories.begin(), v.Repositories.end(),
                       [&](const clientview::Repository& r) { return r.RepoID == repo_id; });
  };
  const auto time = [](const std::string& text) -> clientview::Time {
    // Text that does not parse gives no time instead of failing the whole view.
    auto t = base::ParseRFC3339(text);
    if (!t) return std::nullopt;
    return base::ZonedTime{.time = t->time, .offset_seconds = 0, .utc_z = true};
  };
  for (const LockReleaseRecord& q : reg.Realms.LockReleases) {
    // A client that is both requester and holder is listed once, as requester, with the holder's
    // realm as the other side.
    const bool requester = q.RequesterClientID == client.ClientID;
    if ((!requester && q.HolderClientID != client.ClientID) || !listed(q.RepoID)) continue;
    v.LockReleaseRequests.push_back(
        {.RequestID = q.RequestID,
         .RepoID = q.RepoID,
         .Path = q.Path,
         .ObservedLockID = q.ObservedLockID,
         .Role = requester ? "requester" : "holder",
         .CounterpartyRealmAlias = reg.Realms.AliasOf(requester ? q.HolderRealmID : q.RequesterRealmID),
         .State = q.State,
         .CreatedAt = time(q.CreatedAt),
         .UpdatedAt = time(q.UpdatedAt),
         .ExpiresAt = time(q.ExpiresAt)});
  }
  // Checks the finished view, so an invalid one fails here, before Publish can encode or commit
  // it.
  if (auto st = v.Validate(); !st)
    return base::Fail(base::Errorf("client view of %s: %w", client.ClientID, st.error()));
  return v;
}

base::Result<int64_t> PublishClientView(const State& state, std::string_view client_id, base::WallTime now) {
  auto id = control::v1::CanonicalUUID("client id", client_id);
  if (!id) return base::Fail(base::Errorf("publish client view of %s: %w", client_id, id.error()));
  auto published = Publish(state, *id, now);
  if (!published) return base::Fail(base::Errorf("publish client view of %s: %w", *id, published.error()));
  return *published;
}

// Appends client_id unchanged, so another spelling of the same UUID would name another folder.
fs::path ServiceRepository(const State& state, std::string_view client_id) {
  return state.service_repositories_root() / std::string(client_id);
}

std::string FileURL(const fs::path& p) {
  std::string url = "file://";
  // Bytes are taken as unsigned so that those above 127 stay positive and print as two hex digits:
  // a UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : p.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    url += plain ? std::string(1, static_cast<char>(c)) : base::Sprintf("%%%02X", static_cast<int>(c));
  }
  return url;
}

}  // namespace tavrel::server
