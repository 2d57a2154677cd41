// remote_listing.cpp: listing and cat by URL at the current revision, depth changes and adoptions.
#include "pkg/client/remote_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/remote_support.hpp"
#include "pkg/client/road.hpp"
#include "pkg/client/xml.hpp"

namespace tavrel::client {
namespace {

// The match is exact and case-sensitive: "files" passes, while "" and "Files" are refused.
bool Depth(std::string_view d) { return d == "empty" || d == "files" || d == "immediates" || d == "infinity"; }

// "" and "." name the working copy's root.
bool RootRel(const std::string& rel) { return rel.empty() || rel == "."; }

std::string Replace(std::string s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
  return s;
}

// Accepts plain digits, with no sign or space; a null pointer stands for a missing attribute and
// fails like an empty string. The limit of 18 digits keeps v * 10 + digit within int64_t, whose
// largest value has 19 digits. "120" is built as 1, 12, 120.
base::Result<int64_t> ParseDecimal(const std::string* s) {
  if (s == nullptr || s->empty() || s->size() > 18) return base::Fail("not a number");
  int64_t v = 0;
  for (char ch : *s) {
    if (ch < '0' || ch > '9') return base::Fail("not a number");
    v = v * 10 + (ch - '0');
  }
  return v;
}

// Flattens the entries of every list element into one vector in document order. One malformed
// entry fails the whole listing, so a caller does not get a partial result that looks complete.
base::Result<std::vector<RemoteEntry>> ParseListXML(const std::string& xml) {
  auto doc = ParseXML(xml);
  if (!doc) return base::Fail(base::Errorf("parse list xml: %w", doc.error()));
  std::vector<RemoteEntry> out;
  for (const XmlElement* list : doc->ChildrenNamed("list")) {
    for (const XmlElement* e : list->ChildrenNamed("entry")) {
      RemoteEntry r;
      const XmlElement* name = e->Child("name");
      r.Name = std::string(base::TrimSpace(name ? name->Text : ""));
      r.Kind = std::string(base::TrimSpace(e->Attr("kind") ? *e->Attr("kind") : ""));
      // Entries are direct children, so a name holding either slash would point somewhere else
      // than one level down. Kinds other than "file" and "dir" are refused too.
      if (r.Name.empty() || r.Name.find_first_of("/\\") != std::string::npos || (r.Kind != "file" && r.Kind != "dir")) {
        return base::Fail(base::Errorf("svn list entry %q kind %q is not a single path segment", r.Name, r.Kind));
      }
      // An entry without a size element, as svn writes for folders, keeps the Size a new
      // RemoteEntry starts with.
      if (const XmlElement* size = e->Child("size")) {
        std::string t(base::TrimSpace(size->Text));
        auto v = ParseDecimal(&t);
        if (!v) return base::Fail(base::Errorf("parse list xml: entry %q has size %q", r.Name, size->Text));
        r.Size = *v;
      }
      const XmlElement* commit = e->Child("commit");
      // A missing commit element is tolerated, but one without a valid revision attribute is an
      // error.
      if (commit != nullptr) {
        auto v = ParseDecimal(commit->Attr("revision"));
        if (!v) return base::Fail(base::Errorf("parse list xml: entry %q has no commit revision", r.Name));
        r.Revision = *v;
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

// Lists through the helper's history commands when they are enabled, otherwise by parsing the XML
// of svn list. Both ways yield the same RemoteEntry form.
base::Result<std::vector<RemoteEntry>> ExecClient::ListImmediate(const base::Context& ctx, const std::string& given) {
  const std::string url(base::TrimSpace(given));
  if (url.empty()) return base::Fail("svn list requires a repository URL");
  if (HistoryEnabled()) {
    // The current revision is resolved first and the listing is then pinned to it, so a commit
    // between the two calls cannot change what is listed.
    opsupport::InfoEntry info = TAVREL_TRY(opsupport::UrlInfo(*this, ctx, url));
    std::vector<HistoryEntry> entries = TAVREL_TRY(HistoryList(ctx, url, info.Revision));
    std::vector<RemoteEntry> out;
    for (const HistoryEntry& h : entries) {
      // Folders have no size of their own and get -1, which keeps them apart from an empty file of
      // size 0.
      out.push_back({h.Name, h.Kind, h.Kind == "dir" ? -1 : h.Size, h.LastChangedRevision});
    }
    return out;
  }
  // The target is a URL, so the working copy argument stays empty.
  CliResult r = Run(ctx, {}, {"list", "--xml", "--depth", "immediates", url});
  if (!r.err) return base::Fail(r.err.error());
  return ParseListXML(r.output);
}

// Writes the file's current content to a new file at dest and refuses to replace anything there.
// On the svn road the content is flushed to disk before success is returned.
base::Status ExecClient::CatURL(const base::Context& ctx, const std::string& given, const std::string& dest) {
  const std::string url(base::TrimSpace(given));
  if (url.empty() || !base::IsAbsPath(dest)) {
    return base::Fail("svn cat requires a repository URL and an absolute destination");
  }
  struct stat st;
  // lstat does not follow links, so even a dangling symbolic link at dest counts as existing. When
  // lstat fails for another reason, such as a missing parent folder, the later creation reports
  // it.
  if (::lstat(dest.c_str(), &st) == 0) return base::Fail(base::Errorf("svn cat refuses to overwrite %s", dest));
  if (HistoryEnabled()) {
    opsupport::InfoEntry info = TAVREL_TRY(opsupport::UrlInfo(*this, ctx, url));
    TAVREL_TRY(HistoryFetchFile(ctx, url, info.Revision, dest));
    return base::Ok();
  }
  // The whole content is held in memory before dest is created, so a failed svn cat leaves no file
  // behind.
  CliResult r = RunRaw(ctx, {}, {"cat", url});
  if (!r.err) return r.err;
  // O_EXCL covers the time since the lstat check: if something has appeared at dest while svn ran,
  // the open fails instead of overwriting it.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("create", dest, errno));
  if (auto st = base::WriteAll(fd, r.output, dest); !st) {
    ::close(fd);
    return st;
  }
  if (::fsync(fd) != 0) {
    // close may change errno, so the fsync error is saved first.
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("fsync", dest, e));
  }
  // Some file systems report a failed write only on close, so its result decides success as well.
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close", dest, errno));
  return base::Ok();
}

// The depth is checked here once for both roads; road_ then decides whether the helper or the svn
// command line does the work.
base::Result<std::string> ExecClient::UpdateSetDepth(const base::Context& ctx, const std::string& wc,
                                                     const std::string& rel, const std::string& depth) {
  if (!Depth(depth)) return base::Fail(base::Errorf("unsupported depth %q", depth));
  return road_->UpdateSetDepth(ctx, wc, rel, depth);
}

base::Result<std::string> ExecClient::HelperRoad::UpdateSetDepth(const base::Context& ctx, const std::string& wc,
                                                                 const std::string& rel, const std::string& depth) {
  std::vector<std::string> args = {"update", "--wc", wc, "--set-depth", depth};
  // For the root no path is passed, and the update applies to the working copy itself. A path
  // below it adds --parents, so that missing parent folders are brought in, and follows "--" so
  // that a leading dash is not read as an option. "a\b" is sent as "a/b".
  if (!RootRel(rel)) {
    args.insert(args.end(), {"--parents", "--", Replace(rel, '\\', '/')});
  }
  Receipt r = TAVREL_TRY(opsupport::RemoteInput(c_, ctx, wc, std::nullopt, std::move(args)));
  // The helper answers with a receipt, so a run that ended without an error must still pass this
  // check before its text is returned.
  return opsupport::CheckUpdateReceipt(r);
}

// Here the working copy goes to Run as an argument of its own, not as an option, and the result is
// svn's own output text.
base::Result<std::string> ExecClient::CliRoad::UpdateSetDepth(const base::Context& ctx, const std::string& wc,
                                                              const std::string& rel, const std::string& depth) {
  std::vector<std::string> args = {"update", "--set-depth", depth};
  if (!RootRel(rel)) args.insert(args.end(), {"--parents", rel});
  CliResult r = c_.Run(ctx, wc, std::move(args));
  if (!r.err) return base::Fail(r.err.error());
  return r.output;
}

// Adopts the path with everything below it; use UpdateAdoptPathDepth with "empty" to take a folder
// without its children.
base::Result<std::string> ExecClient::UpdateAdoptPath(const base::Context& ctx, const std::string& wc,
                                                      const std::string& rel, int64_t revision) {
  return UpdateAdoptPathDepth(ctx, wc, rel, revision, "infinity");
}

base::Result<std::string> ExecClient::UpdateAdoptPathDepth(const base::Context& ctx, const std::string& wc,
                                                           const std::string& rel, int64_t revision,
                                                           const std::string& depth) {
  // Narrower than the depths UpdateSetDepth takes: "files" and "immediates" are refused here.
  if (depth != "empty" && depth != "infinity") return base::Fail("invalid adoption depth");
  std::string p = Replace(std::string(base::TrimSpace(rel)), '\\', '/');
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  while (!p.empty() && p.back() == '/') p.pop_back();
  // The root cannot be adopted, and the revision must be explicit. Revision 0 is accepted here,
  // unlike in the batch form.
  if (p.empty() || p == "." || revision < 0) return base::Fail("adopting needs one path and a revision");
  return road_->UpdateAdoptPathDepth(ctx, wc, p, revision, depth);
}

// Relies on the caller having normalised rel, and passes it on unchanged.
base::Result<std::string> ExecClient::HelperRoad::UpdateAdoptPathDepth(const base::Context& ctx, const std::string& wc,
                                                                       const std::string& rel, int64_t revision,
                                                                       const std::string& depth) {
  const std::string rev = std::to_string(revision);
  Receipt r = TAVREL_TRY(opsupport::RemoteInput(
      c_, ctx, wc, std::nullopt,
      {"update", "--wc", wc, "--set-depth", depth, "--parents", "--adopt", "--revision", rev, "--", rel}));
  return opsupport::CheckUpdateReceipt(r);
}

base::Result<std::string> ExecClient::CliRoad::UpdateAdoptPathDepth(const base::Context& ctx, const std::string& wc,
                                                                    const std::string& rel, int64_t revision,
                                                                    const std::string& depth) {
  const std::string rev = std::to_string(revision);
  // --force lets svn update take unversioned files already at the path as the versioned ones
  // instead of failing on them; it fills the place of the helper's --adopt.
  CliResult r = c_.Run(ctx, wc, {"update", "--set-depth", depth, "--parents", "--force", "-r", rev, rel});
  if (!r.err) return base::Fail(r.err.error());
  return r.output;
}

// Lets a caller find out whether batches are possible before preparing one. UpdateAdoptPathsDepth
// repeats the feature check on the helper road, so calling this first is optional.
base::Status ExecClient::CheckAdoptBatch(const base::Context& ctx) { return road_->CheckAdoptBatch(ctx); }

base::Status ExecClient::HelperRoad::CheckAdoptBatch(const base::Context& ctx) {
  return c_.NativeRequireFeature(ctx, "sparse_adopt_batch_v1");
}

base::Status ExecClient::CliRoad::CheckAdoptBatch(const base::Context&) {
  return base::Fail("batch adoption requires native SVN");
}

base::Result<std::string> ExecClient::UpdateAdoptPathsDepth(const base::Context& ctx, const std::string& wc,
                                                            const std::vector<std::string>& rels, int64_t revision,
                                                            const std::string& depth) {
  return road_->UpdateAdoptPathsDepth(ctx, wc, rels, revision, depth);
}

base::Result<std::string> ExecClient::HelperRoad::UpdateAdoptPathsDepth(const base::Context& ctx, const std::string& wc,
                                                                        const std::vector<std::string>& rels,
                                                                        int64_t revision, const std::string& depth) {
  // A batch holds 1 to 16 paths, so a caller with 17 must split them. Revision 0 is refused.
  if (revision <= 0 || (depth != "empty" && depth != "infinity") || rels.empty() || rels.size() > 16) {
    return base::Fail("invalid batch adoption");
  }
  // The count must match the input, so that a path lost in conversion fails the batch instead of
  // being left out unnoticed.
  auto converted = NativeRelatives(wc, rels);
  if (!converted || converted->size() != rels.size()) return base::Fail("invalid batch adoption paths");
  // The input is checked before this, so an invalid batch fails without asking the helper for its
  // features.
  TAVREL_TRY(c_.NativeRequireFeature(ctx, "sparse_adopt_batch_v1"));
  std::vector<std::string> args = {
      "update", "--wc", wc, "--set-depth", depth, "--parents", "--adopt-batch", "--revision", std::to_string(revision),
      "--"};
  args.insert(args.end(), converted->begin(), converted->end());
  Receipt r = TAVREL_TRY(opsupport::RemoteInput(c_, ctx, wc, std::nullopt, std::move(args)));
  // The whole batch must land on the revision asked for: a request for 12 answered with 13, or
  // with no revision, is an error. The update command has already run by then, so this failure
  // does not mean that the working copy is unchanged.
  auto answered = opsupport::RevisionValue(r, "revision");
  if (!answered || *answered != revision) return base::Fail("batch adoption returned another revision");
  std::string text = TAVREL_TRY(opsupport::CheckUpdateReceipt(r));
  // Just an empty conflicts array passes. A missing or mistyped field is treated like a conflict,
  // because it gives no proof that there were none.
  const base::json::Value* conflicts = opsupport::Find(r, "conflicts");
  if (conflicts == nullptr || !conflicts->is_array() || !conflicts->empty()) {
    return base::Fail("batch adoption returned conflicts or an invalid receipt");
  }
  return text;
}

base::Result<std::string> ExecClient::CliRoad::UpdateAdoptPathsDepth(const base::Context&, const std::string&,
                                                                     const std::vector<std::string>&, int64_t,
                                                                     const std::string&) {
  return base::Fail("batch adoption requires native SVN");
}

base::Status ExecClient::UnschedulePlainAdds(const base::Context& ctx, const std::string& wc,
                                             const std::vector<std::string>& paths) {
  return road_->UnschedulePlainAdds(ctx, wc, paths);
}

// Needs at least one path and at most kBatchMaxPaths, and each must survive the conversion to a
// relative path. The feature is required first, so a helper without it is reported even when the
// selection is invalid too.
base::Status ExecClient::HelperRoad::UnschedulePlainAdds(const base::Context& ctx, const std::string& wc,
                                                         const std::vector<std::string>& paths) {
  TAVREL_TRY(c_.NativeRequireFeature(ctx, "unschedule_plain_add_v1"));
  auto converted = NativeRelatives(wc, paths);
  if (!converted || converted->empty() || converted->size() != paths.size() || converted->size() > kBatchMaxPaths) {
    return base::Fail("invalid plain-add repair selection");
  }
  std::vector<std::string> args = {"unschedule-add", "--wc", wc, "--"};
  args.insert(args.end(), converted->begin(), converted->end());
  // The receipt's content is not used; success means that NativeRun returned no error.
  TAVREL_TRY(c_.NativeRun(ctx, wc, std::move(args)));
  return base::Ok();
}

// This road refuses at once, without running svn, so the working copy stays as it was.
base::Status ExecClient::CliRoad::UnschedulePlainAdds(const base::Context&, const std::string&,
                                                      const std::vector<std::string>&) {
  return base::Fail("plain-add metadata repair requires native SVN");
}

}  // namespace tavrel::client
