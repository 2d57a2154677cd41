// batch_plan.cpp: the preview of a folder action, the planning that every
// run repeats before it acts, the anchor admission, the cache of release
// plans, and the availability of listed folders.
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>

#include "pkg/anchorguard/guard.hpp"
#include "pkg/anchors/batch.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/history_tree.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/ipcserver/anchor_batch.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::anchors {

namespace fs = std::filesystem;
namespace json = base::json;
namespace at = anchortree;

// The function-local static is built on first use and then shared, so every refusal for local work
// carries the same error object.
const base::Error& errAnchorReleaseLocalWork() {
  static const base::Error e = base::Error::New("folder contains local work awaiting publication");
  return e;
}

namespace {

// Counts every listed node inside the selection, folders included, and also files that a snapshot
// later filters out.
constexpr size_t kMaxPlanNodes = 20000;
constexpr size_t kMaxPlanPathBytes = 8 << 20;
// The helper's tree-states takes 4097 paths a run, file-states 64; for a
// file both answer the same, so a plan asks the former.
constexpr size_t kStateSlice = 4096;
constexpr size_t kStateRunsAtOnce = 8;
constexpr size_t kMaxCachedPlans = 32;
// Equal to kMaxPlanPathBytes on purpose of the eviction in put: a plan that passed WalkNodes fits
// the cache alone, so the newest plan is never evicted by its own size. Lowering this one, or
// raising the other, ends that.
constexpr size_t kMaxCachedPathBytes = 8 << 20;

// Every value of the two hashes goes through this one encoder.
void Hash(base::Sha256Stream& hash, const json::Value& v) {
  // The trailing newline separates consecutive values in the stream, so two neighbours cannot run
  // together into the bytes of a different pair. Changing either option changes every fingerprint.
  hash.Update(json::Encode(v, {.escape_html = true, .trailing_newline = true}));
}

// Feeds the state fingerprint, so a change in any field written here, even only the usn, makes the
// plan's fingerprint differ. Renaming or dropping a key does the same for unchanged files.
json::Value StateJSON(const anchorbridge::cfapiAnswer& a) {
  json::Value v = json::Value::object();
  v["features"] = a.features.empty() ? json::Value() : json::Value(a.features);
  v["ok"] = a.ok;
  v["detail"] = a.detail;
  v["error"] = a.error;
  v["hresult"] = a.hresult;
  v["provider"] = a.provider;
  v["ours"] = a.ours;
  v["status"] = a.status;
  v["placeholder"] = a.placeholder;
  v["directory"] = a.directory;
  v["on_disk"] = a.on_disk;
  v["modified"] = a.modified;
  v["partial"] = a.partial;
  v["in_sync"] = a.in_sync;
  v["local"] = a.local;
  v["usn"] = a.usn;
  v["identity"] = a.identity;
  v["file_id"] = a.file_id;
  // An absent size is encoded as null, which keeps it distinct from a real size of 0.
  v["size"] = a.size ? json::Value(*a.size) : json::Value();
  if (a.states.empty()) {
    v["states"] = json::Value();
  } else {
    json::Value list = json::Value::array();
    // Nested answers are encoded by the same function, recursively, and their order counts.
    for (const anchorbridge::cfapiAnswer& s : a.states) list.push_back(StateJSON(s));
    v["states"] = std::move(list);
  }
  return v;
}

// Checks the text without converting it, so no value can overflow. "007" passes; "", "000", "-1"
// and anything longer than 20 digits do not.
bool DecimalAtLeastOne(std::string_view usn) {
  if (usn.empty() || usn.size() > 20 || !std::ranges::all_of(usn, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return usn.find_first_not_of('0') != std::string_view::npos;
}

// The path in the identity must match exactly. An identity that did not parse as ok is still
// accepted if its path matches and its revision is 0.
bool NamesPath(const std::string& identity, const std::string& path) {
  const at::ParsedAnchorIdentity parsed = at::ParseAnchorRemoteIdentity(identity);
  return parsed.path == path && (parsed.ok || parsed.revision == 0);
}

// Holds files only, never folders. Both members are filled together in WalkNodes, so each entry of
// paths has a size; the order of paths is the listing's order and decides the order of the state
// hash.
struct nodePass {
  std::vector<std::string> paths;
  std::map<std::string, int64_t> sizes;
};

base::Result<nodePass> WalkNodes(const base::Context& ctx, const std::string& listing, const std::string& selection,
                                 const std::vector<std::string>* snapshot, base::Sha256Stream& consent,
                                 cv1::RepoAnchorPlan& preview) {
  nodePass out;
  // The root "." counts as found from the start and as a folder, since no listed node has to carry
  // that name.
  bool found = selection == ".";
  if (found) preview.Directory = true;
  std::set<std::string> keys;
  size_t bytes = 0;
  // A null snapshot means every file of the selection; an empty but present one means no file at
  // all. The code below therefore tests the pointer and not whether the set is empty.
  const std::set<std::string> wanted =
      snapshot ? std::set<std::string>(snapshot->begin(), snapshot->end()) : std::set<std::string>{};
  TAVREL_TRY(client::EachHistoryTreeNode(listing, [&](const client::HistoryTreeNode& n) -> base::Status {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    // The added slash keeps neighbours out: selecting "src" takes "src/a" but not "src2/a".
    if (selection != "." && n.Path != selection && !n.Path.starts_with(selection + "/")) return base::Ok();
    if (!at::AnchorBatchSafePath(n.Path)) return base::Fail("unsafe folder manifest");
    // Keys are compared in upper case, so "Docs/a" and "docs/A" are refused as a pair: on a file
    // system that ignores case both would name one file.
    if (!keys.insert(base::ToUpper(n.Path)).second) return base::Fail("ambiguous folder manifest");
    // Hashed before the kind and snapshot filters below, so the consent hash covers folders and
    // unwanted files of the selection too.
    Hash(consent, json::Value{{"Path", n.Path}, {"Kind", n.Kind}, {"Size", n.Size}});
    // The current node is already in keys, so node 20000 is accepted and node 20001 is refused.
    // The bytes are tested before they are added.
    if (keys.size() > kMaxPlanNodes || bytes + n.Path.size() > kMaxPlanPathBytes) {
      return base::Fail("folder plan too large; choose a smaller subtree");
    }
    bytes += n.Path.size();
    if (n.Path == selection) {
      found = true;
      // A selection that names a single file reaches this line as well and leaves Directory false.
      preview.Directory = n.Kind == "dir";
    }
    if (n.Kind != "file" || (snapshot && !wanted.contains(n.Path))) return base::Ok();
    if (n.Size < 0) return base::Fail("invalid repository file size");
    out.paths.push_back(n.Path);
    out.sizes[n.Path] = n.Size;
    return base::Ok();
  }));
  if (!found) return base::Fail("selected path is absent from the repository tree");
  // Paths are unique here, so equal counts mean that every snapshot path is still listed as a
  // file. One that vanished or became a folder makes the counts differ; files added since the
  // snapshot are skipped above and do no harm.
  if (snapshot && wanted.size() != out.paths.size()) return base::Fail(ipcserver::ErrAnchorSelectionChanged());
  return out;
}

// Whether one file of the plan is planned (true), passed over (false), or
// refused.
base::Result<bool> Classify(const std::string& path, const anchorbridge::cfapiAnswer& s, int64_t listed,
                            const std::string& action) {
  // Partial files are judged alike for both actions. Size may be dereferenced here because
  // StatePass has already refused answers without one.
  if (s.partial) {
    if (!s.placeholder || s.local || !NamesPath(s.identity, path) || *s.size != listed) {
      return base::Fail("unrecognised remote placeholder");
    }
    return true;
  }
  if (action == "download") {
    // For a download, an ordinary file or one with local content is passed over, so it neither
    // counts nor stops the plan.
    if (!s.placeholder || s.local) return false;
    const at::ParsedAnchorIdentity parsed = at::ParseAnchorRemoteIdentity(s.identity);
    // A negative size in the identity skips that comparison, while the listed size must match
    // regardless. A file of 100 bytes with 60 on disk that is not marked partial is refused here.
    if (!NamesPath(s.identity, path) || (parsed.size >= 0 && parsed.size != *s.size) || *s.size != listed || !s.ok ||
        s.directory || s.on_disk < *s.size) {
      return base::Fail("unrecognised fully resident remote placeholder");
    }
    return true;
  }
  // Release is stricter than download: one file that is not a local, in-sync placeholder refuses
  // the whole plan instead of being passed over.
  if (!s.placeholder || !s.local || !s.in_sync) return base::Fail(errAnchorReleaseLocalWork());
  return true;
}

using stateAnswers = base::Result<std::vector<anchorbridge::cfapiAnswer>>;

// The caller passes a start no greater than the path count. With 10000 paths, the starts 0, 4096
// and 8192 give slices of 4096, 4096 and 1808.
std::vector<std::string> Slice(const std::vector<std::string>& paths, size_t at) {
  return std::vector<std::string>(
      paths.begin() + static_cast<std::ptrdiff_t>(at),
      paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), at + kStateSlice)));
}

