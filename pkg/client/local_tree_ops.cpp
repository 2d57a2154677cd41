// local_tree_ops.cpp: the phased working-copy steps of bound file deletions and tree moves, and the bounded subtree status.
#include "pkg/client/local_tree_ops.hpp"

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/client/road.hpp"

namespace tavrel::client {
namespace {

using base::json::Value;
using detail::StringAt;
using detail::StringIs;

// Carries out the working-copy side of a bound deletion or tree move through the helper, one phase
// a call, and accepts a receipt only if it repeats the request and names a state listed for that
// phase. Both metadata methods share RunPhase, which picks its messages, phase table and feature
// by whether the request type has a Destination. The preflight builds a file's proof with checks
// of its own, and the subtree status is answered by whichever road road_ holds. The constant is
// the largest signed 32-bit value, and RunPhase takes no revision above it.
constexpr int64_t kMaxReceiptRevision = 2147483647;

// A missing, null or malformed number counts as a mismatch, so callers need no separate error
// path.
bool RevisionIs(const Value& r, std::string_view key, int64_t want) {
  auto v = NativeRevisionValue(r, key, false);
  return v && *v == want;
}

// Upper-case digits are refused, so two equal digests are also equal as strings.
bool LowerHexSHA1(const Value& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool LockTokenText(const Value& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  // The explicit length 3 keeps the leading NUL in the set; without it the view would be empty and
  // no character would be refused.
  return !s.empty() && s.size() <= 4095 && s.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

// One row of the phase table: its name, whether it runs at revision 0, and
// the receipt states that prove it.
struct Phase {
  std::string_view name;
  bool zero_revision;
  std::vector<std::string_view> states;
};

// Built on first use and kept until the program ends, so the pointer FindPhase returns into it
// stays valid.
const std::vector<Phase>& FileDeletePhases() {
  static const std::vector<Phase> phases = {
      {"inspect", true, {"present", "virtual"}},
      {"stage", false, {"scheduled", "complete"}},
      {"ack", false, {"complete"}},
      {"verify", false, {"complete"}},
  };
  return phases;
}

// Later phases also accept "complete", so a phase repeated after the work was finished can still
// be proven.
const std::vector<Phase>& TreePhases() {
  static const std::vector<Phase> phases = {
      {"prepare", true, {"prepare"}},
      {"inspect", true, {"inspect"}},
      {"stage", false, {"stage", "scheduled", "complete"}},
      {"ack", false, {"ack", "complete"}},
      {"verify", false, {"verify", "complete"}},
  };
  return phases;
}

// Null means an unknown name, which RunPhase reports as an invalid phase.
const Phase* FindPhase(const std::vector<Phase>& phases, std::string_view name) {
  for (const Phase& p : phases) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The arguments every phase shares: verb, binding, then the trailing paths
// without "--" before them.
template <typename R>
std::vector<std::string> PhaseArgs(std::string_view verb, const std::string& wc, std::string_view phase, const R& r,
                                   int64_t revision) {
  std::vector<std::string> args = {std::string(verb),
                                   "--wc",
                                   wc,
                                   "--phase",
                                   std::string(phase),
                                   "--url",
                                   r.RootURL,
                                   "--uuid",
                                   r.UUID,
                                   "--base",
                                   std::to_string(r.BaseRevision),
                                   "--revision",
                                   std::to_string(revision),
                                   r.Source};
  // Decided at compile time, so a request type without a Destination still compiles. The paths are
  // positional: source first, then destination.
  if constexpr (requires { r.Destination; }) args.push_back(r.Destination);
  return args;
}

// Guards against a receipt that belongs to another request. The destination is left to the
// callers, since only a tree move has one.
template <typename R>
bool EchoesRequest(const Value& a, const R& r, int64_t revision) {
  return RevisionIs(a, "base_revision", r.BaseRevision) && RevisionIs(a, "revision", revision) &&
         StringIs(a, "root_url", r.RootURL) && StringIs(a, "uuid", r.UUID) && StringIs(a, "source", r.Source);
}

// The one procedure of both metadata steps.
template <typename R>
base::Result<std::string> RunPhase(ExecClient& c, const base::Context& ctx, const std::string& wc,
                                   const std::string& phase, const R& r, int64_t revision) {
  constexpr bool tree = requires { r.Destination; };
  const std::string_view invalid = tree ? "local tree: invalid WC, phase or receipted revision"
                                        : "local delete: invalid WC, phase or receipted revision";
  const std::string_view unrelated = tree ? "local tree: unrelated metadata result; preserve recovery evidence"
                                          : "local delete: unrelated metadata result; preserve recovery evidence";
  if constexpr (tree) {
    TAVREL_TRY(ValidateRemoteTreeMove(r));
    if (r.BaseRevision <= 0) return base::Fail(std::string(invalid));
  } else {
    TAVREL_TRY(ValidateRemoteFileDelete(r));
  }
  const Phase* p = FindPhase(tree ? TreePhases() : FileDeletePhases(), phase);
  // With BaseRevision 120, "inspect" takes only 0, while "stage" takes 121 or more: the commit it
  // follows must be newer than the base.
  const bool revision_ok =
      p != nullptr && revision <= kMaxReceiptRevision && (p->zero_revision ? revision == 0 : revision > r.BaseRevision);
  if (!base::IsAbsPath(wc) || !revision_ok) return base::Fail(std::string(invalid));
  // Asked before the phase command, so a helper without the feature never gets to touch the
  // metadata.
  TAVREL_TRY(
      c.NativeRequireFeature(ctx, tree ? "local_tree_metadata_bound_v1" : "local_file_delete_metadata_bound_v1"));
  Receipt a =
      TAVREL_TRY(c.NativeRun(ctx, wc, PhaseArgs(tree ? "local-tree" : "local-file-delete", wc, phase, r, revision)));
  const std::string* state = StringAt(a, "state");
  bool ok = EchoesRequest(a, r, revision) && state != nullptr;
  if (ok) {
    ok = false;
    for (std::string_view s : p->states) ok = ok || *state == s;
  }
  if constexpr (tree) {
    ok = ok && StringIs(a, "destination", r.Destination);
  } else {
    // A destination in a deletion's receipt would mean that it answers a move, so its mere
    // presence fails.
    ok = ok && StringIs(a, "mutation", "delete-file") && !a.contains("destination");
  }
  // The helper has already run at this point, so the metadata may have changed; a caller must not
  // read this failure as nothing done.
  if (!ok) return base::Fail(std::string(unrelated));
  return *state;
}

}  // namespace

// Sends the phase name "preflight" at revision 0. That name is in neither table, so RunPhase would
// refuse it, and the receipt is checked here instead.
base::Result<LocalFileDeleteProof> ExecClient::LocalFileDeletePreflight(const base::Context& ctx, const std::string& wc,
                                                                        const client::RemoteFileDelete& r) {
  TAVREL_TRY(ValidateRemoteFileDelete(r));
  if (!base::IsAbsPath(wc)) return base::Fail("local delete preflight requires absolute WC");
  TAVREL_TRY(NativeRequireFeature(ctx, "local_file_delete_preflight_v1"));
  Receipt a = TAVREL_TRY(NativeRun(ctx, wc, PhaseArgs("local-file-delete", wc, "preflight", r, 0)));
  auto bad = [] { return base::Fail("local delete preflight: unrelated or incomplete proof"); };
  auto local = NativeRevisionValue(a, "local_base_revision", false);
  // The file's local base may lag behind the request's but not pass it: with BaseRevision 120, 118
  // is accepted and 121 is refused.
  if (!local || *local <= 0 || *local > r.BaseRevision || !EchoesRequest(a, r, 0) ||
      !StringIs(a, "mutation", "delete-file") || !a.contains("checksum_sha1") || !a.contains("local_lock_token") ||
      a.contains("destination")) {
    return bad();
  }
  // The contains tests above must come first: operator[] on this non-const object would add a
  // missing member as null, and null is part of the proof for "virtual".
  const Value& sum = a["checksum_sha1"];
  const Value& token = a["local_lock_token"];
  // A "virtual" file must have neither checksum nor token. A "present" one must have a checksum,
  // while its token may be null.
  const bool proof =
      (StringIs(a, "state", "virtual") && sum.is_null() && token.is_null()) ||
      (StringIs(a, "state", "present") && LowerHexSHA1(sum) && (token.is_null() || LockTokenText(token)));
  if (!proof) return bad();
  return LocalFileDeleteProof{*local, sum.is_null() ? std::string() : sum.get<std::string>(),
                              token.is_null() ? std::string() : token.get<std::string>()};
}

// Returns the state the helper reported, which the caller must still look at: "stage" succeeds
// with either "scheduled" or "complete".
base::Result<std::string> ExecClient::LocalFileDeleteMetadata(const base::Context& ctx, const std::string& wc,
                                                              const std::string& phase,
                                                              const client::RemoteFileDelete& r, int64_t revision) {
  return RunPhase(*this, ctx, wc, phase, r, revision);
}

base::Result<std::string> ExecClient::LocalTreeMetadata(const base::Context& ctx, const std::string& wc,
                                                        const std::string& phase, const client::RemoteTreeMove& r,
                                                        int64_t revision) {
  return RunPhase(*this, ctx, wc, phase, r, revision);
}

base::Result<std::vector<StatusEntry>> ExecClient::LocalSubtreeStatus(const base::Context& ctx, const std::string& wc,
                                                                      const std::string& rel) {
  return road_->LocalSubtreeStatus(ctx, wc, rel);
}

base::Result<std::vector<StatusEntry>> ExecClient::HelperRoad::LocalSubtreeStatus(const base::Context& ctx,
                                                                                  const std::string& wc,
                                                                                  const std::string& rel) {
  std::vector<std::string> args = {"status", "--inspect-wc", wc, "--depth", "infinity"};
  // "." stands for the whole working copy and sends no path. Any other selection must come back
  // from NativeRelatives as exactly one path.
  if (rel != ".") {
    auto rels = NativeRelatives(wc, {rel});
    if (!rels || rels->size() != 1) return base::Fail("invalid local subtree selection");
    args.push_back("--");
    args.push_back((*rels)[0]);
  }
  Receipt a = TAVREL_TRY(c_.NativeRun(ctx, wc, std::move(args)));
  std::vector<StatusEntry> out = detail::NativeStatusEntries(a);
  // Fails instead of cutting the list, since a shortened list would look complete. 4097 entries
  // still pass and 4098 do not.
  if (out.size() > kLocalSubtreeObjectBudget) {
    return base::Fail("local subtree observation exceeds bounded object budget");
  }
  return out;
}

base::Result<std::vector<StatusEntry>> ExecClient::CliRoad::LocalSubtreeStatus(const base::Context&, const std::string&,
                                                                               const std::string&) {
  // An error, not an empty list, which a caller could take for a subtree with nothing to report.
  return base::Fail(ErrUnsupported());
}

}  // namespace tavrel::client
