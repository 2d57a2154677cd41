// remote_mutations.cpp: remote file delete and remote tree move, each one
// commit through the repository-access commit editor, bound to an exact
// repository and the head revision the caller saw.
#include <cstring>
#include <string_view>
#include <vector>

#include <apr_hash.h>
#include <apr_strings.h>
#include <svn_client.h>
#include <svn_delta.h>
#include <svn_dirent_uri.h>
#include <svn_path.h>
#include <svn_pools.h>
#include <svn_props.h>
#include <svn_ra.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/rules.hpp"
#include "native/tavrel-svn/verbs.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"remote_tree_move_bound_v1", true},    // remote-tree-move
    {"remote_file_delete_bound_v1", true},  // remote-file-delete
};

// Both verbs answer with this one text, so it names the destination as optional although a delete
// that carries one is refused.
constexpr char kUsage[] =
    "usage: remote mutation --url ROOT --uuid UUID --revision N --operation-id UUID --message TEXT -- SOURCE "
    "[DESTINATION]";
constexpr char kInvalid[] = "invalid bound remote tree mutation";
constexpr char kCommitIdProp[] = "tavrel:commit-id";
// Counted in bytes with strlen, not in characters: 4096 bytes pass and 4097 are refused.
constexpr size_t kMaxMessageBytes = 4096;
constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxSegments = 64;

// The text fields from argv are borrowed pointers, not copies. ParseMutation fills everything but
// source_kind and source_url, which CheckBinding sets once the repository has answered. A null
// destination marks a delete, and DriveDirectory skips it on that ground.
struct Mutation {
  bool move = false;
  const char* root = nullptr;
  const char* uuid = nullptr;
  svn_revnum_t base = SVN_INVALID_REVNUM;
  const char* operation_id = nullptr;
  const char* message = nullptr;
  const char* source = nullptr;
  const char* destination = nullptr;  // moves only
  svn_node_kind_t source_kind = svn_node_unknown;
  const char* source_url = nullptr;
};

// 36 characters, hyphens at 8, 13, 18 and 23, lower-case hexadecimal digits
// elsewhere, not all of them zero.
bool IsUuidForm(std::string_view text) {
  // The length goes first, so the fixed hyphen positions below always lie inside the text.
  if (text.size() != 36) return false;
  bool nonzero = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    // Hyphens never reach this line, so an all-zero identifier leaves nonzero false and is
    // refused.
    if (c != '0') nonzero = true;
  }
  return nonzero;
}

bool IsMutationPath(const char* path) {
  const std::string_view p(path);
  if (p.size() > kMaxPathBytes || !IsRelativeDataPath(p)) return false;
  // A path with n slashes has n + 1 segments, so the count starts at one: "a/b.txt" has one slash
  // and two segments.
  size_t segments = 1;
  for (char c : p) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 name are negative and would fall under
    // 0x20; the cast keeps such names allowed.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
    if (c == '/') ++segments;
  }
  return segments <= kMaxSegments && svn_relpath_is_canonical(path);
}

// a equals b followed by a slash and more.
bool IsBelow(std::string_view a, std::string_view b) {
  // The size test must come first because it makes a[b.size()] a valid index. The slash test
  // separates true descent from a shared prefix: "a/b.txtc" is not below "a/b.txt", as the byte
  // after the prefix is 'c'.
  return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
}

// Caller learns that no commit was begun: the cause's code, the fixed text,
// and the cause's whole chain behind it.
svn_error_t* CommitNotSent(svn_error_t* cause) {
  // Success passes through as null, so the result of a check can be wrapped without testing it
  // first.
  if (!cause) return SVN_NO_ERROR;
  return svn_error_create(cause->apr_err, cause, "tavrel.commit-not-sent");
}

svn_error_t* ParseMutation(Invocation& inv, bool move, Mutation* m) {
  // The count includes the program name and the verb, so a move's last argument is argv[14] and a
  // delete's is argv[13]. Checking the count first keeps every index below in range.
  const int expected = move ? 15 : 14;
  const char* const* argv = inv.argv();
  if (inv.argc() != expected) return UsageError(kUsage);
  constexpr std::pair<int, std::string_view> kKeywords[] = {{2, "--url"},          {4, "--uuid"},     {6, "--revision"},
                                                            {8, "--operation-id"}, {10, "--message"}, {12, "--"}};
  // Keywords are matched by position only, so a value that looks like a keyword, such as a message
  // reading "--url", is still taken as a value.
  for (const auto& [at, keyword] : kKeywords)
    if (keyword != argv[at]) return UsageError(kUsage);
  m->move = move;
  m->root = argv[3];
  m->uuid = argv[5];
  long n = 0;
  if (!ParseLong32(argv[7], &n) || n < 0) return UsageError("--revision must be a non-negative number");
  m->base = n;
  m->operation_id = argv[9];
  m->message = argv[11];
  m->source = argv[13];
  m->destination = move ? argv[14] : nullptr;
  return SVN_NO_ERROR;
}

