// log_cat.cpp: log and cat, the two history verbs that need no fixed revision.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <apr_hash.h>
#include <apr_strings.h>
#include <svn_client.h>
#include <svn_dirent_uri.h>
#include <svn_pools.h>
#include <svn_props.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/output_file.hpp"
#include "native/tavrel-svn/receipt_spool.hpp"
#include "native/tavrel-svn/rules.hpp"
#include "native/tavrel-svn/verbs.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"history_dated_log_v1", true},  // dates in the revision range of log
};

// A ninth --revprop is refused; together with the three standard names RunLog always asks for, a
// request carries at most eleven property names.
constexpr size_t kMaxRevprops = 8;
// log_cat_test.cpp spells this text out again and compares it byte for byte, so a change here
// needs the same change there.
constexpr char kLogUsage[] =
    "usage: tavrel-svn log (--url URL | --wc WC -- REL) --revision A[:B] [--limit N] [--changed-paths] "
    "[--peg-base] [--revprop NAME]";
constexpr char kCatUsage[] = "usage: tavrel-svn cat --url URL --out PATH [--revision N]";

// A whole decimal word from 1 to 100000.
bool ParseLimit(const char* word, int* out) {
  // Six characters are enough for 100000 and keep the sum below at 999999 or less, so int cannot
  // overflow. Leading zeros count towards the length: "000005" gives 5, "0000005" is refused.
  size_t n = std::strlen(word);
  if (n == 0 || n > 6) return false;
  int value = 0;
  for (size_t i = 0; i < n; ++i) {
    // Signs and spaces are not digits, so "+5" fails here.
    if (word[i] < '0' || word[i] > '9') return false;
    value = value * 10 + (word[i] - '0');
  }
  // Zero must stay out, because RunLog uses 0 for "no limit given" and the library reads 0 as
  // unlimited.
  if (value < 1 || value > 100000) return false;
  *out = value;
  return true;
}

// The view borrows the bytes of the property and uses the stored length, so a NUL inside the value
// does not cut it short.
std::string_view PropText(const svn_string_t* value) {
  return value ? std::string_view(value->data, value->len) : std::string_view();
}

// Keeps a missing property apart from an empty one: null when the revision does not carry it, ""
// when it does with no text.
void StringOrNull(Document& d, const svn_string_t* value) {
  if (value) d.String(PropText(value));
  else d.Null();
}

const char* KindWord(svn_node_kind_t kind) {
  switch (kind) {
    case svn_node_none: return "none";
    case svn_node_file: return "file";
    case svn_node_dir: return "dir";
    default: return "unknown";
  }
}

// Writes the log entries into the receipt while the library delivers them.
struct LogBaton {
  Document* doc;
  ReceiptSpool* receipt;
};

