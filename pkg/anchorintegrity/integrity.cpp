// integrity.cpp: fetch-time bindings and the verification before adoption.
#include "pkg/anchorintegrity/integrity.hpp"

#include <utility>
#include <vector>

#include "pkg/anchorguard/evidence.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/fetchcache/materialization.hpp"

namespace tavrel::anchorintegrity {

namespace {

namespace ab = anchorbridge;

// Lets Held recognise a fault that it made earlier; it must stay equal to the key that
// commit::AnchorIntegrityError uses.
constexpr std::string_view kHeldKey = "sync.download_integrity_held";
// The most states one run of the helper's file-states takes.
constexpr size_t kSharedStates = 64;

// The held fault of path for cause; a cause that already is that fault
// stays as it is, so its text names the path once.
base::Error Held(const std::string& path, const base::Error& cause) {
  // All of it must match: the key, details that are present, and the same path. A held fault of
  // another file is wrapped like any other cause. The verification relies on this when it passes
  // on errors from bindIntegrityReference, which may be held already.
  if (const auto* f = cause.Payload<errcat::Fault>(); f && f->Spec.Key.str() == kHeldKey && f->Details &&
                                                      f->Details->contains("path") && f->Details->at("path") == path) {
    return cause;
  }
  return commit::AnchorIntegrityError(path, cause);
}

base::Error Held(const std::string& path, std::string_view cause) {
  return commit::AnchorIntegrityError(path, base::Error::New(std::string(cause)));
}

// The repository path of identity, remote or seeded.
base::Result<anchortree::ParsedAnchorIdentity> ParseIdentity(const std::string& identity) {
  anchortree::ParsedAnchorIdentity parsed = anchortree::ParseAnchorRemoteIdentity(identity);
  if (!parsed.ok) return base::Fail(std::string(kErrInvalidIdentity));
  return parsed;
}

// The revision a state's identity names; 0 when it is not a remote identity.
int64_t RemoteRevision(const std::string& identity) {
  anchortree::ParsedAnchorIdentity parsed = anchortree::ParseAnchorRemoteIdentity(identity);
  return parsed.ok ? parsed.revision : 0;
}

base::Status Authority(const integrityPorts& ports, const localrepo::Record& record) {
  // The port is optional: where none is set, nothing is asked and the work goes on.
  return ports.fetchAuthority ? ports.fetchAuthority(record) : base::Ok();
}

}  // namespace

// Tells whether a receipt still speaks of this object: same path, repository, identity, revision,
// size and file id. A state without a known size never matches. The revision is compared apart
// from the identity because callers pass the one that was actually staged.
bool integrityBindingMatches(const std::string& identity, int64_t revision,
                             const commit::AnchorIntegrityRecord& receipt, const localrepo::Record& record,
                             const ab::cfapiAnswer& state) {
  const anchortree::ParsedAnchorIdentity parsed = anchortree::ParseAnchorRemoteIdentity(identity);
  return parsed.ok && receipt.path == parsed.path && receipt.url == record.RepoURL && receipt.identity == identity &&
         receipt.revision == revision && state.size && receipt.size == *state.size && receipt.file_id == state.file_id;
}

anchorIntegrity::anchorIntegrity(integrityPorts ports) : ports_(std::move(ports)) {}

base::Result<materialization> anchorIntegrity::materializeTransfer(const base::Context& ctx,
                                                                   const std::string& identity, int64_t revision,
                                                                   int64_t size, fetchcache::anchorFetchCache* cache,
                                                                   const localrepo::Record& record) {
  // Ports may be left empty, and calling an empty std::function throws, so each is tested before
  // use.
  if (!ports_.materializeCached) return base::Fail("missing Explorer materialization");
  // The bytes are staged first and the state is read afterwards, so the receipt is bound to the
  // placeholder as it stands once the fetch is over.
  const materialization staged = TAVREL_TRY(ports_.materializeCached(ctx, identity, revision, size, cache, record));
  const ab::cfapiAnswer state = TAVREL_TRY(integrityState(ctx, identity, record));
  if (!state.local) {
    TAVREL_TRY(bindIntegrityReference(ctx, identity, staged.revision, staged.path, record, state,
                                      staged.landed ? &*staged.landed : nullptr));
    return staged;
  }
  // A local object was delivered once and proved then; it is served again
  // only under that proof.
  const std::string path = TAVREL_TRY(ParseIdentity(identity)).path;
  auto receipt = commit::ReadAnchorIntegrity(record.LocalPath, path);
  // The file id ties the proof to this one object: another file put at the same path has a
  // different id and is refused, although a verified receipt for the path exists.
  if (receipt && receipt->phase == commit::kIntegrityPhaseVerified && receipt->file_id == state.file_id) {
    return staged;
  }
  return base::Fail(Held(path, kErrUnverifiedLocal));
}

base::Result<ab::cfapiAnswer> anchorIntegrity::integrityState(const base::Context& ctx, const std::string& identity,
                                                              const localrepo::Record& record) {
  const anchortree::ParsedAnchorIdentity parsed = TAVREL_TRY(ParseIdentity(identity));
  if (!ports_.call) return base::Fail("missing cloud-files helper");
  const ab::cfapiAnswer answer = TAVREL_TRY(sharedState(ctx, record.LocalPath, parsed.path));
  if (!answer.ok || answer.states.size() != 1) return base::Fail(Held(parsed.path, kErrMetadataUnavailable));
  // A state is handed on only after the binding test, so callers can count on a known size, file
  // id and usn.
  return boundState(identity, answer.states[0]);
}

base::Result<ab::cfapiAnswer> anchorIntegrity::stateAlone(const base::Context& ctx, const std::string& root,
                                                          const std::string& path) {
  return ports_.call(ctx, path + "\n", {"file-states", "--root", root});
}

// Gathers concurrent questions about one root into few helper runs. The first caller, A, finds the
// lane free and runs at once with its own path. While A runs, B opens a gathering run and C joins
// it as index 1; when A ends, B leads and asks for both in one call. A root has at most one run in
// the lane and one gathering, and a caller that finds the gathering run full while the lane is
// busy asks alone.
base::Result<ab::cfapiAnswer> anchorIntegrity::sharedState(const base::Context& ctx, const std::string& root,
                                                           const std::string& path) {
  std::shared_ptr<stateRun> run;
  size_t index = 0;
  bool lead = false;
  bool now = false;  // the lane is this caller's already
  {
    std::lock_guard lock(statesMu_);
    stateLane& lane = stateLanes_[root];
    if (lane.open && lane.open->paths.size() < kSharedStates) {
      run = lane.open;
    } else if (!lane.open || !lane.running) {
      // Reached when nothing is gathering, or when the gathering run is full but the lane happens
      // to be free. The caller that creates a run must also lead it, as nobody else will start it.
      run = std::make_shared<stateRun>();
      lead = true;
      if (lane.running) {
        lane.open = run;
      } else {
        // This run is never put in lane.open, so nobody joins it and its only path is this
        // caller's. The lane gets a new signal because the earlier one may have fired already.
        lane.running = true;
        lane.idle = base::Signal();
        now = true;
      }
    }
    if (run) {
      // The index is read and the path added under one lock, so the index is also the place of
      // this file in the helper's answer.
      index = run->paths.size();
      run->paths.push_back(path);
    }
  }
  // A full run gathering: this one goes alone.
  if (!run) return stateAlone(ctx, root, path);
  if (lead) runStates(ctx, root, run, now);
  // Each caller waits under its own context. One that gives up leaves its path in the run, so the
  // places of the others do not shift.
  if (auto waited = base::Wait(ctx, {&run->done}); !waited) return base::Fail(waited.error());
  const std::optional<ab::cfapiAnswer>& shared = run->answer;
  // A run that failed (it may have ended with the leader's context) says
  // nothing of this file: asked again alone.
  if (!shared) return stateAlone(ctx, root, path);
  if (!shared->ok || shared->states.size() != run->paths.size()) return *shared;
  // Takes over the common fields of the answer but keeps only this caller's state.
  ab::cfapiAnswer mine = *shared;
  mine.states = {shared->states[index]};
  return mine;
}

// Counts the paths waiting for the next run, not those being read now. It looks the root up with
// find, so asking creates no lane.
size_t anchorIntegrity::gatheredStates(const std::string& root) {
  std::lock_guard lock(statesMu_);
  auto it = stateLanes_.find(root);
  return it == stateLanes_.end() || !it->second.open ? 0 : it->second.open->paths.size();
}

// Called by a run's leader only. With now set, the lane is already marked as taken by this run;
// otherwise the loop waits for the lane and takes it under the lock.
void anchorIntegrity::runStates(const base::Context& ctx, const std::string& root, const std::shared_ptr<stateRun>& run,
                                bool now) {
  while (!now) {
    base::Signal idle;
    {
      std::lock_guard lock(statesMu_);
      stateLane& lane = stateLanes_[root];
      // Tested again after each wake, because another caller may take the lane between the signal
      // and this lock.
      if (!lane.running) {
        // What joined is read now; later callers gather for the next run.
        if (lane.open == run) lane.open = nullptr;
        lane.running = true;
        lane.idle = base::Signal();
        now = true;
        continue;
      }
      // Fetched under the lock, since the lane is given a new signal each time it is taken.
      idle = lane.idle;
    }
    if (!base::Wait(ctx, {&idle})) {
      std::lock_guard lock(statesMu_);
      stateLane& lane = stateLanes_[root];
      // The leader's context ended before its turn. The run must stop gathering, or later callers
      // would join one that nobody will start. Firing done without an answer sends those already
      // in it to ask alone.
      if (lane.open == run) lane.open = nullptr;
      run->done.Fire();
      return;
    }
  }
  // No lock is needed for the paths: the run is no longer open, so none can be added. They are
  // written in the order of joining, which the callers' indexes depend on.
  std::string input;
  for (const std::string& p : run->paths) input += p + "\n";
  base::Result<ab::cfapiAnswer> answer = ports_.call(ctx, input, {"file-states", "--root", root});
  // On failure the answer stays empty, which tells every waiter to ask alone.
  if (answer) run->answer = std::move(*answer);
  base::Signal idle;
  {
    std::lock_guard lock(statesMu_);
    // The entry must exist: it is erased only here, by the run that holds the lane.
    auto it = stateLanes_.find(root);
    it->second.running = false;
    idle = it->second.idle;
    // With nobody gathering the entry is dropped, so the map does not grow with every root ever
    // asked about. The signal was taken out before, as the erase invalidates it.
    if (!it->second.open) stateLanes_.erase(it);
  }
  idle.Fire();
  run->done.Fire();
}

// Accepts a state only if it can be bound: a placeholder file with known file id, usn and size. A
// different identity is tolerated only for a local object, whose proof is looked for later.
// Otherwise the error lists each fact, with an observed revision of 0 when the identity found is
// not a remote one.
base::Result<ab::cfapiAnswer> anchorIntegrity::boundState(const std::string& identity, const ab::cfapiAnswer& state) {
  const anchortree::ParsedAnchorIdentity parsed = TAVREL_TRY(ParseIdentity(identity));
  if (!state.ok) return base::Fail(Held(parsed.path, kErrMetadataUnavailable));
  const bool identity_matches = state.identity == identity;
  if (state.placeholder && !state.directory && !state.file_id.empty() && !state.usn.empty() && state.size &&
      (state.local || identity_matches)) {
    return state;
  }
  return base::Fail(
      Held(parsed.path,
           base::Sprintf("integrity object binding unavailable or changed: placeholder=%t directory=%t local=%t "
                         "file_id_known=%t usn_known=%t size_known=%t identity_matches=%t expected_revision=%d "
                         "observed_revision=%d",
                         state.placeholder, state.directory, state.local, !state.file_id.empty(), !state.usn.empty(),
                         state.size.has_value(), identity_matches, parsed.revision, RemoteRevision(state.identity))));
}

namespace {

// The binding of a receipt of rel (no digest yet): what was read for the
// placeholder that state describes.
commit::AnchorIntegrityRecord ReceiptOf(const std::string& rel, const std::string& identity, int64_t revision,
                                        const localrepo::Record& record, const ab::cfapiAnswer& state) {
  commit::AnchorIntegrityRecord receipt;
  receipt.path = rel;
  receipt.url = record.RepoURL;
  receipt.identity = identity;
  receipt.file_id = state.file_id;
  receipt.revision = revision;
  // The callers pass states that went through boundState, so the size is known and the 0 is not
  // reached. The digest stays empty, which marks a receipt whose reference was not hashed yet.
  receipt.size = state.size.value_or(0);
  return receipt;
}

}  // namespace

// Records the digest that the delivered bytes must have, taken from the staged file at path. A
// stored receipt that still matches and has a digest is begun again without opening that file.
// Otherwise the file is pinned, measured, hashed and rechecked, and only then is the receipt
// written.
base::Result<commit::AnchorIntegrityRecord> anchorIntegrity::bindIntegrityReference(
    const base::Context& ctx, const std::string& identity, int64_t revision, const std::string& path,
    const localrepo::Record& record, const ab::cfapiAnswer& state, const ab::landedDigest* landed) {
  const std::string rel = TAVREL_TRY(ParseIdentity(identity)).path;
  const std::string& wc = record.LocalPath;
  auto stored = commit::ReadAnchorIntegrity(wc, rel);
  if (stored && !stored->sha256.empty() && integrityBindingMatches(identity, revision, *stored, record, state)) {
    commit::AnchorIntegrityRecord again = *stored;
    TAVREL_TRY(commit::BeginAnchorIntegrity(wc, &again, state.partial));
    return again;
  }
  // No receipt yet is the ordinary case. Any other read error stops here, so a receipt that cannot
  // be read is not overwritten.
  if (!stored && !base::IsNotExist(stored.error())) return base::Fail(Held(rel, stored.error()));

  fetchcache::anchorMaterializationPin pin = TAVREL_TRY(fetchcache::anchorOpenMaterialization(path));
  auto size = pin.CurrentSize();
  // The staged file must be exactly as long as the placeholder says; an unknown size on either
  // side counts as a mismatch.
  if (!size || !state.size || *size != *state.size) return base::Fail(Held(rel, kErrReferenceSize));
  base::Result<std::string> hashed = base::Fail("not hashed");
  // The digest made during the fetch is used only if device, inode and size show that the pinned
  // file is the one it was made from. Otherwise the file is hashed again through the pin's
  // descriptor.
  if (landed && landed->device == pin.device() && landed->inode == pin.inode() && landed->size == *size) {
    // Hashed as the read wrote it, and nothing writes a staged file again.
    hashed = landed->sha256;
  } else {
    hashed = anchorguard::HashAnchorRelease(ctx, anchorguard::AnchorReleaseFdSource(pin.fd()), nullptr, *state.size);
  }
  if (!hashed) {
    // Fewer or more bytes than the count the hash was begun with.
    if (hashed.error().Message() == anchorguard::kErrByteCountChanged) {
      return base::Fail(std::string(kErrReferenceChanged));
    }
    return base::Fail(hashed.error());
  }
  // The lease only makes a writer wait: the bytes hashed are the file's
  // only while nobody broke it and the path still names the same file.
  if (!pin.Recheck()) return base::Fail(std::string(kErrReferenceChanged));
  pin.Close();

  commit::AnchorIntegrityRecord receipt = ReceiptOf(rel, identity, revision, record, state);
  receipt.sha256 = *hashed;
  TAVREL_TRY(commit::BeginAnchorIntegrity(wc, &receipt, state.partial));
  return receipt;
}

// Joins concurrent verifications of the same object: the first caller does the work and the others
// wait for its result. A joiner's known state is not looked at, since it is not part of the key.
base::Status anchorIntegrity::verifyAnchorIntegrity(const base::Context& ctx, const std::string& identity,
                                                    int64_t revision, const localrepo::Record& record,
                                                    const ab::cfapiAnswer* known) {
  std::string key = record.LocalPath;
  for (const std::string& part : {record.RepoURL, identity, std::to_string(revision)}) {
    // A zero byte between the parts keeps them apart. Without it, identity "r1" with revision 2
    // and identity "r" with revision 12 would both end in "r12".
    key += '\0';
    key += part;
  }
  std::unique_lock lock(integrityMu_);
  if (auto it = integrityJobs_.find(key); it != integrityJobs_.end()) {
    std::shared_ptr<anchorIntegrityJob> job = it->second;
    // Released before waiting, since the running caller needs this lock to finish. The copied
    // shared_ptr keeps the job alive after it leaves the map.
    lock.unlock();
    TAVREL_TRY(base::Wait(ctx, {&job->done}));
    if (!job->err) return base::Ok();
    // The run ended with its own context, not with an answer: this waiter
    // tries again with its own.
    if (base::Is(*job->err, base::ErrCanceled()) || base::Is(*job->err, base::ErrDeadlineExceeded())) {
      return base::Fail(commit::ErrLocalStatusBusy());
    }
    return base::Fail(*job->err);
  }
  auto job = std::make_shared<anchorIntegrityJob>();
  integrityJobs_.emplace(key, job);
  lock.unlock();

  base::Status result = verifyAnchorIntegrityOnce(ctx, identity, revision, record, known);
  if (!result) job->err = result.error();
  lock.lock();
  // The error is stored before the signal fires, so waiters read a settled value. The job leaves
  // the map under the same lock, so a later caller starts a new run instead of getting an old
  // result.
  integrityJobs_.erase(key);
  job->done.Fire();
  return result;
}

// Goes from the cheapest answer to the dearest: a verified receipt ends it at once, a receipt with
// a matching digest skips the fetch, and otherwise the reference is staged and hashed first. The
// helper then compares the object with the digest, and the outcome is written to the receipt.
base::Status anchorIntegrity::verifyAnchorIntegrityOnce(const base::Context& ctx, const std::string& identity,
                                                        int64_t revision, const localrepo::Record& record,
                                                        const ab::cfapiAnswer* known) {
  TAVREL_TRY(Authority(ports_, record));
  // A state the caller already has saves a helper run but passes the same binding test.
  const ab::cfapiAnswer state =
      TAVREL_TRY(known != nullptr ? boundState(identity, *known) : integrityState(ctx, identity, record));
  const std::string rel = TAVREL_TRY(ParseIdentity(identity)).path;
  const std::string& wc = record.LocalPath;
  if (state.partial) return base::Fail(Held(rel, kErrNotResident));

  auto stored = commit::ReadAnchorIntegrity(wc, rel);
  // The file id must match too, so an object replaced after its verification is not covered by the
  // old proof.
  if (stored && stored->phase == commit::kIntegrityPhaseVerified && stored->path == rel &&
      stored->url == record.RepoURL && stored->identity == identity && stored->revision == revision &&
      stored->file_id == state.file_id) {
    return base::Ok();
  }
  const bool missing = !stored && base::IsNotExist(stored.error());
  if (!stored && !missing) return base::Fail(Held(rel, stored.error()));
  // A local object gets this far only without a fitting verified receipt. It is refused, not
  // proved now: a new proof is begun only for objects that are not yet local.
  if (state.local) return base::Fail(Held(rel, kErrLocalLacksProof));

  commit::AnchorIntegrityRecord receipt;
  if (missing) {
    // A proof begun before anything else, so that publication waits for
    // this path while the reference is fetched.
    receipt = ReceiptOf(rel, identity, revision, record, state);
    // Begun with an empty digest, which makes the test below fetch the reference and bind it.
    if (auto begun = commit::BeginAnchorIntegrity(wc, &receipt, false); !begun) {
      return base::Fail(Held(rel, begun.error()));
    }
  } else {
    receipt = *stored;
  }
  if (missing || receipt.sha256.empty() || !integrityBindingMatches(identity, revision, receipt, record, state)) {
    if (!ports_.materializeCached) return base::Fail(Held(rel, base::Error::New("missing Explorer materialization")));
    // No fetch cache is passed here. The size can be read without a test because boundState let
    // the state through.
    auto staged = ports_.materializeCached(ctx, identity, revision, *state.size, nullptr, record);
    if (!staged) return base::Fail(Held(rel, staged.error()));
    auto bound = bindIntegrityReference(ctx, identity, staged->revision, staged->path, record, state,
                                        staged->landed ? &*staged->landed : nullptr);
    if (!bound) return base::Fail(Held(rel, bound.error()));
    receipt = *bound;
  }

  // Asked a second time, because the fetch above may have taken long and the authority may have
  // ended meanwhile.
  TAVREL_TRY(Authority(ports_, record));
  if (!ports_.call) return base::Fail("missing cloud-files helper");
  auto answer =
      ports_.call(ctx, "",
                  {"verify-download", "--root", wc, "--rel", rel, "--identity", identity, "--file-id", state.file_id,
                   "--size", std::to_string(receipt.size), "--usn", state.usn, "--sha256", receipt.sha256});
  // Tested before the answer is judged: a cancelled run proves nothing about the bytes, so the
  // receipt stays begun and is not finished as failed.
  if (ctx.IsDone()) return ctx.Err();
  // The file was in use or changed during the check, which is no verdict on its bytes. The receipt
  // stays open and the caller is told to come back.
  if (answer && !answer->ok &&
      (answer->hresult == kHresultSharingViolation || answer->hresult == kHresultPlaceholderChanged)) {
    return base::Fail(commit::ErrLocalStatusBusy());
  }
  // An ok answer alone is not enough; the helper must also state the verified detail.
  const bool verified = answer && answer->ok && answer->detail == kDetailVerified;
  std::string reason;
  if (!answer) {
    reason = answer.error().Message();
  } else if (!verified) {
    reason = base::Sprintf("%s (%s)", answer->error, answer->hresult);
  }
  // Success and failure are both recorded. If the record cannot be written, the file stays held
  // even though its bytes matched, because later calls go by the receipt.
  if (auto finished = commit::FinishAnchorIntegrity(wc, verified, reason, receipt); !finished) {
    return base::Fail(Held(rel, finished.error()));
  }
  if (verified) return base::Ok();
  return base::Fail(Held(rel, reason));
}

}  // namespace tavrel::anchorintegrity
