// wc_verbs.cpp: status, info, properties and plain working-copy verbs.
//
// The observing verbs (status, info, propget) list entries and never touch
// the native writer record; the changing ones (add, delete, revert, resolve,
// cleanup, propset, propdel) work offline, pass the writer guard and answer
// with the plain receipt.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <svn_client.h>
#include <svn_dirent_uri.h>
#include <svn_hash.h>
#include <svn_pools.h>
#include <svn_props.h>
#include <svn_time.h>
#include <svn_wc.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/projection.hpp"
#include "native/tavrel-svn/receipt_spool.hpp"
#include "native/tavrel-svn/rules.hpp"
#include "native/tavrel-svn/verbs.hpp"
#include "native/tavrel-svn/writer_record.hpp"

namespace tavrel::svnhelper {
namespace {

namespace fs = std::filesystem;

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"info_inspect_remote_v1", true},   // info with --inspect-wc or --url
    {"status_remote_locks_v1", true},   // status with --show-updates, local_lock and repos_lock
    {"status_conflicted_v1", true},     // conflicted in status entries
    {"conversion_inventory_v1", true},  // status with --conversion-inventory
};

bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

const char* StatusWord(enum svn_wc_status_kind kind) {
  switch (kind) {
    case svn_wc_status_unversioned: return "unversioned";
    case svn_wc_status_normal: return "normal";
    case svn_wc_status_added: return "added";
    case svn_wc_status_missing: return "missing";
    case svn_wc_status_deleted: return "deleted";
    case svn_wc_status_replaced: return "replaced";
    case svn_wc_status_modified: return "modified";
    case svn_wc_status_merged: return "merged";
    case svn_wc_status_conflicted: return "conflicted";
    case svn_wc_status_ignored: return "ignored";
    case svn_wc_status_obstructed: return "obstructed";
    case svn_wc_status_external: return "external";
    case svn_wc_status_incomplete: return "incomplete";
    default: return "none";
  }
}

// A node whose status is "modified" only because its properties changed
// must read as "normal": the item is about the text.
const char* ItemWord(const svn_client_status_t* status) {
  if (status->node_status == svn_wc_status_modified) return StatusWord(status->text_status);
  return StatusWord(status->node_status);
}

const char* InfoKindWord(svn_node_kind_t kind) {
  switch (kind) {
    case svn_node_none: return "none";
    case svn_node_file: return "file";
    case svn_node_dir: return "dir";
    default: return "unknown";
  }
}

// Writes the status entries of one status verb run into the receipt as the
// library reports them.
struct StatusRun {
  const char* root;
  bool remote;
  bool inventory;
  ReceiptSpool* receipt;
  uint64_t entries = 0;

  // Where the entries of one target begin, so a failed target can take its
  // entries back.
  struct Mark {
    uint64_t bytes;
    uint64_t entries;
  };
  Mark Here() const { return {receipt->size(), entries}; }
  void Rewind(Mark m) {
    receipt->Truncate(m.bytes);
    entries = m.entries;
  }
  void Add(std::string_view entry) {
    if (entries++ > 0) receipt->Append(",");
    receipt->Append(entry);
  }
};

void WriteLock(Document& d, const svn_lock_t* lock, apr_pool_t* pool) {
  if (!lock) {
    d.Null();
    return;
  }
  d.BeginObject();
  d.Key("token").String(lock->token);
  d.Key("owner").String(lock->owner);
  d.Key("comment").String(lock->comment);
  d.Key("created").String(svn_time_to_cstring(lock->creation_date, pool));
  d.EndObject();
}

// An entry for a path the library does not describe: everything unknown.
void AddPlaceholderEntry(StatusRun& run, const char* rel, const char* item) {
  Document d;
  d.BeginObject();
  d.Key("path").String(rel);
  d.Key("item").String(item);
  d.Key("props").String("none");
  if (run.inventory) {
    d.Key("kind").String("none");
    d.Key("depth").String("unknown");
    d.Key("revision").Null();
    for (const char* key : {"versioned", "copied", "switched", "file_external", "wc_locked"}) d.Key(key).Bool(false);
  }
  if (run.remote) {
    d.Key("local_lock").Null();
    d.Key("repos_lock").Null();
  }
  d.EndObject();
  run.Add(d.bytes());
}