// The library hands revision properties and changed paths over in hash
// order, which changes from run to run; byte order keeps receipts repeatable.
template <typename T>
std::vector<std::pair<std::string_view, T*>> SortedHash(apr_hash_t* hash, apr_pool_t* pool) {
  // The views point at the keys inside the hash and copy nothing, so the result must not outlive
  // the hash. Keys are unique in a hash, which leaves exactly one sorted order.
  std::vector<std::pair<std::string_view, T*>> items;
  if (!hash) return items;
  for (apr_hash_index_t* hi = apr_hash_first(pool, hash); hi; hi = apr_hash_next(hi)) {
    const void* key = nullptr;
    apr_ssize_t klen = 0;
    void* value = nullptr;
    apr_hash_this(hi, &key, &klen, &value);
    items.emplace_back(std::string_view(static_cast<const char*>(key), static_cast<size_t>(klen)),
                       static_cast<T*>(value));
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return items;
}

// Called by svn_client_log5 once per entry. It adds one object to the "entries" array that RunLog
// has opened and will close, so each object begun here must also be ended here.
svn_error_t* ReceiveLogEntry(void* baton, svn_log_entry_t* entry, apr_pool_t* pool) {
  auto* b = static_cast<LogBaton*>(baton);
  // The library uses an entry with an invalid revision as an end marker for nested merged
  // revisions; it describes no commit and gets no object.
  if (!SVN_IS_VALID_REVNUM(entry->revision)) return SVN_NO_ERROR;
  Document& d = *b->doc;
  d.BeginObject();
  d.Key("revision").Int(entry->revision);
  // The hash can be null when an entry has no revision properties, and apr_hash_get must not see a
  // null hash. A name that is absent also gives nullptr, which StringOrNull writes as null.
  auto prop = [&](const char* name) -> const svn_string_t* {
    return entry->revprops ? static_cast<const svn_string_t*>(apr_hash_get(entry->revprops, name, APR_HASH_KEY_STRING))
                           : nullptr;
  };
  d.Key("author");
  StringOrNull(d, prop(SVN_PROP_REVISION_AUTHOR));
  d.Key("date");
  StringOrNull(d, prop(SVN_PROP_REVISION_DATE));
  d.Key("message");
  StringOrNull(d, prop(SVN_PROP_REVISION_LOG));
  d.Key("revprops").BeginObject();
  for (const auto& [name, value] : SortedHash<const svn_string_t>(entry->revprops, pool)) {
    // These three already have fields of their own above, so "--revprop svn:log" does not write
    // the message a second time.
    if (name == SVN_PROP_REVISION_AUTHOR || name == SVN_PROP_REVISION_DATE || name == SVN_PROP_REVISION_LOG) continue;
    d.Key(name);
    StringOrNull(d, value);
  }
  d.EndObject();
  d.Key("paths").BeginArray();
  for (const auto& [path, change] : SortedHash<const svn_log_changed_path2_t>(entry->changed_paths2, pool)) {
    d.BeginObject();
    d.Key("path").String(path);
    // The action is a single char with no terminator after it, so the length of 1 has to be given.
    d.Key("action").String(std::string_view(&change->action, 1));
    d.Key("kind").String(KindWord(change->node_kind));
    d.Key("copyfrom_path").StringOrNull(change->copyfrom_path);
    d.Key("copyfrom_rev");
    // A source revision has meaning only with a source path. A copy of /a.txt made at revision 2
    // writes 2; a plain add or edit writes null in both fields.
    if (change->copyfrom_path && SVN_IS_VALID_REVNUM(change->copyfrom_rev)) d.Int(change->copyfrom_rev);
    else d.Null();
    d.EndObject();
  }
  d.EndArray();
  d.EndObject();
  // Moves the bytes of this entry out of the document, so memory holds about one entry at a time
  // however long the history is.
  b->receipt->Append(d.TakeBytes());
  return SVN_NO_ERROR;
}

}  // namespace

std::span<const FeatureWord> LogCatFeatures() { return kFeatures; }

