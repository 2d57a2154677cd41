// intent_plans.cpp: user decisions for ambiguous renames: the hold, plans, applies and their replay.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>

#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/commit/attempt_internal.hpp"
#include "pkg/commit/intent_paths.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/commit/working_copy_guards.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

using internal::Slashes;

constexpr auto kIntentPlanLife = std::chrono::seconds(600);
constexpr auto kHoldRepeat = std::chrono::seconds(900);
constexpr size_t kMaxPlanPaths = 128;
constexpr size_t kMaxReceipts = 64;
constexpr size_t kChunk = 128 * 1024;

const base::Error& ErrNoIntentUncertainty() {
  static const base::Error e = base::Error::New("no uncertain file intent left to resolve");
  return e;
}

std::string Hex(const unsigned char* d, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(k[d[i] >> 4]);
    s.push_back(k[d[i] & 15]);
  }
  return s;
}

Value EntryValue(const detail::cacheEntry& e) {
  Value v = Value::object();
  v["resolution_id"] = e.ResolutionID;
  v["rel"] = e.Rel;
  v["abs"] = e.Abs;
  v["old_rel"] = e.OldRel;
  v["rename_verified"] = e.RenameVerified;
  v["move_scheduled"] = e.MoveScheduled;
  v["is_dir"] = e.IsDir;
  v["op"] = e.Op;
  v["first_seen"] = base::FormatRFC3339Nano(e.FirstSeen);
  v["last_seen"] = base::FormatRFC3339Nano(e.LastSeen);
  return v;
}

}  // namespace

Value ToJSON(const IntentPath& p) {
  Value v = Value::object();
  v["path"] = p.path;
  v["operation"] = p.operation;
  if (p.size != 0) v["size"] = p.size;
  if (!p.sha256.empty()) v["sha256"] = p.sha256;
  return v;
}

Value ToJSON(const IntentPlan& p) {
  Value v = Value::object();
  v["plan_id"] = p.plan_id;
  v["repo_id"] = p.repo_id;
  v["choice"] = p.choice;
  v["expires_at"] = p.expires_at;
  if (p.paths.empty()) {
    v["paths"] = nullptr;
  } else {
    Value arr = Value::array();
    for (const auto& x : p.paths) arr.push_back(ToJSON(x));
    v["paths"] = std::move(arr);
  }
  return v;
}

// ---- path check and digest ----

base::Result<std::string> intentSafePath(const std::string& root, const detail::cacheEntry& entry) {
  if (!SafeIntentPath(entry.Rel)) return base::Fail("unsafe intent path");
  const std::string expected = (fs::path(root) / entry.Rel).string();
  if (base::CleanPath(entry.Abs) != expected) return base::Fail("intent path no longer belongs to working copy");
  std::vector<std::string> chain{root};
  std::string acc = root;
  size_t start = 0;
  for (;;) {
    size_t end = entry.Rel.find('/', start);
    acc += "/" + entry.Rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
    chain.push_back(acc);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    const bool last = i + 1 == chain.size();
    struct stat st;
    if (::lstat(chain[i].c_str(), &st) != 0) {
      // A deletion may lie below a folder that went with it: nothing below
      // a missing folder can lead anywhere.
      if (entry.Op == "deleted" && errno == ENOENT) break;
      return base::Fail(base::ErrnoError("lstat", chain[i], errno));
    }
    if (S_ISLNK(st.st_mode)) return base::Fail("indirect intent path is not supported");
    if (!last && !S_ISDIR(st.st_mode)) return base::Fail("indirect intent path is not supported");
  }
  return expected;
}

base::Result<std::pair<int64_t, std::string>> intentFileHash(const base::Context& ctx, const std::string& abs) {
  // Non-blocking so that a pipe in the file's place cannot stall the
  // inspection; regular files read the same either way.
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::ErrnoError("open", abs, errno));
  base::UniqueFd owner(fd);
  struct stat before;
  if (::fstat(fd, &before) != 0) return base::Fail(base::ErrnoError("fstat", abs, errno));
  if (!S_ISREG(before.st_mode)) return base::Fail("intent is not a regular file");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // Sized to the file (one byte more, to see its end): a zeroed chunk for
  // every small file of a publication cost more than reading it.
  const size_t cap = static_cast<size_t>(std::clamp<off_t>(before.st_size + 1, 1, static_cast<off_t>(kChunk)));
  const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(cap);
  for (;;) {
    TAVREL_TRY(ctx.Err());
    ssize_t n = ::read(fd, buf.get(), cap);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", abs, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<size_t>(n));
  }
  struct stat after;
  if (::lstat(abs.c_str(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
      after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return base::Fail("file changed while inspecting intent");
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), d, &len);
  return std::pair<int64_t, std::string>{before.st_size, Hex(d, len)};
}