svn_error_t* CollectStatus(void* baton, const char* path, const svn_client_status_t* status, apr_pool_t* scratch) {
  auto* run = static_cast<StatusRun*>(baton);
  const char* rel = nullptr;
  SVN_ERR(ReportPath(run->root, status->local_abspath ? status->local_abspath : path, &rel, scratch));
  Document d;
  d.BeginObject();
  d.Key("path").String(rel);
  d.Key("item").String(ItemWord(status));
  d.Key("props").String(StatusWord(status->prop_status));
  if (status->conflicted) d.Key("conflicted").Bool(true);
  if (run->inventory) {
    d.Key("kind").String(svn_node_kind_to_word(status->kind));
    d.Key("depth").String(svn_depth_to_word(status->depth));
    d.Key("revision").Revision(status->revision);
    d.Key("versioned").Bool(status->versioned);
    d.Key("copied").Bool(status->copied);
    d.Key("switched").Bool(status->switched);
    d.Key("file_external").Bool(status->file_external);
    d.Key("wc_locked").Bool(status->wc_is_locked);
  }
  if (run->remote) {
    d.Key("local_lock");
    WriteLock(d, status->lock, scratch);
    d.Key("repos_lock");
    WriteLock(d, status->repos_lock, scratch);
  }
  d.EndObject();
  run->Add(d.bytes());
  return SVN_NO_ERROR;
}

struct SingleStatus {
  int count = 0;
  enum svn_wc_status_kind node_status = svn_wc_status_none;
};

svn_error_t* CountStatus(void* baton, const char*, const svn_client_status_t* status, apr_pool_t*) {
  auto* s = static_cast<SingleStatus*>(baton);
  ++s->count;
  s->node_status = status->node_status;
  return SVN_NO_ERROR;
}

// A target inside an unversioned or ignored folder: the nearest ancestor the
// library describes tells which of the two it is. Answers nullptr when no
// ancestor below the root settles it.
const char* UnversionedAncestorItem(svn_client_ctx_t* ctx, const char* root, const char* abspath, apr_pool_t* pool) {
  svn_opt_revision_t working;
  working.kind = svn_opt_revision_working;
  const char* current = abspath;
  while (true) {
    const char* parent = svn_dirent_dirname(current, pool);
    if (std::strcmp(parent, current) == 0 || !svn_dirent_is_child(root, parent, nullptr)) return nullptr;
    current = parent;
    SingleStatus single;
    svn_revnum_t rev = SVN_INVALID_REVNUM;
    svn_error_t* err = svn_client_status6(&rev, ctx, current, &working, svn_depth_empty, /*get_all=*/TRUE,
                                          /*check_out_of_date=*/FALSE, /*check_working_copy=*/FALSE,
                                          /*no_ignore=*/TRUE, /*ignore_externals=*/TRUE,
                                          /*depth_as_sticky=*/FALSE, nullptr, CountStatus, &single, pool);
    if (err) {
      const bool not_found = svn_error_find_cause(err, SVN_ERR_WC_PATH_NOT_FOUND) != nullptr;
      svn_error_clear(err);
      if (not_found) continue;
      return nullptr;
    }
    if (single.count == 1 &&
        (single.node_status == svn_wc_status_unversioned || single.node_status == svn_wc_status_ignored))
      return StatusWord(single.node_status);
    return nullptr;
  }
}