// The helper's answers for every slice of paths, several slices asked
// side by side: each run is mostly a wait for the helper's process.
std::vector<stateAnswers> AskStates(const base::Context& ctx, const std::vector<std::string>& paths,
                                    const anchorStateQuery& query) {
  // Rounds up: 10000 paths give 14095 / 4096 = 3 slices, and no paths give 0, so the helper is not
  // run.
  const size_t slices = (paths.size() + kStateSlice - 1) / kStateSlice;
  // The vector gets its full length before the work starts and each run writes only its own slot,
  // so the slots need no lock. The query itself must bear being called several times at once.
  std::vector<stateAnswers> out(slices, stateAnswers(std::vector<anchorbridge::cfapiAnswer>{}));
  runtime::ForEachSideBySide("folder states", slices, kStateRunsAtOnce, [&](size_t i) {
    if (ctx.IsDone()) {
      out[i] = base::Fail(ctx.Err().error());
      return;
    }
    out[i] = query(ctx, Slice(paths, i * kStateSlice));
  });
  return out;
}

// Consumes the answers in slice order, whichever run finished first. The hash and the first
// reported error therefore do not depend on timing.
base::Status StatePass(const base::Context& ctx, const nodePass& nodes, const std::string& action,
                       const anchorStateQuery& query, base::Sha256Stream& hash, anchorBatchSelection& out) {
  std::vector<stateAnswers> answers = AskStates(ctx, nodes.paths, query);
  for (size_t at = 0; at < nodes.paths.size(); at += kStateSlice) {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    const std::vector<std::string> slice = Slice(nodes.paths, at);
    // The start is always a multiple of kStateSlice, so the division gives the slot that AskStates
    // filled for this slice. Each slot is moved from once.
    const std::vector<anchorbridge::cfapiAnswer> states = TAVREL_TRY(std::move(answers[at / kStateSlice]));
    // Answers are matched to paths by position alone; with a missing answer, later states would be
    // credited to the wrong files.
    if (states.size() != slice.size()) return base::Fail("incomplete folder metadata");
    for (size_t i = 0; i < slice.size(); i++) {
      const std::string& path = slice[i];
      const anchorbridge::cfapiAnswer& s = states[i];
      const std::string hr = base::AsciiLower(s.hresult);
      // These are the Windows results for file not found and path not found. They get their own
      // error, so a caller can tell a missing file from unreadable metadata.
      if (!s.ok && (hr == "0x80070002" || hr == "0x80070003")) {
        return base::Fail(base::Errorf("%w: %q (hresult=%s)", ipcserver::ErrAnchorPathMissing(), path, s.hresult));
      }
      // Everything below, including Classify, relies on this check when it dereferences the size.
      if (!s.ok || !s.size || *s.size < 0 || !DecimalAtLeastOne(s.usn)) {
        return base::Fail(base::Sprintf("unavailable folder metadata: ok=%t size=%t usn=%q hresult=%s", s.ok,
                                        s.size.has_value(), s.usn, s.hresult));
      }
      // Hashed before Classify, so a file that is passed over still affects the fingerprint, and a
      // later change to it is noticed.
      Hash(hash, json::Value{{"Path", path}, {"State", StateJSON(s)}});
      const int64_t listed = nodes.sizes.at(path);
      if (!TAVREL_TRY(Classify(path, s, listed, action))) continue;
      // Compares by subtraction, because adding first could already overflow. The size is known to
      // be non-negative here.
      if (std::numeric_limits<int64_t>::max() - *s.size < out.preview.Bytes) return base::Fail("folder size overflow");
      out.files.push_back(anchorBatchFile{.rel = path, .state = s});
      out.preview.Files++;
      // A partial file in a release is counted but adds no bytes. Releasing a local file of 100
      // bytes and a partial one of 50 gives Files 2 and Bytes 100.
      if (!(s.partial && action == "release")) out.preview.Bytes += *s.size;
    }
  }
  return base::Ok();
}

