// local_tree.cpp: local-tree, the working copy's metadata of a directory move
// that was published by remote-tree-move.
//
// Five phases, run in order by the daemon and repeatable after a crash:
// prepare brings the source (with the older nodes below it, when the
// repository shows them unchanged up to BASE) and the destination's parent to
// BASE, inspect
// proves the source clean at BASE and the destination free, stage records a
// metadata-only move after the directory was moved on disk, ack marks the
// pair committed at the receipt revision, verify confirms completion. Each
// phase checks the whole binding again and answers the state it finds; no
// phase reads or writes file bytes.
#include <sys/stat.h>

#include <cstring>
#include <string_view>
#include <vector>

#include <svn_client.h>
#include <svn_dirent_uri.h>
#include <svn_path.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/entry_points.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/rules.hpp"
#include "native/tavrel-svn/verbs.hpp"
#include "native/tavrel-svn/wc_metadata.hpp"
#include "native/tavrel-svn/writer_record.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"local_tree_metadata_bound_v1", true},  // local-tree
};

constexpr char kUsage[] =
    "usage: local-tree --wc|--disposable-wc WC --phase prepare|inspect|stage|ack|verify --url ROOT --uuid UUID "
    "--base BASE --revision REV SOURCE DESTINATION";
constexpr char kForeign[] = "tree metadata: foreign root, URL, UUID or conflicted selection";
constexpr char kExactDiffers[] = "tree metadata: selected BASE differs or has a scheduled mutation";
constexpr char kNotPlain[] = "tree metadata: expected a plain committed directory";
constexpr char kUnpublished[] = "tree metadata: selected root has unpublished properties";
constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxReports = 100000;

enum class Phase { kPrepare, kInspect, kStage, kAck, kVerify };

struct Binding {
  Phase phase = Phase::kPrepare;
  WcOption wc;
  const char* root_url = nullptr;
  const char* uuid = nullptr;
  svn_revnum_t base = SVN_INVALID_REVNUM;
  svn_revnum_t revision = SVN_INVALID_REVNUM;
  const char* source = nullptr;
  const char* destination = nullptr;
  // Once the working copy is open:
  const char* root = nullptr;
  const char* src = nullptr;      // absolute
  const char* dst = nullptr;      // absolute
  const char* src_url = nullptr;  // ROOT joined with SOURCE
};

// a equals b followed by a slash and more.
bool IsBelow(std::string_view a, std::string_view b) {
  return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
}

constexpr std::pair<std::string_view, Phase> kPhases[] = {{"prepare", Phase::kPrepare},
                                                          {"inspect", Phase::kInspect},
                                                          {"stage", Phase::kStage},
                                                          {"ack", Phase::kAck},
                                                          {"verify", Phase::kVerify}};

// The library's parser refuses what is not a non-negative number; text it
// leaves behind is ours to refuse.
svn_error_t* ParseNumber(const char* word, const char* trailing_message, svn_revnum_t* out) {
  const char* rest = nullptr;
  SVN_ERR(svn_revnum_parse(out, word, &rest));
  if (*rest) return UsageError(trailing_message);
  return SVN_NO_ERROR;
}

bool IsSelectionPath(const char* path) { return std::strlen(path) <= kMaxPathBytes && IsRelativeDataPath(path); }

svn_error_t* ParseBinding(Invocation& inv, Binding* b) {
  MetadataArgs args;
  SVN_ERR(ParseMetadataArgs(inv, 16, kUsage, &args));
  b->wc = args.wc;
  b->root_url = args.root_url;
  b->uuid = args.uuid;
  b->source = args.operands[0];
  b->destination = args.operands[1];
  SVN_ERR(ParseNumber(args.base, "tree metadata: invalid BASE", &b->base));
  SVN_ERR(ParseNumber(args.revision, "tree metadata: invalid receipt revision", &b->revision));

  if (!LookUpPhase(args.phase, kPhases, &b->phase)) return UsageError("tree metadata: unknown phase");
  const bool receipted = b->phase == Phase::kStage || b->phase == Phase::kAck || b->phase == Phase::kVerify;
  if (b->base < 1 || (receipted && b->revision <= b->base) || !IsSelectionPath(b->source) ||
      !IsSelectionPath(b->destination) || SameText(b->source, b->destination) || IsBelow(b->source, b->destination) ||
      IsBelow(b->destination, b->source))
    return UsageError("tree metadata: invalid binding or overlapping selection");
  return RequireCanonicalRootUrl(inv, b->root_url, "tree metadata: noncanonical root URL");
}