// The description of a target the status call did not find in the working
// copy, or nullptr when the failure stands.
const char* DescribeUnknownTarget(svn_client_ctx_t* ctx, const char* root, const char* abspath, apr_pool_t* pool) {
  struct stat st;
  if (lstat(abspath, &st) == 0) {
    NodeKind kind;
    if (S_ISREG(st.st_mode)) {
      kind = NodeKind::kFile;
    } else if (S_ISDIR(st.st_mode)) {
      kind = NodeKind::kDirectory;
    } else {
      return nullptr;
    }
    svn_error_t* chain = CheckPathChain(abspath, kind, pool);
    if (chain) {
      svn_error_clear(chain);
      return nullptr;
    }
    return UnversionedAncestorItem(ctx, root, abspath, pool);
  }
  if (errno != ENOENT && errno != ENOTDIR) return nullptr;
  svn_node_kind_t kind = svn_node_unknown;
  svn_error_t* err = svn_wc_read_kind2(&kind, ctx->wc_ctx, abspath, /*show_deleted=*/TRUE, /*show_hidden=*/TRUE, pool);
  if (err) {
    svn_error_clear(err);
    return nullptr;
  }
  return kind == svn_node_none ? "none" : nullptr;
}

// Opens the working copy of a verb of the generic parser.
svn_error_t* OpenGeneric(Invocation& inv, const char** root) { return OpenWorkingCopy(inv, inv.generic()->wc, root); }

// The canonical targets of a changing verb, then the writer guard.
svn_error_t* PrepareChange(Invocation& inv, const char** root, apr_array_header_t** targets) {
  SVN_ERR(OpenGeneric(inv, root));
  SVN_ERR(CanonicalTargets(*root, inv.generic()->targets, /*required=*/true, targets, inv.pool()));
  return GuardWriter(inv, *root);
}

// A changing verb with the plain receipt: the prepared targets (see
// PrepareChange) go to change(targets, ctx) with the client context.
template <typename Change>
svn_error_t* RunPlainChange(Invocation& inv, Change change) {
  const char* root = nullptr;
  apr_array_header_t* targets = nullptr;
  SVN_ERR(PrepareChange(inv, &root, &targets));
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  SVN_ERR(change(targets, ctx));
  inv.SetReceipt(PlainReceipt());
  return SVN_NO_ERROR;
}

apr_array_header_t* RootAlone(const char* root, apr_pool_t* pool) {
  apr_array_header_t* list = apr_array_make(pool, 1, sizeof(const char*));
  APR_ARRAY_PUSH(list, const char*) = root;
  return list;
}

struct InfoRun {
  const char* root;  // nullptr for a URL
  std::vector<std::string> entries;
};

svn_error_t* CollectInfo(void* baton, const char* abspath_or_url, const svn_client_info2_t* info, apr_pool_t* scratch) {
  auto* run = static_cast<InfoRun*>(baton);
  const char* path = abspath_or_url;
  if (run->root) SVN_ERR(ReportPath(run->root, abspath_or_url, &path, scratch));
  Document d;
  d.BeginObject();
  d.Key("path").String(path);
  d.Key("url").StringOrNull(info->URL);
  d.Key("repos_root_url").StringOrNull(info->repos_root_URL);
  d.Key("repos_uuid").StringOrNull(info->repos_UUID);
  d.Key("kind").String(InfoKindWord(info->kind));
  d.Key("revision").Revision(info->rev);
  d.Key("last_changed_rev").Revision(info->last_changed_rev);
  d.Key("conflicts").BeginArray();
  if (info->wc_info && info->wc_info->conflicts) {
    for (int i = 0; i < info->wc_info->conflicts->nelts; ++i) {
      const auto* c = APR_ARRAY_IDX(info->wc_info->conflicts, i, const svn_wc_conflict_description2_t*);
      d.BeginObject();
      switch (c->kind) {
        case svn_wc_conflict_kind_text:
          d.Key("type").String("text");
          d.Key("base").StringOrNull(c->base_abspath);
          d.Key("mine").StringOrNull(c->my_abspath);
          d.Key("theirs").StringOrNull(c->their_abspath);
          break;
        case svn_wc_conflict_kind_property: d.Key("type").String("property"); break;
        case svn_wc_conflict_kind_tree: d.Key("type").String("tree"); break;
      }
      d.EndObject();
    }
  }
  d.EndArray();
  d.EndObject();
  run->entries.push_back(d.bytes());
  return SVN_NO_ERROR;
}

