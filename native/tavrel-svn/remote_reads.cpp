// remote_reads.cpp: remote reads at one explicit revision: list, fetch-file,
// list-tree, fetch-tree.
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
#include <svn_ra.h>
#include <svn_time.h>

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
    {"history_list_v1", true},      // list
    {"history_raw_file_v1", true},  // fetch-file
    {"history_tree_v1", true},      // list-tree and fetch-tree
};

// Selects which options ParseReadArgs accepts and which usage line a bad command gets back.
enum class ReadVerb { kList, kFetchFile, kListTree, kFetchTree };

// Holds the words as parsed. A null pointer means the option was not given, and the check that
// needs the value reports that later. The pointers refer to argv and are not copies.
struct ReadArgs {
  const char* url = nullptr;
  // Kept apart from revision so that a missing option can be refused by name instead of being
  // passed on as an invalid number.
  bool have_revision = false;
  svn_revnum_t revision = SVN_INVALID_REVNUM;
  const char* out = nullptr;    // fetch-file, list-tree
  const char* dest = nullptr;   // fetch-tree
  bool manifest_stdin = false;  // fetch-tree
};

const char* Usage(ReadVerb verb) {
  switch (verb) {
    case ReadVerb::kList: return "usage: tavrel-svn list --url URL --revision N";
    case ReadVerb::kFetchFile: return "usage: tavrel-svn fetch-file --url URL --revision N --out PATH";
    case ReadVerb::kListTree: return "usage: tavrel-svn list-tree --url URL --revision N --out FILE";
    case ReadVerb::kFetchTree:
      return "usage: tavrel-svn fetch-tree --url ROOT --revision N --dest DIR --manifest-stdin";
  }
  return "";
}

// Digits only, at least one; values beyond the 32-bit range are clamped like
// every other revision word.
svn_error_t* ParseHistoryRevision(const char* word, svn_revnum_t* out) {
  if (!*word) return UsageError("--revision must be a non-negative number");
  // ParseLong32 would skip leading white space and accept a sign, so words such as "+1" and " 1"
  // have to be refused before it is called.
  for (const char* p = word; *p; ++p)
    if (*p < '0' || *p > '9') return UsageError("--revision must be a non-negative number");
  long n = 0;
  // A long run of digits is clamped, not refused: "4294967296" becomes 2147483647.
  if (!ParseLong32(word, &n) || n < 0) return UsageError("--revision must be a non-negative number");
  *out = n;
  return SVN_NO_ERROR;
}

// Checks only the form of the command line. Options may come in any order, a repeated one
// overwrites the earlier value, and required ones that are absent are left for the caller to
// report.
svn_error_t* ParseReadArgs(Invocation& inv, ReadVerb verb, ReadArgs* args) {
  const int argc = inv.argc();
  const char* const* argv = inv.argv();
  const bool takes_out = verb == ReadVerb::kFetchFile || verb == ReadVerb::kListTree;
  const bool takes_dest = verb == ReadVerb::kFetchTree;
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    // The next word is taken as the value whatever it looks like, so "--url --revision" makes
    // "--revision" the URL. An option left without a value as the last word matches no branch and
    // ends in the usage line; --revision alone has its own message.
    const bool has_value = i + 1 < argc;
    if (word == "--revision") {
      if (!has_value) return UsageError("missing --revision value");
      SVN_ERR(ParseHistoryRevision(argv[++i], &args->revision));
      args->have_revision = true;
    } else if (word == "--url" && has_value) {
      args->url = argv[++i];
    } else if (takes_out && word == "--out" && has_value) {
      args->out = argv[++i];
    } else if (takes_dest && word == "--dest" && has_value) {
      args->dest = argv[++i];
    } else if (takes_dest && word == "--manifest-stdin") {
      args->manifest_stdin = true;
    } else {
      return UsageError(Usage(verb));
    }
  }
  return SVN_NO_ERROR;
}