// What one description found.
struct Description {
  bool known = false;
  const svn_client_info2_t* self = nullptr;  // the described path's own report
  std::vector<NodeReport> nodes;             // every report
};

enum class Depth { kSelf, kTree, kExact };

// Describes abspath: the path alone (kSelf), or with everything below it
// (kTree, kExact); kExact also proves every node committed at or below BASE,
// unscheduled, and the path itself at BASE. With allow_unknown a path the
// working copy does not know gives known false; otherwise that error comes.
svn_error_t* Describe(Invocation& inv, const Binding& b, const char* abspath, Depth depth, bool allow_unknown,
                      Description* out) {
  apr_pool_t* pool = inv.pool();
  *out = Description{};
  svn_error_t* err = DescribeNodes(inv, abspath, depth == Depth::kSelf ? svn_depth_empty : svn_depth_infinity,
                                   kMaxReports, kForeign, /*first_only=*/false, &out->nodes);
  if (allow_unknown && IsNotKnown(err)) {
    svn_error_clear(err);
    return SVN_NO_ERROR;
  }
  SVN_ERR(err);
  for (const NodeReport& r : out->nodes) {
    const svn_client_info2_t* info = r.info;
    const svn_wc_info_t* wc = info->wc_info;
    const char* expected_url = ExpectedUrl(b.root, b.root_url, r.abspath, pool);
    if (!expected_url || !wc || !SameText(wc->wcroot_abspath, b.root) || !SameText(info->URL, expected_url) ||
        !SameText(info->repos_root_URL, b.root_url) || !SameText(info->repos_UUID, b.uuid) || HasConflicts(wc))
      return UsageError(kForeign);
    if (SameText(r.abspath, abspath)) out->self = info;
  }
  if (depth == Depth::kExact) {
    for (const NodeReport& r : out->nodes) {
      const svn_client_info2_t* info = r.info;
      const svn_wc_info_t* wc = info->wc_info;
      if (info->rev < 0 || info->rev > b.base || (info == out->self && info->rev != b.base) ||
          wc->schedule != svn_wc_schedule_normal || wc->copyfrom_url || wc->moved_from_abspath || wc->moved_to_abspath)
        return UsageError(kExactDiffers);
    }
  }
  if (!out->self) return UsageError("tree metadata: exact selected node was not described");
  out->known = true;
  return SVN_NO_ERROR;
}

bool IsPlainDirectory(const svn_client_info2_t* info) {
  const svn_wc_info_t* wc = info->wc_info;
  return info->kind == svn_node_dir && wc->schedule == svn_wc_schedule_normal && !wc->copyfrom_url &&
         !wc->moved_from_abspath && !wc->moved_to_abspath;
}

svn_error_t* RequirePlainDirectory(const svn_client_info2_t* info) {
  if (!IsPlainDirectory(info)) return UsageError(kNotPlain);
  return SVN_NO_ERROR;
}

svn_error_t* RequirePublished(Invocation& inv, const char* abspath) {
  return ::tavrel::svnhelper::RequirePublished(inv, abspath, kUnpublished);
}

svn_error_t* RequirePresent(Invocation& inv, const char* abspath) {
  return CheckPathChain(abspath, NodeKind::kDirectory, inv.pool());
}

svn_error_t* RequireAbsent(Invocation& inv, const char* abspath) {
  return CheckPathChain(abspath, NodeKind::kAbsent, inv.pool());
}

