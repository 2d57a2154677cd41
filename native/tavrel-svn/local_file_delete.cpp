// local_file_delete.cpp: local-file-delete, the working copy's metadata of a
// file deletion that was published by remote-file-delete.
//
// The daemon runs preflight, inspect, the remote publication, stage, ack and
// verify, and may repeat any of them after a crash: each phase checks the
// whole binding again and answers the state it finds. File bytes on disk are
// never touched.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <svn_checksum.h>
#include <svn_client.h>
#include <svn_dirent_uri.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/entry_points.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/rules.hpp"
#include "native/tavrel-svn/verbs.hpp"
#include "native/tavrel-svn/wc_metadata.hpp"
#include "native/tavrel-svn/wc_write_lock.hpp"
#include "native/tavrel-svn/writer_record.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"local_file_delete_metadata_bound_v1", true},  // local-file-delete
    {"local_file_delete_preflight_v1", true},       // the preflight phase of local-file-delete
};

// The usage text leaves "preflight" out; the phase is accepted all the same.
constexpr char kUsage[] =
    "usage: local-file-delete --wc|--disposable-wc WC --phase inspect|stage|ack|verify --url ROOT --uuid UUID "
    "--base BASE --revision REV SOURCE";
constexpr char kForeign[] = "file delete metadata: foreign binding, conflict, move, copy or lock";
constexpr char kUnpublished[] = "file delete metadata: unpublished properties";
constexpr char kExpect[] = "file delete metadata: expected exact file BASE and schedule";
constexpr size_t kMaxSourceBytes = 4096;

enum class Phase { kPreflight, kInspect, kStage, kAck, kVerify };

struct Binding {
  Phase phase = Phase::kInspect;
  WcOption wc;
  const char* root_url = nullptr;
  const char* uuid = nullptr;
  svn_revnum_t base = SVN_INVALID_REVNUM;
  svn_revnum_t revision = SVN_INVALID_REVNUM;
  const char* source = nullptr;
  const char* root = nullptr;  // the exact working-copy root, once opened
  const char* file_abspath = nullptr;
};

// A revision number the library reads and that prints back as the same text.
bool ParseCanonicalRevnum(const char* word, svn_revnum_t* out) {
  const char* rest = nullptr;
  svn_error_t* err = svn_revnum_parse(out, word, &rest);
  if (err) {
    svn_error_clear(err);
    return false;
  }
  if (*rest) return false;
  char printed[32];
  std::snprintf(printed, sizeof printed, "%ld", *out);
  return std::strcmp(printed, word) == 0;
}

constexpr std::pair<std::string_view, Phase> kPhases[] = {{"preflight", Phase::kPreflight},
                                                          {"inspect", Phase::kInspect},
                                                          {"stage", Phase::kStage},
                                                          {"ack", Phase::kAck},
                                                          {"verify", Phase::kVerify}};

svn_error_t* ParseBinding(Invocation& inv, Binding* b) {
  MetadataArgs args;
  SVN_ERR(ParseMetadataArgs(inv, 15, kUsage, &args));
  b->wc = args.wc;
  b->root_url = args.root_url;
  b->uuid = args.uuid;
  b->source = args.operands[0];
  if (!ParseCanonicalRevnum(args.base, &b->base)) return UsageError("file delete metadata: invalid BASE");
  if (!ParseCanonicalRevnum(args.revision, &b->revision)) return UsageError("file delete metadata: invalid revision");

  if (!LookUpPhase(args.phase, kPhases, &b->phase)) return UsageError("file delete metadata: invalid phase");
  const bool observing = b->phase == Phase::kPreflight || b->phase == Phase::kInspect;
  const bool revision_fits = observing ? b->revision == 0 : b->revision > b->base;
  if (b->base < 1 || !revision_fits || std::strlen(b->source) > kMaxSourceBytes || !IsRelativeDataPath(b->source))
    return UsageError("file delete metadata: invalid binding");
  for (const char* c = b->source; *c; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7f) return UsageError("file delete metadata: control in selection");
  }
  return RequireCanonicalRootUrl(inv, b->root_url, "file delete metadata: noncanonical root URL");
}

