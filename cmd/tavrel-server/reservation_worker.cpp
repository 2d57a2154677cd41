/*
 * Answers one reservation request per session: a line of JSON comes in, and either a line of JSON
 * goes out or a refusal goes to the error stream with a nonzero exit status. ServeReservation
 * reads the settings and path assignments anew, then Answer routes the text to the batch, public
 * links or single request path. Both reservation paths build repository results through
 * ActiveResult and parse their own encoded answer before sending it. A refusal travels as an
 * Outcome with a nonzero code, while an internal failure travels as an error that ServeReservation
 * prefixes and reports with code 1. The administrator's settings live in one file, which
 * ConfigureReservation changes under the state lock and sessions read without it.
 */
#include "cmd/tavrel-server/reservation_worker.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/control.hpp"
#include "cmd/tavrel-server/enrolment.hpp"
#include "cmd/tavrel-server/path_assignments.hpp"
#include "cmd/tavrel-server/repo_admin.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "cmd/tavrel-server/share_tickets.hpp"
#include "cmd/tavrel-server/svn_locks.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::server {

namespace {

namespace fs = std::filesystem;
namespace rv = reservation::v1;
using base::json::Value;

// Written into the settings file and compared exactly on reading, so changing this text makes
// existing settings files unreadable.
constexpr std::string_view kReservationSettingsSchema = "tavrel-server.reservation/v1";
constexpr std::string_view kSettingsFile = "reservation.json";
constexpr std::string_view kLegacyItemTooLarge = "reservation batch: reservation batch item exceeds limit";
// Clients recognise this refusal by its words and fall back to an older schema on it, so the text
// is part of the protocol.
constexpr std::string_view kSchemaMismatch = "reservation request schema mismatch";
constexpr std::string_view kNoOwnership = "this server assigns no files of this repository to realms";
// The largest byte count a storage capacity may name (2^53 - 1).
constexpr uint64_t kMaxCapacityBytes = (uint64_t{1} << 53) - 1;

// What one session ends with: the answer (code 0) or the refusal's text.
struct Outcome {
  // A nonzero code becomes the exit status of the session, and the text then goes to the error
  // stream instead of the output.
  int code = 0;
  std::string text;
};

Outcome Refused(std::string text, int code = 1) { return Outcome{code, std::move(text)}; }

rv::Time Instant(base::WallTime t) { return base::ZonedTime{.time = t, .offset_seconds = 0, .utc_z = true}; }

// What every answer of one request is computed from besides the
// repositories: the administrator's settings and path assignments.
struct Inputs {
  // Both members are read once per request, so all entries of a page are computed from the same
  // settings and assignments.
  ReservationSettings settings;
  std::vector<PathAssignment> assignments;
};

// The client as the registry holds it, refused unless active.
struct Caller {
  Registry reg;
  std::string client_id;
  // Looks the client up each time because a stored pointer into reg would refer to the wrong
  // registry after a copy. The dereference relies on LoadCaller having found the client in this
  // same registry.
  const ClientRecord& client() const { return *reg.FindClient(client_id); }
};

base::Result<Caller> LoadCaller(const State& state, const std::string& client_id) {
  Caller c{TAVREL_TRY(state.ReadRegistry()), client_id};
  const ClientRecord* rec = c.reg.FindClient(client_id);
  // An unknown client and an inactive one get the same words.
  if (!rec || rec->State != kClientActive) return base::Fail("client is not active");
  return c;
}

// The view committed for the client, or nothing before the first one.
base::Result<std::optional<clientview::View>> CommittedView(const State& state, std::string_view client_id) {
  const fs::path repo = ServiceRepository(state, client_id);
  std::error_code ec;
  // A Subversion repository keeps a file named format at its root, so without that file there is
  // no service repository to read a view from.
  if (!fs::exists(repo / "format", ec)) return std::optional<clientview::View>();
  auto text = RunToolOutput({"svnlook", "cat", repo.string(), std::string(kViewFile)});
  if (!text) {
    // svnlook's code for a path the revision does not hold.
    if (text.error().Message().find("E160013") != std::string::npos) return std::optional<clientview::View>();
    return base::Fail(text.error());
  }
  // A view that is present but does not decode is an error, unlike a view that was never
  // committed.
  auto view = TAVREL_TRY_WRAP(clientview::Decode(*text), "committed client view");
  return std::optional<clientview::View>(std::move(view));
}

// For answers that must name a view. A single answer about an active repository uses CommittedView
// instead and leaves the view members out when there is none.
base::Result<clientview::View> RequireView(const State& state, std::string_view client_id) {
  auto view = TAVREL_TRY(CommittedView(state, client_id));
  if (!view) return base::Fail("no client view is published for this client");
  return std::move(*view);
}

// The locks of a hosted repository, as `svnadmin lslocks` lists them.
base::Result<std::vector<rv::Reservation>> Locks(const State& state, const RepositoryRecord& repo) {
  // The name becomes a path component below the repositories root, so it is validated before it is
  // joined to that path.
  TAVREL_TRY(ValidateRepositoryName(repo.Name));
  std::vector<rv::Reservation> locks;
  for (SvnLock& l : TAVREL_TRY(ListSvnLocks(state.repositories_root() / repo.Name))) {
    locks.push_back(rv::Reservation{.Path = std::move(l.Path),
                                    .Token = std::move(l.Token),
                                    .OwnerID = std::move(l.Owner),
                                    .Comment = std::move(l.Comment),
                                    .CreatedAt = std::move(l.CreatedAt)});
  }
  return locks;
}

// A generation that moves whenever the repository's youngest revision, any
// of its locks or any of its path assignments does: a file moved to another
// realm is a new state even where nothing else changed.
std::string StateGeneration(int64_t youngest, const std::vector<rv::Reservation>& locks,
                            const std::map<std::string, std::string>& assigned) {
  std::string text = std::to_string(youngest);
  // Each field is preceded by a NUL and its length, so neighbouring fields cannot run together:
  // "ab", "c" is hashed as 2:ab, 1:c and "a", "bc" as 1:a, 2:bc.
  const auto field = [&](const std::string& f) {
    text += '\0';
    text += base::Sprintf("%d:", f.size());
    text += f;
  };
  // Locks are hashed in the order in which they were listed, so the same locks in another order
  // give another generation. The assignments come from a map and are therefore always in path
  // order.
  for (const auto& l : locks) {
    for (const std::string* f : {&l.Path, &l.Token, &l.OwnerID, &l.Comment, &l.CreatedAt}) field(*f);
  }
  if (!assigned.empty()) {
    // The length is given because the literal starts with a NUL, at which a plain conversion would
    // stop. The marker keeps the two kinds of field apart: ten fields could otherwise be two locks
    // of five or five assignments of two.
    text += std::string_view("\0assigned", 9);
    for (const auto& [path, realm] : assigned) {
      field(path);
      field(realm);
    }
  }
  // At revision 7 this gives "r7-" and the first 16 hex digits of the digest. The revision is
  // readable in front, while lock and assignment changes show in the digest alone.
  return base::Sprintf("r%d-%s", youngest, base::Sha256Hex(text).substr(0, 16));
}

base::Result<rv::StorageWrite> MeasureStorageWrite(const State& state, const ReservationSettings& settings,
                                                   std::string_view repo_id, base::WallTime now) {
  rv::StorageWrite w{.MeasuredAt = Instant(now), .ValidForSeconds = kStorageObservationSeconds};
  // An administrator's override wins and the free space is then not looked at. The lookup is by
  // plain string, so repo_id has to be the identifier in the registry's spelling.
  if (const auto set = settings.StorageWrite.find(std::string(repo_id)); set != settings.StorageWrite.end()) {
    w.State = set->second;
    return w;
  }
  const int64_t available = TAVREL_TRY(state.AvailableBytes());
  // Free space exactly equal to kRepositoryOverheadBytes still counts as available.
  w.State = available < kRepositoryOverheadBytes ? "blocked" : "available";
  return w;
}

base::Result<rv::StorageCapacity> MeasureCapacity(const State& state, const ReservationSettings& settings,
                                                  base::WallTime now) {
  // An override is reported as "observed" and stamped with the current time, so nothing in the
  // answer tells it from a measurement.
  if (settings.StorageCapacity) {
    return rv::StorageCapacity{.State = "observed",
                               .TotalBytes = settings.StorageCapacity->TotalBytes,
                               .AvailableBytes = settings.StorageCapacity->AvailableBytes,
                               .MeasuredAt = Instant(now),
                               .ValidForSeconds = kStorageCapacitySeconds};
  }
  struct statvfs vfs {};
  if (::statvfs(state.dir().c_str(), &vfs) != 0)
    return base::Fail(base::ErrnoError("statvfs", state.dir().string(), errno));
  // Block count times block size can exceed 64 bits, so the product is formed in 128 bits and then
  // cut to the limit. For example, 2^44 blocks of 4096 bytes are 2^56 bytes and are reported as
  // 2^53 - 1.
  const auto clamp = [](unsigned __int128 v) {
    return static_cast<uint64_t>(std::min<unsigned __int128>(v, kMaxCapacityBytes));
  };
  const uint64_t total = clamp(static_cast<unsigned __int128>(vfs.f_blocks) * vfs.f_frsize);
  // f_bavail counts the blocks open to unprivileged processes. The minimum keeps the available
  // figure from ever exceeding the total.
  const uint64_t available = std::min(total, clamp(static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize));
  // A file system that reports no blocks gives no usable figure, so the answer says "unknown" and
  // carries neither numbers nor a time.
  if (total == 0) return rv::StorageCapacity{.State = "unknown"};
  return rv::StorageCapacity{.State = "observed",
                             .TotalBytes = total,
                             .AvailableBytes = available,
                             .MeasuredAt = Instant(now),
                             .ValidForSeconds = kStorageCapacitySeconds};
}

// Whether the client deleted repo_id itself: a DELETE_REPOSITORY ticket of
// the client naming it is journalled. An administrator's deletion of a
// repository the client could use counts the same (repo_admin.hpp).
base::Result<bool> DeletedBy(const State& state, std::string_view client_id, std::string_view repo_id) {
  // The withdrawal record is asked first; the journal is searched file by file only when it does
  // not settle the question.
  if (TAVREL_TRY(WithdrawnFrom(state, client_id, repo_id))) return true;
  const fs::path dir = state.dir() / "journal";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return false;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // "<operation id>_<request id>.json"
    if (!name.ends_with(".json") || name.size() != 36 + 1 + 36 + 5 || name[36] != '_') continue;
    // The name has passed the length check of 78 characters: one identifier at 0 to 35, the
    // underscore at 36, the other identifier at 37 to 72, then ".json".
    auto rec = state.ReadJournal(name.substr(0, 36), name.substr(37, 36));
    // A record that cannot be read is passed over like one of another type, so it does not end the
    // search for a matching ticket.
    if (!rec || !*rec || (*rec)->Type != control::v1::kDeleteRepository) continue;
    auto sender = base::Uuid::Parse(base::TrimSpace((*rec)->ClientID));
    if (!sender || sender->String() != client_id) continue;
    control::v1::DeleteRepositoryPayload p;
    if (!control::v1::DecodePayload((*rec)->Payload, p)) continue;
    // The ticket's identifier is parsed and written out again before the comparison, so its
    // spelling does not matter. repo_id gets no such treatment here and must already be in that
    // form.
    auto id = base::Uuid::Parse(p.RepoID);
    if (id && id->String() == repo_id) return true;
  }
  // A folder that cannot be opened yields an empty iteration and sets ec, so without this check
  // the failure would pass for "not deleted".
  if (ec) return base::Fail(base::ErrnoError("list", dir.string(), ec.value()));
  return false;
}