svn_error_t* RequireDestinationFree(Invocation& inv, const Binding& b) {
  Description d;
  SVN_ERR(Describe(inv, b, b.dst, Depth::kSelf, /*allow_unknown=*/true, &d));
  if (d.known) return UsageError("tree metadata: destination already has SVN metadata");
  return SVN_NO_ERROR;
}

// The recorded pair is the receipted move: SOURCE deleted at BASE, and
// DESTINATION added as its copy at BASE, with matching move tracking or none.
// Answers whether move tracking is recorded.
svn_error_t* VerifyPair(Invocation& inv, const Binding& b, bool* tracked) {
  Description s, d;
  SVN_ERR(Describe(inv, b, b.src, Depth::kSelf, /*allow_unknown=*/true, &s));
  SVN_ERR(Describe(inv, b, b.dst, Depth::kSelf, /*allow_unknown=*/true, &d));
  if (!s.known || !d.known) return UsageError("tree metadata: scheduled pair metadata missing");
  const svn_wc_info_t* sw = s.self->wc_info;
  const svn_wc_info_t* dw = d.self->wc_info;
  if (s.self->kind != svn_node_dir || d.self->kind != svn_node_dir || s.self->rev != b.base ||
      sw->schedule != svn_wc_schedule_delete || dw->schedule != svn_wc_schedule_add ||
      !SameText(dw->copyfrom_url, b.src_url) || dw->copyfrom_rev != b.base)
    return UsageError("tree metadata: scheduled copy/delete differs from the receipted move");
  const bool both = SameText(sw->moved_to_abspath, b.dst) && SameText(dw->moved_from_abspath, b.src);
  const bool neither = !sw->moved_to_abspath && !dw->moved_from_abspath;
  if (!both && !neither) return UsageError("tree metadata: scheduled move tracking differs from the receipted pair");
  SVN_ERR(RequirePublished(inv, b.dst));
  *tracked = both;
  return SVN_NO_ERROR;
}

// Verifies the pair and, when no move tracking is recorded, has the
// extension flatten it so that a later ack accepts it.
svn_error_t* VerifyAndFlattenPair(Invocation& inv, const Binding& b) {
  bool tracked = false;
  SVN_ERR(VerifyPair(inv, b, &tracked));
  if (tracked) return SVN_NO_ERROR;
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  return svn_wc__tavrel_tree_flatten_v1(ctx->wc_ctx, b.src, b.dst, b.base, inv.pool());
}

// No node below DESTINATION is a further copy out of the source's URL at or
// below BASE: such layers must be normalised before the pair is committed.
svn_error_t* RequireDestinationTreeClean(Invocation& inv, const Binding& b) {
  Description d;
  SVN_ERR(Describe(inv, b, b.dst, Depth::kTree, /*allow_unknown=*/false, &d));
  for (const NodeReport& r : d.nodes) {
    if (SameText(r.abspath, b.dst)) continue;
    const svn_wc_info_t* wc = r.info->wc_info;
    if (wc->schedule == svn_wc_schedule_add && wc->copyfrom_url &&
        svn_uri_skip_ancestor(b.src_url, wc->copyfrom_url, inv.pool()) && wc->copyfrom_rev >= 0 &&
        wc->copyfrom_rev <= b.base)
      return UsageError("tree metadata: nested move copy layers still require normalization");
  }
  return SVN_NO_ERROR;
}

// The move is finished: DESTINATION committed at REV with a clean tree,
// SOURCE gone from disk and DESTINATION on it.
svn_error_t* RequireCompletion(Invocation& inv, const Binding& b) {
  Description d;
  SVN_ERR(Describe(inv, b, b.dst, Depth::kSelf, /*allow_unknown=*/false, &d));
  SVN_ERR(RequirePlainDirectory(d.self));
  if (d.self->rev != b.revision) return UsageError("tree metadata: completed destination has a foreign revision");
  SVN_ERR(RequireDestinationTreeClean(inv, b));
  SVN_ERR(RequireAbsent(inv, b.src));
  return RequirePresent(inv, b.dst);
}