// Ties both fingerprints to one record and one root folder. Replacing the folder at the same path
// changes its file ID, and with it the binding.
std::string Binding(const localrepo::Record& rec, const anchorguard::AnchorReleaseFileID& root) {
  json::Value v = json::Value::object();
  v["Operation"] = rec.OperationID;
  v["Server"] = rec.ServerID;
  v["Repo"] = rec.RepoID;
  v["URL"] = rec.RepoURL;
  v["Path"] = rec.LocalPath;
  v["Root"] = anchorguard::AnchorReleaseFileIDJSON(root);
  return json::Encode(v);
}

// Volume 5 and index 77 give "5:77". The text is kept in the cached snapshot and compared in
// selectionSnapshot.
std::string RootID(const anchorguard::AnchorReleaseFileID& id) {
  return std::to_string(id.Volume) + ":" + std::to_string(id.Index);
}

}  // namespace

// Runs in two passes: WalkNodes reads the listing, completes the consent hash and picks the files,
// then StatePass asks for their local state and fills the preview. Any failure discards the
// partial result.
base::Result<anchorBatchSelection> anchorBatchPlanSnapshot(const base::Context& ctx, const std::string& listing,
                                                           const std::string& selection, const std::string& action,
                                                           const std::string& binding,
                                                           const std::vector<std::string>* snapshot,
                                                           const anchorStateQuery& query) {
  if ((action != "download" && action != "release") || (selection != "." && !at::AnchorBatchSafePath(selection))) {
    return base::Fail("invalid folder action");
  }
  anchorBatchSelection out;
  out.action = action;
  // Both hashes start with this array, so the same files under another action or selection give
  // other fingerprints.
  const json::Value head = json::Value::array({binding, selection, action});
  base::Sha256Stream consent;
  Hash(consent, head);
  const nodePass nodes = TAVREL_TRY(WalkNodes(ctx, listing, selection, snapshot, consent, out.preview));
  base::Sha256Stream state;
  Hash(state, head);
  TAVREL_TRY(StatePass(ctx, nodes, action, query, state, out));
  out.preview.Fingerprint = state.HexDigest();
  // This hash covers the listing but no local state, so it stays the same while files change on
  // disk; the state fingerprint does not.
  if (action == "download") out.preview.SelectionFingerprint = consent.HexDigest();
  return out;
}