// The result of one repository the client may use, as schema asks for it.
// v2 and v3 name the client view they answer under, so that the daemon can
// tell an answer given before its view from one given after it. v3 lock rows
// name the realm of their owner where the owner is a client of this server:
// svnserve takes each client's locks under its identifier. Path ownership
// is read at the youngest revision the answer names.
base::Result<rv::Result> ActiveResult(const State& state, const Inputs& in, const Registry& reg,
                                      const RepositoryRecord& repo, std::string_view schema,
                                      std::string_view repo_id_as_sent, bool storage_write,
                                      const std::optional<clientview::View>& view, base::WallTime now) {
  // Read once and used for both the generation and the ownership snapshot, so the two speak of the
  // same revision even if a commit arrives in between.
  const int64_t youngest = TAVREL_TRY(state.YoungestRevision(repo));
  std::vector<rv::Reservation> locks = TAVREL_TRY(Locks(state, repo));
  const std::map<std::string, std::string> assigned = AssignmentsOf(in.assignments, repo.RepoID);
  rv::Result r;
  r.Schema = std::string(schema);
  // The identifier goes back as the client spelled it, while the lookups below use the registry's
  // own.
  r.RepoID = std::string(repo_id_as_sent);
  // Must come before the next statement, which moves the locks away.
  r.Generation = StateGeneration(youngest, locks, assigned);
  r.Reservations = std::move(locks);
  r.AsOf = Instant(now);
  // A v1 result ends here, without the repository state, view, storage and ownership members set
  // below.
  if (schema == rv::kSchemaV1) return r;
  r.RepositoryState = "active";
  if (view) {
    r.ViewGeneration = view->Generation;
    r.ViewGeneratedAt = rv::Time(view->GeneratedAt);
  }
  if (storage_write) r.StorageWrite = TAVREL_TRY(MeasureStorageWrite(state, in.settings, repo.RepoID, now));
  if (schema == rv::kSchemaV3) {
    // A v3 result carries either the reason why there is no ownership or the ownership itself,
    // never both.
    if (assigned.empty()) {
      r.OwnershipDetail = std::string(kNoOwnership);
    } else {
      r.PathOwnership = TAVREL_TRY(OwnershipSnapshot(state, repo, youngest, assigned));
    }
    for (rv::Reservation& lock : *r.Reservations) {
      // A lock whose owner is not a registered client, or whose client has no realm, keeps no
      // realm in its row.
      const ClientRecord* owner = reg.FindClient(lock.OwnerID);
      if (owner && !owner->RealmID.empty()) lock.OwnerRealmID = owner->RealmID;
    }
  }
  return r;
}