// Parses the words, checks that they fit together, resolves the target, then streams the log into
// a spool. The spool becomes the receipt only after the library has succeeded.
svn_error_t* RunLog(Invocation& inv) {
  apr_pool_t* pool = inv.pool();
  const int argc = inv.argc();
  const char* const* argv = inv.argv();
  const char* url = nullptr;
  WcOption wc;
  bool have_range = false;
  svn_opt_revision_t start{}, end{};
  int limit = 0;
  bool changed_paths = false;
  bool peg_base = false;
  std::vector<const char*> revprops;
  std::vector<const char*> targets;
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    const bool has_value = i + 1 < argc;
    bool matched = false;
    // Comes before the other options and takes i by pointer so that it can step over the value it
    // consumes. A final "--wc" without a path is reported from here and not with the general usage
    // text.
    SVN_ERR(ParseWcOption(argc, argv, &i, /*allow_inspect=*/false, &matched, &wc));
    if (matched) continue;
    // A value option that stands last has no value, matches no branch and ends in the usage error.
    // A repeated option overwrites the earlier value, except --revprop, which collects.
    if (word == "--url" && has_value) {
      url = argv[++i];
    } else if (word == "--revision" && has_value) {
      SVN_ERR(ParseRevisionRange(argv[++i], &start, &end, pool));
      have_range = true;
    } else if (word == "--limit" && has_value) {
      if (!ParseLimit(argv[++i], &limit)) return UsageError("--limit must be 1..100000");
    } else if (word == "--changed-paths") {
      changed_paths = true;
    } else if (word == "--peg-base") {
      peg_base = true;
    } else if (word == "--revprop" && has_value) {
      if (revprops.size() >= kMaxRevprops) return UsageError("too many --revprop");
      revprops.push_back(argv[++i]);
    } else if (word == "--") {
      // Counts the words after "--": for "-- a b" that is 2, which is refused. A bare "--" leaves
      // targets empty, and the checks below decide whether that is allowed.
      if (argc - (i + 1) > 1) return UsageError("log takes one target");
      if (i + 1 < argc) targets.push_back(argv[i + 1]);
      break;
    } else {
      return UsageError(kLogUsage);
    }
  }
  // The two sides are equal when both options are given and when neither is, so one comparison
  // refuses both cases.
  if ((url != nullptr) == wc.named()) return UsageError("log needs exactly one of --url and --wc");
  if (!have_range) return UsageError("log requires --revision");

  svn_client_ctx_t* ctx = nullptr;
  const char* target = nullptr;
  if (url) {
    if (!targets.empty()) return UsageError("--url takes no separate target");
    SVN_ERR(CanonicalUrl(url, &target, pool));
    SVN_ERR(inv.NetworkSession(&ctx));
  } else {
    if (targets.empty()) return UsageError("--wc requires one relative target after --");
    // Checked before the working copy is opened, so a target such as "../a" is refused without
    // looking at the disk.
    if (!IsRelativeDataPath(targets[0])) return UsageError("target must be relative and inside the working copy");
    const char* root = nullptr;
    SVN_ERR(OpenWorkingCopy(inv, wc, &root));
    SVN_ERR(inv.NetworkSession(&ctx));
    target = svn_dirent_join(root, targets[0], pool);
  }

  apr_array_header_t* target_array = apr_array_make(pool, 1, sizeof(const char*));
  APR_ARRAY_PUSH(target_array, const char*) = target;
  svn_opt_revision_t peg{};
  // Unspecified lets the library choose its default peg: HEAD for a URL, the working version for a
  // path. BASE pins the lookup to the revision the working copy has checked out.
  peg.kind = peg_base ? svn_opt_revision_base : svn_opt_revision_unspecified;
  // The array holds pointers, so the range itself is allocated in the pool and lives as long as
  // the array.
  apr_array_header_t* ranges = apr_array_make(pool, 1, sizeof(svn_opt_revision_range_t*));
  auto* range = static_cast<svn_opt_revision_range_t*>(apr_pcalloc(pool, sizeof(svn_opt_revision_range_t)));
  range->start = start;
  range->end = end;
  APR_ARRAY_PUSH(ranges, svn_opt_revision_range_t*) = range;
  // A list limits what is fetched to these names; a null list would ask the library for every
  // revision property.
  apr_array_header_t* wanted = apr_array_make(pool, static_cast<int>(3 + revprops.size()), sizeof(const char*));
  APR_ARRAY_PUSH(wanted, const char*) = SVN_PROP_REVISION_AUTHOR;
  APR_ARRAY_PUSH(wanted, const char*) = SVN_PROP_REVISION_DATE;
  APR_ARRAY_PUSH(wanted, const char*) = SVN_PROP_REVISION_LOG;
  for (const char* name : revprops) APR_ARRAY_PUSH(wanted, const char*) = name;

  // A long history answers many entries; they leave memory as they come.
  ReceiptSpool receipt;
  Document d = Document::Receipt();
  d.Key("entries").BeginArray();
  // The baton points at locals of this function, which is sound because svn_client_log5 makes all
  // its callbacks before it returns.
  LogBaton baton{&d, &receipt};
  // Strict node history stops at a copy, so the log of a copied file does not run on into its
  // source. On an error SVN_ERR returns here, before SetReceipt, and entries already spooled do
  // not become the receipt.
  SVN_ERR(svn_client_log5(target_array, &peg, ranges, limit, changed_paths, /*strict_node_history=*/TRUE,
                          /*include_merged_revisions=*/FALSE, wanted, ReceiveLogEntry, &baton, ctx, pool));
  d.EndArray();
  // Only what follows the last TakeBytes is left by now: the closing brackets, or the whole
  // document when no entry came.
  receipt.Append(d.Finish());
  inv.SetReceipt(std::move(receipt));
  return SVN_NO_ERROR;
}