// ---- the hold ----

base::Error Service::reportIntentHold(WallTime t) {
  std::vector<std::string> rels;
  {
    auto lock = staging().lock();
    for (const auto& [rel, item] : staging().itemsLocked()) {
      if (item->Op == OpType::RenameUncertain) rels.push_back(rel);
    }
  }
  std::sort(rels.begin(), rels.end());
  const std::string detail_text = base::Sprintf(
      "ambiguous file intents: %d paths; publication held; explicit resolution required; no delete/add fallback",
      rels.size());
  errcat::Fault fault = errcat::New("intent.ambiguous", {{"detail", detail_text}});
  std::string key;
  for (size_t i = 0; i < rels.size(); ++i) {
    if (i) key.push_back('\0');
    key += rels[i];
  }
  if (!intentDiagnosed_ || key != intentDiagnosticKey_ || t - intentDiagnosticAt_ >= kHoldRepeat) {
    if (ErrSink) ErrSink->Emit(errmap::Classify(fault.Err()));
    Logger.Warnf("%s", detail_text);
    intentDiagnosticKey_ = key;
    intentDiagnosticAt_ = t;
    intentDiagnosed_ = true;
  }
  // The repository's status shows the hold: its pending uncertain renames
  // name the way out, the intent plan.
  setIntentHeld(true);
  return base::Error::WithPayload(detail::recoveryFailure{detail_text}, detail_text, {fault.Err()});
}

void Service::clearIntentHold() {
  intentDiagnosticKey_.clear();
  intentDiagnosticAt_ = WallTime{};
  intentDiagnosed_ = false;
}

// ---- inspection ----

namespace {

struct Inspection {
  std::vector<IntentPath> paths;
  std::string fingerprint;
};

// An uncertain addition whose file went since (deleted, or with its folder)
// is no addition any more: whichever way the user decides, what is left of
// it is its path's deletion, and its path is checked as a deletion's.
bool goneSince(const std::string& root, const detail::cacheEntry& e) {
  return e.Op == "rename_uncertain" && AbsentOnDisk(internal::JoinRoot(root, e.Rel));
}

detail::cacheEntry asChecked(const std::string& root, const detail::cacheEntry& e) {
  detail::cacheEntry checked = e;
  if (goneSince(root, e)) checked.Op = "deleted";
  return checked;
}

// The origin an uncertain addition still names: what came from it is no
// longer known to be its content, so deciding delete/add publishes the
// origin's removal with the addition. None while the origin is a path of
// its own in the queue, still a source of another rename or back on disk.
std::optional<detail::cacheEntry> originDeletion(const std::string& root,
                                                 const std::vector<detail::cacheEntry>& entries,
                                                 const detail::cacheEntry& e) {
  if (e.Op != "rename_uncertain" || e.OldRel.empty() || e.OldRel == e.Rel) return std::nullopt;
  for (const auto& other : entries) {
    if (other.Rel == e.OldRel || (&other != &e && other.OldRel == e.OldRel)) return std::nullopt;
  }
  detail::cacheEntry del;
  del.Rel = e.OldRel;
  del.Abs = internal::JoinRoot(root, e.OldRel);
  del.Op = "deleted";
  if (!AbsentOnDisk(del.Abs)) return std::nullopt;
  return del;
}

// The entries the plan decides on: every uncertain addition, the origins
// uncertain additions left and every deletion not below another one.
// Refuses a queue that cannot be planned.
base::Result<std::vector<detail::cacheEntry>> selectIntentEntries(const std::string& root,
                                                                  const std::vector<detail::cacheEntry>& entries) {
  bool uncertain = false;
  for (const auto& e : entries) uncertain = uncertain || e.Op == "rename_uncertain";
  if (!uncertain) return base::Fail(ErrNoIntentUncertainty());
  std::vector<detail::cacheEntry> chosen;
  for (const auto& e : entries) {
    // A move elsewhere in the queue is published as the move it is whatever
    // the user decides here; refusing the plan for it held every other
    // change with no way out. Only a move the working copy has scheduled
    // cannot be reinterpreted; an uncertain addition that still names its
    // origin is decided with that origin's removal.
    if (e.MoveScheduled && (e.Op == "rename_uncertain" || e.Op == "deleted")) {
      return base::Fail("scheduled or verified move cannot be reinterpreted");
    }
    if (e.IsDir && e.Op == "rename_uncertain") return base::Fail("directory intent requires separate resolution");
    if (e.Op == "rename_uncertain" || e.Op == "deleted") chosen.push_back(e);
    if (auto origin = originDeletion(root, entries, e)) chosen.push_back(std::move(*origin));
  }
  // A missing folder is a deletion whichever way the user decides, and so
  // is everything staged below it; refusing it left a renamed folder's
  // uncertain files held with no way out. What lies below a staged deletion
  // goes with it (only a folder has anything below it, whether or not its
  // entry knows it is one): its path can no longer be looked at.
  std::set<std::string> deleted;
  for (const auto& e : chosen) {
    if (e.Op == "deleted") deleted.insert(e.Rel);
  }
  auto below_deletion = [&](const std::string& rel) {
    for (size_t cut = rel.rfind('/'); cut != std::string::npos && cut > 0; cut = rel.rfind('/', cut - 1)) {
      if (deleted.contains(rel.substr(0, cut))) return true;
    }
    return false;
  };
  std::vector<detail::cacheEntry> selected;
  for (auto& e : chosen) {
    if (e.Op == "deleted" && below_deletion(e.Rel)) continue;
    selected.push_back(std::move(e));
  }
  if (selected.size() > kMaxPlanPaths) return base::Fail("plan exceeds 128 paths");
  std::sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) { return a.Rel < b.Rel; });
  return selected;
}