// The common start up to the output argument: revision, then the URL rule.
svn_error_t* RevisionAndUrl(Invocation& inv, const ReadArgs& args, const char** url) {
  // Tested before the URL, so a command that lacks both is told about the revision first.
  if (!args.have_revision)
    return UsageErrorf("%s requires --revision; history reads never default to HEAD", inv.verb());
  return CanonicalUrl(args.url, url, inv.pool());
}

// The arguments of a read into one output file: the revision and URL rule,
// then the absolute output path.
svn_error_t* ParseOutputRead(Invocation& inv, ReadVerb verb, ReadArgs* args, const char** url, const char** out) {
  // The order fixes which error wins when several things are wrong: option syntax, then revision,
  // then URL, then output path.
  SVN_ERR(ParseReadArgs(inv, verb, args));
  SVN_ERR(RevisionAndUrl(inv, *args, url));
  return AbsoluteOutputPath(args->out, "--out must be an absolute path", out, inv.pool());
}

// The session is rooted at url, so the path "" names that node itself and other paths are relative
// to it. It lives in the invocation's pool and needs no explicit close.
svn_error_t* OpenSession(Invocation& inv, const char* url, svn_ra_session_t** session) {
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.NetworkSession(&ctx));
  return svn_client_open_ra_session2(session, url, /*wc_abspath=*/nullptr, ctx, inv.pool(), inv.pool());
}

// Only the presence of the property counts, not its value. A null table counts as not special.
bool IsSpecial(apr_hash_t* props) {
  return props && apr_hash_get(props, SVN_PROP_SPECIAL, APR_HASH_KEY_STRING) != nullptr;
}

const char* KindWord(svn_node_kind_t kind) {
  switch (kind) {
    case svn_node_file: return "file";
    case svn_node_dir: return "dir";
    default: return "unknown";
  }
}

// One entry of list.
struct ListEntry {
  // Names and authors are copied into strings because the listing hands them over in memory that
  // lasts only for one callback.
  std::string name;
  svn_node_kind_t kind;
  svn_filesize_t size;
  svn_revnum_t created_rev;
  apr_time_t time;
  std::string author;
  // Tells a missing author from an empty one; author is "" in both cases, but RunList writes null
  // for the first.
  bool has_author;
};

// url_reported and url_kind describe the listed URL itself, which is never put among the entries.
// RunList uses them to tell a directory from a file.
struct ListBaton {
  svn_node_kind_t url_kind = svn_node_unknown;
  bool url_reported = false;
  std::vector<ListEntry> entries;
};

svn_error_t* ListOne(void* baton, const char* path, const svn_dirent_t* dirent, const svn_lock_t*, const char*,
                     const char*, const char*, apr_pool_t*) {
  auto* b = static_cast<ListBaton*>(baton);
  // The library reports the listed URL itself with an empty path, ahead of or without any
  // children. It is noted, not stored.
  if (!*path) {
    b->url_reported = true;
    b->url_kind = dirent->kind;
    return SVN_NO_ERROR;
  }
  b->entries.push_back(ListEntry{path, dirent->kind, dirent->size, dirent->created_rev, dirent->time,
                                 dirent->last_author ? dirent->last_author : "", dirent->last_author != nullptr});
  return SVN_NO_ERROR;
}

// The plan file of list-tree, written line by line as the listing comes.
struct TreeBaton {
  // Borrowed from the PartialFile in RunListTree, which must outlive the listing.
  svn_stream_t* out = nullptr;
  // Stays false for a file URL, and RunListTree then turns the run into an error.
  bool url_is_dir = false;
  int64_t dirs = 0;
  int64_t files = 0;
  int64_t bytes = 0;
  // Kept between callbacks so that its buffer is reused from one entry to the next.
  std::string line;
};