// Brings directory p alone to BASE, unless it is there already.
svn_error_t* PrepareDirectory(Invocation& inv, const Binding& b, const char* p) {
  apr_pool_t* pool = inv.pool();
  Description d;
  SVN_ERR(Describe(inv, b, p, Depth::kSelf, /*allow_unknown=*/true, &d));
  if (d.known) {
    SVN_ERR(RequirePlainDirectory(d.self));
    SVN_ERR(RequirePublished(inv, p));
    if (d.self->rev < 0 || d.self->rev > b.base)
      return UsageError("tree metadata: directory preparation has a future BASE");
    if (d.self->rev == b.base) return SVN_NO_ERROR;
  }
  SVN_ERR(RequirePresent(inv, p));
  for (const char* ancestor = p; !SameText(ancestor, b.root);) {
    ancestor = svn_dirent_dirname(ancestor, pool);
    Description a;
    SVN_ERR(Describe(inv, b, ancestor, Depth::kSelf, /*allow_unknown=*/true, &a));
    if (!a.known) continue;
    SVN_ERR(RequirePlainDirectory(a.self));
    SVN_ERR(RequirePublished(inv, ancestor));
  }
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.NetworkSession(&ctx));
  apr_array_header_t* paths = apr_array_make(pool, 1, sizeof(const char*));
  APR_ARRAY_PUSH(paths, const char*) = p;
  svn_opt_revision_t rev;
  rev.kind = svn_opt_revision_number;
  rev.value.number = b.base;
  apr_array_header_t* result_revs = nullptr;
  SVN_ERR(svn_client_update4(&result_revs, paths, &rev, svn_depth_empty, /*depth_is_sticky=*/!d.known,
                             /*ignore_externals=*/TRUE, /*allow_unver_obstructions=*/TRUE,
                             /*adds_as_modification=*/TRUE, /*make_parents=*/TRUE, ctx, pool));
  SVN_ERR(Describe(inv, b, p, Depth::kSelf, /*allow_unknown=*/false, &d));
  if (!IsPlainDirectory(d.self) || d.self->rev != b.base)
    return UsageError("tree metadata: directory preparation has another BASE");
  return SVN_NO_ERROR;
}

// Whether the repository changed anything below a status report's node
// between the node's revision and the one it is compared against.
svn_error_t* NoteOutOfDate(void* baton, const char*, const svn_client_status_t* status, apr_pool_t*) {
  if (status->repos_node_status != svn_wc_status_none || status->repos_text_status != svn_wc_status_none ||
      status->repos_prop_status != svn_wc_status_none)
    *static_cast<bool*>(baton) = true;
  return SVN_NO_ERROR;
}