std::string EntriesReceipt(const char* key, const std::vector<std::string>& entries) {
  Document d = Document::Receipt();
  d.Key(key).BeginArray();
  for (const std::string& e : entries) d.RawValue(e);
  d.EndArray();
  return d.Finish();
}

}  // namespace

std::span<const FeatureWord> WcVerbsFeatures() { return kFeatures; }

svn_error_t* RunStatus(Invocation& inv) {
  const GenericArgs& g = *inv.generic();
  const svn_depth_t depth = g.depth_given ? g.depth : (g.targets.empty() ? svn_depth_infinity : svn_depth_empty);
  if (g.conversion_inventory && (!g.inspect || g.show_updates || !g.targets.empty() || depth != svn_depth_infinity))
    return UsageError("conversion inventory requires offline whole-WC inspection");
  if (g.show_updates && g.targets.size() > 1) return UsageError("remote status requires at most one target");
  if (g.show_updates && g.inspect) return UsageError("inspection status is offline only");

  const char* root = nullptr;
  svn_client_ctx_t* ctx = nullptr;
  if (g.inspect) {
    SVN_ERR(ExactRoot(inv, g.wc.path, &root));
    SVN_ERR(inv.Client(&ctx));
  } else {
    SVN_ERR(OpenWorkingCopy(inv, g.wc, &root));
    if (g.show_updates) {
      SVN_ERR(inv.NetworkSession(&ctx));
    } else {
      SVN_ERR(inv.Client(&ctx));
    }
  }
  apr_array_header_t* targets = nullptr;
  SVN_ERR(CanonicalTargets(root, g.targets, /*required=*/false, &targets, inv.pool()));
  if (targets->nelts == 0) targets = RootAlone(root, inv.pool());

  // A whole working copy can hold more entries than the helper should keep
  // in memory; its administrative folder is on the same disk.
  ReceiptSpool receipt(svn_dirent_join(root, SVN_WC_ADM_DIR_NAME "/tmp", inv.pool()));
  Document d = Document::Receipt();
  d.Key("remote").Bool(g.show_updates);
  d.Key("entries").BeginArray();
  receipt.Append(d.TakeBytes());
  StatusRun run{root, g.show_updates, g.conversion_inventory, &receipt};
  svn_opt_revision_t working;
  working.kind = svn_opt_revision_working;
  svn_revnum_t against = SVN_INVALID_REVNUM;
  for (int i = 0; i < targets->nelts; ++i) {
    const char* abspath = APR_ARRAY_IDX(targets, i, const char*);
    const StatusRun::Mark before = run.Here();
    apr_pool_t* scratch = svn_pool_create(inv.pool());
    against = SVN_INVALID_REVNUM;
    svn_error_t* err = svn_client_status6(&against, ctx, abspath, &working, depth, /*get_all=*/TRUE,
                                          /*check_out_of_date=*/g.show_updates, /*check_working_copy=*/TRUE,
                                          /*no_ignore=*/TRUE, /*ignore_externals=*/TRUE,
                                          /*depth_as_sticky=*/FALSE, nullptr, CollectStatus, &run, scratch);
    if (err) {
      run.Rewind(before);
      if (g.show_updates || !svn_error_find_cause(err, SVN_ERR_WC_PATH_NOT_FOUND)) {
        svn_pool_destroy(scratch);
        return err;
      }
      const char* item = DescribeUnknownTarget(ctx, root, abspath, scratch);
      if (!item) {
        svn_pool_destroy(scratch);
        return err;
      }
      svn_error_clear(err);
      const char* rel = nullptr;
      SVN_ERR(ReportPath(root, abspath, &rel, scratch));
      AddPlaceholderEntry(run, rel, item);
    }
    svn_pool_destroy(scratch);
  }

  d.EndArray();
  if (g.conversion_inventory) d.Key("inventory_version").Int(1);
  if (g.show_updates) d.Key("against_revision").Revision(against);
  receipt.Append(d.Finish());
  inv.SetReceipt(std::move(receipt));
  return SVN_NO_ERROR;
}

