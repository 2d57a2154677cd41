// frame_probe_main.cpp: the helper's entry sequence with probe verbs that
// drive the shared rules, so tests observe them as a caller of the helper
// does: documents on standard output, exit codes, real standard input.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <svn_dirent_uri.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/helper.hpp"
#include "native/tavrel-svn/rules.hpp"

namespace tavrel::svnhelper {
namespace {

// probe-open WC-OPTION WC: opens the working copy; answers its root.
svn_error_t* ProbeOpen(Invocation& inv) {
  WcOption wc;
  for (int i = 2; i < inv.argc(); ++i) {
    bool matched = false;
    SVN_ERR(ParseWcOption(inv.argc(), inv.argv(), &i, /*allow_inspect=*/true, &matched, &wc));
    if (!matched) return UsageError("probe-open takes only a working-copy option");
  }
  const char* root = nullptr;
  SVN_ERR(OpenWorkingCopy(inv, wc, &root));
  Document d = Document::Receipt();
  d.Key("root").String(root);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

// probe-targets ROOT [-- REL...]: the canonical targets below ROOT, reported
// back relative to it.
svn_error_t* ProbeTargets(Invocation& inv) {
  if (inv.argc() < 3) return UsageError("probe-targets ROOT -- REL...");
  const char* root = inv.argv()[2];
  std::vector<const char*> rel;
  if (inv.argc() > 3) {
    if (std::strcmp(inv.argv()[3], "--") != 0) return UsageError("probe-targets ROOT -- REL...");
    SVN_ERR(CollectArgumentTargets(inv.argc(), inv.argv(), 4, &rel));
  }
  apr_array_header_t* abs = nullptr;
  SVN_ERR(CanonicalTargets(root, rel, /*required=*/true, &abs, inv.pool()));
  Document d = Document::Receipt();
  d.Key("targets").BeginArray();
  for (int i = 0; i < abs->nelts; ++i) {
    const char* back = nullptr;
    SVN_ERR(ReportPath(root, APR_ARRAY_IDX(abs, i, const char*), &back, inv.pool()));
    d.String(back);
  }
  d.EndArray();
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

// probe-targets-stdin: the commit target payload; answers count and the
// first and last target.
svn_error_t* ProbeTargetsStdin(Invocation& inv) {
  std::vector<const char*> targets;
  SVN_ERR(ReadCommitTargets(inv, &targets));
  Document d = Document::Receipt();
  d.Key("count").Uint(targets.size());
  d.Key("first").String(targets.front());
  d.Key("last").String(targets.back());
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

// probe-manifest: the path-pair manifest; answers the pairs.
svn_error_t* ProbeManifest(Invocation& inv) {
  std::vector<PathPair> pairs;
  SVN_ERR(ReadManifest(inv, &pairs));
  Document d = Document::Receipt();
  d.Key("pairs").Uint(pairs.size());
  d.Key("last").BeginArray().String(pairs.back().repos_path).String(pairs.back().local_path).EndArray();
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

// probe-revision --revision N.
svn_error_t* ProbeRevision(Invocation& inv) {
  svn_revnum_t rev = SVN_INVALID_REVNUM;
  for (int i = 2; i < inv.argc(); ++i) {
    if (std::strcmp(inv.argv()[i], "--revision") != 0) return UsageError("probe-revision --revision N");
    SVN_ERR(ParseRevisionArgument(inv.argc(), inv.argv(), &i, &rev));
  }
  Document d = Document::Receipt();
  d.Key("revision").Revision(rev);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

void WriteSide(Document& d, const char* key, const svn_opt_revision_t& rev) {
  d.Key(key);
  switch (rev.kind) {
    case svn_opt_revision_head: d.String("HEAD"); break;
    case svn_opt_revision_number: d.Int(rev.value.number); break;
    case svn_opt_revision_date: d.Int(rev.value.date); break;
    default: d.Null();
  }
}

// probe-range RANGE: the sides of a log revision range (dates in
// microseconds since 1970).
svn_error_t* ProbeRange(Invocation& inv) {
  if (inv.argc() != 3) return UsageError("probe-range RANGE");
  svn_opt_revision_t start, end;
  SVN_ERR(ParseRevisionRange(inv.argv()[2], &start, &end, inv.pool()));
  Document d = Document::Receipt();
  WriteSide(d, "start", start);
  WriteSide(d, "end", end);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

// probe-url URL: the repository URL rule.
svn_error_t* ProbeUrl(Invocation& inv) {
  const char* url = nullptr;
  SVN_ERR(CanonicalUrl(inv.argc() > 2 ? inv.argv()[2] : nullptr, &url, inv.pool()));
  Document d = Document::Receipt();
  d.Key("url").String(url);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

// probe-status WC REL: the exact status of one path ("." for the root)
// below an exact root.
svn_error_t* ProbeStatus(Invocation& inv) {
  if (inv.argc() != 4) return UsageError("probe-status WC REL");
  const char* root = nullptr;
  SVN_ERR(ExactRoot(inv, inv.argv()[2], &root));
  svn_client_status_t* status = nullptr;
  const char* rel = inv.argv()[3];
  const char* path = std::strcmp(rel, ".") == 0 ? root : svn_dirent_join(root, rel, inv.pool());
  SVN_ERR(ExactStatus(inv, path, "SVN did not describe the exact requested path", &status));
  Document d = Document::Receipt();
  d.Key("versioned").Bool(status->versioned);
  d.Key("revision").Revision(status->revision);
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

// probe-session: the network session setup (pull-pause mailbox).
svn_error_t* ProbeSession(Invocation& inv) {
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.NetworkSession(&ctx));
  if (ctx->cancel_func) SVN_ERR(ctx->cancel_func(ctx->cancel_baton));
  inv.SetReceipt(PlainReceipt());
  return SVN_NO_ERROR;
}

// probe-pause-flip: the network session setup, then the daemon's side of a
// pause: the mailbox's state byte becomes "1". A check right away must not
// read the file again (checks are 50 ms apart); one 60 ms later must stop.
svn_error_t* ProbePauseFlip(Invocation& inv) {
  // The session's own last check happens somewhere inside its setup, so the
  // time before the setup bounds it from below.
  const auto checked = std::chrono::steady_clock::now();
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(inv.NetworkSession(&ctx));
  const char* box = std::getenv("TAVREL_SVN_PULL_PAUSE");
  if (!ctx->cancel_func || !box) return UsageError("probe-pause-flip needs a mailbox");
  const int fd = open(box, O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && pwrite(fd, "1", 1, 0) == 1;
  if (fd >= 0) close(fd);
  if (!written) return UsageError("probe-pause-flip cannot write the mailbox");
  svn_error_t* soon = ctx->cancel_func(ctx->cancel_baton);
  // A slow machine may have spent the spacing already; then nothing is owed.
  const bool quick = std::chrono::steady_clock::now() - checked < std::chrono::milliseconds(40);
  const bool stopped = soon != nullptr;
  svn_error_clear(soon);
  if (stopped && quick) return UsageError("mailbox read again within 50 ms");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  SVN_ERR(ctx->cancel_func(ctx->cancel_baton));
  inv.SetReceipt(PlainReceipt());
  return SVN_NO_ERROR;
}

// probe-generic ...: the generic parser's collection, for verbs the product
// table routes elsewhere; "probe-generic" is itself unknown to it.
svn_error_t* ProbeEcho(Invocation& inv) {
  const GenericArgs* g = inv.generic();
  Document d = Document::Receipt();
  d.Key("wc").String(g ? g->wc.path : "");
  d.Key("targets").BeginArray();
  if (g)
    for (const char* t : g->targets) d.String(t);
  d.EndArray();
  inv.SetReceipt(d.Finish());
  return SVN_NO_ERROR;
}

constexpr ExtraVerb kProbeVerbs[] = {
    {"probe-open", ProbeOpen},         {"probe-targets", ProbeTargets},      {"probe-targets-stdin", ProbeTargetsStdin},
    {"probe-manifest", ProbeManifest}, {"probe-revision", ProbeRevision},    {"probe-range", ProbeRange},
    {"probe-url", ProbeUrl},           {"probe-status", ProbeStatus},        {"probe-session", ProbeSession},
    {"probe-echo", ProbeEcho},         {"probe-pause-flip", ProbePauseFlip},
};

}  // namespace
}  // namespace tavrel::svnhelper

int main(int argc, char** argv) { return tavrel::svnhelper::HelperMain(argc, argv, tavrel::svnhelper::kProbeVerbs); }