// Checks every argument before it creates a file or opens a session, then writes through a partial
// file that part.Complete settles for success and failure alike.
svn_error_t* RunCat(Invocation& inv) {
  apr_pool_t* pool = inv.pool();
  const int argc = inv.argc();
  const char* const* argv = inv.argv();
  const char* url = nullptr;
  const char* out = nullptr;
  bool have_revision = false;
  svn_revnum_t revision = SVN_INVALID_REVNUM;
  // Each option takes a value, so words are read in pairs. A word left over at the end is a usage
  // error, and the word after a key is its value even if it looks like an option.
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return UsageError(kCatUsage);
    const std::string_view key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--url") {
      url = value;
    } else if (key == "--out") {
      out = value;
    } else if (key == "--revision") {
      long n = 0;
      if (!ParseLong32(value, &n) || n < 0) return UsageError("--revision must be a non-negative number");
      revision = n;
      have_revision = true;
    } else {
      return UsageError(kCatUsage);
    }
  }

  const char* canonical = nullptr;
  // url and out may still be null here; a missing option is reported by these two calls, not by
  // the loop above.
  SVN_ERR(CanonicalUrl(url, &canonical, pool));
  const char* out_abspath = nullptr;
  SVN_ERR(AbsoluteOutputPath(out, "--out must be an absolute path", &out_abspath, pool));
  SVN_ERR(CheckOutputAbsent(out_abspath, pool));

  PartialFile part;
  SVN_ERR(part.Create(out_abspath, pool));
  // The lambda gives SVN_ERR a place to return to. Without it, a failed session would leave RunCat
  // directly and skip part.Complete.
  svn_error_t* err = [&]() -> svn_error_t* {
    svn_client_ctx_t* ctx = nullptr;
    SVN_ERR(inv.NetworkSession(&ctx));
    svn_opt_revision_t peg{};
    peg.kind = svn_opt_revision_unspecified;
    svn_opt_revision_t rev{};
    if (have_revision) {
      rev.kind = svn_opt_revision_number;
      rev.value.number = revision;
    } else {
      rev.kind = svn_opt_revision_head;
    }
    apr_pool_t* scratch = svn_pool_create(pool);
    // Keywords stay unexpanded, so the file gets the bytes as the repository stores them.
    svn_error_t* cat_err = svn_client_cat3(/*props=*/nullptr, part.stream(), canonical, &peg, &rev,
                                           /*expand_keywords=*/FALSE, ctx, scratch, scratch);
    // Released on both outcomes before the file is completed. cat_err stays valid, because a
    // Subversion error lives in a pool of its own.
    svn_pool_destroy(scratch);
    return cat_err;
  }();
  apr_off_t size = 0;
  SVN_ERR(part.Complete(err, &size));

  Document d = Document::Receipt();
  d.Key("bytes").Int(size);
  // Echoes the revision that was asked for. A HEAD request has no such field, so its caller learns
  // only the size.
  if (have_revision) d.Key("revision").Int(revision);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
