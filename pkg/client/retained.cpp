// retained.cpp: the remote identity of a released file, exclusion inspection, and bound exclusion with its resumption.
#include "pkg/client/retained.hpp"

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/features.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/client/retained_support.hpp"
#include "pkg/client/road.hpp"

namespace tavrel::client {
namespace {

using base::json::Value;
using detail::StringAt;

// The largest signed 32-bit number. It limits the revision of a request binding; revisions read
// from receipts are not compared with it.
constexpr int64_t kMaxBoundRevision = 2147483647;

// Only a JSON true counts. The number 1 or the text "true" reads as false, as does an absent
// member.
bool IsTrue(const Value& r, std::string_view key) {
  auto it = r.find(std::string(key));
  return it != r.end() && it->is_boolean() && it->get<bool>();
}

// Takes the pointer a member lookup gives, so an absent member fails like an empty one. The set of
// refused bytes needs its explicit length of 3: it starts with NUL, and a plain C string would end
// there and refuse nothing.
bool CleanText(const std::string* s) {
  return s != nullptr && !s->empty() && s->find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

std::string TrimOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

namespace detail {

// Every early return leaves ok false and the other flags unset, so callers must look at ok first.
// Host and path are not split or decoded; only the shape is judged.
ParsedURL ParseURL(std::string_view s) {
  ParsedURL out;
  if (s.empty()) return out;
  // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 names, do not turn negative and
  // count as control bytes.
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) return out;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first and keeps both digit reads inside the text: "%4" at the end
    // fails here, while a final "%41" passes.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return out;
    }
  }
  // The first colon ends the scheme. With none there is no scheme, and at position 0 it would be
  // empty.
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return out;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The first character must be a letter. A plain path such as "/r/a:b" therefore fails at its
    // slash even though it holds a colon.
    const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return out;
  }
  std::string_view rest = s.substr(colon + 1);
  out.ok = true;
  out.query = rest.find('?') != std::string_view::npos;
  out.fragment = rest.find('#') != std::string_view::npos;
  out.opaque = rest.empty() || rest.front() != '/';
  return out;
}

// Parsing alone may take other spellings of a UUID. Comparing with the reprinted form rejects
// upper case and braces, so later comparisons can be plain string equality.
bool CanonicalLowerUUID(std::string_view s) {
  auto u = base::Uuid::Parse(s);
  return u && u->String() == s;
}

}  // namespace detail

bool IsHierarchicalURL(std::string_view s) {
  detail::ParsedURL u = detail::ParseURL(s);
  return u.ok && !u.opaque && !u.query && !u.fragment;
}

std::string SourceIDText(const RetainedPathBinding& b) {
  return std::to_string(b.SourceVolume) + ":" + std::to_string(b.SourceIndex);
}

base::Status ValidateRetainedExclusion(const std::string& wc, const std::string& rel, const std::string& retained,
                                       const RetainedPathBinding& b) {
  // One message covers all the conditions, so the caller does not learn which one failed.
  // SourceVolume is not tested, so 0 is allowed there, unlike SourceIndex.
  const bool ok = base::IsAbsPath(wc) && base::CleanPath(wc) == wc && IsCanonicalRelative(rel) &&
                  rel.find('\\') == std::string::npos && base::IsAbsPath(retained) &&
                  base::CleanPath(retained) == retained && b.SourceIndex != 0 &&
                  detail::CanonicalLowerUUID(b.RepositoryUUID) && IsHierarchicalURL(b.URL) && b.Revision >= 1 &&
                  b.Revision <= kMaxBoundRevision;
  if (!ok) return base::Fail("invalid retained exclusion binding");
  return base::Ok();
}