svn_error_t* RunInfo(Invocation& inv) {
  const int argc = inv.argc();
  const char* const* argv = inv.argv();
  const char* url = nullptr;
  WcOption wc;
  std::vector<const char*> rel;
  for (int i = 2; i < argc; ++i) {
    const char* word = argv[i];
    const bool free = !url && !wc.named();
    const bool has_next = i + 1 < argc;
    if (Is(word, "--")) {
      SVN_ERR(CollectArgumentTargets(argc, argv, i + 1, &rel));
      break;
    }
    if (Is(word, "--url") && has_next && free) {
      url = argv[++i];
      continue;
    }
    if (free && (has_next || !Is(word, "--inspect-wc"))) {
      bool matched = false;
      SVN_ERR(ParseWcOption(argc, argv, &i, /*allow_inspect=*/true, &matched, &wc));
      if (matched) continue;
    }
    return UsageError("info requires one --url, --inspect-wc, --wc or --disposable-wc target");
  }

  svn_client_ctx_t* ctx = nullptr;
  InfoRun run{nullptr, {}};
  svn_opt_revision_t peg, revision;
  apr_array_header_t* targets = nullptr;
  if (url) {
    if (wc.named() || !rel.empty()) return UsageError("info URL cannot have WC options");
    const char* canonical = nullptr;
    SVN_ERR(CanonicalUrl(url, &canonical, inv.pool()));
    SVN_ERR(inv.NetworkSession(&ctx));
    peg.kind = revision.kind = svn_opt_revision_head;
    targets = RootAlone(canonical, inv.pool());
  } else {
    const char* root = nullptr;
    if (wc.kind == WcOption::Kind::kInspect || !wc.named()) {
      // With nothing named the exact-root rule refuses the empty value.
      SVN_ERR(ExactRoot(inv, wc.path, &root));
    } else {
      SVN_ERR(OpenWorkingCopy(inv, wc, &root));
    }
    SVN_ERR(inv.Client(&ctx));
    SVN_ERR(CanonicalTargets(root, rel, /*required=*/false, &targets, inv.pool()));
    if (targets->nelts == 0) targets = RootAlone(root, inv.pool());
    peg.kind = revision.kind = svn_opt_revision_unspecified;
    run.root = root;
  }
  for (int i = 0; i < targets->nelts; ++i) {
    apr_pool_t* scratch = svn_pool_create(inv.pool());
    SVN_ERR(svn_client_info4(APR_ARRAY_IDX(targets, i, const char*), &peg, &revision, svn_depth_empty,
                             /*fetch_excluded=*/FALSE, /*fetch_actual_only=*/TRUE, /*include_externals=*/FALSE, nullptr,
                             CollectInfo, &run, ctx, scratch));
    svn_pool_destroy(scratch);
  }
  inv.SetReceipt(EntriesReceipt("entries", run.entries));
  return SVN_NO_ERROR;
}

// True when every entry below dir on disk (not following links) is one of
// the targets: one recursive add of dir then adds no more than the targets
// name. Anything unreadable answers false.
bool SubtreeWithinTargets(const std::string& dir, const std::unordered_set<std::string_view>& targets) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return false;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec || !targets.count(it->path().native())) return false;
  }
  return !ec;
}