// One report that must be the path abspath itself with the exact binding.
svn_error_t* CheckBound(Invocation& inv, const Binding& b, const NodeReport& r, const char* abspath) {
  const svn_client_info2_t* info = r.info;
  const svn_wc_info_t* wc = info->wc_info;
  const char* expected_url = ExpectedUrl(b.root, b.root_url, r.abspath, inv.pool());
  if (!SameText(r.abspath, abspath) || !expected_url || !wc || !SameText(wc->wcroot_abspath, b.root) ||
      !SameText(info->URL, expected_url) || !SameText(info->repos_root_URL, b.root_url) ||
      !SameText(info->repos_UUID, b.uuid) || HasConflicts(wc) || wc->copyfrom_url || wc->moved_from_abspath ||
      wc->moved_to_abspath || (info->lock && b.phase != Phase::kPreflight))
    return UsageError(kForeign);
  return SVN_NO_ERROR;
}

// The description of one path: the first report only, which must be the path
// itself with the exact binding. *known is false when the working copy does
// not know the path.
svn_error_t* Describe(Invocation& inv, const Binding& b, const char* abspath, bool* known,
                      const svn_client_info2_t** out) {
  std::vector<NodeReport> reports;
  svn_error_t* err = DescribeNodes(inv, abspath, svn_depth_empty, /*max_reports=*/SIZE_MAX, kForeign,
                                   /*first_only=*/true, &reports);
  if (IsNotKnown(err)) {
    svn_error_clear(err);
    *known = false;
    *out = nullptr;
    return SVN_NO_ERROR;
  }
  SVN_ERR(err);
  if (reports.empty()) return UsageError("file delete metadata: exact node not described");
  SVN_ERR(CheckBound(inv, b, reports.front(), abspath));
  *known = true;
  *out = reports.front().info;
  return SVN_NO_ERROR;
}

// Describe for a folder, with its child folder child from the folder's own
// listing: *child_out is none when the working copy does not know the child.
svn_error_t* DescribeWithChild(Invocation& inv, const Binding& b, const char* abspath, const char* child, bool* known,
                               const svn_client_info2_t** out, const svn_client_info2_t** child_out) {
  std::vector<NodeReport> reports;
  svn_error_t* err = DescribeNodes(inv, abspath, svn_depth_immediates, /*max_reports=*/SIZE_MAX, kForeign,
                                   /*first_only=*/false, &reports);
  *known = false;
  *out = nullptr;
  *child_out = nullptr;
  if (IsNotKnown(err)) {
    svn_error_clear(err);
    return SVN_NO_ERROR;
  }
  SVN_ERR(err);
  if (reports.empty()) return UsageError("file delete metadata: exact node not described");
  SVN_ERR(CheckBound(inv, b, reports.front(), abspath));
  *known = true;
  *out = reports.front().info;
  for (size_t i = 1; i < reports.size(); i++) {
    if (!SameText(reports[i].abspath, child)) continue;
    SVN_ERR(CheckBound(inv, b, reports[i], child));
    *child_out = reports[i].info;
  }
  return SVN_NO_ERROR;
}

svn_error_t* RequirePublished(Invocation& inv, const char* abspath) {
  return ::tavrel::svnhelper::RequirePublished(inv, abspath, kUnpublished);
}

bool Excluded(const svn_client_info2_t* info) { return info->wc_info->depth == svn_depth_exclude; }

// The node is a file at BASE with schedule, not excluded; a normal one also
// has its properties published.
svn_error_t* Expect(Invocation& inv, const Binding& b, const svn_client_info2_t* info, svn_wc_schedule_t schedule) {
  if (info->kind != svn_node_file || info->rev != b.base || info->wc_info->schedule != schedule || Excluded(info))
    return UsageError(kExpect);
  if (schedule == svn_wc_schedule_normal) SVN_ERR(RequirePublished(inv, b.file_abspath));
  return SVN_NO_ERROR;
}

svn_error_t* CheckFolder(Invocation& inv, const char* abspath, const svn_client_info2_t* info) {
  if (info->kind != svn_node_dir || info->wc_info->schedule != svn_wc_schedule_normal || Excluded(info))
    return UsageError("file delete metadata: changed or excluded parent");
  return RequirePublished(inv, abspath);
}

