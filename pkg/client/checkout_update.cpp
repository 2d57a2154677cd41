// checkout_update.cpp: checkout, update, sparse fetches, and the update receipt check and readers.
#include <sys/stat.h>

#include <cerrno>

#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/client/road.hpp"

namespace tavrel::client {
namespace {

// mkdir -p with mode 0755 for the folders it creates.
base::Status MakeFolders(const std::string& path) {
  std::string clean = base::CleanPath(path);
  std::string cur;
  size_t i = 0;
  // Each round takes a longer prefix. For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty
  // one before the leading slash is skipped, and i then passes the end.
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    cur = clean.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    // An existing entry is accepted at first, since mkdir reports EEXIST for folders and plain
    // files alike.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(base::ErrnoError("mkdir", cur, errno));
    // This tells the two apart. stat follows links, so a link to a folder passes, while a plain
    // file gives ENOTDIR.
    struct stat st;
    if (::stat(cur.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", cur, errno));
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::ErrnoError("mkdir", cur, ENOTDIR));
  }
  return base::Ok();
}

// A string made only of slashes becomes empty.
std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string SortedCompact(const base::json::Value& v) {
  base::json::EncodeOptions o;
  // Sorted keys make the text depend on the content of the value and not on the order in which
  // members were added.
  o.sort_keys = true;
  return base::json::Encode(v, o);
}

// Decodes output as a helper receipt with ok true; the member named key
// (any letter case) or null.
std::optional<base::json::Value> ReceiptMember(std::string_view output, std::string_view key) {
  base::json::DecodeOptions o;
  o.max_bytes = kNativeStdoutCap + 1;
  auto doc = base::json::Decode(output, o);
  if (!doc || !doc->is_object()) return std::nullopt;
  const base::json::Value* schema = detail::MemberFold(*doc, "schema");
  const base::json::Value* ok = detail::MemberFold(*doc, "ok");
  // A member of the wrong type does not decode at all.
  if (schema != nullptr && !schema->is_string() && !schema->is_null()) return std::nullopt;
  if (ok != nullptr && !ok->is_boolean() && !ok->is_null()) return std::nullopt;
  if (schema == nullptr || !schema->is_string() || schema->get<std::string>() != kNativeSchema) return std::nullopt;
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  const base::json::Value* m = detail::MemberFold(*doc, key);
  // A valid receipt without the member gives a JSON null, which differs from the nullopt of an
  // invalid receipt.
  if (m == nullptr) return base::json::Value();
  return *m;
}

}  // namespace

// The result is all or nothing: one bad entry discards the whole map and returns false. An empty
// list is valid and gives an empty map with true, so callers must test the flag and not the size.
std::pair<std::map<std::string, std::string>, bool> UpdateChanges(std::string_view output) {
  std::map<std::string, std::string> out;
  std::optional<base::json::Value> changes = ReceiptMember(output, "changes");
  if (!changes || changes->is_null() || !changes->is_array()) return {{}, false};
  for (const base::json::Value& c : *changes) {
    if (!c.is_object()) return {{}, false};
    const base::json::Value* path = detail::MemberFold(c, "path");
    const base::json::Value* action = detail::MemberFold(c, "action");
    if (path == nullptr || !path->is_string() || action == nullptr || !action->is_string()) return {{}, false};
    const std::string p = path->get<std::string>();
    const std::string a = action->get<std::string>();
    // Only canonical relative paths with the exact action A, U or D pass; a lower-case "a" makes
    // the whole list invalid.
    if (!IsCanonicalRelative(p) || (a != "A" && a != "U" && a != "D")) return {{}, false};
    // If a path is listed twice, the later action replaces the earlier one.
    out[p] = a;
  }
  return {std::move(out), true};
}

// The flag separates a valid empty list from an unusable receipt. Entries only have to be strings
// here; the path rule for conflicts is applied in CheckUpdateReceipt.
std::pair<std::vector<std::string>, bool> UpdateConflicts(std::string_view output) {
  std::optional<base::json::Value> conflicts = ReceiptMember(output, "conflicts");
  if (!conflicts || conflicts->is_null() || !conflicts->is_array()) return {{}, false};
  std::vector<std::string> out;
  for (const base::json::Value& c : *conflicts) {
    if (!c.is_string()) return {{}, false};
    out.push_back(c.get<std::string>());
  }
  return {std::move(out), true};
}

// There is no flag here: a missing list, an invalid receipt and one bad entry all give an empty
// list.
std::vector<std::string> UpdateLeftOut(std::string_view output) {
  std::optional<base::json::Value> left = ReceiptMember(output, "left_out");
  if (!left || !left->is_array()) return {};
  std::vector<std::string> out;
  for (const base::json::Value& p : *left) {
    if (!p.is_string()) return {};
    const std::string path = p.get<std::string>();
    // The canonical rule but for the administrative name, which is what the
    // list is about.
    const size_t slash = path.rfind('/');
    // "a/b/.svn" splits into the parent "a/b" and the name ".svn". A bare ".svn" has an empty
    // parent, which is accepted below.
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The name is compared without regard to letter case, so ".SVN" passes too, but the parent
    // must be canonical.
    if (!base::EqualFold(name, ".svn") || (!parent.empty() && !IsCanonicalRelative(parent))) return {};
    out.push_back(path);
  }
  return out;
}

// Turns a helper receipt into the text that the readers above accept. The revision, the conflict
// list and the change list must all be valid, and an empty conflict list passes while a missing
// one fails.
base::Result<std::string> CheckUpdateReceipt(const Receipt& receipt) {
  TAVREL_TRY(NativeRevisionValue(receipt, "revision", false));
  auto conflicts = receipt.find("conflicts");
  if (conflicts == receipt.end() || !conflicts->is_array()) return base::Fail("native SVN: missing conflict list");
  for (const base::json::Value& c : *conflicts) {
    if (!c.is_string() || !IsCanonicalRelative(c.get<std::string>())) {
      return base::Fail("native SVN: invalid conflict path");
    }
  }
  std::string text = SortedCompact(receipt);
  // The check runs on the encoded text and not on the receipt, so the returned string is known to
  // be readable by UpdateChanges. This also covers the schema and the ok member, which
  // ReceiptMember tests.
  if (!UpdateChanges(text).second) return base::Fail("native SVN: missing or invalid incoming changes");
  return text;
}

base::Result<std::string> ExecClient::Checkout(const base::Context& ctx, const std::string& url,
                                               const std::string& local) {
  struct stat st;
  // The .svn entry decides between a fresh checkout and resuming an earlier one.
  if (::stat(base::JoinPath(local, ".svn").c_str(), &st) != 0) {
    TAVREL_TRY(MakeFolders(local));
    return road_->CheckoutFresh(ctx, url, local);
  }
  // The road checks the working copy before Cleanup and Update run, so a refusal comes before
  // either has touched it.
  TAVREL_TRY(road_->CheckResume(ctx, url, local));
  logger().Debugf("WC exists at %s → cleanup+update", local);
  TAVREL_TRY(Cleanup(ctx, local));
  return Update(ctx, local);
}

base::Result<std::string> ExecClient::HelperRoad::CheckoutFresh(const base::Context& ctx, const std::string& url,
                                                                const std::string& local) {
  // The feature is required up front because CheckUpdateReceipt rejects a receipt without a change
  // list.
  TAVREL_TRY(c_.NativeRequireFeature(ctx, "update_changes"));
  if (!base::IsAbsPath(local)) return base::Fail("native checkout requires absolute destination");
  Receipt r =
      TAVREL_TRY(c_.NativeRemoteInput(ctx, {}, std::nullopt, {"checkout", "--url", url, "--wc", local, "--force"}));
  return CheckUpdateReceipt(r);
}

base::Result<std::string> ExecClient::CliRoad::CheckoutFresh(const base::Context& ctx, const std::string& url,
                                                             const std::string& local) {
  CliResult r = c_.Run(ctx, {}, {"checkout", "--force", url, local});
  if (!r.err) return base::Fail(r.err.error());
  // The output is returned as it came, without CheckUpdateReceipt, so callers cannot count on a
  // JSON receipt from this road. The explicit move is needed because a member of a local is not
  // moved implicitly.
  return std::move(r.output);
}

base::Status ExecClient::HelperRoad::CheckResume(const base::Context& ctx, const std::string& url,
                                                 const std::string& local) {
  NativeInfoEntry info = TAVREL_TRY(c_.NativeInfo(ctx, local));
  // Only trailing slashes are ignored: "repo/trunk/" matches "repo/trunk", but a difference in
  // letter case does not match.
  if (TrimSlashes(info.URL) != TrimSlashes(url)) {
    return base::Fail("native checkout resume URL does not match working copy");
  }
  return base::Ok();
}

// This road accepts any working copy, so on a resume Checkout goes straight on to Cleanup and
// Update.
base::Status ExecClient::CliRoad::CheckResume(const base::Context&, const std::string&, const std::string&) {
  return base::Ok();
}

base::Result<std::string> ExecClient::CheckoutDepthEmpty(const base::Context& ctx, const std::string& url,
                                                         const std::string& local) {
  struct stat st;
  // lstat does not follow links, so even a dangling link named .svn counts as an existing working
  // copy and is refused.
  if (::lstat(base::JoinPath(local, ".svn").c_str(), &st) == 0) {
    return base::Fail("sparse checkout refuses an existing working copy");
  } else if (errno != ENOENT) {
    // Only ENOENT proves that nothing is there. Other errors, such as a denied search permission,
    // stop the checkout before a folder is made.
    return base::Fail(base::ErrnoError("lstat", base::JoinPath(local, ".svn"), errno));
  }
  TAVREL_TRY(MakeFolders(local));
  return road_->CheckoutDepthEmpty(ctx, url, local);
}

base::Result<std::string> ExecClient::HelperRoad::CheckoutDepthEmpty(const base::Context& ctx, const std::string& url,
                                                                     const std::string& local) {
  TAVREL_TRY(c_.NativeRequireFeature(ctx, "sparse_checkout_v1"));
  if (!base::IsAbsPath(local)) return base::Fail("native sparse checkout requires absolute destination");
  // The call matches CheckoutFresh but for the depth, and the receipt must pass the same check,
  // change list included.
  Receipt r = TAVREL_TRY(c_.NativeRemoteInput(
      ctx, {}, std::nullopt, {"checkout", "--url", url, "--wc", local, "--force", "--depth", "empty"}));
  return CheckUpdateReceipt(r);
}

base::Result<std::string> ExecClient::CliRoad::CheckoutDepthEmpty(const base::Context& ctx, const std::string& url,
                                                                  const std::string& local) {
  CliResult r = c_.Run(ctx, {}, {"checkout", "--force", "--depth", "empty", url, local});
  if (!r.err) return base::Fail(r.err.error());
  return std::move(r.output);
}

base::Result<std::string> ExecClient::Update(const base::Context& ctx, const std::string& local) {
  return road_->Update(ctx, local);
}

base::Result<std::string> ExecClient::HelperRoad::Update(const base::Context& ctx, const std::string& local) {
  TAVREL_TRY(c_.NativeRequireFeature(ctx, "update_changes"));
  std::vector<std::string> args = {"update", "--wc", local};
  // The option is never dropped silently: if it is set and the helper lacks the feature, the
  // update fails before it starts.
  if (c_.keep_missing_) {
    TAVREL_TRY(c_.NativeRequireFeature(ctx, "update_keep_missing_v1"));
    args.push_back("--keep-missing");
  }
  Receipt r = TAVREL_TRY(c_.NativeRemoteInput(ctx, local, std::nullopt, std::move(args)));
  return CheckUpdateReceipt(r);
}

base::Result<std::string> ExecClient::CliRoad::Update(const base::Context& ctx, const std::string& local) {
  // The target is "." and local goes to Run separately, so the path does not appear among the svn
  // arguments, where an "@" in it would be read as a peg revision.
  CliResult r = c_.Run(ctx, local, {"update", "."});
  if (!r.err) return base::Fail(r.err.error());
  return std::move(r.output);
}

base::Result<std::string> ExecClient::UpdateDepthEmpty(const base::Context& ctx, const std::string& root,
                                                       const std::vector<std::string>& paths) {
  return road_->UpdateDepthEmpty(ctx, root, paths);
}

base::Result<std::string> ExecClient::HelperRoad::UpdateDepthEmpty(const base::Context& ctx, const std::string& root,
                                                                   const std::vector<std::string>& paths) {
  TAVREL_TRY(c_.NativeRequireFeature(ctx, "update_changes"));
  // Both features are tested before the loop, so a missing one cannot stop the work after some
  // batches have been applied.
  if (c_.keep_missing_) TAVREL_TRY(c_.NativeRequireFeature(ctx, "update_keep_missing_v1"));
  std::vector<std::string> rel = TAVREL_TRY(NativeRelatives(root, paths));
  // No paths means no helper run, and the result is an empty string and not a receipt. The
  // command-line road differs: there an empty list updates the root itself.
  if (rel.empty()) return std::string();
  std::vector<std::vector<std::string>> batches = NativeBatches(rel);
  Receipt merged;
  int64_t revision = 0;
  base::json::Value changes = base::json::Value::array();
  base::json::Value conflicts = base::json::Value::array();
  for (size_t i = 0; i < batches.size(); ++i) {
    // A context that ends between batches stops the loop; batches already run stay applied, and
    // their changes are not returned.
    TAVREL_TRY(ctx.Err());
    std::vector<std::string> args = {"update", "--wc", root, "--depth", "empty"};
    if (c_.keep_missing_) args.push_back("--keep-missing");
    // The separator ends the options, so a path that begins with a dash is still taken as a path.
    args.push_back("--");
    args.insert(args.end(), batches[i].begin(), batches[i].end());
    // Inside the lambda TAVREL_TRY returns into batch and not out of the method, so the error can
    // be wrapped with its position, such as "2/3" for the second of three batches.
    auto batch = [&]() -> base::Result<Receipt> {
      Receipt r = TAVREL_TRY(c_.NativeRemoteInput(ctx, root, std::nullopt, std::move(args)));
      TAVREL_TRY(CheckUpdateReceipt(r));
      return r;
    }();
    if (!batch) {
      return base::Fail(base::Errorf("native update batch %d/%d: %w", i + 1, batches.size(), batch.error()));
    }
    // Batches run one after another and may reach different revisions; 41 followed by 43 gives 43.
    // The dereference relies on CheckUpdateReceipt having accepted this same value inside the
    // lambda.
    revision = std::max(revision, *NativeRevisionValue(*batch, "revision", false));
    for (const auto& c : (*batch)["changes"]) changes.push_back(c);
    for (const auto& c : (*batch)["conflicts"]) conflicts.push_back(c);
    // The move comes last because the loops above still read the batch. The final batch thus
    // supplies members such as schema and ok, and the three collected values replace its own
    // below.
    merged = std::move(*batch);
  }
  merged["revision"] = revision;
  merged["changes"] = std::move(changes);
  merged["conflicts"] = std::move(conflicts);
  // The merged receipt goes through the same check as a single one, so callers get the same form
  // however many batches ran. A path changed in two batches stays listed twice, and UpdateChanges
  // keeps the later action.
  return CheckUpdateReceipt(merged);
}

base::Result<std::string> ExecClient::CliRoad::UpdateDepthEmpty(const base::Context& ctx, const std::string& root,
                                                                const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"update", "--depth", "empty"};
  // Without paths the separator is left out too, and the command acts on the folder given to Run.
  if (!paths.empty()) {
    args.push_back("--");
    for (std::string& p : Relativize(root, paths)) args.push_back(std::move(p));
  }
  CliResult r = c_.Run(ctx, root, std::move(args));
  if (!r.err) return base::Fail(r.err.error());
  return std::move(r.output);
}