// The single request of an active client.
base::Result<Outcome> AnswerSingle(const State& state, const Inputs& in, const std::string& client_id,
                                   const rv::Request& req, base::WallTime now) {
  const std::string_view compat = in.settings.Compat;
  if (compat == kCompatNoBatch) {
    // An older server knows neither the storage members nor v3.
    if (req.IncludeStorageCapacity) return Refused("json: unknown field \"include_storage_capacity\"");
    if (req.IncludeStorageWrite) return Refused("json: unknown field \"include_storage_write\"");
    if (req.Schema == rv::kSchemaV3) return Refused(std::string(kSchemaMismatch));
  }
  if (auto st = req.Validate(); !st) return Refused(st.error().Message());
  const Caller caller = TAVREL_TRY(LoadCaller(state, client_id));
  rv::Result r;
  // A request without a repository asks about the server itself. The answer still carries a
  // reservation list, present but empty.
  if (req.RepoID.empty()) {
    const clientview::View view = TAVREL_TRY(RequireView(state, client_id));
    r.Schema = req.Schema;
    r.ServerID = TAVREL_TRY(ServerIDFor(state, client_id));
    r.ServerDisplayName = view.ServerDisplayName;
    r.Reservations = std::vector<rv::Reservation>{};
    r.ViewGeneration = view.Generation;
    r.ViewGeneratedAt = rv::Time(view.GeneratedAt);
    if (req.IncludeStorageCapacity) r.StorageCapacity = TAVREL_TRY(MeasureCapacity(state, in.settings, now));
  } else {
    // Parsing brings the identifier into one spelling for the registry and journal lookups; the
    // answers below return req.RepoID as it was sent.
    const std::string id = TAVREL_TRY(base::Uuid::Parse(req.RepoID)).String();
    const RepositoryRecord* repo = caller.reg.FindRepository(id);
    if (repo && !caller.reg.AccessOf(caller.client(), *repo).empty()) {
      const auto view = TAVREL_TRY(CommittedView(state, client_id));
      r = TAVREL_TRY(
          ActiveResult(state, in, caller.reg, *repo, req.Schema, req.RepoID, req.IncludeStorageWrite, view, now));
    } else if (!repo && req.Schema != rv::kSchemaV1 && TAVREL_TRY(DeletedBy(state, client_id, id))) {
      // Storage is a question about an active repository only; the terminal
      // record answers the storage request too, so the daemon learns of the
      // deletion whichever question it asked.
      const clientview::View view = TAVREL_TRY(RequireView(state, client_id));
      // Reached only when the repository has left the registry. One that is still registered but
      // closed to the client is refused below, and so is a v1 request, whose result is not given a
      // repository state to say "deleted" with.
      r.Schema = req.Schema;
      r.RepoID = req.RepoID;
      r.RepositoryState = "deleted";
      r.Reservations = std::vector<rv::Reservation>{};
      r.ViewGeneration = view.Generation;
      r.ViewGeneratedAt = rv::Time(view.GeneratedAt);
    } else {
      // An unknown repository and one the client may not use get the same words, so the refusal
      // does not tell which it is.
      return Refused(base::Sprintf("repository %s is not available to this client", id));
    }
  }
  std::string bytes = rv::Encode(r);
  // The encoded answer is put through the protocol's own parser, so a result that breaks its rules
  // becomes a failure here instead of reaching the client.
  TAVREL_TRY_WRAP(rv::ParseResult(bytes), "reservation result");
  bytes.push_back('\n');
  return Outcome{0, std::move(bytes)};
}