// Every folder from the root to the file's parent stands on disk below
// plain directories and, where known, is a plain unchanged directory;
// *parent_known says whether the working copy knows the file's folder.
// While a delete waits for its answer the kernel holds the file's folder,
// and the library's search for a working copy inside a folder it is asked
// about waits for that hold: so the folders are described from the root
// down, the file's folder only through its parent's listing, and nothing
// below a folder the working copy does not know (it knows nothing there).
svn_error_t* CheckParents(Invocation& inv, const Binding& b, bool* parent_known) {
  apr_pool_t* pool = inv.pool();
  std::vector<const char*> folders;  // the file's folder first, the root last
  const char* dir = b.file_abspath;
  do {
    dir = svn_dirent_dirname(dir, pool);
    SVN_ERR(CheckPathChain(dir, NodeKind::kDirectory, pool));
    folders.push_back(dir);
  } while (!SameText(dir, b.root));
  *parent_known = false;
  // The folders below an unknown one are still described, each on its own,
  // so that another working copy inside the anchor is refused there.
  bool below_unknown = false;
  for (size_t i = folders.size(); i-- > 1;) {
    const char* folder = folders[i];
    const svn_client_info2_t* info = nullptr;
    const svn_client_info2_t* child = nullptr;
    bool known = false;
    if (i == 1 && !below_unknown) {
      SVN_ERR(DescribeWithChild(inv, b, folder, folders[0], &known, &info, &child));
    } else {
      SVN_ERR(Describe(inv, b, folder, &known, &info));
    }
    if (!known) {
      if (SameText(folder, b.root)) return UsageError("file delete metadata: WC root metadata missing");
      below_unknown = true;
      continue;
    }
    SVN_ERR(CheckFolder(inv, folder, info));
    if (i == 1 && child) {
      SVN_ERR(CheckFolder(inv, folders[0], child));
      *parent_known = true;
    }
  }
  if (folders.size() > 1) return SVN_NO_ERROR;
  // The file stands in the root.
  bool known = false;
  const svn_client_info2_t* info = nullptr;
  SVN_ERR(Describe(inv, b, b.root, &known, &info));
  if (!known) return UsageError("file delete metadata: WC root metadata missing");
  SVN_ERR(CheckFolder(inv, b.root, info));
  *parent_known = true;
  return SVN_NO_ERROR;
}

struct Answer {
  const char* state = nullptr;
  // Preflight only.
  svn_revnum_t local_base = SVN_INVALID_REVNUM;
  const char* checksum = nullptr;
  const char* lock_token = nullptr;
};

svn_error_t* RunPhase(Invocation& inv, const Binding& b, svn_wc_adm_access_t* access, Answer* answer) {
  apr_pool_t* pool = inv.pool();
  bool parent_known = false;
  SVN_ERR(CheckParents(inv, b, &parent_known));
  bool known = false;
  const svn_client_info2_t* info = nullptr;
  if (parent_known) SVN_ERR(Describe(inv, b, b.file_abspath, &known, &info));
  const bool observing = b.phase == Phase::kPreflight || b.phase == Phase::kInspect;
  if (!known) {
    answer->state = observing ? "virtual" : "complete";
    answer->local_base = b.base;
    return SVN_NO_ERROR;
  }
  switch (b.phase) {
    case Phase::kPreflight: {
      const svn_checksum_t* checksum = info->wc_info->checksum;
      if (info->kind != svn_node_file || info->rev < 1 || info->rev > b.base ||
          info->wc_info->schedule != svn_wc_schedule_normal || Excluded(info) || !checksum ||
          checksum->kind != svn_checksum_sha1)
        return UsageError("file delete preflight: no normal bound file BASE/checksum");
      SVN_ERR(RequirePublished(inv, b.file_abspath));
      answer->state = "present";
      answer->local_base = info->rev;
      answer->checksum = svn_checksum_to_cstring_display(checksum, pool);
      answer->lock_token = info->lock ? info->lock->token : nullptr;
      return SVN_NO_ERROR;
    }
    case Phase::kVerify: return UsageError("file delete metadata: local acknowledgement incomplete");
    case Phase::kInspect:
      SVN_ERR(Expect(inv, b, info, svn_wc_schedule_normal));
      answer->state = "present";
      return SVN_NO_ERROR;
    case Phase::kStage:
      if (info->wc_info->schedule == svn_wc_schedule_normal) {
        SVN_ERR(Expect(inv, b, info, svn_wc_schedule_normal));
        SVN_ERR(ScheduleDeleteKeepLocal(access, b.file_abspath, pool));
        SVN_ERR(Describe(inv, b, b.file_abspath, &known, &info));
        if (!known) return UsageError("file delete metadata: staged node disappeared");
      }
      SVN_ERR(Expect(inv, b, info, svn_wc_schedule_delete));
      answer->state = "scheduled";
      return SVN_NO_ERROR;
    case Phase::kAck:
      SVN_ERR(Expect(inv, b, info, svn_wc_schedule_delete));
      SVN_ERR(AcknowledgeCommitted(access, {b.file_abspath}, b.revision, pool));
      SVN_ERR(Describe(inv, b, b.file_abspath, &known, &info));
      if (known) return UsageError("file delete metadata: committed node survived acknowledgement");
      answer->state = "complete";
      return SVN_NO_ERROR;
  }
  return SVN_NO_ERROR;
}