// The item status of each of rels, by its clean relative path.
base::Result<std::map<std::string, std::string>> intentStatusItems(Service& s, const base::Context& ctx,
                                                                   const std::string& root,
                                                                   const std::vector<std::string>& rels) {
  auto status = svn::Status(s.Cli.get(), ctx, root, rels);
  if (!status) return base::Fail(status.error());
  std::map<std::string, std::string> items;
  for (const auto& st : *status) {
    std::string p = Slashes(st.Path);
    if (fs::path(p).is_absolute()) {
      fs::path r = fs::path(p).lexically_relative(root);
      if (r.empty() || r.string().rfind("..", 0) == 0) {
        return base::Fail(base::Errorf("status path %q lies outside the working copy", p));
      }
      p = r.string();
    }
    p = Slashes(base::CleanPath(p));
    if (!st.Props.empty() && st.Props != "none" && st.Props != "normal") {
      return base::Fail("property changes prevent intent resolution");
    }
    if (!items.emplace(p, st.Item).second) return base::Fail("duplicate SVN status path");
  }
  return items;
}

// What the plan does with one selected entry (abs its checked path, item
// its status); none when nothing is left to decide.
base::Result<std::optional<IntentPath>> plannedPath(const base::Context& ctx, const std::string& root,
                                                    const detail::cacheEntry& e, const std::string& abs,
                                                    const std::string& item) {
  if (goneSince(root, e)) {
    // Never scheduled (an addition the working copy took is no longer
    // uncertain): the path's deletion takes nothing from the repository.
    if (!item.empty() && item != "none" && item != "unversioned") {
      return base::Fail(base::Sprintf("addition already scheduled or changed: %s", e.Rel));
    }
    return IntentPath{e.Rel, "delete", 0, ""};
  }
  if (e.Op == "deleted") {
    struct stat st;
    const bool on_disk = ::lstat(abs.c_str(), &st) == 0;
    // Gone from disk and from the working copy's record (a crash after
    // its commit): nothing left to decide, and the attempt drops it.
    if (!on_disk && (item.empty() || item == "none")) return std::optional<IntentPath>();
    // Scheduled already (a crash before its commit): a deletion either way.
    if (on_disk || (item != "missing" && item != "deleted")) {
      return base::Fail(base::Sprintf("deletion no longer missing: %s", e.Rel));
    }
    return IntentPath{e.Rel, "delete", 0, ""};
  }
  if (item != "unversioned") return base::Fail(base::Sprintf("addition already scheduled or changed: %s", e.Rel));
  auto hash = intentFileHash(ctx, abs);
  if (!hash) return base::Fail(hash.error());
  return IntentPath{e.Rel, "add", hash->first, hash->second};
}

}  // namespace