// One entry of a page: the result's volatile parts beside it, and its
// encoding without them, which is what chunks carry.
struct Item {
  rv::Result result;
  std::string version;
  // The time of the answer changes with each request. Kept in the content, it would make chunks
  // cut from separate sessions fail to join into one text.
  std::string content;  // compact encoding without as_of, generation, view_generated_at, storage_write
};

base::Result<Item> BatchItem(const State& state, const Inputs& in, const Caller& caller, const clientview::View& view,
                             std::string_view repo_id, std::string_view scope, base::WallTime now) {
  const RepositoryRecord* repo = caller.reg.FindRepository(repo_id);
  // Access is checked again although the identifier comes from the view: the view was committed
  // earlier and the registry may have changed since. A repository that is no longer open to the
  // client fails the whole page.
  if (!repo || caller.reg.AccessOf(caller.client(), *repo).empty())
    return base::Fail(base::Errorf("repository %s is not available to this client", repo_id));
  Item item;
  // Items are v3 results with storage state under either batch schema; v1 and v2 differ in how a
  // large item is delivered.
  item.result = TAVREL_TRY(ActiveResult(state, in, caller.reg, *repo, rv::kSchemaV3, repo_id, true, view, now));
  item.version = rv::BatchVersion(scope, item.result);
  rv::Result content = item.result;
  content.AsOf.reset();
  content.Generation.clear();
  content.ViewGeneratedAt.reset();
  content.StorageWrite.reset();
  item.content = rv::Encode(content);
  return item;
}

// Carries the version and the parts that the chunked content leaves out. The caller then adds a
// result, a chunk or an unavailable note, or nothing when the client's copy is current.
rv::BatchEntry EntryOf(std::string_view repo_id, const Item& item) {
  return rv::BatchEntry{.RepoID = std::string(repo_id),
                        .Version = item.version,
                        .AsOf = item.result.AsOf,
                        .Generation = item.result.Generation,
                        .ViewGeneratedAt = item.result.ViewGeneratedAt,
                        .StorageWrite = item.result.StorageWrite};
}

rv::BatchChunk ChunkOf(const Item& item, int64_t offset) {
  const auto total = static_cast<int64_t>(item.content.size());
  // The last chunk is the short one: content of two full chunks and 10 bytes gives 10 bytes at the
  // third offset. The offset must lie below the total, which AnswerBatch checks before asking for
  // a later chunk.
  const int64_t n = std::min(total - offset, rv::BatchChunkBytes);
  return rv::BatchChunk{.Offset = offset, .Total = total, .Data = item.content.substr(offset, n)};
}

