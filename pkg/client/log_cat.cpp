// log_cat.cpp: log messages, revisions, the helper log read and cat into a file.
#include <sys/stat.h>

#include <charconv>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/client/road.hpp"
#include "pkg/client/wc_stamp.hpp"
#include "pkg/client/xml.hpp"

namespace tavrel::client {
namespace {

base::Result<std::string> TextMember(const base::json::Value& obj, std::string_view key) {
  const base::json::Value* v = detail::MemberFold(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail(base::Errorf("native log: member %q is not a text", key));
  return v->get<std::string>();
}

base::Result<int64_t> IntegerMember(const base::json::Value& obj, std::string_view key) {
  const base::json::Value* v = detail::MemberFold(obj, key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return base::Fail(base::Errorf("native log: member %q is not a whole number", key));
}

base::Result<NativeLogEntry> DecodeLogEntry(const base::json::Value& e) {
  if (!e.is_object()) return base::Fail("native log: entry is not an object");
  NativeLogEntry out;
  out.Revision = TAVREL_TRY(IntegerMember(e, "revision"));
  out.Date = TAVREL_TRY(TextMember(e, "date"));
  out.Message = TAVREL_TRY(TextMember(e, "message"));
  if (const base::json::Value* rp = detail::MemberFold(e, "revprops"); rp != nullptr && !rp->is_null()) {
    if (!rp->is_object()) return base::Fail("native log: revprops is not an object");
    for (auto it = rp->begin(); it != rp->end(); ++it) {
      if (it->is_null()) {
        out.RevProps[it.key()] = "";
      } else if (it->is_string()) {
        out.RevProps[it.key()] = it->get<std::string>();
      } else {
        return base::Fail(base::Errorf("native log: revision property %q is not a text", it.key()));
      }
    }
  }
  if (const base::json::Value* ps = detail::MemberFold(e, "paths"); ps != nullptr && !ps->is_null()) {
    if (!ps->is_array()) return base::Fail("native log: paths is not a list");
    for (const base::json::Value& p : *ps) {
      if (!p.is_object()) return base::Fail("native log: changed path is not an object");
      NativeChangedPath cp;
      cp.Path = TAVREL_TRY(TextMember(p, "path"));
      cp.Action = TAVREL_TRY(TextMember(p, "action"));
      if (const base::json::Value* v = detail::MemberFold(p, "copyfrom_path"); v != nullptr && !v->is_null()) {
        cp.CopyFromPath = TAVREL_TRY(TextMember(p, "copyfrom_path"));
      }
      if (const base::json::Value* v = detail::MemberFold(p, "copyfrom_rev"); v != nullptr && !v->is_null()) {
        cp.CopyFromRev = TAVREL_TRY(IntegerMember(p, "copyfrom_rev"));
      }
      out.Paths.push_back(std::move(cp));
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<NativeLogEntry>> ExecClient::NativeLog(const base::Context& ctx, const std::string& target,
                                                                const std::string& range,
                                                                const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"log", "--revision", range};
  std::string wc;
  if (target.find("://") != std::string::npos) {
    args.insert(args.end(), {"--url", target});
    args.insert(args.end(), extra.begin(), extra.end());
  } else {
    if (!base::IsAbsPath(target)) return base::Fail("native log requires URL or managed WC target");
    std::string abs = base::CleanPath(target);
    std::string root = abs;
    while (!detail::IsDirNoFollow(base::JoinPath(root, ".svn"))) {
      if (root == "/") return base::Fail("native log requires URL or managed WC target");
      root = std::filesystem::path(root).parent_path().string();
      if (root.empty()) root = "/";
    }
    std::string rel = *detail::RelativeBelow(root, abs);
    if (rel != ".") {
      args.insert(args.end(), {"--wc", root});
      args.insert(args.end(), extra.begin(), extra.end());
      args.insert(args.end(), {"--", rel});
    } else {
      NativeInfoEntry info = TAVREL_TRY(NativeInfo(ctx, root));
      args.insert(args.end(), {"--url", info.URL});
      args.insert(args.end(), extra.begin(), extra.end());
    }
    wc = root;
  }
  Receipt r = TAVREL_TRY(NativeRemoteInput(ctx, wc, std::nullopt, std::move(args)));
  auto entries = r.find("entries");
  if (entries == r.end() || !entries->is_array()) return base::Fail("native log missing entries");
  std::vector<NativeLogEntry> out;
  for (const base::json::Value& e : *entries) {
    NativeLogEntry entry = TAVREL_TRY(DecodeLogEntry(e));
    if (entry.Revision < 0) return base::Fail("native log invalid revision");
    out.push_back(std::move(entry));
  }
  return out;
}

base::Result<std::vector<LogMessage>> ExecClient::LogMessages(const base::Context& ctx, const std::string& target,
                                                              int64_t from, int64_t to) {
  if (from <= 0 || to < from) return std::vector<LogMessage>();
  return road_->LogMessages(ctx, target, base::Sprintf("%d:%d", from, to));
}

base::Result<std::vector<LogMessage>> ExecClient::HelperRoad::LogMessages(const base::Context& ctx,
                                                                          const std::string& target,
                                                                          const std::string& range) {
  std::vector<LogMessage> out;
  std::vector<NativeLogEntry> entries = TAVREL_TRY(c_.NativeLog(ctx, target, range));
  for (NativeLogEntry& e : entries) out.push_back({e.Revision, std::move(e.Message), std::move(e.Date)});
  return out;
}

base::Result<std::vector<LogMessage>> ExecClient::CliRoad::LogMessages(const base::Context& ctx,
                                                                       const std::string& target,
                                                                       const std::string& range) {
  std::vector<LogMessage> out;
  // A target with "@" gets the peg-safe form, or svn reads a peg revision.
  CliResult r = c_.Run(ctx, {}, {"log", "--xml", "-r", range, PegSafe(target)});
  if (!r.err) return base::Fail(base::Errorf("svn log: %w\n%s", r.err.error(), r.output));
  auto doc = ParseXML(r.output);
  if (!doc) return base::Fail(base::Errorf("parse log xml: %w\n%s", doc.error(), r.output));
  for (const XmlElement* entry : doc->ChildrenNamed("logentry")) {
    LogMessage m;
    const std::string* rev = entry->Attr("revision");
    if (rev == nullptr)
      return base::Fail(base::Errorf("parse log xml: %w\n%s", base::Error::New("logentry without revision"), r.output));
    auto [p, ec] = std::from_chars(rev->data(), rev->data() + rev->size(), m.Revision);
    if (ec != std::errc() || p != rev->data() + rev->size()) {
      return base::Fail(base::Errorf("parse log xml: %w\n%s",
                                     base::Error::New(base::Sprintf("invalid revision %q", *rev)), r.output));
    }
    if (const XmlElement* msg = entry->Child("msg")) m.Message = msg->Text;
    if (const XmlElement* date = entry->Child("date")) m.Date = date->Text;
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<int64_t> ExecClient::Revision(const base::Context& ctx, const std::string& target) {
  return road_->Revision(ctx, target);
}

base::Result<int64_t> ExecClient::HelperRoad::Revision(const base::Context& ctx, const std::string& target) {
  // Every poll reads its working copy's revision. The helper reads it from
  // the metadata database alone, so while that database keeps the stamp it
  // had around the last read (nothing wrote it since, not even while the
  // helper looked) the helper would read the same revision again.
  constexpr size_t kMemoLimit = 64;
  std::optional<MetadataStamp> before;
  if (target.find("://") == std::string::npos && base::IsAbsPath(target) && base::CleanPath(target) == target &&
      detail::IsDirNoFollow(base::JoinPath(target, ".svn"))) {
    before = ReadMetadataStamp(target);
  }
  if (before) {
    std::lock_guard lock(c_.revisionMu_);
    if (auto it = c_.rootRevision_.find(target); it != c_.rootRevision_.end() && it->second.stamp == *before) {
      return it->second.revision;
    }
  }
  auto e = c_.NativeTargetInfo(ctx, target);
  if (before) {
    const std::optional<MetadataStamp> after = ReadMetadataStamp(target);
    std::lock_guard lock(c_.revisionMu_);
    if (e && after && *after == *before) {
      if (c_.rootRevision_.size() >= kMemoLimit && !c_.rootRevision_.count(target)) c_.rootRevision_.clear();
      c_.rootRevision_[target] = RevisionMemo{*before, e->Revision};
    } else {
      c_.rootRevision_.erase(target);
    }
  }
  if (!e) return base::Fail(e.error());
  return e->Revision;
}

base::Result<int64_t> ExecClient::CliRoad::Revision(const base::Context& ctx, const std::string& target) {
  // A target with "@" gets the peg-safe form, or svn reads a peg revision.
  CliResult r = c_.Run(ctx, {}, {"info", "--show-item", "revision", PegSafe(target)});
  if (!r.err) return base::Fail(r.err.error());
  std::string_view text = base::TrimSpace(r.output);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    base::Error cause =
        base::Error::New(ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return base::Fail(base::Errorf("parse revision %q: %w", text, cause));
  }
  return v;
}

base::Status ExecClient::CatTo(const base::Context& ctx, const std::string& url, const std::string& out) {
  return road_->CatTo(ctx, url, out);
}

base::Status ExecClient::HelperRoad::CatTo(const base::Context& ctx, const std::string& url, const std::string& out) {
  Receipt r = TAVREL_TRY(c_.NativeRemoteInput(ctx, {}, std::nullopt, {"cat", "--url", url, "--out", out}));
  int64_t bytes = TAVREL_TRY(NativeRevisionValue(r, "bytes", false));
  struct stat st;
  if (::lstat(out.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", out, errno));
  if (!S_ISREG(st.st_mode) || st.st_size != bytes) return base::Fail("native cat size does not match receipt");
  return base::Ok();
}

base::Status ExecClient::CliRoad::CatTo(const base::Context&, const std::string&, const std::string&) {
  return base::Fail("native cat is not enabled on this platform");
}

}  // namespace tavrel::client