// Writes one JSON line per node and adds it to the totals of the receipt. The listed directory
// itself gets neither a line nor a count.
svn_error_t* TreeOne(void* baton, const char* path, const svn_dirent_t* dirent, const svn_lock_t*, const char*,
                     const char*, const char*, apr_pool_t*) {
  auto* b = static_cast<TreeBaton*>(baton);
  if (!*path) {
    b->url_is_dir = dirent->kind == svn_node_dir;
    return SVN_NO_ERROR;
  }
  b->line.assign("{\"path\":");
  AppendJsonString(b->line, path);
  if (dirent->kind == svn_node_dir) {
    b->line.append(",\"kind\":\"dir\"}\n");
    ++b->dirs;
  } else if (dirent->kind == svn_node_file && dirent->size != SVN_INVALID_FILESIZE) {
    b->line.append(",\"kind\":\"file\",\"size\":");
    b->line.append(std::to_string(dirent->size));
    b->line.append("}\n");
    ++b->files;
    b->bytes += dirent->size;
  } else {
    // Returning an error ends the listing, so no plan with a gap in it is passed on as complete.
    return UsageError("list-tree met a node of unknown kind or size");
  }
  // The stream either writes all len bytes or returns an error, so len needs no check afterwards.
  apr_size_t len = b->line.size();
  return svn_stream_write(b->out, b->line.data(), &len);
}

// The same revision serves as peg and as operative revision: the URL is looked up as it was named
// in that revision, even if it has since been moved or deleted.
svn_error_t* ListRevisionAt(svn_client_ctx_t* ctx, const char* url, svn_revnum_t revision, svn_depth_t depth,
                            apr_uint32_t fields, svn_client_list_func2_t func, void* baton, apr_pool_t* pool) {
  svn_opt_revision_t rev{};
  rev.kind = svn_opt_revision_number;
  rev.value.number = revision;
  return svn_client_list4(url, &rev, &rev, /*patterns=*/nullptr, depth, fields, /*fetch_locks=*/FALSE,
                          /*include_externals=*/FALSE, func, baton, ctx, pool);
}

}  // namespace

std::span<const FeatureWord> RemoteReadsFeatures() { return kFeatures; }

svn_error_t* RunList(Invocation& inv) {
  ReadArgs args;
  SVN_ERR(ParseReadArgs(inv, ReadVerb::kList, &args));
  const char* url = nullptr;
  SVN_ERR(RevisionAndUrl(inv, args, &url));
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.NetworkSession(&ctx));
  ListBaton baton;
  baton.entries.reserve(32);
  // This depth yields the directory and its direct children, without descending further.
  SVN_ERR(ListRevisionAt(
      ctx, url, args.revision, svn_depth_immediates,
      SVN_DIRENT_KIND | SVN_DIRENT_SIZE | SVN_DIRENT_CREATED_REV | SVN_DIRENT_TIME | SVN_DIRENT_LAST_AUTHOR, ListOne,
      &baton, inv.pool()));
  // Can be decided only after the listing, since a file URL also lists without error and reports
  // just itself.
  if (!baton.url_reported || baton.url_kind != svn_node_dir)
    return UsageError("list takes a directory; use fetch-file for a file");
  // std::string compares bytes as unsigned values, so names starting with a non-ASCII character
  // come after those starting with an ASCII one.
  std::sort(baton.entries.begin(), baton.entries.end(),
            [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; });

  // The entries must be sorted, so they are all held once; the receipt
  // leaves memory as it is written instead of doubling them.
  ReceiptSpool receipt;
  // Holds the date text of one entry. It is cleared at the start of the next round, when the bytes
  // of the previous entry have already moved to the receipt.
  apr_pool_t* scratch = svn_pool_create(inv.pool());
  Document d = Document::Receipt();
  d.Key("revision").Int(args.revision);
  d.Key("entries").BeginArray();
  for (const ListEntry& e : baton.entries) {
    svn_pool_clear(scratch);
    d.BeginObject();
    d.Key("name").String(e.name);
    d.Key("kind").String(KindWord(e.kind));
    d.Key("size");
    // Directories have no size of their own, and a file whose size the server did not give is also
    // written as null.
    if (e.kind == svn_node_file && e.size != SVN_INVALID_FILESIZE) d.Int(e.size);
    else d.Null();
    d.Key("last_changed_revision").Int(e.created_rev);
    d.Key("last_changed_date");
    // A time of 0 means that no date is known; it becomes null instead of a date in 1970.
    if (e.time != 0) d.String(svn_time_to_cstring(e.time, scratch));
    else d.Null();
    d.Key("last_author");
    if (e.has_author) d.String(e.author);
    else d.Null();
    d.EndObject();
    receipt.Append(d.TakeBytes());
  }
  svn_pool_destroy(scratch);
  d.EndArray();
  // Adds what is still in the document after the last entry. With no entries this is the whole
  // receipt.
  receipt.Append(d.Finish());
  inv.SetReceipt(std::move(receipt));
  return SVN_NO_ERROR;
}

