// conflicts.cpp: the conflicts of one working-copy file, with their artifacts made safe and relative.
#include "pkg/base/format.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/client/road.hpp"
#include "pkg/client/xml.hpp"

namespace tavrel::client {
namespace {

// A missing member and a null both become empty text, so callers cannot tell them apart. Any other
// type that is not a string is an error, never converted.
base::Result<std::string> OptionalText(const base::json::Value& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(base::Errorf("conflict detail: member %q is not a text", key));
  return it->get<std::string>();
}

// Checks shape only. A missing type comes out empty here and is refused later by ConflictDetails,
// which knows the allowed types.
base::Result<ConflictDetail> DecodeDetail(const base::json::Value& v) {
  if (!v.is_object()) return base::Fail("conflict detail: value is not an object");
  ConflictDetail d;
  d.Type = TAVREL_TRY(OptionalText(v, "type"));
  d.Base = TAVREL_TRY(OptionalText(v, "base"));
  d.Mine = TAVREL_TRY(OptionalText(v, "mine"));
  d.Theirs = TAVREL_TRY(OptionalText(v, "theirs"));
  return d;
}

// An artifact must lie beside the conflicted file rel and differ from it.
base::Status NormaliseArtifact(const std::string& root, const std::string& rel, std::string& artifact) {
  if (artifact.empty()) return base::Ok();
  // Both roads must therefore hand over absolute artifact paths; a relative one is refused rather
  // than guessed against the root.
  if (!base::IsAbsPath(artifact)) return base::Fail("SVN conflict artifact is not absolute");
  std::optional<std::string> r = detail::RelativeBelow(root, artifact);
  // With root /w and rel d/a.txt, the artifact /w/d/a.txt.mine becomes d/a.txt.mine.
  // /w/e/a.txt.mine fails because its directory is e and not d, and /w/d/a.txt fails because it is
  // the conflicted file itself. The test of r must stay first, since the others dereference it.
  if (!r || !IsCanonicalRelative(*r) || detail::RelDir(*r) != detail::RelDir(rel) || *r == rel) {
    return base::Fail("SVN conflict artifact outside target directory");
  }
  // The path is rewritten in place only once every check has passed, so a refused artifact keeps
  // its old value.
  artifact = *r;
  return base::Ok();
}

}  // namespace

// Reduces the path to one relative name, lets the current road read the raw records, then applies
// the same rules to them whichever road answered. One bad record fails the whole call, so no
// partial list is returned.
base::Result<std::vector<ConflictDetail>> ExecClient::ConflictDetails(const base::Context& ctx, const std::string& root,
                                                                      const std::string& path) {
  auto rels = NativeRelatives(root, {path});
  if (!rels || rels->size() != 1) return base::Fail("conflict inspection requires one WC file");
  const std::string rel = rels->front();
  std::vector<ConflictDetail> details = TAVREL_TRY(road_->ReadConflicts(ctx, root, rel));
  for (ConflictDetail& d : details) {
    // Only text conflicts have their three paths rewritten; tree and property records keep their
    // fields as the road read them.
    if (d.Type == "text") {
      TAVREL_TRY(NormaliseArtifact(root, rel, d.Base));
      TAVREL_TRY(NormaliseArtifact(root, rel, d.Mine));
      TAVREL_TRY(NormaliseArtifact(root, rel, d.Theirs));
    } else if (d.Type != "tree" && d.Type != "property") {
      return base::Fail("unknown SVN conflict type");
    }
  }
  return details;
}

base::Result<std::vector<ConflictDetail>> ExecClient::HelperRoad::ReadConflicts(const base::Context& ctx,
                                                                                const std::string& root,
                                                                                const std::string& rel) {
  std::vector<ConflictDetail> details;
  Receipt r = TAVREL_TRY(c_.NativeRun(ctx, root, {"info", "--inspect-wc", root, "--", rel}));
  auto entries = r.find("entries");
  // The type and size are checked before the element is taken, so the access below always has
  // exactly one entry to read.
  if (entries == r.end() || !entries->is_array() || entries->size() != 1) {
    return base::Fail("conflict inspection requires exactly one info entry");
  }
  const base::json::Value& e = (*entries)[0];
  auto p = e.is_object() ? e.find("path") : e.end();
  // The helper must echo the relative path exactly as it was sent; there is no cleaning here,
  // unlike on the command-line road.
  if (!e.is_object() || p == e.end() || !p->is_string() || p->get<std::string>() != rel) {
    return base::Fail("conflict inspection returned a different target");
  }
  auto conflicts = e.find("conflicts");
  // An empty array means the file has no conflicts and gives an empty result. A missing member is
  // an error, so that absent data is not read as the absence of conflicts.
  if (conflicts == e.end() || !conflicts->is_array()) return base::Fail("native helper omitted conflict metadata");
  for (const base::json::Value& c : *conflicts) details.push_back(TAVREL_TRY(DecodeDetail(c)));
  return details;
}

base::Result<std::vector<ConflictDetail>> ExecClient::CliRoad::ReadConflicts(const base::Context& ctx,
                                                                             const std::string& root,
                                                                             const std::string& rel) {
  std::vector<ConflictDetail> details;
  const std::string target = base::JoinPath(root, rel);
  // The added @ keeps an @ in the file name from being read as a peg revision, -- ends the
  // options, and depth empty limits the answer to the target itself.
  CliResult r = c_.Run(ctx, root, {"info", "--xml", "--depth", "empty", "--", target + "@"});
  if (!r.err) return base::Fail(r.err.error());
  XmlElement doc = TAVREL_TRY(ParseXML(r.output));
  std::vector<const XmlElement*> entries = doc.ChildrenNamed("entry");
  if (entries.size() != 1) return base::Fail("conflict inspection requires exactly one info entry");
  const std::string* entry_path = entries[0]->Attr("path");
  std::string got = entry_path != nullptr ? *entry_path : std::string();
  // svn may print the path relative, so it is joined to the root before both sides are cleaned and
  // compared.
  if (!base::IsAbsPath(got)) got = base::JoinPath(root, got);
  // A missing attribute was turned into empty text above and joined to the root, so the null test
  // is what reports it reliably.
  if (entry_path == nullptr || base::CleanPath(got) != base::CleanPath(target)) {
    return base::Fail("conflict inspection returned a different target");
  }
  for (const XmlElement* c : entries[0]->ChildrenNamed("conflict")) {
    ConflictDetail d;
    // Absent parts leave their field empty. An empty file path is accepted later, but an empty
    // type makes ConflictDetails fail.
    if (const std::string* t = c->Attr("type")) d.Type = *t;
    if (const XmlElement* x = c->Child("prev-base-file")) d.Base = x->Text;
    if (const XmlElement* x = c->Child("prev-wc-file")) d.Mine = x->Text;
    if (const XmlElement* x = c->Child("cur-base-file")) d.Theirs = x->Text;
    details.push_back(std::move(d));
  }
  // Only the number of these elements is used: two of them yield two records of type tree without
  // file paths. They follow the other conflicts, whatever their order in the XML.
  for (size_t i = 0; i < entries[0]->ChildrenNamed("tree-conflict").size(); ++i)
    details.push_back({"tree", "", "", ""});
  return details;
}

}  // namespace tavrel::client