// The checks run from the envelope inwards and stop at the first failure. Nothing partly filled
// reaches the caller, because out is returned only at the end.
base::Result<PathExclusion> ParsePathExclusion(const Value& r, const std::string& wc, const std::string& rel) {
  // The object test comes before any member is looked up, so a list or a bare number ends as an
  // envelope error.
  const std::string* schema = r.is_object() ? StringAt(r, "schema") : nullptr;
  if (schema == nullptr || *schema != kNativeSchema || !IsTrue(r, "ok")) {
    return base::Fail("invalid exclusion inspection envelope");
  }
  if (!IsTrue(r, "wc_idle")) return base::Fail("exclusion inspection lacks an idle SVN observation");
  const std::string* state = StringAt(r, "state");
  if (state == nullptr || (*state != "excluded" && *state != "not_excluded")) {
    return base::Fail("unknown exclusion inspection state");
  }
  PathExclusion out;
  // Pairs each receipt member with the field it fills. The table order decides which name is
  // reported when several are bad.
  struct Member {
    std::string_view key;
    std::string* into;
  } members[] = {{"path", &out.Path},
                 {"wc", &out.WC},
                 {"url", &out.URL},
                 {"repos_root_url", &out.RepositoryRootURL},
                 {"repos_uuid", &out.RepositoryUUID}};
  for (const Member& m : members) {
    const std::string* v = StringAt(r, m.key);
    if (!CleanText(v)) return base::Fail(base::Errorf("invalid exclusion inspection %s", m.key));
    *m.into = *v;
  }
  // On this system a backslash is part of a file name, never a separator,
  // so the root is compared in its cleaned form as it stands.
  if (out.Path != rel || out.WC != base::CleanPath(wc)) {
    return base::Fail("exclusion inspection names another WC or path");
  }
  for (const std::string* u : {&out.URL, &out.RepositoryRootURL}) {
    detail::ParsedURL p = detail::ParseURL(*u);
    if (!p.ok || p.query || p.fragment) return base::Fail("invalid exclusion inspection repository URL");
  }
  if (!out.URL.starts_with(TrimOneSlash(out.RepositoryRootURL) + "/")) {
    return base::Fail("exclusion inspection URL is outside its repository");
  }
  // A readable 0 is refused as well, because it does not name a committed state of the file.
  auto rev = NativeRevisionValue(r, "revision", false);
  if (!rev || *rev <= 0) return base::Fail("exclusion inspection lacks a committed revision");
  out.Revision = *rev;
  out.Excluded = *state == "excluded";
  // A receipt without the idle mark was turned away above, so this holds for every returned value.
  out.Idle = true;
  return out;
}

base::Result<RetainedRemoteIdentity> ExecClient::InspectRetainedRemote(const base::Context& ctx,
                                                                       const std::string& url) {
  return road_->InspectRetainedRemote(ctx, url);
}

base::Result<RetainedRemoteIdentity> ExecClient::HelperRoad::InspectRetainedRemote(const base::Context& ctx,
                                                                                   const std::string& url) {
  // A URL of the wrong shape is answered as unsupported before any feature check or helper call.
  if (!IsHierarchicalURL(url)) return base::Fail(ErrUnsupported());
  TAVREL_TRY(c_.NativeRequireFeature(ctx, kFeatureInspectRemote));
  NativeInfoEntry info = TAVREL_TRY(c_.NativeTargetInfo(ctx, url));
  // The URL must come back exactly as asked, so a different spelling of the same place is not
  // confirmed. A directory fails on its kind.
  if (!detail::CanonicalLowerUUID(info.ReposUUID) || info.URL != url || info.Kind != "file" || info.Revision <= 0) {
    return base::Fail("remote retained identity is not confirmed");
  }
  // A context that ended meanwhile turns even a confirmed identity into an error.
  TAVREL_TRY(ctx.Err());
  return RetainedRemoteIdentity{info.URL, info.ReposUUID, info.Kind, info.Revision};
}

base::Result<RetainedRemoteIdentity> ExecClient::CliRoad::InspectRetainedRemote(const base::Context&,
                                                                                const std::string&) {
  return base::Fail(ErrUnsupported());
}

base::Result<PathExclusion> ExecClient::InspectPathExclusion(const base::Context& ctx, const std::string& wc,
                                                             const std::string& rel) {
  // Checked before the road is chosen, so a bad request gets this message even when no helper is
  // present.
  if (!base::IsAbsPath(wc) || !IsCanonicalRelative(rel) || rel.find('\\') != std::string::npos) {
    return base::Fail("exclusion inspection requires an absolute WC and canonical data path");
  }
  TAVREL_TRY(road_->RequireRetainedFeature(ctx, kFeatureInspectExcludedIdle));
  // The cleaned root serves as process folder, argument and expected answer, so "/w/c/" and "/w/c"
  // behave alike.
  const std::string root = base::CleanPath(wc);
  // The "--" keeps a path that begins with a dash from being read as an option.
  Receipt r = TAVREL_TRY(NativeRun(ctx, root, {"inspect-excluded", "--wc", root, "--", rel}));
  return ParsePathExclusion(r, root, rel);
}

base::Status ExecClient::RequireRetainedPathSupport(const base::Context& ctx) {
  return road_->RequireRetainedFeature(ctx, kFeatureExcludeBound);
}

