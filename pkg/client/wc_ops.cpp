// wc_ops.cpp: working-copy operations: information, status, scheduling, revert, resolve, properties, cleanup.
#include "pkg/base/format.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/client/road.hpp"
#include "pkg/client/xml.hpp"

namespace tavrel::client {
namespace {

// Command-line arguments: args, then "--" and the targets relative to root
// when there are any.
std::vector<std::string> WithTargets(std::vector<std::string> args, const std::string& root,
                                     const std::vector<std::string>& paths) {
  // Without paths no "--" is added either, so svn gets the bare command and applies its own
  // default target or its own complaint about a missing one.
  if (paths.empty()) return args;
  // The separator ends option parsing; without it a file whose name begins with a dash would be
  // read as an option.
  args.push_back("--");
  for (std::string& p : Relativize(root, paths)) args.push_back(std::move(p));
  return args;
}

// Turns a finished svn run into a Result. On failure only the error is kept and the captured
// output is dropped, which is why CliRoad::Status builds its own message instead of calling this.
base::Result<std::string> CliOutput(CliResult r) {
  if (!r.err) return base::Fail(r.err.error());
  // A member of a by-value parameter is not moved implicitly, so without std::move the whole
  // output would be copied.
  return std::move(r.output);
}

// Strings come back without their JSON quotes and null becomes empty text. Other kinds are
// encoded, so a number 5 gives "5" instead of failing the entry.
std::string JsonText(const base::json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return base::json::Encode(v);
}

}  // namespace

namespace detail {

// Tolerant reader of one decoded status element. Only a non-object or the root yields nothing; a
// missing member leaves its field at the default, so an element without "path" still becomes an
// entry. It must agree with ReadWrittenStatusEntry on the texts that one accepts, and the tests
// compare the two.
std::optional<StatusEntry> NativeStatusEntry(const base::json::Value& e) {
  if (!e.is_object()) return std::nullopt;
  StatusEntry s;
  if (auto p = e.find("path"); p != e.end() && p->is_string()) s.Path = p->get<std::string>();
  // The root is dropped here, so the helper road never reports "." while the command-line road
  // does.
  if (s.Path == ".") return std::nullopt;
  // The flag rests on this member alone, and a value that is not boolean counts as false. An item
  // text of "conflicted" does not set it, unlike in CliRoad::Status.
  if (auto c = e.find("conflicted"); c != e.end()) s.Conflicted = c->is_boolean() && c->get<bool>();
  if (auto i = e.find("item"); i != e.end()) s.Item = JsonText(*i);
  if (auto p = e.find("props"); p != e.end()) s.Props = JsonText(*p);
  return s;
}

// Reads an element by comparing its raw text with one fixed layout, without building a JSON value.
// False means only that the text has another form, and out is then untouched. True means the
// element is dealt with, even when nothing was appended.
bool ReadWrittenStatusEntry(std::string_view element, std::vector<StatusEntry>& out) {
  std::string_view rest = element;
  // The text after prefix up to the next quote, when rest starts with prefix
  // and that text holds no escape.
  auto text = [&](std::string_view prefix, std::string_view& value) {
    // Each successful call consumes its part of rest, so the calls must follow the order of the
    // members in the text. A failed call may leave rest half consumed, which does no harm because
    // the function then returns at once.
    if (!rest.starts_with(prefix)) return false;
    rest.remove_prefix(prefix.size());
    const size_t quote = rest.find('"');
    if (quote == std::string_view::npos) return false;
    value = rest.substr(0, quote);
    if (value.find('\\') != std::string_view::npos) return false;
    rest.remove_prefix(quote + 1);
    return true;
  };
  std::string_view path, item, props;
  if (!text(R"({"path":")", path) || !text(R"(,"item":")", item) || !text(R"(,"props":")", props)) return false;
  bool conflicted = false;
  // What is left must match to the last byte. A trailing space, a further member or
  // "conflicted":false therefore declines the element.
  if (rest == R"(,"conflicted":true})") {
    conflicted = true;
  } else if (rest != "}") {
    return false;
  }
  // The root is accepted but not stored, matching the empty result of NativeStatusEntry for the
  // same path.
  if (path == ".") return true;
  // The three views point into element, so the entry takes its own copies before the caller's text
  // goes away.
  out.push_back(StatusEntry{
      .Path = std::string(path), .Item = std::string(item), .Props = std::string(props), .Conflicted = conflicted});
  return true;
}

// Reads a receipt that is already decoded as a whole. A missing or non-array "entries" gives an
// empty list, not an error.
std::vector<StatusEntry> NativeStatusEntries(const Receipt& r) {
  std::vector<StatusEntry> out;
  auto entries = r.find("entries");
  if (entries == r.end() || !entries->is_array()) return out;
  for (const auto& e : *entries) {
    if (auto s = NativeStatusEntry(e)) out.push_back(std::move(*s));
  }
  return out;
}

// Runs one local helper command per batch of the canonical targets of
// paths: prefix, "--", the batch. The first failure ends the run (earlier
// batches stay applied); no target left runs nothing.
base::Status RunBatches(ExecClient& c, const base::Context& ctx, const std::string& root,
                        const std::vector<std::string>& prefix, const std::vector<std::string>& paths) {
  // All targets are converted before the first command, so a path that cannot be converted fails
  // the call before any batch has been applied.
  std::vector<std::string> rel = TAVREL_TRY(NativeRelatives(root, paths));
  // Read before the first batch, because the commands may change the metadata that the stamp
  // describes.
  const std::optional<MetadataStamp> known = c.TransportKnownNow(root);
  for (const std::vector<std::string>& batch : NativeBatches(rel)) {
    // NativeRun takes the arguments by move, so each batch starts from a fresh copy of prefix.
    std::vector<std::string> args = prefix;
    args.push_back("--");
    args.insert(args.end(), batch.begin(), batch.end());
    TAVREL_TRY(c.NativeRun(ctx, root, std::move(args)));
  }
  // Reached only when no batch failed; after a failure the early return above skips it and the
  // earlier knowledge is not carried over.
  if (known) c.CarryTransport(root, *known);
  return base::Ok();
}

}  // namespace detail

// --- Add, Delete, DeleteKeepLocal, Revert, Resolve and the properties ---

base::Result<std::string> ExecClient::Add(const base::Context& ctx, const std::string& root,
                                          const std::vector<std::string>& paths) {
  // The public methods hand the call to the road in use: HelperRoad runs the local helper, CliRoad
  // runs svn. A rule that must hold on both roads belongs before this hand-over, as in PropSet.
  return road_->Add(ctx, root, paths);
}

base::Result<std::string> ExecClient::HelperRoad::Add(const base::Context& ctx, const std::string& root,
                                                      const std::vector<std::string>& paths) {
  TAVREL_TRY(detail::RunBatches(c_, ctx, root, {"add", "--wc", root}, paths));
  // Success on this road is an empty string, while CliRoad returns what svn printed. Callers
  // cannot rely on the text.
  return std::string();
}

base::Result<std::string> ExecClient::CliRoad::Add(const base::Context& ctx, const std::string& root,
                                                   const std::vector<std::string>& paths) {
  // Depth "empty" adds just the named paths, so the children of a named folder must be listed
  // themselves. "--parents" also schedules parent folders that are not yet versioned.
  return CliOutput(c_.Run(ctx, root, WithTargets({"add", "--parents", "--depth", "empty"}, root, paths)));
}

base::Result<std::string> ExecClient::HelperRoad::ScheduleDeletion(const base::Context& ctx, const std::string& root,
                                                                   const std::vector<std::string>& paths,
                                                                   bool keep_local) {
  std::vector<std::string> verb = {"delete", "--wc", root};
  // The option has to be in the verb, since RunBatches puts "--" right after it and anything later
  // counts as a target.
  if (keep_local) verb.push_back("--keep-local");
  TAVREL_TRY(detail::RunBatches(c_, ctx, root, verb, paths));
  return std::string();
}

base::Result<std::string> ExecClient::CliRoad::ScheduleDeletion(const base::Context& ctx, const std::string& root,
                                                                const std::vector<std::string>& paths,
                                                                bool keep_local) {
  std::vector<std::string> verb = {"delete"};
  if (keep_local) verb.push_back("--keep-local");
  return CliOutput(c_.Run(ctx, root, WithTargets(verb, root, paths)));
}

base::Result<std::string> ExecClient::Delete(const base::Context& ctx, const std::string& root,
                                             const std::vector<std::string>& paths) {
  // Without the keep-local option the files also vanish from disk, not only from version control.
  return road_->ScheduleDeletion(ctx, root, paths, /*keep_local=*/false);
}

base::Result<std::string> ExecClient::DeleteKeepLocal(const base::Context& ctx, const std::string& root,
                                                      const std::vector<std::string>& paths) {
  return road_->ScheduleDeletion(ctx, root, paths, /*keep_local=*/true);
}

base::Result<std::string> ExecClient::Revert(const base::Context& ctx, const std::string& root,
                                             const std::vector<std::string>& paths) {
  return road_->Revert(ctx, root, paths);
}

base::Result<std::string> ExecClient::HelperRoad::Revert(const base::Context& ctx, const std::string& root,
                                                         const std::vector<std::string>& paths) {
  TAVREL_TRY(detail::RunBatches(c_, ctx, root, {"revert", "--wc", root}, paths));
  return std::string();
}

base::Result<std::string> ExecClient::CliRoad::Revert(const base::Context& ctx, const std::string& root,
                                                      const std::vector<std::string>& paths) {
  // svn revert is not recursive by default, so a named folder is reverted without its contents.
  return CliOutput(c_.Run(ctx, root, WithTargets({"revert"}, root, paths)));
}

base::Result<std::string> ExecClient::Resolve(const base::Context& ctx, const std::string& wc,
                                              const std::vector<std::string>& paths, const std::string& accept) {
  return road_->Resolve(ctx, wc, paths, accept);
}

base::Result<std::string> ExecClient::HelperRoad::Resolve(const base::Context& ctx, const std::string& wc,
                                                          const std::vector<std::string>& paths,
                                                          const std::string& accept) {
  TAVREL_TRY(detail::RunBatches(c_, ctx, wc, {"resolve", "--wc", wc, "--accept", accept}, paths));
  return std::string();
}

base::Result<std::string> ExecClient::CliRoad::Resolve(const base::Context& ctx, const std::string& wc,
                                                       const std::vector<std::string>& paths,
                                                       const std::string& accept) {
  return CliOutput(c_.Run(ctx, wc, WithTargets({"resolve", "--accept", accept}, wc, paths)));
}

base::Result<std::string> ExecClient::PropSet(const base::Context& ctx, const std::string& root,
                                              const std::string& name, const std::string& value,
                                              const std::vector<std::string>& paths) {
  // Checked before the road is chosen, so both give the same error. Otherwise RunBatches would
  // find no batch, run nothing and report success.
  if (paths.empty()) return base::Fail("svn propset refused: empty path list");
  return road_->PropSet(ctx, root, name, value, paths);
}

base::Result<std::string> ExecClient::HelperRoad::PropSet(const base::Context& ctx, const std::string& root,
                                                          const std::string& name, const std::string& value,
                                                          const std::vector<std::string>& paths) {
  // Name and value are part of the prefix, so they are repeated in front of the targets of every
  // batch.
  TAVREL_TRY(detail::RunBatches(c_, ctx, root, {"propset", "--wc", root, name, value}, paths));
  return std::string();
}

base::Result<std::string> ExecClient::CliRoad::PropSet(const base::Context& ctx, const std::string& root,
                                                       const std::string& name, const std::string& value,
                                                       const std::vector<std::string>& paths) {
  return CliOutput(c_.Run(ctx, root, WithTargets({"propset", name, value}, root, paths)));
}

base::Result<std::string> ExecClient::PropDel(const base::Context& ctx, const std::string& root,
                                              const std::string& name, const std::vector<std::string>& paths) {
  // An empty list must not get through: the helper road would quietly do nothing, while svn
  // propdel without a target works on the current directory and would remove the property from the
  // root.
  if (paths.empty()) return base::Fail("svn propdel refused: empty path list");
  return road_->PropDel(ctx, root, name, paths);
}

base::Result<std::string> ExecClient::HelperRoad::PropDel(const base::Context& ctx, const std::string& root,
                                                          const std::string& name,
                                                          const std::vector<std::string>& paths) {
  TAVREL_TRY(detail::RunBatches(c_, ctx, root, {"propdel", "--wc", root, name}, paths));
  return std::string();
}

base::Result<std::string> ExecClient::CliRoad::PropDel(const base::Context& ctx, const std::string& root,
                                                       const std::string& name, const std::vector<std::string>& paths) {
  return CliOutput(c_.Run(ctx, root, WithTargets({"propdel", name}, root, paths)));
}

base::Result<std::string> ExecClient::PropGet(const base::Context& ctx, const std::string& root,
                                              const std::string& name, const std::vector<std::string>& paths) {
  return road_->PropGet(ctx, root, name, paths);
}

// Has its own loop because RunBatches discards the receipts, and here they are the result.
base::Result<std::string> ExecClient::HelperRoad::PropGet(const base::Context& ctx, const std::string& root,
                                                          const std::string& name,
                                                          const std::vector<std::string>& paths) {
  // One command per batch; the targets of all batches in one receipt.
  std::vector<std::string> rel = TAVREL_TRY(NativeRelatives(root, paths));
  std::vector<std::vector<std::string>> batches = NativeBatches(rel);
  // With no targets one empty batch is put in, so the command still runs once, without "--".
  // Otherwise the loop would be skipped and the answer would be an empty list that nobody asked
  // the helper for.
  if (batches.empty()) batches.emplace_back();
  base::json::Value targets = base::json::Value::array();
  for (const std::vector<std::string>& batch : batches) {
    std::vector<std::string> args = {"propget", "--wc", root, name};
    if (!batch.empty()) {
      args.push_back("--");
      args.insert(args.end(), batch.begin(), batch.end());
    }
    // A failing batch ends the call, and the targets gathered so far are dropped with it.
    Receipt r = TAVREL_TRY(c_.NativeRun(ctx, root, std::move(args)));
    if (auto t = r.find("targets"); t != r.end() && t->is_array()) {
      for (const auto& e : *t) targets.push_back(e);
    }
  }
  // The combined receipt is built anew from these three members; anything else in the single
  // receipts is lost. The caller gets JSON on this road and svn's plain output on the other.
  base::json::Value out = {{"schema", kNativeSchema}, {"ok", true}, {"targets", std::move(targets)}};
  return base::json::Encode(out);
}

base::Result<std::string> ExecClient::CliRoad::PropGet(const base::Context& ctx, const std::string& root,
                                                       const std::string& name, const std::vector<std::string>& paths) {
  return CliOutput(c_.Run(ctx, root, WithTargets({"propget", name}, root, paths)));
}

base::Result<PropertyMap> ExecClient::PropList(const base::Context& ctx, const std::string& root,
                                               const std::string& name) {
  return road_->PropList(ctx, root, name);
}

// Asks once for the whole tree and uses the map as a set of paths, with true as each value. A
// receipt without a "targets" array counts as no path having the property.
base::Result<PropertyMap> ExecClient::HelperRoad::PropList(const base::Context& ctx, const std::string& root,
                                                           const std::string& name) {
  PropertyMap out;
  Receipt r = TAVREL_TRY(c_.NativeRun(ctx, root, {"propget", "--wc", root, name, "--recursive"}));
  auto t = r.find("targets");
  if (t == r.end() || !t->is_array()) return out;
  for (const auto& e : *t) {
    if (!e.is_object()) continue;
    auto p = e.find("path");
    if (p == e.end() || !p->is_string()) continue;
    std::string path = p->get<std::string>();
    // The root is left out here and in CliRoad::PropList, so a property set on the working copy
    // itself does not show in the map.
    if (!path.empty() && path != ".") out[path] = true;
  }
  return out;
}

base::Result<PropertyMap> ExecClient::CliRoad::PropList(const base::Context& ctx, const std::string& root,
                                                        const std::string& name) {
  PropertyMap out;
  CliResult r = c_.Run(ctx, root, {"propget", "--xml", "--recursive", name, "."});
  if (!r.err) return base::Fail(r.err.error());
  auto doc = ParseXML(r.output);
  if (!doc) return base::Fail(base::Errorf("parse propget xml: %w", doc.error()));
  for (const XmlElement* target : doc->ChildrenNamed("target")) {
    const std::string* path = target->Attr("path");
    // A target counts only if it carries a property element; one that is merely listed is passed
    // over.
    if (path == nullptr || target->ChildrenNamed("property").empty()) continue;
    std::string p = *path;
    if (base::IsAbsPath(p)) {
      // An absolute path below root becomes relative, to match the keys of the helper road. One
      // that is not below root keeps its absolute form.
      if (auto rel = detail::RelativeBelow(root, p)) p = *rel;
    }
    // Cleaning comes before the comparison, so that the root is recognised by the single spelling
    // ".".
    p = base::CleanPath(p);
    if (p != ".") out[p] = true;
  }
  return out;
}

// --- Cleanup, Status and GetInfo ---

base::Result<std::string> ExecClient::Cleanup(const base::Context& ctx, const std::string& wc) {
  return road_->Cleanup(ctx, wc);
}

base::Result<std::string> ExecClient::HelperRoad::Cleanup(const base::Context& ctx, const std::string& wc) {
  TAVREL_TRY(c_.NativeRun(ctx, wc, {"cleanup", "--wc", wc}));
  return std::string();
}

base::Result<std::string> ExecClient::CliRoad::Cleanup(const base::Context& ctx, const std::string& wc) {
  // No target is named, so svn cleans up the directory the command is run for, which is wc.
  return CliOutput(c_.Run(ctx, wc, {"cleanup"}));
}

base::Result<std::vector<StatusEntry>> ExecClient::Status(const base::Context& ctx, const std::string& root,
                                                          const std::vector<std::string>& paths) {
  return road_->Status(ctx, root, paths);
}

// Given paths are asked for with depth "empty", so each yields its own state and not that of its
// children. The entries of all batches are appended to one list in the order of the commands.
base::Result<std::vector<StatusEntry>> ExecClient::HelperRoad::Status(const base::Context& ctx, const std::string& root,
                                                                      const std::vector<std::string>& paths) {
  std::vector<StatusEntry> out;
  std::vector<std::string> rel = TAVREL_TRY(NativeRelatives(root, paths));
  std::vector<std::vector<std::string>> commands;
  for (const std::vector<std::string>& batch : NativeBatches(rel)) {
    std::vector<std::string> args = {"status", "--inspect-wc", root, "--depth", "empty", "--"};
    args.insert(args.end(), batch.begin(), batch.end());
    commands.push_back(std::move(args));
  }
  // No batch means one command over the whole tree, and it carries no "--" because no target
  // follows.
  if (commands.empty()) commands.push_back({"status", "--inspect-wc", root, "--depth", "infinity"});
  // A receipt of the whole tree has an element per path: each is read
  // into its entry as it comes, so no decoded copy of the whole document
  // (several small blocks per path, tens of MiB at 100,000 files) is
  // made for each poll before an update and then kept by the allocator.
  for (std::vector<std::string>& args : commands) {
    // Marks where this command's entries begin. If its array starts anew, start cuts back to this
    // point: with 40 entries from earlier batches and 7 read so far, the list shrinks from 47 to
    // 40 and the earlier batches stay.
    const size_t from = out.size();
    // The raw reader can settle an element from its text, and the element reader takes a decoded
    // one. Both append to out and leave out the root. They capture locals by reference, so this
    // object must not outlive the loop pass.
    base::json::StreamedMember entries{
        .name = "entries",
        .start = [&] { out.resize(from); },
        .element =
            [&](base::json::Value&& e) {
              if (auto s = detail::NativeStatusEntry(e)) out.push_back(std::move(*s));
            },
        .raw = [&](std::string_view e) { return detail::ReadWrittenStatusEntry(e, out); },
    };
    TAVREL_TRY(c_.NativeRun(ctx, root, std::move(args), &entries));
  }
  return out;
}

base::Result<std::vector<StatusEntry>> ExecClient::CliRoad::Status(const base::Context& ctx, const std::string& root,
                                                                   const std::vector<std::string>& paths) {
  std::vector<StatusEntry> out;
  // "--verbose" makes svn list unchanged items too; without it a path in state "normal" would be
  // missing from the answer. The depth follows the same rule as on the helper road.
  std::vector<std::string> args = {
      "status", "--xml", "--verbose", "--ignore-externals", "--depth", paths.empty() ? "infinity" : "empty"};
  CliResult r = c_.Run(ctx, root, WithTargets(std::move(args), root, paths));
  // The output goes into the message, since it may hold text that explains the failure.
  if (!r.err) return base::Fail(base::Errorf("svn status failed: %w\n%s", r.err.error(), r.output));
  auto doc = ParseXML(r.output);
  if (!doc) return base::Fail(base::Errorf("parse status xml: %w\n%s", doc.error(), r.output));
  for (const XmlElement* target : doc->ChildrenNamed("target")) {
    for (const XmlElement* entry : target->ChildrenNamed("entry")) {
      const std::string* path = entry->Attr("path");
      const XmlElement* wcs = entry->Child("wc-status");
      // An entry without a path or a wc-status element has no state to report and is skipped
      // without an error.
      if (path == nullptr || wcs == nullptr) continue;
      StatusEntry s;
      s.Path = *path;
      if (base::IsAbsPath(s.Path)) {
        if (auto rel = detail::RelativeBelow(root, s.Path)) s.Path = *rel;
      } else {
        // The root stays in the list as ".", in contrast to the helper road, so callers that walk
        // the entries must expect it.
        s.Path = base::CleanPath(s.Path);
      }
      if (const std::string* v = wcs->Attr("item")) s.Item = *v;
      if (const std::string* v = wcs->Attr("props")) s.Props = *v;
      const std::string* tree = wcs->Attr("tree-conflicted");
      // svn reports conflicts in three places. A tree conflict can come with item "normal", so
      // looking at the item and props texts alone would miss it.
      s.Conflicted = (tree != nullptr && *tree == "true") || s.Item == "conflicted" || s.Props == "conflicted";
      out.push_back(std::move(s));
    }
  }
  return out;
}

base::Result<std::string> ExecClient::GetInfo(const base::Context& ctx, const std::string& target) {
  return road_->GetInfo(ctx, target);
}

// Writes the answer with the labels of svn info, so that a reader of those lines works on both
// roads. Only these five lines are given; svn itself prints more.
base::Result<std::string> ExecClient::HelperRoad::GetInfo(const base::Context& ctx, const std::string& target) {
  NativeInfoEntry e = TAVREL_TRY(c_.NativeTargetInfo(ctx, target));
  return base::Sprintf("URL: %s\nRepository Root: %s\nRepository UUID: %s\nRevision: %d\nLast Changed Rev: %d\n", e.URL,
                       e.ReposRootURL, e.ReposUUID, e.Revision, e.LastChangedRev);
}

// There is no root here: the target stands on its own, as a URL or a path, so the run gets an
// empty directory.
base::Result<std::string> ExecClient::CliRoad::GetInfo(const base::Context& ctx, const std::string& target) {
  // A target with "@" gets the peg-safe form: svn would read a peg revision
  // from it and describe another item, or none.
  return CliOutput(c_.Run(ctx, {}, {"info", PegSafe(target)}));
}

}  // namespace tavrel::client