base::Result<Outcome> AnswerBatch(const State& state, const Inputs& in, const std::string& client_id,
                                  std::string_view text, base::WallTime now) {
  const std::string_view compat = in.settings.Compat;
  rv::BatchRequest req;
  if (auto st = rv::DecodeExactlyOne(text, req); !st) return Refused(st.error().Message());
  // A newer batch schema is refused as an unknown one, so its client falls
  // back to what this server knows.
  const bool known_schema = req.Schema == rv::kBatchSchemaV1 || req.Schema == rv::kBatchSchemaV2;
  // Tested ahead of Validate, so that an unknown schema gets the mismatch text its client looks
  // for and not a complaint about some other member.
  if (!known_schema || (compat == kCompatBatchV1 && req.Schema == rv::kBatchSchemaV2))
    return Refused(std::string(kSchemaMismatch));
  if (auto st = req.Validate(); !st) return Refused(st.error().Message());
  const Caller caller = TAVREL_TRY(LoadCaller(state, client_id));
  const clientview::View view = TAVREL_TRY(RequireView(state, client_id));
  const std::string server_id = TAVREL_TRY(ServerIDFor(state, client_id));
  const std::string scope = TAVREL_TRY(rv::BatchScope(server_id, view));
  // The scope is computed anew from the current view and server identifier. A request prepared
  // under a view that gives another scope is turned away before any repository is read.
  if (req.Scope != scope) return Refused("reservation batch scope does not match the client view");
  const std::vector<std::string> inventory = rv::BatchInventory(view);
  auto page = rv::BatchPage(inventory, req.After);
  if (!page) return Refused(page.error().Message());

  // Repositories names the whole inventory of the view, while Entries covers just the page that
  // follows After.
  rv::BatchResponse resp{.Schema = req.Schema,
                         .ServerID = server_id,
                         .ClientID = view.ClientID,
                         .RealmID = view.RealmID,
                         .Scope = req.Scope,
                         .After = req.After,
                         .Next = page->Next,
                         .Repositories = inventory,
                         .Entries = std::vector<rv::BatchEntry>{},
                         .Chunk = req.Chunk};
  if (req.Chunk) {
    const rv::BatchChunkRequest& want = *req.Chunk;
    // A chunk request must repeat the After of the page that named the item. Membership of that
    // page is what ties the wanted repository to the client's view.
    if (std::find(page->IDs.begin(), page->IDs.end(), want.RepoID) == page->IDs.end())
      return Refused("reservation chunk names no repository of this page");
    const Item item = TAVREL_TRY(BatchItem(state, in, caller, view, want.RepoID, scope, now));
    // The item is built anew for each chunk request. If its version has moved since the first
    // chunk, the pieces would come from different contents, so the client has to start over.
    if (item.version != want.Version) return Refused("reservation chunk version is no longer current");
    // An offset equal to the size is refused too, so an empty chunk is never sent.
    if (want.Offset >= static_cast<int64_t>(item.content.size()))
      return Refused("reservation chunk offset is beyond the item");
    rv::BatchEntry entry = EntryOf(want.RepoID, item);
    entry.Chunk = ChunkOf(item, want.Offset);
    resp.Entries->push_back(std::move(entry));
  } else {
    for (const std::string& id : page->IDs) {
      const Item item = TAVREL_TRY(BatchItem(state, in, caller, view, id, scope, now));
      rv::BatchEntry entry = EntryOf(id, item);
      const auto known = req.Known.find(id);
      const auto size = static_cast<int64_t>(item.content.size());
      // Comes before the size tests, so an item the client already holds passes however large it
      // is, even under v1.
      if (known != req.Known.end() && known->second == item.version) {
        // The client's cached result stands; only its freshness moves on.
      } else if (size <= rv::BatchChunkBytes) {
        entry.Result = item.result;
      } else if (req.Schema == rv::kBatchSchemaV1) {
        // The v1 schema gets no chunks, so one large item refuses the whole page, with an exit
        // code of its own to tell it from other refusals.
        return Refused(std::string(kLegacyItemTooLarge), kLegacyItemTooLargeExit);
      } else if (size > rv::BatchMaxItemBytes) {
        // Under v2 an item beyond the limit spoils only its own entry; the rest of the page is
        // still answered.
        entry.Unavailable = std::string(rv::kItemTooLarge);
      } else {
        // The client asks for the remaining chunks one by one, naming this entry's version and the
        // next offset.
        entry.Chunk = ChunkOf(item, 0);
      }
      resp.Entries->push_back(std::move(entry));
    }
  }
  std::string bytes = rv::Encode(resp);
  const rv::BatchResponse parsed = TAVREL_TRY_WRAP(rv::ParseBatchResponse(bytes), "reservation batch response");
  // Checks the parsed answer against the request and the identities it was computed for, so a
  // mismatched envelope fails here and is not sent.
  TAVREL_TRY_WRAP(rv::ValidateBatchEnvelope(req, parsed, server_id, view.ClientID, view.RealmID),
                  "reservation batch response");
  bytes.push_back('\n');
  return Outcome{0, std::move(bytes)};
}

