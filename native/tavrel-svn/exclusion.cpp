// exclusion.cpp: sparse exclusion and resume: exclude-retained,
// exclude-bound, resume-bound and inspect-excluded.
//
// The helper proves every precondition itself (a clean, committed, unlocked
// file whose bytes equal its BASE and the retained copy outside the working
// copy) and hands the change to the exclusion entry points of the working-
// copy extension library, which check identity, lease and bytes once more
// right before the library removes the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <string>

#include <apr_portable.h>
#include <svn_client.h>
#include <svn_dirent_uri.h>
#include <svn_path.h>
#include <svn_props.h>
#include <svn_wc.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/entry_points.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/release_admission.hpp"
#include "native/tavrel-svn/rules.hpp"
#include "native/tavrel-svn/verbs.hpp"
#include "native/tavrel-svn/wcext/wcext.hpp"
#include "native/tavrel-svn/writer_record.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"sparse_exclude_retained_v1", true},       // exclude-retained
    {"sparse_inspect_excluded_v1", true},       // inspect-excluded
    {"sparse_inspect_excluded_idle_v1", true},  // the idle flag of inspect-excluded
};

constexpr char kRetainedUsage[] = "usage: tavrel-svn exclude-retained --wc WC --retained FILE -- REL";
constexpr char kBoundUsage[] =
    "usage: exclude-bound/resume-bound --wc WC --retained FILE --source-id V:I --revision REV --uuid UUID --url URL "
    "-- REL";
constexpr char kInspectUsage[] = "usage: tavrel-svn inspect-excluded --wc WC -- REL";

// Both texts must be non-null; callers check argc before they index argv.
bool Is(const char* word, const char* want) { return std::strcmp(word, want) == 0; }

// The arguments of the exclusion verbs, by position.
struct ExclusionArgs {
  const char* wc = nullptr;
  const char* retained = nullptr;
  // Compared as text with the binding computed from the opened file; EvidenceComplete wants 1 to
  // 32 bytes.
  const char* source_id = nullptr;
  // The word as typed, kept so that the parsed number can be compared with its spelling.
  const char* revision_word = nullptr;
  // Stays invalid for exclude-retained, which takes no revision.
  svn_revnum_t revision = SVN_INVALID_REVNUM;
  const char* uuid = nullptr;
  const char* url = nullptr;
  const char* rel = nullptr;
};

svn_error_t* ParseRetained(Invocation& inv, ExclusionArgs* a) {
  const char* const* v = inv.argv();
  // The layout is fixed: program, verb and six words make 8. The count is tested first, so the
  // indexes after it exist, and options in another order are refused. The fields borrow the argv
  // texts.
  if (inv.argc() != 8 || !Is(v[2], "--wc") || !Is(v[4], "--retained") || !Is(v[6], "--"))
    return UsageError(kRetainedUsage);
  a->wc = v[3];
  a->retained = v[5];
  a->rel = v[7];
  return SVN_NO_ERROR;
}

svn_error_t* ParseBound(Invocation& inv, ExclusionArgs* a) {
  const char* const* v = inv.argv();
  // Program, verb, six option pairs, the separator and the path make 16 words, all in this order.
  if (inv.argc() != 16 || !Is(v[2], "--wc") || !Is(v[4], "--retained") || !Is(v[6], "--source-id") ||
      !Is(v[8], "--revision") || !Is(v[10], "--uuid") || !Is(v[12], "--url") || !Is(v[14], "--"))
    return UsageError(kBoundUsage);
  a->wc = v[3];
  a->retained = v[5];
  a->source_id = v[7];
  a->revision_word = v[9];
  a->uuid = v[11];
  a->url = v[13];
  a->rel = v[15];
  const char* r = a->revision_word;
  // The digit loop would accept an empty word, so that is refused first.
  if (!*r) return UsageError("--revision must be a non-negative number");
  for (const char* p = r; *p; ++p)
    if (*p < '0' || *p > '9') return UsageError("--revision must be a non-negative number");
  // Canonical: no leading zero, within range, so printing gives the word back.
  long value = 0;
  // For example "007" parses to 7 but prints as "7" and is refused, and "0" fails the positive
  // test.
  if (!ParseLong32(r, &value) || value <= 0 || std::to_string(value) != r)
    return UsageError("bound exclusion requires a canonical positive revision");
  a->revision = value;
  return SVN_NO_ERROR;
}