bool Below(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

svn_error_t* RunAdd(Invocation& inv) {
  return RunPlainChange(inv, [&](apr_array_header_t* targets, svn_client_ctx_t* ctx) -> svn_error_t* {
    // Each add takes and releases the working copy's write lock. A new
    // folder named with everything inside it is added by one recursive add
    // instead: the same nodes, one lock. The recursion leaves out what the
    // ignore rules match, so a named entry the recursion skipped is still
    // added on its own afterwards, exactly as before.
    std::vector<std::string_view> names;
    std::unordered_set<std::string_view> named;
    for (int i = 0; i < targets->nelts; ++i) {
      names.emplace_back(APR_ARRAY_IDX(targets, i, const char*));
      named.insert(names.back());
    }
    std::vector<std::string_view> grouped;  // folders added recursively so far
    auto under_grouped = [&](std::string_view t) {
      for (std::string_view g : grouped) {
        if (Below(t, g)) return true;
      }
      return false;
    };
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string_view target = names[i];
      apr_pool_t* scratch = svn_pool_create(inv.pool());
      const char* path = target.data();
      svn_depth_t depth = svn_depth_empty;
      if (under_grouped(target)) {
        svn_node_kind_t kind = svn_node_none;
        SVN_ERR(svn_wc_read_kind2(&kind, ctx->wc_ctx, path, /*show_deleted=*/FALSE, /*show_hidden=*/FALSE, scratch));
        if (kind != svn_node_none) {
          svn_pool_destroy(scratch);
          continue;
        }
      } else {
        struct stat st;
        bool group = ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
        // The folder must come before everything named inside it, as the
        // single adds would meet them.
        for (size_t j = 0; group && j < i; ++j) group = !Below(names[j], target);
        if (group) {
          svn_node_kind_t kind = svn_node_none;
          SVN_ERR(svn_wc_read_kind2(&kind, ctx->wc_ctx, path, /*show_deleted=*/FALSE, /*show_hidden=*/TRUE, scratch));
          group = kind == svn_node_none && SubtreeWithinTargets(std::string(target), named);
        }
        if (group) {
          depth = svn_depth_infinity;
          grouped.push_back(target);
        }
      }
      SVN_ERR(svn_client_add5(path, depth, /*force=*/FALSE, /*no_ignore=*/FALSE, /*no_autoprops=*/FALSE,
                              /*add_parents=*/TRUE, ctx, scratch));
      svn_pool_destroy(scratch);
    }
    return SVN_NO_ERROR;
  });
}

svn_error_t* RunDelete(Invocation& inv) {
  // --keep-local schedules the removal of the versioned node and leaves
  // whatever stands on disk at its path: the step before adding a file
  // that took the place of a folder, or the other way round.
  const svn_boolean_t keep_local = inv.generic()->keep_local ? TRUE : FALSE;
  return RunPlainChange(inv, [&](apr_array_header_t* targets, svn_client_ctx_t* ctx) {
    return svn_client_delete4(targets, /*force=*/FALSE, keep_local, nullptr, nullptr, nullptr, ctx, inv.pool());
  });
}