// Whether the text asks for a batch: an object naming a batch schema.
bool IsBatch(std::string_view text) {
  auto v = base::json::Decode(text, {.max_bytes = rv::BatchMaxRequestBytes + 1});
  // Text that is not a JSON object is simply no batch; the decoder of the single request then
  // refuses it with its own message.
  if (!v || !v->is_object()) return false;
  const auto it = v->find("schema");
  // Only the prefix is compared, so a later version such as "tavrel.reservation-batch/v9" still
  // reaches AnswerBatch and is refused there as a schema mismatch.
  return it != v->end() && it->is_string() && it->get<std::string>().starts_with("tavrel.reservation-batch/");
}

base::Result<Outcome> Answer(const State& state, const Inputs& in, const std::string& client_id, std::string_view text,
                             base::WallTime now) {
  // At the no-batch level a batch request is not recognised and falls through to the decoders
  // below, as on a server that never knew batches.
  if (in.settings.Compat != kCompatNoBatch && IsBatch(text)) return AnswerBatch(state, in, client_id, text, now);
  if (IsPublicLinksRequest(text)) {
    auto answer = AnswerPublicLinksState(state, client_id, text);
    if (!answer) return Refused(answer.error().Message());
    return Outcome{0, std::move(*answer)};
  }
  rv::Request req;
  if (auto st = rv::DecodeExactlyOne(text, req); !st) return Refused(st.error().Message());
  return AnswerSingle(state, in, client_id, req, now);
}

// An empty level means that no restriction applies and everything implemented here is offered.
bool ValidCompat(std::string_view c) { return c.empty() || c == kCompatBatchV1 || c == kCompatNoBatch; }

base::Status ValidServerID(std::string_view id) {
  // The identifier may hold at most 256 bytes and no blanks, slashes or line breaks. The length
  // passed with the character set puts NUL among the forbidden characters.
  const bool bad = base::TrimSpace(id).empty() || id.size() > 256 ||
                   id.find_first_of(std::string_view("/\\\r\n\t \0", 8)) != std::string_view::npos ||
                   !base::ValidUTF8(id);
  if (bad) return base::Fail(base::Errorf("server id %q is invalid", id));
  return base::Ok();
}

constexpr size_t kMaxSettingsBytes = 1 << 20;
// This word is accepted as a command argument but never stored: it removes the override, and a
// missing override means that the value is measured.
constexpr std::string_view kMeasured = "measured";

bool OverrideState(std::string_view s) { return s == "available" || s == "blocked"; }

// The rules of every member but the server identifier and the compat level.
base::Status ValidateOverrides(const ReservationSettings& s) {
  for (const auto& [repo, st] : s.StorageWrite) {
    if (!OverrideState(st)) return base::Fail(base::Errorf("storage write state %q is invalid", st));
    // The key must be in the parser's own spelling, since MeasureStorageWrite looks it up by plain
    // string comparison and would miss any other form.
    auto id = base::Uuid::Parse(repo);
    if (!id || id->String() != repo) return base::Fail(base::Errorf("storage write repository %q is invalid", repo));
  }
  if (const auto& c = s.StorageCapacity;
      c && (c->TotalBytes < 1 || c->TotalBytes > kMaxCapacityBytes || c->AvailableBytes > c->TotalBytes))
    return base::Fail("storage capacity is invalid");
  if (!s.PauseFile.empty() && !fs::path(s.PauseFile).is_absolute())
    return base::Fail(base::Errorf("reservation pause file %q is not an absolute path", s.PauseFile));
  return base::Ok();
}

std::optional<uint64_t> ParseBytes(std::string_view text) {
  uint64_t n = 0;
  // from_chars skips no blanks and takes no sign for an unsigned number. "10G" stops at the G and
  // is refused by the end check, and a number too large for 64 bits is refused by ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

base::Status ApplyStorageWrite(const State& state, ReservationSettings& s, std::string_view text) {
  // Splits at the last equals sign, so the repository part may contain one: "a=b=blocked" names
  // repository "a=b".
  const size_t eq = text.rfind('=');
  const std::string_view st = eq == std::string_view::npos ? "" : text.substr(eq + 1);
  if (eq == std::string_view::npos || eq == 0 || (st != kMeasured && !OverrideState(st)))
    return base::Fail(base::Errorf("storage write %q is not REPO=blocked|available|measured", text));
  const std::string_view repo = text.substr(0, eq);
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  const RepositoryRecord* rec = nullptr;
  // An identifier is tried before a name, so if the text is both, the repository with that
  // identifier is meant.
  if (auto id = base::Uuid::Parse(repo)) rec = reg.FindRepository(id->String());
  if (!rec) rec = reg.FindRepositoryByName(repo);
  if (!rec) return base::Fail(base::Errorf("repository %q is not hosted here", repo));
  if (st == kMeasured) {
    s.StorageWrite.erase(rec->RepoID);
  } else {
    // Stored under the registry's identifier even when a name was given, so the lookup while
    // answering finds it.
    s.StorageWrite[rec->RepoID] = std::string(st);
  }
  return base::Ok();
}

base::Status ApplyStorageCapacity(ReservationSettings& s, std::string_view text) {
  if (text == kMeasured) {
    s.StorageCapacity.reset();
    return base::Ok();
  }
  const size_t colon = text.find(':');
  // "1000:400" gives a total of 1000 and 400 available. Without a colon the whole text is parsed
  // as the total and the missing second number causes the refusal. The range is checked later,
  // when the settings are written.
  const auto total = ParseBytes(text.substr(0, colon));
  const auto available = colon == std::string_view::npos ? std::nullopt : ParseBytes(text.substr(colon + 1));
  if (!total || !available)
    return base::Fail(base::Errorf("storage capacity %q is not TOTAL:AVAILABLE or measured", text));
  s.StorageCapacity = CapacityOverride{*total, *available};
  return base::Ok();
}

}  // namespace