// The daemon runs the observing phases inside a delete's decision, under
// its own working-copy operation lock, and ends a helper that outlives the
// decision's deadline: a lock met here is such a helper's. Left in place it
// would refuse every later delete of the copy. The library's cleanup takes
// it and finishes any work the dead helper queued, without the walk of the
// recorded times, which would wait on the folder the kernel holds.
svn_error_t* AcquireObservingLock(svn_client_ctx_t* ctx, const char* root, const char** lock_root, apr_pool_t* pool) {
  svn_error_t* err = svn_wc__acquire_write_lock(lock_root, ctx->wc_ctx, root, /*lock_anchor=*/FALSE, pool, pool);
  if (err == SVN_NO_ERROR || svn_error_find_cause(err, SVN_ERR_WC_LOCKED) == nullptr) return err;
  svn_error_clear(err);
  SVN_ERR(svn_client_cleanup2(root, /*break_locks=*/TRUE, /*fix_recorded_timestamps=*/FALSE,
                              /*clear_dav_cache=*/FALSE, /*vacuum_pristines=*/FALSE, /*include_externals=*/FALSE, ctx,
                              pool));
  return svn_wc__acquire_write_lock(lock_root, ctx->wc_ctx, root, /*lock_anchor=*/FALSE, pool, pool);
}

}  // namespace

std::span<const FeatureWord> LocalFileDeleteFeatures() { return kFeatures; }

svn_error_t* RunLocalFileDelete(Invocation& inv) {
  apr_pool_t* pool = inv.pool();
  Binding b;
  SVN_ERR(ParseBinding(inv, &b));
  SVN_ERR(OpenWorkingCopy(inv, b.wc, &b.root));
  SVN_ERR(GuardWriter(inv, b.root));
  b.file_abspath = svn_dirent_join(b.root, b.source, pool);

  // The observing phases run while the delete waits for its decision, the
  // file's folder held by the kernel: the library is kept from looking for a
  // working copy inside it (wcext/held_folder.cpp). The folder is described
  // through its parent's records all the same, and the later phases, which
  // run once the unlink has ended, look inside it as the library does.
  const char* folder = svn_dirent_dirname(b.file_abspath, pool);
  const bool observing = b.phase == Phase::kPreflight || b.phase == Phase::kInspect;
  if (observing && !SameText(folder, b.root)) SVN_ERR(svn_wc__tavrel_held_folder_v1(folder));
  struct Release {
    ~Release() { svn_error_clear(svn_wc__tavrel_held_folder_v1(nullptr)); }
  } release;

  Answer answer;
  if (observing) {
    // The same write lock of the whole working copy, taken in its records
    // alone: the access baton of the changing phases would visit every
    // known node of every folder on the disk, those of the held folder
    // included, and a node whose file is gone is a name the kernel has
    // not cached.
    svn_client_ctx_t* ctx = nullptr;
    SVN_ERR(inv.Client(&ctx));
    const char* lock_root = nullptr;
    SVN_ERR(AcquireObservingLock(ctx, b.root, &lock_root, pool));
    svn_error_t* err = RunPhase(inv, b, nullptr, &answer);
    SVN_ERR(svn_error_compose_create(err, svn_wc__release_write_lock(ctx->wc_ctx, lock_root, pool)));
  } else {
    svn_wc_adm_access_t* access = nullptr;
    SVN_ERR(OpenRootForWriting(inv, b.root, &access));
    SVN_ERR(CloseRootAccess(RunPhase(inv, b, access, &answer), access, pool));
  }

  Document d = Document::Receipt();
  d.Key("mutation").String("delete-file");
  d.Key("state").String(answer.state);
  AddBindingMembers(d, b.base, b.revision, b.root_url, b.uuid, b.source);
  if (b.phase == Phase::kPreflight) {
    d.Key("local_base_revision").Revision(answer.local_base);
    d.Key("checksum_sha1").StringOrNull(answer.checksum);
    d.Key("local_lock_token").StringOrNull(answer.lock_token);
  }
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