static base::Result<Inspection> inspectIntents(Service& s, const base::Context& ctx, const std::string& root,
                                               const std::vector<detail::cacheEntry>& entries) {
  const std::vector<detail::cacheEntry> selected = TAVREL_TRY(selectIntentEntries(root, entries));
  std::vector<std::string> rels;
  for (const auto& e : selected) {
    TAVREL_TRY(intentSafePath(root, asChecked(root, e)));
    rels.push_back(e.Rel);
  }
  const std::map<std::string, std::string> items = TAVREL_TRY(intentStatusItems(s, ctx, root, rels));
  Inspection out;
  for (const auto& e : selected) {
    TAVREL_TRY(ctx.Err());
    auto abs = intentSafePath(root, asChecked(root, e));
    if (!abs) return base::Fail(abs.error());
    auto it = items.find(e.Rel);
    const std::string item = it == items.end() ? std::string() : it->second;
    std::optional<IntentPath> planned = TAVREL_TRY(plannedPath(ctx, root, e, *abs, item));
    if (planned) out.paths.push_back(std::move(*planned));
  }
  Value doc = Value::object();
  Value arr = Value::array();
  for (const auto& e : entries) arr.push_back(EntryValue(e));
  doc["Entries"] = std::move(arr);
  Value paths = Value::array();
  for (const auto& p : out.paths) paths.push_back(ToJSON(p));
  doc["Paths"] = std::move(paths);
  out.fingerprint = base::Sha256Hex(base::json::Encode(doc));
  return out;
}

namespace {

base::Status Preconditions(Service& s, const std::string& root, const std::string& repo) {
  if (!s.Cli || root.empty() || repo.empty() || s.cachePath().empty() || !s.workingCopyAvailable(root)) {
    return base::Fail("intent resolution unavailable");
  }
  if (HasUnresolvedCommit(root)) return base::Fail("unresolved commit transaction; resolve recovery first");
  return base::Ok();
}

}  // namespace

base::Result<IntentPlan> Service::PlanIntents(const base::Context& ctx) {
  auto op = guards().lockOperation();
  const std::string root = boundRoot();
  const std::string repo = boundRepo();
  TAVREL_TRY(Preconditions(*this, root, repo));
  std::vector<detail::cacheEntry> entries;
  {
    auto lock = staging().lock();
    entries = staging().cacheEntriesLocked();
  }
  auto insp = inspectIntents(*this, ctx, root, entries);
  if (!insp) {
    if (insp.error().SameAs(ErrNoIntentUncertainty())) {
      intentPlan_.reset();
      return IntentPlan{"", repo, "delete_add", "", {}};
    }
    return base::Fail(insp.error());
  }
  const WallTime expires = now() + kIntentPlanLife;
  IntentPlan plan{base::Uuid::NewRandom().String(), repo, "delete_add", base::FormatRFC3339(expires),
                  std::move(insp->paths)};
  intentPlan_ = detail::intentPlanState{plan, insp->fingerprint, expires};
  return plan;
}