// Steps 1 to 7 of the binding check; every failure here means that nothing
// was sent to the repository.
svn_error_t* CheckBinding(Invocation& inv, Mutation* m, svn_ra_session_t** session_out) {
  apr_pool_t* pool = inv.pool();
  const size_t message_len = std::strlen(m->message);
  // The tests run left to right and stop at the first failure. All of them are local, so a
  // malformed request never opens a session.
  bool valid = m->base >= 0 && IsUuidForm(m->uuid) && IsUuidForm(m->operation_id) && message_len > 0 &&
               message_len <= kMaxMessageBytes && IsMutationPath(m->source);
  // The destination is looked at only for a move, since it is null for a delete. Overlap is
  // refused both ways because DriveDirectory could not express it: moving "a/b" to "a/b/c" would
  // delete "a/b" and then try to open it as the parent of "c".
  if (valid && m->move) {
    valid = IsMutationPath(m->destination) && std::strcmp(m->source, m->destination) != 0 &&
            !IsBelow(m->source, m->destination) && !IsBelow(m->destination, m->source);
  }
  if (!valid) return UsageError(kInvalid);

  const char* canonical = nullptr;
  SVN_ERR(CanonicalUrl(m->root, &canonical, pool));
  // The caller's spelling must already be canonical, because the same text is compared with the
  // repository's own root below and repeated in the receipt.
  if (std::strcmp(canonical, m->root) != 0) return UsageError("remote tree root URL must be canonical");

  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.NetworkSession(&ctx));
  svn_ra_session_t* session = nullptr;
  SVN_ERR(svn_client_open_ra_session2(&session, m->root, /*wc_abspath=*/nullptr, ctx, pool, pool));

  const char* repos_root = nullptr;
  const char* repos_uuid = nullptr;
  SVN_ERR(svn_ra_get_repos_root2(session, &repos_root, pool));
  SVN_ERR(svn_ra_get_uuid2(session, &repos_uuid, pool));
  // The URL must be the repository root itself, not a folder in it. That makes every path sent
  // through this session relative to the root.
  if (std::strcmp(repos_root, m->root) != 0 || std::strcmp(repos_uuid, m->uuid) != 0)
    return UsageError("remote tree repository binding changed");

  svn_revnum_t youngest = SVN_INVALID_REVNUM;
  SVN_ERR(svn_ra_get_latest_revnum(session, &youngest, pool));
  // Any newer commit refuses the request, even one that touched other paths. The base is also
  // handed to the editor's open, delete and copy calls in Publish.
  if (youngest != m->base) return UsageError("remote tree revision changed before publication");

  SVN_ERR(svn_ra_check_path(session, m->source, m->base, &m->source_kind, pool));
  if (m->source_kind != svn_node_file && m->source_kind != svn_node_dir)
    return UsageError("remote tree source is absent");

  if (m->move) {
    svn_node_kind_t kind = svn_node_unknown;
    SVN_ERR(svn_ra_check_path(session, m->destination, m->base, &kind, pool));
    if (kind != svn_node_none) return UsageError("remote tree destination already exists");
    // For a destination directly under the root the dirname is "", which asks about the root
    // itself. A parent that is a file is refused just like a missing one.
    SVN_ERR(svn_ra_check_path(session, svn_relpath_dirname(m->destination, pool), m->base, &kind, pool));
    if (kind != svn_node_dir) return UsageError("remote tree destination parent is absent");
  } else if (m->source_kind != svn_node_file) {
    return UsageError("explicit remote file delete cannot delete a directory");
  }
  // This is the copy source handed to the editor, which must be a URL; the library call escapes
  // the path's special bytes, which plain joining would not.
  m->source_url = svn_path_url_add_component2(m->root, m->source, pool);
  *session_out = session;
  return SVN_NO_ERROR;
}

// The library calls this after a successful commit; the baton is the new_rev that Publish passed
// in.
svn_error_t* RecordRevision(const svn_commit_info_t* info, void* baton, apr_pool_t*) {
  *static_cast<svn_revnum_t*>(baton) = info->revision;
  return SVN_NO_ERROR;
}