// Nodes below SOURCE that the working copy holds at older revisions would
// make the later metadata move a copy of several revisions: every such node
// would become a copy layer of its own below DESTINATION, while the
// repository's move copies SOURCE at BASE as one. When the repository shows
// none of them changed up to BASE, an update of SOURCE at its own depth to
// BASE only moves their revision numbers (no file bytes are transferred or
// written) and the later move is one layer. When one did change, the local
// tree holds other contents than SOURCE at BASE, and the move cannot be
// carried into the metadata without file bytes: it is refused here, before
// the repository is changed. A missing node is refused too, because the
// update would write it again from its pristine bytes.
svn_error_t* PrepareSourceTree(Invocation& inv, const Binding& b) {
  apr_pool_t* pool = inv.pool();
  Description d;
  SVN_ERR(Describe(inv, b, b.src, Depth::kTree, /*allow_unknown=*/false, &d));
  // Scheduled nodes and nodes beyond BASE are left as they are: inspect
  // refuses them.
  bool older = false;
  for (const NodeReport& r : d.nodes) {
    const svn_wc_info_t* wc = r.info->wc_info;
    if (wc->schedule != svn_wc_schedule_normal || r.info->rev < 0) continue;
    if (r.info->rev > b.base) return SVN_NO_ERROR;
    if (r.info->rev == b.base) continue;
    older = true;
    struct stat st {};
    if (wc->depth != svn_depth_exclude && ::lstat(r.abspath, &st) != 0)
      return UsageError("tree metadata: older nodes below the source are missing on disk");
  }
  if (!older) return SVN_NO_ERROR;
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.NetworkSession(&ctx));
  svn_opt_revision_t rev;
  rev.kind = svn_opt_revision_number;
  rev.value.number = b.base;
  bool changed = false;
  svn_revnum_t against = SVN_INVALID_REVNUM;
  SVN_ERR(svn_client_status6(&against, ctx, b.src, &rev, svn_depth_infinity, /*get_all=*/FALSE,
                             /*check_out_of_date=*/TRUE, /*check_working_copy=*/FALSE, /*no_ignore=*/FALSE,
                             /*ignore_externals=*/TRUE, /*depth_as_sticky=*/FALSE, nullptr, NoteOutOfDate, &changed,
                             pool));
  if (changed || against != b.base)
    return UsageError("tree metadata: older nodes below the source changed before BASE");
  apr_array_header_t* paths = apr_array_make(pool, 1, sizeof(const char*));
  APR_ARRAY_PUSH(paths, const char*) = b.src;
  apr_array_header_t* result_revs = nullptr;
  SVN_ERR(svn_client_update4(&result_revs, paths, &rev, svn_depth_unknown, /*depth_is_sticky=*/FALSE,
                             /*ignore_externals=*/TRUE, /*allow_unver_obstructions=*/FALSE,
                             /*adds_as_modification=*/FALSE, /*make_parents=*/FALSE, ctx, pool));
  SVN_ERR(Describe(inv, b, b.src, Depth::kTree, /*allow_unknown=*/false, &d));
  for (const NodeReport& r : d.nodes)
    if (r.info->wc_info->schedule == svn_wc_schedule_normal && r.info->rev != b.base)
      return UsageError("tree metadata: directory preparation has another BASE");
  return SVN_NO_ERROR;
}

svn_error_t* Acknowledge(Invocation& inv, const Binding& b) {
  SVN_ERR(RequireAbsent(inv, b.src));
  SVN_ERR(RequirePresent(inv, b.dst));
  svn_wc_adm_access_t* access = nullptr;
  SVN_ERR(OpenRootForWriting(inv, b.root, &access));
  svn_error_t* err = [&]() -> svn_error_t* {
    bool tracked = false;
    SVN_ERR(VerifyPair(inv, b, &tracked));
    SVN_ERR(RequireDestinationTreeClean(inv, b));
    SVN_ERR(svn_wc__tavrel_tree_check_v1(access, b.src, b.dst, b.base, inv.pool()));
    return AcknowledgeCommitted(access, {b.src, b.dst}, b.revision, inv.pool());
  }();
  return CloseRootAccess(err, access, inv.pool());
}

