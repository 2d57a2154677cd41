// integrity.hpp: the download integrity of an anchor's files: a file that
// Explorer downloaded into a placeholder joins the working copy only once
// the bytes resident in the placeholder are proved to be the bytes of the
// revision read from the server.
//
// Two moments carry the proof, kept as the file's receipt in the working
// copy (the publication engine's receipt store, commit/integrity.hpp): at
// fetch time the staged copy is hashed into a pending receipt bound to the
// placeholder; before adoption the cloud-files helper reads the resident
// bytes back against it (verb verify-download) and the receipt becomes
// verified or held. Only a verified receipt lets adoption go on.
//
// What the anchor manager owns is reached through integrityPorts: the
// helper's one-shot verbs, the anchor's fetch authority and the staging of
// a file at a revision.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/anchorbridge/bridge.hpp"
#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/commit/integrity.hpp"
#include "pkg/fetchcache/fetch_cache.hpp"
#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::anchorintegrity {

inline constexpr std::string_view kErrInvalidIdentity = "invalid integrity identity";
inline constexpr std::string_view kErrMetadataUnavailable = "integrity metadata unavailable";
inline constexpr std::string_view kErrUnverifiedLocal = "unverified local object during fetch";
inline constexpr std::string_view kErrLocalLacksProof = "local object lacks its initial delivery proof";
inline constexpr std::string_view kErrNotResident = "download is not fully resident";
inline constexpr std::string_view kErrReferenceSize = "reference size differs";
inline constexpr std::string_view kErrReferenceChanged = "reference changed while hashing";
// The helper's detail of a proved download.
inline constexpr std::string_view kDetailVerified = "download_integrity_verified";

// The helper's codes that mean "try again later": the file is open
// elsewhere, or the placeholder changed meanwhile.
inline constexpr std::string_view kHresultSharingViolation = "0x80070020";
inline constexpr std::string_view kHresultPlaceholderChanged = "0x800704d5";

// A staged file and the revision it was actually read at: what the
// bridge's materialisation callbacks answer.
using materialization = anchorbridge::materialized;

// What the anchor manager gives this package.
struct integrityPorts {
  // The helper's one-shot verbs (the manager's call).
  anchorbridge::verbRunner call;
  // Succeeds while the record is still the attached, running anchor
  // (anchorFetchAuthority); its error is returned as it is. None: always.
  std::function<base::Status(const localrepo::Record& record)> fetchAuthority;
  // Stages the file of identity (materializeCached): through cache when
  // one is given, else directly; revision 0 and size -1 when unknown.
  std::function<base::Result<materialization>(const base::Context& ctx, const std::string& identity, int64_t revision,
                                              int64_t size, fetchcache::anchorFetchCache* cache,
                                              const localrepo::Record& record)>
      materializeCached;
};

// True when receipt binds identity at revision to the file that state
// reports, for record's repository: path, URL, identity, revision, size
// (the state must know it) and file binding.
bool integrityBindingMatches(const std::string& identity, int64_t revision,
                             const commit::AnchorIntegrityRecord& receipt, const localrepo::Record& record,
                             const anchorbridge::cfapiAnswer& state);

// The download integrity of the anchors of one manager. Verifications of
// one anchor, URL, identity and revision run one at a time; their waiters
// share the result.
class anchorIntegrity {
 public:
  explicit anchorIntegrity(integrityPorts ports);

  // The file the fetch answers with (the target of the bridge's two
  // materialisation callbacks: an automatic fetch passes revision 0 and
  // size -1, a confirmed one the approval's revision and byte count),
  // staged through cache and bound to a pending receipt. Failures: the
  // staging's and the helper call's errors as they are, "invalid integrity
  // identity", "reference changed while hashing", and held faults
  // (commit::AnchorIntegrityError) "unverified local object during fetch",
  // "integrity metadata unavailable", "reference size differs", the
  // binding message of integrityState and the receipt store's refusals.
  [[nodiscard]] base::Result<materialization> materializeTransfer(const base::Context& ctx, const std::string& identity,
                                                                  int64_t revision, int64_t size,
                                                                  fetchcache::anchorFetchCache* cache,
                                                                  const localrepo::Record& record);