// Drives directory dir (relative to the root; "" for the root itself):
// deletes and adds its direct children among the two paths, then opens the
// child directories that lead to deeper ones, in the order first met.
svn_error_t* DriveDirectory(const svn_delta_editor_t* editor, const Mutation& m, const char* dir, void* dir_baton,
                            apr_pool_t* pool) {
  std::vector<const char*> children;
  const char* paths[] = {m.source, m.destination};
  for (int which = 0; which < 2; ++which) {
    const char* path = paths[which];
    if (!path) continue;
    // The result is null when path does not lie under dir and empty when it is dir itself; neither
    // leaves work here. For dir "" the whole path comes back.
    const char* rest = svn_relpath_skip_ancestor(dir, path);
    if (!rest || !*rest) continue;
    const char* slash = std::strchr(rest, '/');
    if (!slash) {
      // Index 0 is the source, so within one directory the deletion is sent before the copy is
      // added.
      if (which == 0) {
        SVN_ERR(editor->delete_entry(path, m.base, dir_baton, pool));
      } else {
        void* baton = nullptr;
        if (m.source_kind == svn_node_dir) {
          // Adding with a source URL and revision copies the whole tree on the server, so the
          // directory is closed at once without visiting its children.
          SVN_ERR(editor->add_directory(path, dir_baton, m.source_url, m.base, pool, &baton));
          SVN_ERR(editor->close_directory(baton, pool));
        } else {
          SVN_ERR(editor->add_file(path, dir_baton, m.source_url, m.base, pool, &baton));
          SVN_ERR(editor->close_file(baton, /*text_checksum=*/nullptr, pool));
        }
      }
      continue;
    }
    const char* child = svn_relpath_join(dir, apr_pstrmemdup(pool, rest, static_cast<apr_size_t>(slash - rest)), pool);
    // With two paths at most, comparing with the first child is enough to avoid duplicates. Moving
    // "a/b.txt" to "a/moved.txt" gives "a" twice but opens it once, as the editor requires;
    // "a/sub" to "x/sub-moved" opens "a" and then "x".
    if (children.empty() || std::strcmp(children.front(), child) != 0) children.push_back(child);
  }
  for (const char* child : children) {
    void* baton = nullptr;
    SVN_ERR(editor->open_directory(child, dir_baton, m.base, pool, &baton));
    // Each level adds one segment to dir, so the recursion ends and kMaxSegments bounds its depth.
    SVN_ERR(DriveDirectory(editor, m, child, baton, pool));
    SVN_ERR(editor->close_directory(baton, pool));
  }
  return SVN_NO_ERROR;
}

svn_error_t* Publish(Invocation& inv, svn_ra_session_t* session, const Mutation& m, svn_revnum_t* new_rev) {
  apr_pool_t* pool = inv.pool();
  apr_hash_t* revprops = apr_hash_make(pool);
  apr_hash_set(revprops, SVN_PROP_REVISION_LOG, APR_HASH_KEY_STRING, svn_string_create(m.message, pool));
  // Both properties are part of the commit itself, so no revision appears without its message or
  // its identifier.
  apr_hash_set(revprops, kCommitIdProp, APR_HASH_KEY_STRING, svn_string_create(m.operation_id, pool));
  const svn_delta_editor_t* editor = nullptr;
  void* edit_baton = nullptr;
  SVN_ERR(svn_ra_get_commit_editor3(session, &editor, &edit_baton, revprops, RecordRevision, new_rev,
                                    /*lock_tokens=*/nullptr, /*keep_locks=*/TRUE, pool));
  // SVN_ERR returns from the enclosing function; inside the lambda it returns into err, so every
  // failed step reaches the abort below.
  svn_error_t* err = [&]() -> svn_error_t* {
    void* root_baton = nullptr;
    SVN_ERR(editor->open_root(edit_baton, m.base, pool, &root_baton));
    SVN_ERR(DriveDirectory(editor, m, "", root_baton, pool));
    SVN_ERR(editor->close_directory(root_baton, pool));
    return editor->close_edit(edit_baton, pool);
  }();
  if (err) {
    // The outcome is unknown from here on; the abort is only tidiness.
    svn_error_clear(editor->abort_edit(edit_baton, pool));
    return err;
  }
  // new_rev stays invalid if the callback never ran. With base 1, a result of 2 is accepted, while
  // 1 or an invalid number is reported as unconfirmed.
  if (!SVN_IS_VALID_REVNUM(*new_rev) || *new_rev <= m.base)
    return UsageError("remote mutation has no confirmed revision");
  return SVN_NO_ERROR;
}

svn_error_t* RunMutation(Invocation& inv, bool move) {
  Mutation m;
  SVN_ERR(ParseMutation(inv, move, &m));
  svn_ra_session_t* session = nullptr;
  // Only the binding check is wrapped. Errors from Publish stay bare, because by then a commit may
  // have been made.
  SVN_ERR(CommitNotSent(CheckBinding(inv, &m, &session)));
  svn_revnum_t new_rev = SVN_INVALID_REVNUM;
  SVN_ERR(Publish(inv, session, m, &new_rev));

  Document d = Document::Receipt();
  // The order of the keys is part of the output: the tests compare the receipt as one whole
  // string.
  if (!move) d.Key("mutation").String("delete-file");
  d.Key("revision").Int(new_rev);
  d.Key("base_revision").Int(m.base);
  d.Key("uuid").String(m.uuid);
  d.Key("root_url").String(m.root);
  d.Key("operation_id").String(m.operation_id);
  d.Key("source").String(m.source);
  if (move) d.Key("destination").String(m.destination);
  else d.Key("message").String(m.message);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

}  // namespace

std::span<const FeatureWord> RemoteMutationsFeatures() { return kFeatures; }

svn_error_t* RunRemoteTreeMove(Invocation& inv) { return RunMutation(inv, /*move=*/true); }

svn_error_t* RunRemoteFileDelete(Invocation& inv) { return RunMutation(inv, /*move=*/false); }

}  // namespace tavrel::svnhelper