base::Result<std::string> ExecClient::FetchSparsePath(const base::Context& ctx, const std::string& root,
                                                      const std::string& path) {
  if (!base::IsAbsPath(root) || !base::IsAbsPath(path)) {
    return base::Fail("sparse fetch requires absolute working-copy and target paths");
  }
  auto rel = NativeRelatives(root, {path});
  // An error and an unexpected number of results are reported alike, and front below relies on
  // there being exactly one.
  if (!rel || rel->size() != 1) return base::Fail("sparse fetch requires one path inside the working copy");
  // Both forms of the path are passed on: the helper road uses the relative one, while the
  // command-line road relativizes the absolute one itself.
  return road_->FetchSparsePath(ctx, root, path, rel->front());
}

base::Result<std::string> ExecClient::HelperRoad::FetchSparsePath(const base::Context& ctx, const std::string& root,
                                                                  const std::string&, const std::string& rel) {
  TAVREL_TRY(c_.NativeRequireFeature(ctx, "sparse_update_parents_v1"));
  if (!IsCanonicalRelative(rel)) {
    return base::Fail("native sparse fetch requires a relative path inside the working copy");
  }
  // With --parents, missing parent folders are fetched as well, so the target need not have its
  // parent in the sparse working copy yet.
  Receipt r = TAVREL_TRY(c_.NativeRemoteInput(ctx, root, std::nullopt,
                                              {"update", "--wc", root, "--depth", "empty", "--parents", "--", rel}));
  return CheckUpdateReceipt(r);
}

base::Result<std::string> ExecClient::CliRoad::FetchSparsePath(const base::Context& ctx, const std::string& root,
                                                               const std::string& path, const std::string&) {
  // Externals are left out, so fetching one path does not pull in the folders that svn:externals
  // properties name.
  std::vector<std::string> args = {"update", "--depth", "empty", "--parents", "--ignore-externals", "--"};
  for (std::string& p : Relativize(root, {path})) args.push_back(std::move(p));
  CliResult r = c_.Run(ctx, root, std::move(args));
  if (!r.err) return base::Fail(r.err.error());
  return std::move(r.output);
}

}  // namespace tavrel::client