void PauseWhile(const base::Context& ctx, const std::string& file) {
  std::error_code ec;
  if (file.empty() || !fs::exists(file, ec)) return;
  // The marker beside the file tells an observer that an answer is being held. Failing to write it
  // does not end the hold.
  base::IgnoreError(base::WriteFileAtomic(file + std::string(kPauseHeldSuffix), "", {.mode = 0600}),
                    "the hold goes on unmarked");
  auto [wait, cancel] = base::Context::WithTimeout(ctx, kPauseLimit);
  const std::string release_one = file + std::string(kPauseReleaseSuffix);
  // The hold ends when the file disappears, when this session removes the release marker, or when
  // kPauseLimit or the session's own context runs out.
  while (fs::exists(file, ec)) {
    // Only one hold can remove the marker: the others stay held.
    if (fs::remove(release_one, ec)) break;
    if (!wait.Sleep(kPausePoll)) break;
  }
  cancel();
}

base::Result<ReservationSettings> ReadReservationSettings(const State& state) {
  const fs::path file = state.dir() / kSettingsFile;
  auto bytes = base::ReadFileLimited(file, kMaxSettingsBytes);
  if (!bytes) {
    // A missing file means default settings. Any other read error is reported, so that a
    // configured server does not silently answer with defaults.
    if (base::IsNotExist(bytes.error())) return ReservationSettings{};
    return base::Fail(bytes.error());
  }
  auto v = TAVREL_TRY_WRAP(base::json::Decode(*bytes, {.max_bytes = kMaxSettingsBytes}), file.string());
  base::json::ObjectReader r(v, file.string());
  if (TAVREL_TRY(r.String("schema")) != kReservationSettingsSchema)
    return base::Fail(base::Errorf("%s: unsupported schema", file.string()));
  ReservationSettings s;
  s.ServerID = TAVREL_TRY(r.OptionalString("server_id")).value_or("");
  s.Compat = TAVREL_TRY(r.OptionalString("compat")).value_or("");
  if (const Value* writes = TAVREL_TRY(r.OptionalObject("storage_write"))) {
    for (const auto& [repo, st] : writes->items()) {
      if (!st.is_string())
        return base::Fail(base::Errorf("%s: storage write of %s must be a string", file.string(), repo));
      s.StorageWrite[repo] = st.get<std::string>();
    }
  }
  if (const Value* cap = TAVREL_TRY(r.OptionalObject("storage_capacity"))) {
    base::json::ObjectReader c(*cap, file.string() + ": storage_capacity");
    const int64_t total = TAVREL_TRY(c.Int("total_bytes"));
    const int64_t available = TAVREL_TRY(c.Int("available_bytes"));
    TAVREL_TRY(c.Finish(true));
    // The sign is checked before the conversion, because -1 as an unsigned number would become a
    // huge capacity.
    if (total < 0 || available < 0) return base::Fail(base::Errorf("%s: storage capacity is invalid", file.string()));
    s.StorageCapacity = CapacityOverride{static_cast<uint64_t>(total), static_cast<uint64_t>(available)};
  }
  s.PauseFile = TAVREL_TRY(r.OptionalString("pause_file")).value_or("");
  TAVREL_TRY(r.Finish(true));
  if (!s.ServerID.empty()) TAVREL_TRY_WRAP(ValidServerID(s.ServerID), file.string());
  if (!ValidCompat(s.Compat))
    return base::Fail(base::Errorf("%s: reservation compat %q is invalid", file.string(), s.Compat));
  // The same rules hold on reading as on writing, so the answering code can rely on them however
  // the file came about.
  TAVREL_TRY_WRAP(ValidateOverrides(s), file.string());
  return s;
}