svn_error_t* RunPhase(Invocation& inv, const Binding& b, const char** state) {
  apr_pool_t* pool = inv.pool();
  const char* dst_parent = svn_dirent_dirname(b.dst, pool);
  Description root;
  SVN_ERR(Describe(inv, b, b.root, Depth::kSelf, /*allow_unknown=*/false, &root));
  SVN_ERR(RequirePlainDirectory(root.self));
  if (b.phase == Phase::kPrepare) {
    SVN_ERR(PrepareDirectory(inv, b, b.src));
    SVN_ERR(PrepareSourceTree(inv, b));
    SVN_ERR(PrepareDirectory(inv, b, dst_parent));
    *state = "prepare";
    return SVN_NO_ERROR;
  }
  Description parent;
  SVN_ERR(Describe(inv, b, dst_parent, Depth::kSelf, /*allow_unknown=*/false, &parent));
  SVN_ERR(RequirePlainDirectory(parent.self));

  Description s;
  switch (b.phase) {
    case Phase::kPrepare: break;
    case Phase::kInspect:
      SVN_ERR(Describe(inv, b, b.src, Depth::kExact, /*allow_unknown=*/false, &s));
      SVN_ERR(RequirePlainDirectory(s.self));
      SVN_ERR(RequirePublished(inv, b.src));
      SVN_ERR(RequireDestinationFree(inv, b));
      SVN_ERR(RequirePresent(inv, b.src));
      SVN_ERR(RequireAbsent(inv, b.dst));
      *state = "inspect";
      return SVN_NO_ERROR;
    case Phase::kStage: {
      SVN_ERR(Describe(inv, b, b.src, Depth::kSelf, /*allow_unknown=*/true, &s));
      if (!s.known) {
        SVN_ERR(RequireCompletion(inv, b));
        *state = "complete";
        return SVN_NO_ERROR;
      }
      if (s.self->wc_info->schedule == svn_wc_schedule_delete) {
        SVN_ERR(VerifyAndFlattenPair(inv, b));
        SVN_ERR(RequireAbsent(inv, b.src));
        SVN_ERR(RequirePresent(inv, b.dst));
        *state = "scheduled";
        return SVN_NO_ERROR;
      }
      SVN_ERR(Describe(inv, b, b.src, Depth::kExact, /*allow_unknown=*/false, &s));
      SVN_ERR(RequirePlainDirectory(s.self));
      SVN_ERR(RequirePublished(inv, b.src));
      SVN_ERR(RequireDestinationFree(inv, b));
      SVN_ERR(RequireAbsent(inv, b.src));
      SVN_ERR(RequirePresent(inv, b.dst));
      svn_client_ctx_t* ctx = nullptr;
      SVN_ERR(inv.Client(&ctx));
      apr_array_header_t* sources = apr_array_make(pool, 1, sizeof(const char*));
      APR_ARRAY_PUSH(sources, const char*) = b.src;
      SVN_ERR(svn_client_move7(sources, b.dst, /*move_as_child=*/FALSE, /*make_parents=*/FALSE,
                               /*allow_mixed_revisions=*/TRUE, /*metadata_only=*/TRUE, /*revprop_table=*/nullptr,
                               /*commit_callback=*/nullptr, nullptr, ctx, pool));
      SVN_ERR(VerifyAndFlattenPair(inv, b));
      *state = "stage";
      return SVN_NO_ERROR;
    }
    case Phase::kAck:
      SVN_ERR(Describe(inv, b, b.src, Depth::kSelf, /*allow_unknown=*/true, &s));
      if (!s.known) {
        SVN_ERR(RequireCompletion(inv, b));
        *state = "complete";
        return SVN_NO_ERROR;
      }
      SVN_ERR(Acknowledge(inv, b));
      *state = "ack";
      return SVN_NO_ERROR;
    case Phase::kVerify:
      SVN_ERR(Describe(inv, b, b.src, Depth::kSelf, /*allow_unknown=*/true, &s));
      if (s.known) return UsageError("tree metadata: local completion has not been established");
      SVN_ERR(RequireCompletion(inv, b));
      *state = "complete";
      return SVN_NO_ERROR;
  }
  return SVN_NO_ERROR;
}

}  // namespace

std::span<const FeatureWord> LocalTreeFeatures() { return kFeatures; }

svn_error_t* RunLocalTree(Invocation& inv) {
  apr_pool_t* pool = inv.pool();
  Binding b;
  SVN_ERR(ParseBinding(inv, &b));
  SVN_ERR(OpenWorkingCopy(inv, b.wc, &b.root));
  SVN_ERR(GuardWriter(inv, b.root));
  b.src = svn_dirent_join(b.root, b.source, pool);
  b.dst = svn_dirent_join(b.root, b.destination, pool);
  b.src_url = svn_path_url_add_component2(b.root_url, b.source, pool);

  const char* state = nullptr;
  SVN_ERR(RunPhase(inv, b, &state));
  Document d = Document::Receipt();
  d.Key("state").String(state);
  AddBindingMembers(d, b.base, b.revision, b.root_url, b.uuid, b.source);
  d.Key("destination").String(b.destination);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