// Needs a successful ParseBound first, since the texts are read without null tests.
bool EvidenceComplete(const ExclusionArgs& a) {
  const size_t n = std::strlen(a.source_id);
  return n > 0 && n <= 32 && a.revision > 0 && *a.uuid && svn_path_is_url(a.url);
}

// Decodes text as UTF-8 into code points; false on a malformed sequence.
bool Decode(const char* text, std::u32string* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  while (*s) {
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
    // three; 0xF0 >> 3 is 30, so four. A continuation byte in lead position matches none and
    // yields 0, which ends the decoding as malformed.
    int len = s[0] < 0x80 ? 1 : (s[0] >> 5) == 6 ? 2 : (s[0] >> 4) == 14 ? 3 : (s[0] >> 3) == 30 ? 4 : 0;
    if (!len) return false;
    // The mask strips the length bits. For C3 A9 it is 0x1f, leaving 3; then 3 << 6 is 192, and
    // adding 0x29 gives 233, the letter U+00E9.
    char32_t c = len == 1 ? s[0] : s[0] & (0x7f >> len);
    for (int i = 1; i < len; ++i) {
      // The terminating zero is no continuation byte either, so a sequence cut short stops here
      // without reading past the end of the text.
      if ((s[i] & 0xc0) != 0x80) return false;
      c = (c << 6) | (s[i] & 0x3f);
    }
    out->push_back(c);
    s += len;
  }
  return true;
}

// The retained copy lies inside the working copy when its path starts with
// the whole root, compared without regard to letter case, followed by a slash
// or nothing. A path that cannot be decoded counts as inside.
bool InsideRoot(const char* path, const char* root) {
  std::u32string p, r;
  if (!Decode(path, &p) || !Decode(root, &r)) return true;
  if (p.size() < r.size()) return false;
  for (size_t i = 0; i < r.size(); ++i)
    if (std::towupper(static_cast<wint_t>(p[i])) != std::towupper(static_cast<wint_t>(r[i]))) return false;
  // The slash test keeps siblings apart: with the root /wc, the path /WC/a is inside, but /wc2/a
  // is not, because the character after the root is 2.
  return p.size() == r.size() || p[r.size()] == U'/';
}

// The retained copy: absolute, outside the working copy, a regular file
// under plain directories.
svn_error_t* RetainedPath(Invocation& inv, const char* root, const char* file, const char* absolute_message,
                          const char* outside_message, const char** out) {
  apr_pool_t* pool = inv.pool();
  if (!file || !*file) return UsageError(absolute_message);
  const char* internal = svn_dirent_internal_style(file, pool);
  // This must come before svn_dirent_get_absolute, which would resolve a relative path against the
  // current directory and so hide that it was relative.
  if (!svn_dirent_is_absolute(internal)) return UsageError(absolute_message);
  const char* abspath = nullptr;
  SVN_ERR(svn_dirent_get_absolute(&abspath, internal, pool));
  if (InsideRoot(abspath, root)) return UsageError(outside_message);
  // The file system is examined last, and the caller's pointer is set only after every check has
  // passed.
  SVN_ERR(CheckPathChain(abspath, NodeKind::kFile, pool));
  *out = abspath;
  return SVN_NO_ERROR;
}

struct StatusBaton {
  const char* abspath;
  apr_pool_t* pool;
  // Stays null when no report matches the target, which Exclude treats as a refusal.
  svn_client_status_t* found;
};