base::Status WriteReservationSettings(const State& state, const ReservationSettings& settings) {
  if (!settings.ServerID.empty()) TAVREL_TRY(ValidServerID(settings.ServerID));
  if (!ValidCompat(settings.Compat))
    return base::Fail(base::Errorf("reservation compat %q is invalid", settings.Compat));
  // All checks come before the file is touched, so a refused change leaves the earlier settings in
  // place.
  TAVREL_TRY(ValidateOverrides(settings));
  Value v = Value::object();
  v["schema"] = kReservationSettingsSchema;
  // Empty members are left out of the file and read back as empty.
  if (!settings.ServerID.empty()) v["server_id"] = settings.ServerID;
  if (!settings.Compat.empty()) v["compat"] = settings.Compat;
  if (!settings.StorageWrite.empty()) {
    Value writes = Value::object();
    for (const auto& [repo, st] : settings.StorageWrite) writes[repo] = st;
    v["storage_write"] = std::move(writes);
  }
  if (settings.StorageCapacity) {
    Value cap = Value::object();
    // ValidateOverrides has limited the total to 2^53 - 1 and the available bytes to the total, so
    // neither conversion to a signed number can overflow.
    cap["total_bytes"] = static_cast<int64_t>(settings.StorageCapacity->TotalBytes);
    cap["available_bytes"] = static_cast<int64_t>(settings.StorageCapacity->AvailableBytes);
    v["storage_capacity"] = std::move(cap);
  }
  if (!settings.PauseFile.empty()) v["pause_file"] = settings.PauseFile;
  // Replaced atomically because sessions read it without the state lock and must find either the
  // old settings or the new ones, not half a file.
  return base::WriteFileAtomic(state.dir() / kSettingsFile, base::json::Encode(v, detail::kFileLayout), {.mode = 0600});
}

base::Status ConfigureReservation(const State& state, const ReservationChanges& changes) {
  const ReservationChanges& c = changes;
  // With nothing to change, neither the lock is taken nor the file written.
  if (!c.ServerID && !c.Compat && !c.StorageWrite && !c.StorageCapacity && !c.PauseFile) return base::Ok();
  // Held until the function returns, across reading, changing and writing. Without it, two
  // commands running at once could each write back settings that lack the other's change.
  auto lock = TAVREL_TRY(state.Lock());
  ReservationSettings settings = TAVREL_TRY(ReadReservationSettings(state));
  if (c.ServerID) settings.ServerID = *c.ServerID;
  if (c.Compat) settings.Compat = *c.Compat;
  // Changes are applied to the copy in memory, so an error in one of several leaves the file
  // without any of them.
  if (c.StorageWrite) TAVREL_TRY(ApplyStorageWrite(state, settings, *c.StorageWrite));
  if (c.StorageCapacity) TAVREL_TRY(ApplyStorageCapacity(settings, *c.StorageCapacity));
  if (c.PauseFile) {
    // Made absolute here: the server that pauses runs in another folder.
    settings.PauseFile = c.PauseFile->empty() ? "" : fs::absolute(*c.PauseFile).lexically_normal().string();
  }
  return WriteReservationSettings(state, settings);
}

base::Result<std::string> ServerIDFor(const State& state, std::string_view client_id) {
  const EnrolmentStore store(state);
  for (const Enrolment& e : TAVREL_TRY(store.List())) {
    // An identifier given in an invitation goes before the configured one, so a later change of
    // the setting does not rename the server for a client enrolled with it. Enrolments that are
    // inactive or have no invitation are passed over.
    if (e.ClientID != client_id || e.State != kEnrolmentActive || e.InvitationTokenHash.empty()) continue;
    auto inv = TAVREL_TRY(store.ReadInvitation(e.InvitationTokenHash));
    if (inv && !inv->ServerID.empty()) return inv->ServerID;
  }
  const ReservationSettings settings = TAVREL_TRY(ReadReservationSettings(state));
  // An unset identifier is an error here, not an empty name in the answer.
  if (settings.ServerID.empty()) return base::Fail("server id is not configured");
  return settings.ServerID;
}

int ServeReservation(const base::Context& ctx, const State& state, const std::string& client_id, sshserver::Streams& io,
                     const std::shared_ptr<base::Clock>& clock) {
  // Returns the outcome's code, which the session then ends with, after trying to write the text
  // to the error stream.
  const auto refuse = [&](const Outcome& o) {
    base::IgnoreError(io.WriteError(o.text + "\n"), "the exit status already tells the refusal");
    return o.code;
  };
  // The largest request is a batch one; a single one is far smaller.
  auto req = detail::ReadRequestLine(io, rv::BatchMaxRequestBytes + 1);
  if (!req) return refuse(Refused("read reservation request: " + req.error().Message()));
  // The reader's limit is one byte above the largest batch request, and anything longer is refused
  // before it is decoded.
  if (req->too_large) return refuse(Refused("reservation request exceeds limit"));
  const auto answer = [&]() -> base::Result<Outcome> {
    Inputs in{TAVREL_TRY(ReadReservationSettings(state)), TAVREL_TRY(ReadPathAssignments(state))};
    auto outcome = TAVREL_TRY(Answer(state, in, client_id, req->text, clock->WallNow()));
    // Only an answer about to be sent is held; a refusal goes out at once. The answer is already
    // computed, so what changes during the hold does not appear in it.
    if (outcome.code == 0) PauseWhile(ctx, in.settings.PauseFile);
    return outcome;
  };
  auto outcome = answer();
  if (!outcome) return refuse(Refused("tavrel reservation: " + outcome.error().Message()));
  if (outcome->code != 0) return refuse(*outcome);
  // Once writing the answer has failed, the exit status is all that is left to report it.
  if (auto st = io.Write(outcome->text); !st) return 1;
  return 0;
}

}  // namespace tavrel::server