base::Status ExecClient::RequireRetainedResumeSupport(const base::Context& ctx) {
  return road_->RequireRetainedFeature(ctx, kFeatureResumeBound);
}

base::Status ExecClient::RequireRetainedRetrySupport(const base::Context& ctx) {
  return road_->RequireRetainedFeature(ctx, kFeatureExcludeIdleBound);
}

// Joins the general error with the one naming the feature, so callers can test for ErrUnsupported
// while the text still says what is lacking.
base::Status ExecClient::HelperRoad::RequireRetainedFeature(const base::Context& ctx, std::string_view feature) {
  if (auto st = c_.NativeRequireFeature(ctx, feature); !st) {
    std::vector<base::Error> errs = {ErrUnsupported(), ErrLacksFeature(feature)};
    // An unreadable feature list counts as missing; its own cause stays
    // beside it for the log.
    if (st.error().Message() != errs[1].Message()) errs.push_back(st.error());
    return base::Fail(base::Join(std::move(errs)));
  }
  // A present feature still yields an error when the context has ended, which stops the caller
  // before the next step.
  return ctx.Err();
}

base::Status ExecClient::CliRoad::RequireRetainedFeature(const base::Context&, std::string_view) {
  return base::Fail(ErrUnsupported());
}

// Serves both the first exclusion and its resumption. Request and features are checked before the
// helper is asked to act; failures after that point may follow a change already made, which is why
// their texts tell the caller to keep the retained copy.
base::Status ExecClient::HelperRoad::RunBoundExclusion(const base::Context& ctx, bool resume, const std::string& wc,
                                                       const std::string& rel, const std::string& retained,
                                                       const RetainedPathBinding& b) {
  TAVREL_TRY(ValidateRetainedExclusion(wc, rel, retained, b));
  TAVREL_TRY(c_.RequireRetainedPathSupport(ctx));
  // Resumption needs both features, the exclusion one having been checked just above.
  if (resume) TAVREL_TRY(c_.RequireRetainedResumeSupport(ctx));
  // The evidence travels as arguments and standard input stays unused. The helper gets the same
  // set for both verbs.
  Receipt r = TAVREL_TRY(c_.NativeRemoteInput(
      ctx, wc, std::nullopt,
      {resume ? "resume-bound" : "exclude-bound", "--wc", wc, "--retained", retained, "--source-id", SourceIDText(b),
       "--revision", std::to_string(b.Revision), "--uuid", b.RepositoryUUID, "--url", b.URL, "--", rel}));
  // A resumption must prove the final state, so its answer is read as a full inspection receipt,
  // including the idle mark, and then matched with the binding.
  if (resume) {
    const std::string lacks = "bound recovery lacks an exact idle receipt; preserve retained copy";
    auto seen = ParsePathExclusion(r, wc, rel);
    // The reader's own cause comes first in the joined error, followed by the advice to keep the
    // copy.
    if (!seen) return base::Fail(base::Join({seen.error(), base::Error::New(lacks)}));
    if (!seen->Excluded || seen->Revision != b.Revision || seen->RepositoryUUID != b.RepositoryUUID ||
        seen->URL != b.URL) {
      return base::Fail(lacks);
    }
    return ctx.Err();
  }
  // The receipt of a first exclusion is shorter: only revision, state and path are compared here,
  // and all three must match.
  auto rev = NativeRevisionValue(r, "revision", false);
  const std::string* state = StringAt(r, "state");
  const std::string* path = StringAt(r, "path");
  if (!rev || *rev != b.Revision || state == nullptr || *state != "excluded" || path == nullptr || *path != rel) {
    return base::Fail("bound exclusion effect lacks an exact receipt; preserve retained copy");
  }
  // A context that ended during the call gives an error despite an exact receipt, so an error from
  // here does not prove that the path is still present.
  return ctx.Err();
}

// Answers before looking at the request, so without a helper even a malformed one is reported as
// unsupported.
base::Status ExecClient::CliRoad::RunBoundExclusion(const base::Context&, bool, const std::string&, const std::string&,
                                                    const std::string&, const RetainedPathBinding&) {
  return base::Fail(ErrUnsupported());
}

base::Status ExecClient::ExcludeRetainedPath(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                             const std::string& retained, const RetainedPathBinding& binding) {
  return road_->RunBoundExclusion(ctx, false, wc, rel, retained, binding);
}

base::Status ExecClient::ResumeRetainedPath(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                            const std::string& retained, const RetainedPathBinding& binding) {
  return road_->RunBoundExclusion(ctx, true, wc, rel, retained, binding);
}

}  // namespace tavrel::client