svn_error_t* RunFetchFile(Invocation& inv) {
  apr_pool_t* pool = inv.pool();
  ReadArgs args;
  const char* url = nullptr;
  const char* out = nullptr;
  SVN_ERR(ParseOutputRead(inv, ReadVerb::kFetchFile, &args, &url, &out));
  // Runs before the session is opened, so an output path that is taken is refused without
  // contacting the server.
  SVN_ERR(CheckOutputAbsent(out, pool));

  svn_ra_session_t* session = nullptr;
  SVN_ERR(OpenSession(inv, url, &session));
  const svn_revnum_t rev = args.revision;
  svn_node_kind_t kind = svn_node_unknown;
  // Asked first because it answers "none" for a missing path, which gives a plain message in place
  // of the library's error.
  SVN_ERR(svn_ra_check_path(session, "", rev, &kind, pool));
  if (kind == svn_node_none) return UsageError("path did not exist in that revision");
  if (kind != svn_node_file) return UsageError("fetch-file takes a file; use list for a directory");
  apr_hash_t* props = nullptr;
  // With a null stream only the properties are fetched. A symbolic link is thus refused before a
  // partial file exists.
  SVN_ERR(svn_ra_get_file(session, "", rev, /*stream=*/nullptr, /*fetched_rev=*/nullptr, &props, pool));
  if (IsSpecial(props)) return UsageError("special node (symbolic link) is not exported");

  PartialFile part;
  SVN_ERR(part.Create(out, pool));
  // The error is held and handed to Complete, not returned here, so that a failed transfer also
  // goes through the handling of the partial file.
  svn_error_t* err = svn_ra_get_file(session, "", rev, part.stream(), nullptr, nullptr, pool);
  apr_off_t size = 0;
  SVN_ERR(part.Complete(err, &size));

  Document d = Document::Receipt();
  d.Key("bytes").Int(size);
  d.Key("revision").Int(rev);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

svn_error_t* RunListTree(Invocation& inv) {
  apr_pool_t* pool = inv.pool();
  ReadArgs args;
  const char* url = nullptr;
  const char* out = nullptr;
  SVN_ERR(ParseOutputRead(inv, ReadVerb::kListTree, &args, &url, &out));
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.NetworkSession(&ctx));
  SVN_ERR(CheckOutputAbsent(out, pool));

  PartialFile part;
  SVN_ERR(part.Create(out, pool));
  TreeBaton baton;
  baton.out = part.stream();
  svn_error_t* err = ListRevisionAt(ctx, url, args.revision, svn_depth_infinity, SVN_DIRENT_KIND | SVN_DIRENT_SIZE,
                                    TreeOne, &baton, pool);
  // Set before Complete, so that a file URL takes the failure path and leaves no empty plan
  // behind. An error from the listing is kept as it is.
  if (!err && !baton.url_is_dir) err = UsageError("list-tree takes a directory; use fetch-file for a file");
  apr_off_t size = 0;
  SVN_ERR(part.Complete(err, &size));

  Document d = Document::Receipt();
  d.Key("revision").Int(args.revision);
  d.Key("dirs").Int(baton.dirs);
  d.Key("files").Int(baton.files);
  d.Key("bytes").Int(baton.bytes);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

// Places the manifest's files one by one and stops at the first error. Files placed before that
// point stay on disk, and no receipt is set.
svn_error_t* RunFetchTree(Invocation& inv) {
  apr_pool_t* pool = inv.pool();
  ReadArgs args;
  SVN_ERR(ParseReadArgs(inv, ReadVerb::kFetchTree, &args));
  if (!args.manifest_stdin) return UsageError("fetch-tree requires --manifest-stdin");
  // Repeats the test in RevisionAndUrl so that it comes before ReadManifest: a command without a
  // revision fails before standard input is read.
  if (!args.have_revision) return UsageError("fetch-tree requires --revision; history reads never default to HEAD");
  std::vector<PathPair> pairs;
  SVN_ERR(ReadManifest(inv, &pairs));
  const char* url = nullptr;
  SVN_ERR(RevisionAndUrl(inv, args, &url));
  const char* dest = nullptr;
  SVN_ERR(AbsoluteOutputPath(args.dest, "--dest must be an absolute directory", &dest, pool));
  // The destination must already exist as a real directory, and no parent of it may be a symbolic
  // link.
  SVN_ERR(CheckPathChain(dest, NodeKind::kDirectory, pool));
  if (pairs.empty()) return UsageError("fetch-tree needs at least one manifest pair");

  svn_ra_session_t* session = nullptr;
  // One session at the root serves all pairs, with each repos_path taken relative to it.
  SVN_ERR(OpenSession(inv, url, &session));
  const svn_revnum_t rev = args.revision;
  struct Placed {
    const char* path;
    apr_off_t bytes;
  };
  std::vector<Placed> placed;
  std::vector<const char*> skipped;
  apr_pool_t* scratch = svn_pool_create(pool);
  for (const PathPair& pair : pairs) {
    // Frees the memory of the previous pair, so use does not grow with the manifest. The
    // PartialFile made from this pool has left its scope by then.
    svn_pool_clear(scratch);
    const char* target = svn_dirent_join(dest, pair.local_path, scratch);
    // Missing parents pass this check and no folder is made here, so such a target fails in
    // Create.
    SVN_ERR(CheckPathChain(target, NodeKind::kAbsent, scratch));
    PartialFile part;
    SVN_ERR(part.Create(target, scratch));
    apr_hash_t* props = nullptr;
    // Content and properties come in one request. Unlike in fetch-file, a link is therefore
    // noticed only after its stored text is in the partial file, which is then removed.
    svn_error_t* err = svn_ra_get_file(session, pair.repos_path, rev, part.stream(), nullptr, &props, scratch);
    if (!err) err = svn_stream_close(part.stream());
    if (!err && IsSpecial(props)) {
      // A skipped link is no failure: it is listed in the receipt and the loop goes on. Failing to
      // remove its partial file does end the verb.
      SVN_ERR(part.Remove());
      skipped.push_back(pair.local_path);
      continue;
    }
    apr_off_t size = 0;
    if (!err) err = part.Finish(&size);
    // Errors from the transfer, the close and Finish meet here, so the partial file is discarded
    // in each of these cases.
    if (err) {
      part.Discard();
      return err;
    }
    placed.push_back(Placed{pair.local_path, size});
  }
  svn_pool_destroy(scratch);

  Document d = Document::Receipt();
  d.Key("revision").Int(rev);
  d.Key("files").BeginArray();
  for (const Placed& p : placed) {
    d.BeginObject();
    d.Key("path").String(p.path);
    d.Key("bytes").Int(p.bytes);
    d.EndObject();
  }
  d.EndArray();
  d.Key("skipped").BeginArray();
  for (const char* path : skipped) {
    d.BeginObject();
    d.Key("path").String(path);
    d.Key("reason").String("special");
    d.EndObject();
  }
  d.EndArray();
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