  // The helper's state of identity's placeholder (file-states), when it is
  // a file placeholder with a file binding, change number and size that is
  // local or carries exactly identity. Failures: "invalid integrity
  // identity", the call's error, held faults "integrity metadata
  // unavailable" and "integrity object binding unavailable or changed: ...".
  [[nodiscard]] base::Result<anchorbridge::cfapiAnswer> integrityState(const base::Context& ctx,
                                                                       const std::string& identity,
                                                                       const localrepo::Record& record);
  // integrityState's test of a state already read (one of a file-states
  // answer), without asking the helper again.
  [[nodiscard]] static base::Result<anchorbridge::cfapiAnswer> boundState(const std::string& identity,
                                                                          const anchorbridge::cfapiAnswer& state);

  // Binds the staged file at path to identity at revision for state: a
  // receipt whose binding matches is begun again as it is (the store keeps
  // it unless it is verified and the file is partial now); otherwise the
  // file's digest goes into a new pending receipt: landed when it names the
  // file pinned (device, inode and size), else the file hashed now. Answers
  // the receipt in force. Failures: the pin's open and read errors as they
  // are, "reference changed while hashing", held faults "reference size
  // differs", a receipt that cannot be read, the store's refusals.
  [[nodiscard]] base::Result<commit::AnchorIntegrityRecord> bindIntegrityReference(
      const base::Context& ctx, const std::string& identity, int64_t revision, const std::string& path,
      const localrepo::Record& record, const anchorbridge::cfapiAnswer& state,
      const anchorbridge::landedDigest* landed = nullptr);

  // Proves the download of identity at revision (one run per key, shared
  // by its waiters). Success only for a verified receipt. "working copy
  // writer is busy" (commit::ErrLocalStatusBusy) asks the caller to retry:
  // the file was open elsewhere or changed, or the run a waiter shared
  // ended with its own context. Other failures: the context's error, the
  // fetch authority's, the helper call's, "invalid integrity identity", and
  // held faults with the reason. A caller that has just read the file's
  // state in a batch of many gives it as known instead of a read of its
  // own; the helper's verification still checks the file against it, and
  // a state gone stale answers busy like any change.
  [[nodiscard]] base::Status verifyAnchorIntegrity(const base::Context& ctx, const std::string& identity,
                                                   int64_t revision, const localrepo::Record& record,
                                                   const anchorbridge::cfapiAnswer* known = nullptr);

  // How many fetches of the anchor at root wait for the next shared run of
  // the helper's file-states (seen by tests).
  [[nodiscard]] size_t gatheredStates(const std::string& root);

  // One run of the verification, without the sharing.
  [[nodiscard]] base::Status verifyAnchorIntegrityOnce(const base::Context& ctx, const std::string& identity,
                                                       int64_t revision, const localrepo::Record& record,
                                                       const anchorbridge::cfapiAnswer* known = nullptr);

 private:
  struct anchorIntegrityJob {
    base::Signal done;
    std::optional<base::Error> err;  // set before done fires
  };

  // The states of files of one anchor asked for while a run of the helper
  // for that anchor was under way, read together in the next run.
  struct stateRun {
    std::vector<std::string> paths;
    base::Signal done;
    std::optional<anchorbridge::cfapiAnswer> answer;  // set before done fires
  };
  struct stateLane {
    std::shared_ptr<stateRun> open;  // gathering until the running one ends
    bool running = false;
    base::Signal idle;  // fires when the running one ends
  };

  // The helper's file-states answer for path alone, as a run of its own
  // answers it, from a run shared with the other fetches asking meanwhile.
  [[nodiscard]] base::Result<anchorbridge::cfapiAnswer> sharedState(const base::Context& ctx, const std::string& root,
                                                                    const std::string& path);
  [[nodiscard]] base::Result<anchorbridge::cfapiAnswer> stateAlone(const base::Context& ctx, const std::string& root,
                                                                   const std::string& path);
  // Runs run once the lane of root is free (now: this caller holds it),
  // then frees it; run's done fires in every case.
  void runStates(const base::Context& ctx, const std::string& root, const std::shared_ptr<stateRun>& run, bool now);

  integrityPorts ports_;
  std::mutex integrityMu_;
  std::map<std::string, std::shared_ptr<anchorIntegrityJob>> integrityJobs_;  // guarded by integrityMu_
  // Taken alone, never with integrityMu_.
  std::mutex statesMu_;
  std::map<std::string, stateLane> stateLanes_;  // by anchor folder; guarded by statesMu_
};

}  // namespace tavrel::anchorintegrity