base::Result<IntentApplyResult> Service::ApplyIntents(const base::Context& ctx, const std::string& plan_id,
                                                      const std::string& choice) {
  auto op = guards().lockOperation();
  const std::string root = boundRoot();
  const std::string repo = boundRepo();
  if (HasPendingLocalMutation(root)) return base::Fail(LocalMutationPendingError(root));
  if (choice != "delete_add" || plan_id.empty()) return base::Fail("unsupported intent decision");
  {
    auto lock = staging().lock();
    for (const Value& r : staging().receiptsLocked()) {
      if (r.is_object() && r.value("plan_id", "") == plan_id && r.value("repo_id", "") == repo) {
        return IntentApplyResult{plan_id, "queued"};
      }
    }
  }
  if (!intentPlan_ || intentPlan_->plan.plan_id != plan_id || now() > intentPlan_->expires) {
    return base::Fail("intent plan expired or unavailable; request a new plan");
  }
  TAVREL_TRY(Preconditions(*this, root, repo));
  std::vector<detail::cacheEntry> entries;
  {
    auto lock = staging().lock();
    entries = staging().cacheEntriesLocked();
  }
  auto insp = inspectIntents(*this, ctx, root, entries);
  if (!insp) return base::Fail(insp.error());
  if (insp->fingerprint != intentPlan_->fingerprint) {
    return base::Fail("files or pending operations changed; request a new plan");
  }
  if (now() > intentPlan_->expires) return base::Fail("intent plan expired during inspection; request a new plan");
  TAVREL_TRY(ctx.Err());

  // An uncertain addition gone since is planned as its path's deletion, and
  // queued as one; the others become plain additions, no longer from any
  // origin. An origin they left is queued as its removal.
  std::set<std::string> gone;
  for (const auto& p : insp->paths) {
    if (p.operation == "delete") gone.insert(p.path);
  }
  auto save = staging().lockSave();
  auto lock = staging().lock();
  std::vector<detail::cacheEntry> snapshot = staging().cacheEntriesLocked();
  std::set<std::string> origins = gone;
  for (auto& e : snapshot) {
    origins.erase(e.Rel);
    if (e.Op == "rename_uncertain") {
      e.Op = gone.contains(e.Rel) ? "deleted" : "added";
      e.ResolutionID = plan_id;
      e.OldRel.clear();
      e.RenameVerified = false;
    }
  }
  const base::ZonedTime queued_at = internal::Zoned(now());
  for (const std::string& origin : origins) {
    detail::cacheEntry del;
    del.Rel = origin;
    del.Abs = internal::JoinRoot(root, origin);
    del.Op = "deleted";
    del.FirstSeen = queued_at;
    del.LastSeen = queued_at;
    del.LastSeenSet = true;
    snapshot.push_back(std::move(del));
  }
  std::vector<Value> receipts = staging().receiptsLocked();
  Value receipt = Value::object();
  receipt["plan_id"] = plan_id;
  receipt["repo_id"] = repo;
  receipt["accepted_at"] = base::FormatRFC3339Nano(now());
  receipt["fingerprint"] = insp->fingerprint;
  Value paths = Value::array();
  for (const auto& p : insp->paths) paths.push_back(ToJSON(p));
  receipt["paths"] = std::move(paths);
  receipts.push_back(std::move(receipt));
  if (receipts.size() > kMaxReceipts) receipts.erase(receipts.begin(), receipts.end() - kMaxReceipts);
  if (!workingCopyAvailable(root)) return base::Fail("working copy unavailable");
  TAVREL_TRY(atomicWriteBytesInExistingDir(cachePath(), detail::EncodeCache(snapshot, receipts)));
  for (auto& [rel, item] : staging().itemsLocked()) {
    if (item->Op != OpType::RenameUncertain) continue;
    item->Op = gone.contains(rel) ? OpType::Deleted : OpType::Added;
    item->ResolutionID = plan_id;
    item->OldRel.clear();
    item->RenameVerified = false;
    ++item->ver;
  }
  for (const std::string& origin : origins) staging().stageDeletionLocked(origin);
  staging().receiptsLocked() = std::move(receipts);
  intentPlan_.reset();
  return IntentApplyResult{plan_id, "queued"};
}

// ---- replay of an accepted decision ----

bool Service::acceptedIntentReplay(const detail::stageItem& item, const watcher::Event& e) {
  if (item.Op != OpType::Added || item.ResolutionID.empty() || item.MoveScheduled || !item.OldRel.empty()) {
    return false;
  }
  if (!e.OldRel.empty() || e.IdentityVerified || e.Type != watcher::kEntryFile || e.Path != item.Abs) return false;
  const std::string root = boundRoot();
  const std::string repo = boundRepo();
  for (const Value& r : staging().receiptsLocked()) {
    if (!r.is_object() || r.value("plan_id", "") != item.ResolutionID || r.value("repo_id", "") != repo) continue;
    const Value empty = Value::array();
    const Value& paths = r.contains("paths") && r["paths"].is_array() ? r["paths"] : empty;
    for (const Value& p : paths) {
      if (p.value("operation", "") != "delete") continue;
      detail::cacheEntry del;
      del.Rel = p.value("path", "");
      del.Abs = internal::JoinRoot(root, del.Rel);
      del.Op = "deleted";
      auto abs = intentSafePath(root, del);
      struct stat st;
      if (!abs || ::lstat(abs->c_str(), &st) == 0) return false;
    }
    for (const Value& p : paths) {
      if (p.value("operation", "") != "add" || p.value("path", "") != item.Rel) continue;
      detail::cacheEntry add;
      add.Rel = item.Rel;
      add.Abs = item.Abs;
      add.Op = "added";
      auto abs = intentSafePath(root, add);
      if (!abs) return false;
      auto [hctx, cancel] = base::Context::WithTimeout(base::Context::Background(Clock), std::chrono::seconds(30));
      auto hash = intentFileHash(hctx, *abs);
      cancel();
      return hash && hash->first == p.value("size", int64_t{0}) && hash->second == p.value("sha256", "");
    }
  }
  return false;
}

}  // namespace tavrel::commit