// The status belongs to the library and lasts only for the call, so a match is duplicated into the
// baton's pool. Reports for other paths are ignored.
svn_error_t* KeepTarget(void* baton, const char* path, const svn_client_status_t* status, apr_pool_t*) {
  auto* b = static_cast<StatusBaton*>(baton);
  const char* local = status->local_abspath ? status->local_abspath : path;
  if (SameText(local, b->abspath)) b->found = svn_client_status_dup(status, b->pool);
  return SVN_NO_ERROR;
}

// True only for a versioned, unmodified file at a known revision, with no copy, move, switch,
// external, conflict or working-copy lock on it. A negative result_rev, its starting value in
// Exclude, also fails, so the status run must have learned a revision from the repository.
// Property status may be none or normal, that is, without properties or with unchanged ones.
bool CleanCommittedFile(const svn_client_status_t* s, svn_revnum_t result_rev) {
  return result_rev >= 0 && s->versioned && s->kind == svn_node_file && s->node_status == svn_wc_status_normal &&
         s->revision >= 0 && !s->copied && !s->conflicted && !s->switched && !s->file_external && !s->wc_is_locked &&
         !s->moved_from_abspath && !s->moved_to_abspath &&
         (s->prop_status == svn_wc_status_none || s->prop_status == svn_wc_status_normal);
}