// ---- the plan cache ----

void anchorReleasePlans::put(const cv1::RepoAnchorPlanPayload& payload, const anchorBatchSelection& selection,
                             const std::string& operation, const std::string& url, const std::string& root) {
  // The plan is assembled before the lock is taken, which keeps copying the paths out of the
  // locked section.
  plan p{.payload = payload, .preview = selection.preview, .operation = operation, .url = url, .root = root};
  p.snapshot.RootID = selection.rootID;
  for (const anchorBatchFile& f : selection.files) p.snapshot.Paths.push_back(f.rel);
  std::lock_guard lock(mu_);
  plans_.push_back(std::move(p));
  size_t bytes = 0;
  // Walks from the newest plan to the oldest, adding up path bytes. At the first plan that breaks
  // a limit, it and all older ones go. With 33 small plans, i reaches 0, 33 exceeds 32, and only
  // the oldest is erased.
  for (size_t i = plans_.size(); i-- > 0;) {
    for (const std::string& path : plans_[i].snapshot.Paths) bytes += path.size();
    if (bytes > kMaxCachedPathBytes || plans_.size() - i > kMaxCachedPlans) {
      plans_.erase(plans_.begin(), plans_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  }
}

std::optional<anchorqueue::Snapshot> anchorReleasePlans::get(const cv1::RepoAnchorQueuePayload& payload,
                                                             const std::string& operation, const std::string& url,
                                                             const std::string& root) const {
  const cv1::RepoAnchorPlanPayload& want = payload.RepoAnchorBatchPayload.RepoAnchorPlanPayload;
  std::lock_guard lock(mu_);
  // Searches newest first, since put does not remove an earlier plan with the same key.
  for (auto it = plans_.rbegin(); it != plans_.rend(); ++it) {
    // Every part must match, the file count and fingerprint included. The root compared here is
    // the local path that Plan passed to put, not the snapshot's volume and index text.
    if (it->payload.ServerID == want.ServerID && it->payload.RepoID == want.RepoID && it->payload.Path == want.Path &&
        it->payload.Action == want.Action && it->preview.Fingerprint == payload.RepoAnchorBatchPayload.Fingerprint &&
        it->preview.Files == payload.Files && it->operation == operation && it->url == url && it->root == root) {
      return it->snapshot;
    }
  }
  // An evicted plan and one that was never stored look the same to the caller.
  return std::nullopt;
}

// ---- the adapter ----

anchorBatchAdapter::anchorBatchAdapter(anchorBatchDeps deps) : deps_(std::move(deps)) {}

// Takes the first attached anchor record for the server and repository. Once one matches, a failed
// check ends the search with that error; later records are not tried.
base::Result<localrepo::Record> anchorBatchAdapter::record(const cv1::RepoAnchorPlanPayload& p) {
  if (!deps_.lifecycle) return base::Fail(ipcserver::ErrDepthUnavailable());
  for (const localrepo::Record& rec : deps_.lifecycle->List()) {
    if (rec.ServerID != p.ServerID || rec.RepoID != p.RepoID || !rec.Anchor || rec.State != localrepo::kStateAttached) {
      continue;
    }
    TAVREL_TRY(deps_.manager->currentReleaseRecord(rec));
    if (commit::HasPendingLocalMutation(rec.LocalPath))
      return base::Fail(commit::LocalMutationPendingError(rec.LocalPath));
    std::shared_ptr<ipcserver::RepoState> state =
        deps_.contract ? deps_.contract->RepoState(rec.ServerID, rec.RepoID) : nullptr;
    if (!state) return base::Fail(ipcserver::ErrDepthUnavailable());
    const cv1::RepoStatus status = state->Snapshot();
    // Pending recovery and a running publish each refuse the plan before any listing or file state
    // is requested.
    if (status.CommitRecoveryRequired) return base::Fail(ipcserver::ErrAnchorRecoveryRequired());
    if (status.PublishProgress) return base::Fail(commit::ErrLocalStatusBusy());
    return rec;
  }
  return base::Fail(ipcserver::ErrDepthUnavailable());
}

// Sends one path per line. The refusal text is used only when the helper answered without ok; a
// failed call returns its own error.
base::Result<std::vector<anchorbridge::cfapiAnswer>> anchorBatchAdapter::fileStates(
    const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths,
    std::string_view refusal) {
  std::string in;
  for (const std::string& p : paths) in += p + "\n";
  const anchorbridge::cfapiAnswer answer = TAVREL_TRY(deps_.manager->call(ctx, in, {"file-states", "--root", root}));
  if (!answer.ok) return base::Fail(std::string(refusal));
  return answer.states;
}

base::Result<std::vector<anchorbridge::cfapiAnswer>> anchorBatchAdapter::fileStatesInBulk(
    const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths,
    std::string_view refusal) {
  std::string in;
  for (const std::string& p : paths) in += p + "\n";
  anchorbridge::cfapiAnswer answer = TAVREL_TRY(deps_.manager->call(ctx, in, {"tree-states", "--root", root}));
  if (!answer.ok) return base::Fail(std::string(refusal));
  // What file-states answers for a path that names a folder.
  for (anchorbridge::cfapiAnswer& s : answer.states) {
    // Lets StatePass refuse a listed file that is a folder on disk: ok is false and the code is
    // not one of the two for missing paths, so it reports unavailable metadata.
    if (s.ok && s.directory) s = anchorbridge::cfapiAnswer{.ok = false, .hresult = "0x80070057"};
  }
  return std::move(answer.states);
}

base::Result<anchorBatchSelection> anchorBatchAdapter::selectionSnapshot(const base::Context& ctx,
                                                                         const cv1::RepoAnchorPlanPayload& p,
                                                                         const localrepo::Record& rec,
                                                                         const anchorqueue::Snapshot* snapshot) {
  // The guards stay in scope until the function returns, so they are held through the listing and
  // the state queries.
  const anchorguard::AnchorReleaseGuards guards =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(deps_.manager->platform(), rec.LocalPath, rec.LocalPath));
  const anchorguard::AnchorReleaseFileID root = guards.back().info.ID();
  const std::string root_id = RootID(root);
  // Checked before the server is contacted, so a snapshot taken of another root folder fails
  // without any network work.
  if (snapshot && snapshot->RootID != root_id) return base::Fail(ipcserver::ErrAnchorSelectionChanged());
  std::shared_ptr<client::Client> svn;
  if (deps_.svn) svn = TAVREL_TRY(deps_.svn(rec.ServerID));
  if (!client::Offering(svn.get(), client::Operation::kHistoryTree))
    return base::Fail(ipcserver::ErrDepthUnavailable());
  // Read once and then used for the listing, the result and the fingerprint, so all three speak of
  // the same revision.
  const int64_t revision = TAVREL_TRY(svn->Revision(ctx, rec.RepoURL));

  std::string temp = (fs::temp_directory_path() / "tavrel-anchor-batch-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer;
  // afterwards temp holds the real folder name.
  if (::mkdtemp(temp.data()) == nullptr) return base::Fail(base::Errorf("create batch listing folder: %s", temp));
  // Set up only after the folder exists, so every later return removes it. The error_code overload
  // keeps a failed removal from throwing, and the failure is ignored.
  base::ScopeExit removed([&] {
    std::error_code ec;
    fs::remove_all(temp, ec);
  });
  const std::string listing = (fs::path(temp) / "tree.jsonl").string();
  TAVREL_TRY(svn->HistoryListTree(ctx, rec.RepoURL, revision, listing));

  const std::string root_path = rec.LocalPath;
  // Captures this, so the query must not outlive the adapter; it is used only within the planning
  // call below.
  const anchorStateQuery query = [this, root_path](const base::Context& c, const std::vector<std::string>& paths) {
    return fileStatesInBulk(c, root_path, paths, "folder metadata inspection failed");
  };
  anchorBatchSelection sel = TAVREL_TRY(anchorBatchPlanSnapshot(ctx, listing, p.Path, p.Action, Binding(rec, root),
                                                                snapshot ? &snapshot->Paths : nullptr, query));
  sel.revision = revision;
  sel.rootID = root_id;
  // Adds the revision to the state hash, so a new revision changes the fingerprint even where the
  // selected files are the same. SelectionFingerprint is left without it.
  sel.preview.Fingerprint = base::Sha256Hex(sel.preview.Fingerprint + ":" + std::to_string(revision));
  return sel;
}

base::Result<cv1::RepoAnchorPlan> anchorBatchAdapter::Plan(const base::Context& ctx,
                                                           const cv1::RepoAnchorPlanPayload& p) {
  const localrepo::Record rec = TAVREL_TRY(record(p));
  const anchorBatchSelection sel = TAVREL_TRY(selectionSnapshot(ctx, p, rec, nullptr));
  // Only a folder release with at least one file is cached; downloads and single files are planned
  // afresh each time.
  if (p.Action == "release" && sel.preview.Directory && sel.preview.Files > 0) {
    plans_.put(p, sel, rec.OperationID, rec.RepoURL, rec.LocalPath);
  }
  return sel.preview;
}

// ---- availability of listed folders ----

base::Result<std::pair<std::map<std::string, ipcserver::RepoHeadAvailability>, bool>>
anchorBatchAdapter::HeadAvailability(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                     const std::string& path, const std::vector<cv1::RepoHeadEntry>& entries) {
  using answer = std::pair<std::map<std::string, ipcserver::RepoHeadAvailability>, bool>;
  // The false flag says that no attached anchor record was found, which differs from true with an
  // empty map.
  if (!deps_.lifecycle) return answer{{}, false};
  for (const localrepo::Record& rec : deps_.lifecycle->List()) {
    if (rec.ServerID != server_id || rec.RepoID != repo_id || !rec.Anchor || rec.State != localrepo::kStateAttached) {
      continue;
    }
    // Checked here and again after the helper's answers, so marks are not returned for a record
    // that stopped being current meanwhile.
    TAVREL_TRY(deps_.manager->currentReleaseRecord(rec));
    const anchorguard::AnchorReleaseGuards guards =
        TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(deps_.manager->platform(), rec.LocalPath, rec.LocalPath));
    const at::AnchorRemoteTree tree =
        TAVREL_TRY(at::LoadAnchorRemoteTree(deps_.manager->platform(), guards.back().info.ID(), rec));
    std::vector<availabilityListing> listing;
    for (const cv1::RepoHeadEntry& e : entries) {
      // Folders newer than the loaded tree get no mark, as the tree cannot describe them: with the
      // tree at revision 40, an entry at 42 is left out.
      if (e.Kind != "dir" || e.Revision > tree.Revision) continue;
      listing.push_back({.name = e.Name, .kind = e.Kind, .local = e.Local});
    }
    const std::string root = rec.LocalPath;
    std::map<std::string, std::string> marks = TAVREL_TRY(anchorFolderAvailability(
        ctx, tree.Nodes, path,
        [this, root](const base::Context& c, const std::vector<std::string>& paths) {
          return fileStates(c, root, paths, "availability metadata inspection failed");
        },
        listing));
    TAVREL_TRY(deps_.manager->currentReleaseRecord(rec));
    return answer{std::move(marks), true};
  }
  return answer{{}, false};
}

}  // namespace tavrel::anchors