svn_error_t* RunPropget(Invocation& inv) {
  const GenericArgs& g = *inv.generic();
  const char* root = nullptr;
  SVN_ERR(OpenGeneric(inv, &root));
  if (!g.prop_name || !*g.prop_name) return UsageError("property name required");
  apr_array_header_t* targets = nullptr;
  SVN_ERR(CanonicalTargets(root, g.targets, /*required=*/false, &targets, inv.pool()));
  if (targets->nelts == 0) targets = RootAlone(root, inv.pool());
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  svn_opt_revision_t working;
  working.kind = svn_opt_revision_working;
  Document d = Document::Receipt();
  d.Key("targets").BeginArray();
  for (int i = 0; i < targets->nelts; ++i) {
    apr_pool_t* scratch = svn_pool_create(inv.pool());
    apr_hash_t* props = nullptr;
    SVN_ERR(svn_client_propget5(&props, nullptr, g.prop_name, APR_ARRAY_IDX(targets, i, const char*), &working,
                                &working, nullptr, g.recursive ? svn_depth_infinity : svn_depth_empty, nullptr, ctx,
                                scratch, scratch));
    for (apr_hash_index_t* hi = apr_hash_first(scratch, props); hi; hi = apr_hash_next(hi)) {
      const char* path = static_cast<const char*>(apr_hash_this_key(hi));
      const auto* value = static_cast<const svn_string_t*>(apr_hash_this_val(hi));
      const char* rel = nullptr;
      SVN_ERR(ReportPath(root, path, &rel, scratch));
      d.BeginObject();
      d.Key("path").String(rel);
      d.Key("value").String(value ? value->data : nullptr);
      d.EndObject();
    }
    svn_pool_destroy(scratch);
  }
  d.EndArray();
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

namespace {

svn_error_t* SetLocalProperty(Invocation& inv, const svn_string_t* value) {
  const GenericArgs& g = *inv.generic();
  const char* root = nullptr;
  SVN_ERR(OpenGeneric(inv, &root));
  if (value) {
    if (!g.prop_name || !*g.prop_name || !std::strchr(g.prop_name, ':'))
      return UsageError("property name must be a valid SVN property");
  } else if (!g.prop_name || !*g.prop_name) {
    return UsageError("property name required");
  }
  apr_array_header_t* targets = nullptr;
  SVN_ERR(CanonicalTargets(root, g.targets, /*required=*/true, &targets, inv.pool()));
  SVN_ERR(GuardWriter(inv, root));
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  SVN_ERR(svn_client_propset_local(g.prop_name, value, targets, svn_depth_empty, /*skip_checks=*/FALSE, nullptr, ctx,
                                   inv.pool()));
  inv.SetReceipt(PlainReceipt());
  return SVN_NO_ERROR;
}

}  // namespace

svn_error_t* RunPropset(Invocation& inv) {
  const char* value = inv.generic()->prop_value;
  return SetLocalProperty(inv, svn_string_create(value ? value : "", inv.pool()));
}

svn_error_t* RunPropdel(Invocation& inv) { return SetLocalProperty(inv, nullptr); }

svn_error_t* RunCleanup(Invocation& inv) {
  const GenericArgs& g = *inv.generic();
  if (!g.targets.empty()) return UsageError("cleanup takes no paths");
  const char* root = nullptr;
  SVN_ERR(OpenGeneric(inv, &root));
  SVN_ERR(GuardWriter(inv, root));
  if (g.projection_token) SVN_ERR(InstallProjection(inv, g.projection_token, root));
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.Client(&ctx));
  SVN_ERR(svn_client_cleanup2(root, /*break_locks=*/TRUE, /*fix_recorded_timestamps=*/TRUE,
                              /*clear_dav_cache=*/TRUE, /*vacuum_pristines=*/FALSE, /*include_externals=*/FALSE, ctx,
                              inv.pool()));
  inv.SetReceipt(PlainReceipt());
  return SVN_NO_ERROR;
}

svn_error_t* RunRevert(Invocation& inv) {
  return RunPlainChange(inv, [&](apr_array_header_t* targets, svn_client_ctx_t* ctx) {
    return svn_client_revert4(targets, svn_depth_empty, nullptr, /*clear_changelists=*/FALSE,
                              /*metadata_only=*/FALSE, /*added_keep_local=*/TRUE, ctx, inv.pool());
  });
}

svn_error_t* RunResolve(Invocation& inv) {
  const GenericArgs& g = *inv.generic();
  if (!g.accept) return UsageError("resolve requires --accept");
  svn_wc_conflict_choice_t choice;
  if (Is(g.accept, "theirs-full")) {
    choice = svn_wc_conflict_choose_theirs_full;
  } else if (Is(g.accept, "mine-full")) {
    choice = svn_wc_conflict_choose_mine_full;
  } else {
    return UsageError("--accept must be theirs-full or mine-full");
  }
  return RunPlainChange(inv, [&](apr_array_header_t* targets, svn_client_ctx_t* ctx) -> svn_error_t* {
    for (int i = 0; i < targets->nelts; ++i)
      SVN_ERR(svn_client_resolve(APR_ARRAY_IDX(targets, i, const char*), svn_depth_empty, choice, ctx, inv.pool()));
    return SVN_NO_ERROR;
  });
}

}  // namespace tavrel::svnhelper