// The shared procedure of exclude-retained and exclude-bound.
svn_error_t* Exclude(Invocation& inv, const ExclusionArgs& a, bool bound) {
  apr_pool_t* pool = inv.pool();
  // The entry points are looked up before the working copy is opened, so a runtime without them
  // refuses first. The bound form requires the retained entry point as well, although it then
  // calls only the bound one.
  ExcludeRetainedFn retained_fn = FindExcludeRetainedEntryPoint();
  if (!retained_fn) return UsageError("guarded exclusion requires the Tavrel conditional SVN runtime");
  ExcludeBoundFn bound_fn = nullptr;
  if (bound) {
    bound_fn = FindExcludeBoundEntryPoint();
    if (!bound_fn) return UsageError("bound exclusion requires the Tavrel bound SVN runtime");
  }
  if (!IsRelativeDataPath(a.rel)) return UsageError("exclude requires one canonical data path");
  const char* root = nullptr;
  SVN_ERR(OpenWorkingCopy(inv, WcOption{WcOption::Kind::kWc, a.wc}, &root));
  // The guard works on the root that OpenWorkingCopy has just answered, so the two calls cannot
  // change places.
  SVN_ERR(GuardWriter(inv, root));
  const char* retained = nullptr;
  SVN_ERR(RetainedPath(inv, root, a.retained, "exclude requires an absolute retained-copy path",
                       "retained copy must be outside the WC", &retained));

  const char* target = svn_dirent_join(root, a.rel, pool);
  SVN_ERR(CheckPathChain(target, NodeKind::kFile, pool));
  apr_file_t* working = nullptr;
  // The opened file is kept, because the same handle later goes to the entry point; the retained
  // copy is admitted below without keeping a handle.
  SVN_ERR(AdmitRelease(target, /*exclusive=*/false, &working, pool));
  // From here the admitted file is closed on every path.
  struct Closer {
    // Null means already closed, which lets the code below close the file early without a second
    // close here.
    apr_file_t* f;
    ~Closer() {
      if (f) apr_file_close(f);
    }
  } closer{working};

  if (bound) {
    apr_os_file_t fd = -1;
    apr_os_file_get(&fd, working);
    // The binding is taken from the open descriptor, not from the path, so it describes the very
    // file that was admitted even if the path should come to name another.
    const std::string binding = wcext::BindingOfFd(fd);
    if (binding.empty()) return UsageError("cannot inspect bound source");
    if (binding != a.source_id) return UsageError("release source differs from the retained transaction");
  }
  SVN_ERR(AdmitRelease(retained, /*exclusive=*/true, nullptr, pool));

  struct stat source_st {
  }, retained_st{};
  // lstat looks at the name itself and does not follow a symbolic link.
  if (::lstat(target, &source_st) != 0) return UsageError("cannot inspect source identity");
  if (::lstat(retained, &retained_st) != 0) return UsageError("cannot inspect retained identity");
  // Equal device and inode numbers mean two names for one file, such as a hard link. That is no
  // second copy: a write through either name would change both.
  if (source_st.st_dev == retained_st.st_dev && source_st.st_ino == retained_st.st_ino)
    return UsageError("retained copy must be an independent file");

  SVN_ERR(RequireWcRoot(inv, root, target, "exclude target belongs to another WC"));
  svn_client_ctx_t* ctx = nullptr;
  // A session with repository access is needed because the status call below also asks about
  // remote locks and revisions.
  SVN_ERR(inv.NetworkSession(&ctx));

  StatusBaton sb{target, pool, nullptr};
  svn_revnum_t result_rev = SVN_INVALID_REVNUM;
  svn_opt_revision_t working_rev{};
  working_rev.kind = svn_opt_revision_working;
  // get_all makes the library report an unchanged file too; without it a clean target would
  // produce no report and be refused. The out-of-date check is what contacts the repository and
  // fills in result_rev and repos_lock.
  SVN_ERR(svn_client_status6(&result_rev, ctx, target, &working_rev, svn_depth_empty, /*get_all=*/TRUE,
                             /*check_out_of_date=*/TRUE, /*check_working_copy=*/TRUE, /*no_ignore=*/TRUE,
                             /*ignore_externals=*/TRUE, /*depth_as_sticky=*/FALSE, nullptr, KeepTarget, &sb, pool));
  const svn_client_status_t* st = sb.found;
  if (!st || !CleanCommittedFile(st, result_rev))
    return UsageError("exclude requires an exact clean committed file without pending changes");
  // lock is the token held in this working copy, repos_lock the one the repository reports; either
  // one is enough to refuse.
  if (st->lock || st->repos_lock) return UsageError("exclude refuses a locally or remotely locked file");

  struct Refused {
    const char* prop;
    const char* message;
  } const refused[] = {
      {SVN_PROP_SPECIAL, "exclude refuses a special file"},
      {SVN_PROP_EOL_STYLE, "exclude does not yet support EOL translation"},
      {SVN_PROP_KEYWORDS, "exclude does not yet support keyword translation"},
  };
  for (const Refused& r : refused) {
    const svn_string_t* value = nullptr;
    SVN_ERR(svn_wc_prop_get2(&value, ctx->wc_ctx, target, r.prop, pool, pool));
    // Presence alone counts: a property set to an empty value still has a non-null pointer and is
    // refused.
    if (value) return UsageError(r.message);
  }

  // The path is checked again because the status call may have taken time on the network since the
  // first check.
  SVN_ERR(CheckPathChain(target, NodeKind::kFile, pool));
  // The bytes are proven by the entry point, on this admitted descriptor
  // under its unbroken lease, against the committed base and the retained
  // copy in one reading, right before the node is excluded: a comparison
  // here first would only read the file once more.

  svn_error_t* err =
      bound ? bound_fn(ctx->wc_ctx, target, retained, working, st->revision, a.uuid, a.url, ctx->cancel_func,
                       ctx->cancel_baton, pool)
            : retained_fn(ctx->wc_ctx, target, retained, working, ctx->cancel_func, ctx->cancel_baton, pool);
  // The file is closed before err is examined, so success and failure both release it; clearing
  // closer.f then keeps the destructor from closing it again.
  apr_file_close(working);
  closer.f = nullptr;
  SVN_ERR(err);

  // Success of the entry point is not taken on its word: the file must be gone from disk, and
  // below the node must be gone from the working copy.
  SVN_ERR(CheckPathChain(target, NodeKind::kAbsent, pool));
  svn_node_kind_t kind = svn_node_unknown;
  // With hidden nodes left out, an excluded node reads as svn_node_none, the one result accepted
  // here.
  SVN_ERR(svn_wc_read_kind2(&kind, ctx->wc_ctx, target, /*show_deleted=*/FALSE, /*show_hidden=*/FALSE, pool));
  if (kind != svn_node_none) return UsageError("exclude did not remove the visible WC node");

  Document d = Document::Receipt();
  d.Key("state").String("excluded");
  // This revision comes from the status taken before the exclusion.
  d.Key("revision").Revision(st->revision);
  d.Key("path").String(a.rel);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

struct InfoBaton {
  const char* abspath;
  apr_pool_t* pool;
  // Counts all reports; Inspect accepts exactly one.
  int reports = 0;
  // Set by a report for another path or by a second one for the target.
  bool other = false;
  svn_client_info2_t* found = nullptr;
};

// An unexpected report is noted rather than returned as an error, so the library call ends
// normally and Inspect refuses with its own message.
svn_error_t* KeepInfo(void* baton, const char* path, const svn_client_info2_t* info, apr_pool_t*) {
  auto* b = static_cast<InfoBaton*>(baton);
  ++b->reports;
  if (!SameText(path, b->abspath) || b->found) {
    b->other = true;
    return SVN_NO_ERROR;
  }
  b->found = svn_client_info2_dup(info, b->pool);
  return SVN_NO_ERROR;
}

svn_error_t* RequireUnlocked(svn_client_ctx_t* ctx, const char* target, apr_pool_t* pool) {
  svn_boolean_t locked = FALSE;
  // The first result, whether this context holds the lock, is not requested; a lock by any holder
  // refuses.
  SVN_ERR(svn_wc_locked2(nullptr, &locked, ctx->wc_ctx, target, pool));
  if (locked) return UsageError("exclusion inspection refuses an active or unfinished SVN operation");
  return SVN_NO_ERROR;
}

// The inspection of REL below the opened root: read-only, no repository.
svn_error_t* Inspect(Invocation& inv, const char* root, const char* rel) {
  apr_pool_t* pool = inv.pool();
  const char* target = svn_dirent_join(root, rel, pool);
  // The parent directory is checked instead of the target, because an excluded file is absent from
  // disk.
  SVN_ERR(CheckPathChain(svn_dirent_dirname(target, pool), NodeKind::kDirectory, pool));
  SVN_ERR(RequireWcRoot(inv, root, target, "inspection target belongs to another WC"));
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  // The lock state is tested here and again after the node has been read, and both must find it
  // unlocked before the receipt says wc_idle.
  SVN_ERR(RequireUnlocked(ctx, target, pool));

  InfoBaton b{target, pool};
  svn_opt_revision_t unspecified{};
  // With both revisions unspecified the library answers from the working copy and does not contact
  // the repository.
  unspecified.kind = svn_opt_revision_unspecified;
  // fetch_excluded is essential: without it the library would not report the excluded node that
  // this verb looks for.
  SVN_ERR(svn_client_info4(target, &unspecified, &unspecified, svn_depth_empty, /*fetch_excluded=*/TRUE,
                           /*fetch_actual_only=*/FALSE, /*include_externals=*/FALSE, nullptr, KeepInfo, &b, ctx, pool));
  if (b.other || b.reports != 1 || !b.found)
    return UsageError("exclusion inspection returned another or duplicate node");
  const svn_client_info2_t* info = b.found;
  const svn_wc_info_t* wc = info->wc_info;
  if (!wc || info->kind != svn_node_file || !info->URL || !info->repos_root_URL || !info->repos_UUID || info->rev < 0)
    return UsageError("inspection requires an exact committed file with known identity and revision");
  // The node's own record must name the same root that was opened, or the receipt would mix two
  // working copies.
  if (!SameText(wc->wcroot_abspath, root)) return UsageError("inspection WC identity changed");
  // Depth exclude alone is not enough: a scheduled change, copy, move or conflict makes the answer
  // not_excluded. That is still a successful receipt, as it is for an ordinary file that is
  // present.
  const bool excluded = wc->depth == svn_depth_exclude && wc->schedule == svn_wc_schedule_normal && !wc->copyfrom_url &&
                        !wc->moved_from_abspath && !wc->moved_to_abspath &&
                        !(wc->conflicts && wc->conflicts->nelts > 0);
  SVN_ERR(RequireUnlocked(ctx, target, pool));

  Document d = Document::Receipt();
  d.Key("state").String(excluded ? "excluded" : "not_excluded");
  d.Key("path").String(rel);
  d.Key("wc").String(root);
  d.Key("url").String(info->URL);
  d.Key("repos_root_url").String(info->repos_root_URL);
  d.Key("repos_uuid").String(info->repos_UUID);
  d.Key("revision").Revision(info->rev);
  d.Key("wc_idle").Bool(true);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

}  // namespace

std::span<const FeatureWord> ExclusionFeatures() { return kFeatures; }

svn_error_t* RunExcludeRetained(Invocation& inv) {
  ExclusionArgs a;
  SVN_ERR(ParseRetained(inv, &a));
  return Exclude(inv, a, /*bound=*/false);
}

svn_error_t* RunExcludeBound(Invocation& inv) {
  ExclusionArgs a;
  SVN_ERR(ParseBound(inv, &a));
  // The evidence is checked before the working copy is opened, so incomplete arguments touch
  // nothing.
  if (!EvidenceComplete(a)) return UsageError("bound exclusion needs exact retained evidence");
  return Exclude(inv, a, /*bound=*/true);
}

svn_error_t* RunResumeBound(Invocation& inv) {
  ExclusionArgs a;
  SVN_ERR(ParseBound(inv, &a));
  apr_pool_t* pool = inv.pool();
  ResumeBoundFn resume = FindResumeBoundEntryPoint();
  if (!resume) return UsageError("bound recovery requires the Tavrel recovery SVN runtime");
  if (!IsRelativeDataPath(a.rel) || !EvidenceComplete(a))
    return UsageError("bound recovery needs exact retained evidence");
  const char* root = nullptr;
  SVN_ERR(OpenWorkingCopy(inv, WcOption{WcOption::Kind::kWc, a.wc}, &root));
  SVN_ERR(GuardWriter(inv, root));
  const char* retained = nullptr;
  SVN_ERR(RetainedPath(inv, root, a.retained, "recovery requires an absolute retained copy",
                       "recovery copy must be outside WC", &retained));
  // The retained copy is admitted before the working copy is changed, since resume is handed its
  // path.
  SVN_ERR(AdmitRelease(retained, /*exclusive=*/true, nullptr, pool));
  const char* target = svn_dirent_join(root, a.rel, pool);
  SVN_ERR(RequireWcRoot(inv, root, target, "recovery belongs to another WC"));
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  // Unlike Exclude, this passes the source binding as text and no open file, as the target may
  // already be gone from disk.
  SVN_ERR(resume(ctx->wc_ctx, target, retained, a.source_id, a.revision, a.uuid, a.url, ctx->cancel_func,
                 ctx->cancel_baton, pool));
  // The receipt comes from a fresh inspection, so it reports the state found after the resume,
  // which can also be not_excluded.
  return Inspect(inv, root, a.rel);
}

svn_error_t* RunInspectExcluded(Invocation& inv) {
  const char* const* v = inv.argv();
  // Program, verb, the --wc pair, the separator and the path make six words.
  if (inv.argc() != 6 || !Is(v[2], "--wc") || !Is(v[4], "--")) return UsageError(kInspectUsage);
  const char* rel = v[5];
  if (!IsRelativeDataPath(rel)) return UsageError("inspection requires one canonical data path");
  const char* root = nullptr;
  SVN_ERR(OpenWorkingCopy(inv, WcOption{WcOption::Kind::kWc, v[3]}, &root));
  return Inspect(inv, root, rel);
}

}  // namespace tavrel::svnhelper
