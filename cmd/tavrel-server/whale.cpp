/*
 * Serves one request per session that moves a large file in windows. Run checks the client, reads
 * the request, and dispatches to a handler, which either returns an answer for Run to write as the
 * final frame or writes its own frames and returns an exit status. An upload grows window by
 * window from its durable offset until a commit checks the digest and puts a record into the
 * hosted repository; downloads are checked against such a record. Windows and commits of one path
 * take turns under that path's lock. Faults named in the settings disturb chosen steps on purpose.
 */
#include "cmd/tavrel-server/whale.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <variant>

#include "cmd/tavrel-server/control.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "cmd/tavrel-server/whale_store.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::server {

namespace {

namespace fs = std::filesystem;
namespace vz = vozuv::v1;

constexpr std::string_view kPathBusy = "vozuv.path_busy";
constexpr std::string_view kAccessDenied = "vozuv.access_denied";
constexpr std::string_view kOffsetConflict = "vozuv.offset_conflict";
constexpr std::string_view kDigestMismatch = "vozuv.digest_mismatch";
constexpr std::string_view kInsufficientSpace = "vozuv.insufficient_space";
constexpr std::string_view kOperationFailed = "vozuv.operation_failed";

constexpr std::string_view kStatePartial = "partial";
constexpr std::string_view kStateComplete = "complete";
constexpr std::string_view kStatePublished = "published";

// ParseWhaleFaults accepts these names and no others, so a new fault must be listed here before it
// can be set.
constexpr std::array<std::string_view, 5> kFaults = {kWhaleFaultLostFinalAnswer, kWhaleFaultOffsetConflict,
                                                     kWhaleFaultWrongBytes, kWhaleFaultFailExit,
                                                     kWhaleFaultSlowWindows};

// The session's input and output as the frames' streams.
class SessionReader final : public vz::Reader {
 public:
  explicit SessionReader(sshserver::Streams& io) : io_(io) {}
  base::Result<size_t> Read(std::span<char> buf) override { return io_.Read(buf); }

 private:
  sshserver::Streams& io_;
};

class SessionWriter final : public vz::Writer {
 public:
  explicit SessionWriter(sshserver::Streams& io) : io_(io) {}
  base::Status Write(std::string_view bytes) override { return io_.Write(bytes); }

 private:
  sshserver::Streams& io_;
};

// slow-windows: a window's bytes in slices, each one after a pause.
int64_t SliceOf(int64_t window) { return std::max<int64_t>(1, (window + kSlowWindowSlices - 1) / kSlowWindowSlices); }

// Sleeps before each slice and passes the reads through. left_ starts at 0, so the first read
// waits too; a short read uses up only the bytes it brought, and the next one goes on in the same
// slice.
class PacedReader final : public vz::Reader {
 public:
  PacedReader(const base::Context& ctx, vz::Reader& src, int64_t window)
      : ctx_(ctx), src_(src), slice_(SliceOf(window)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) {
      TAVREL_TRY(ctx_.Sleep(kSlowWindowPause));
      left_ = slice_;
    }
    const size_t n = TAVREL_TRY(src_.Read(buf.first(std::min<size_t>(buf.size(), static_cast<size_t>(left_)))));
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  const base::Context& ctx_;
  vz::Reader& src_;
  // SliceOf rounds up, so the pauses do not outnumber the slices: 10 bytes in 4 slices would give
  // (10 + 3) / 4 = 3. It gives at least 1, because with a slice of 0 the writer's loop would never
  // move on.
  int64_t slice_;
  int64_t left_ = 0;
};

// The same pacing for output. One write may span several slices, so it is cut up in a loop; an
// error from the sleep ends it with the rest unsent.
class PacedWriter final : public vz::Writer {
 public:
  PacedWriter(const base::Context& ctx, vz::Writer& dst, int64_t window)
      : ctx_(ctx), dst_(dst), slice_(SliceOf(window)) {}
  base::Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (left_ == 0) {
        TAVREL_TRY(ctx_.Sleep(kSlowWindowPause));
        left_ = slice_;
      }
      const size_t n = std::min<size_t>(bytes.size(), static_cast<size_t>(left_));
      TAVREL_TRY(dst_.Write(bytes.substr(0, n)));
      left_ -= static_cast<int64_t>(n);
      bytes.remove_prefix(n);
    }
    return base::Ok();
  }

 private:
  const base::Context& ctx_;
  vz::Writer& dst_;
  int64_t slice_;
  int64_t left_ = 0;
};

// wrong-bytes: the first byte of a window altered, the rest as stored.
class AlteringWriter final : public vz::Writer {
 public:
  explicit AlteringWriter(vz::Writer& dst) : dst_(dst) {}
  base::Status Write(std::string_view bytes) override {
    // An empty write passes through without using up the one change.
    if (done_ || bytes.empty()) return dst_.Write(bytes);
    done_ = true;
    // XOR with a value other than 0 changes the byte whatever it was: 0x00 goes out as 0x5a, and
    // 0x5a as 0x00. The length stays the same, so a byte count does not notice it.
    std::string first(1, static_cast<char>(bytes[0] ^ 0x5a));
    TAVREL_TRY(dst_.Write(first));
    return dst_.Write(bytes.substr(1));
  }

 private:
  vz::Writer& dst_;
  bool done_ = false;
};

// The catalogue supplies the code of a key. A key it does not know serves as its own code, so the
// field is still filled.
vz::ErrorBody Body(std::string_view key, std::string message, std::map<std::string, std::string> details = {}) {
  vz::ErrorBody body;
  const errcat::Spec* spec = errcat::ByKey(errcat::Key(key));
  body.Code = spec ? spec->Code.str() : std::string(key);
  body.Key = std::string(key);
  body.Message = std::move(message);
  body.Details = std::move(details);
  return body;
}

// The message is the general sentence and the detail its cause. Without a detail the message
// serves as both, copied before it is moved away.
vz::ErrorBody Failed(std::string message, std::string detail = {}) {
  if (detail.empty()) detail = message;
  return Body(kOperationFailed, std::move(message), {{"detail", std::move(detail)}});
}

vz::ErrorBody Busy(std::string message) { return Body(kPathBusy, std::move(message), {{"queue_position", "1"}}); }

// The offset is also sent as a detail, so the client can find where to go on without parsing the
// message.
vz::ErrorBody Conflict(int64_t durable) {
  return Body(kOffsetConflict, base::Sprintf("the durable offset of this generation is %d", durable),
              {{"offset", std::to_string(durable)}});
}

vz::ErrorBody Denied() { return Body(kAccessDenied, "Vozuv repository access denied"); }

// A fault that stays set.
base::Result<bool> FaultSet(const State& state, std::string_view name) {
  const Settings s = TAVREL_TRY(state.ReadSettings());
  return std::find(s.WhaleFaults.begin(), s.WhaleFaults.end(), name) != s.WhaleFaults.end();
}

// A fault that fires once: struck from the settings as it fires, under the
// state's lock, so two exchanges never both take it.
base::Result<bool> TakeFault(const State& state, std::string_view name) {
  // A first look without the lock, so an exchange with no such fault set takes no lock for it. The
  // second look, under the lock, decides.
  if (!TAVREL_TRY(FaultSet(state, name))) return false;
  auto lock = TAVREL_TRY(state.Lock());
  Settings s = TAVREL_TRY(state.ReadSettings());
  const auto it = std::find(s.WhaleFaults.begin(), s.WhaleFaults.end(), name);
  if (it == s.WhaleFaults.end()) return false;
  s.WhaleFaults.erase(it);
  TAVREL_TRY(state.WriteSettings(s));
  return true;
}

// What an exchange answers: a refusal, or a result.
using Answer = std::variant<vz::ErrorBody, vz::Result>;

vz::Result ResultOf(const vz::Identity& id, int64_t offset, std::string_view state) {
  vz::Result r;
  r.GenerationID = id.GenerationID;
  r.Offset = offset;
  r.State = std::string(state);
  r.ExpectedSize = id.ExpectedSize;
  r.SHA256 = id.SHA256;
  return r;
}

// The revision is looked at first, since a published generation has all its bytes and would
// otherwise read as complete. Unpublished, 60 of 100 bytes is partial and 100 of 100 is complete.
std::string_view UploadState(const whale::Generation& g) {
  if (g.PublishedRevision != 0) return kStatePublished;
  return g.DurableOffset == g.Identity.ExpectedSize ? kStateComplete : kStatePartial;
}

// Handles one request and its answer. The constructor arguments are kept as references, so an
// Exchange must not outlive the call that made it.
class Exchange {
 public:
  Exchange(const base::Context& ctx, const State& state, const std::string& client_id, sshserver::Streams& io,
           const std::shared_ptr<base::Clock>& clock)
      : ctx_(ctx), state_(state), client_id_(client_id), io_(io), clock_(clock), src_(io), in_(src_), out_(io) {}

  int Run() {
    // The accounts check the key when the command starts; a client
    // deactivated since then is told so the same way.
    auto reg = state_.ReadRegistry();
    if (!reg) return detail::Refuse(io_, reg.error().Message());
    const ClientRecord* c = reg->FindClient(client_id_);
    if (c && c->State == kClientDeactivated) {
      base::IgnoreError(io_.WriteError(std::string(kDetachedClientRefusal) + "\n"),
                        "the exit status already tells the refusal");
      return 1;
    }
    if (!c || c->State != kClientActive) return detail::Refuse(io_, "client key is not active");

    // Up to the check of RequestID there is no identifier to answer to, so failures go out as
    // refusals with a failing exit status.
    auto req = vz::ReadRequest(in_);
    if (!req) return detail::Refuse(io_, "read Vozuv request: " + req.error().Message());
    req_ = std::move(*req);
    // A refusal must echo the identifier, which the client checks first.
    if (!vz::CanonicalUUID(req_.RequestID))
      return detail::Refuse(io_, "Vozuv request: request_id must be a canonical UUID");
    // The identifier is usable from here on, so failures are answered in a frame.
    if (auto st = vz::Validate(req_); !st) return Final(Failed(st.error().Message()));

    auto answer = Dispatch();
    // Errors of the server itself get a general message, with the cause in the detail.
    if (!answer) return Final(Failed("the server could not complete the Vozuv request", answer.error().Message()));
    // The handler has already written to the stream or given up on it, so no further frame may
    // follow.
    if (std::holds_alternative<int>(*answer)) return std::get<int>(*answer);
    return Final(std::get<Answer>(*answer));
  }

 private:
  // An answer still to be written, or the exit status of an exchange that
  // wrote its own.
  using Outcome = std::variant<Answer, int>;

  // The two window operations return an Outcome, because they write a frame of their own before
  // the bytes move. The others only have an Answer, which is wrapped here.
  base::Result<Outcome> Dispatch() {
    const std::string& op = req_.Operation;
    if (op == vz::kOperationPutWindow) return PutWindow();
    if (op == vz::kOperationPutStatus) return Outcome(TAVREL_TRY(PutStatus()));
    if (op == vz::kOperationPutCommit) return Outcome(TAVREL_TRY(PutCommit()));
    if (op == vz::kOperationGetDiscover) return Outcome(TAVREL_TRY(GetDiscover()));
    if (op == vz::kOperationGetQuote) return Outcome(TAVREL_TRY(GetQuote()));
    if (op == vz::kOperationGetWindow) return GetWindow();
    if (op == vz::kOperationGetRelease) return Outcome(TAVREL_TRY(GetRelease()));
    return Outcome(Answer(Failed(base::Sprintf("unsupported Vozuv operation %q", op))));
  }

  // ok_status lets PutWindow send its go-ahead through the same frame; it has no effect on an
  // error.
  vz::Response ResponseOf(const Answer& a, std::string_view ok_status = vz::kStatusOK) const {
    vz::Response resp;
    resp.RequestID = req_.RequestID;
    resp.Operation = req_.Operation;
    if (const auto* err = std::get_if<vz::ErrorBody>(&a)) {
      resp.Status = std::string(vz::kStatusError);
      resp.Error = *err;
    } else {
      resp.Status = std::string(ok_status);
      resp.Result = std::get<vz::Result>(a);
    }
    return resp;
  }

  // Writes the final frame. A refusal is an answer like any other (exit
  // status 0), so the client acts on its key; fail-exit ends a good answer
  // with status 1.
  int Final(const Answer& a) {
    // When the frame cannot be written, the exit status is all that is left to report it.
    if (auto st = vz::WriteResponse(out_, ResponseOf(a)); !st) return 1;
    if (std::holds_alternative<vz::Result>(a)) return AfterGoodAnswer();
    return 0;
  }

  // Final and GetWindow both come here after the last byte of a good answer, so an exchange that
  // was refused does not use up the fault.
  int AfterGoodAnswer() {
    auto fail = TakeFault(state_, kWhaleFaultFailExit);
    if (!fail) return detail::Refuse(io_, fail.error().Message());
    if (*fail) return detail::Refuse(io_, "whale fault: exit status 1 after a good answer");
    return 0;
  }

  const vz::Identity& id() const { return req_.Identity; }
  fs::path Folder() const { return WhalePathFolder(state_, id().LogicalRepoID, id().LogicalPath); }

  // The hosted repository of the request when the client may write (or
  // read) it, by the rules svnserve enforces.
  base::Result<std::optional<RepositoryRecord>> Authorize(bool write) const {
    // The registry is read on each call, so a right withdrawn between two windows already stops
    // the next one. An inactive client, an unknown repository and a lack of rights all give the
    // same empty result, and the refusal does not tell them apart.
    const Registry reg = TAVREL_TRY(state_.ReadRegistry());
    const ClientRecord* c = reg.FindClient(client_id_);
    const RepositoryRecord* repo = reg.FindRepository(id().LogicalRepoID);
    if (!c || c->State != kClientActive || !repo) return std::optional<RepositoryRecord>();
    const std::string_view access = reg.AccessOf(*c, *repo);
    if (access.empty() || (write && access != kAccessReadWrite)) return std::optional<RepositoryRecord>();
    return std::optional<RepositoryRecord>(*repo);
  }

  base::Result<whale::HostedRepo> Hosted(const RepositoryRecord& repo) const {
    // The name is about to become part of a path, so it is validated first.
    TAVREL_TRY(ValidateRepositoryName(repo.Name));
    return whale::HostedRepo{state_.repositories_root() / repo.Name};
  }

  // An identity the server already holds under the same generation must be
  // the same one.
  std::optional<vz::ErrorBody> SameIdentity(const whale::Generation& g) const {
    // No value means that the identities agree. Without this check, windows of two different files
    // could end up in one data file.
    if (g.Identity == id()) return std::nullopt;
    return Failed(base::Sprintf("generation %s is held with another identity", id().GenerationID));
  }

  // ---- PUT ----

  base::Result<Outcome> PutWindow() {
    // All the checks come before the go-ahead frame: until then a refusal can still be the final
    // answer, and the client has not been asked for its bytes.
    if (!TAVREL_TRY(Authorize(true))) return Outcome(Answer(Denied()));
    // Held until the method returns, so the offset compared below is still the durable one when
    // the window is recorded. A client that does not get the lock within kWhaleBusyWait is told
    // that the path is busy.
    auto locked = TAVREL_TRY(whale::LockedPath::Take(ctx_, Folder(), kWhaleBusyWait));
    if (!locked) return Outcome(Answer(Busy("another exchange of this path is in progress")));
    const base::WallTime now = clock_->WallNow();
    const std::vector<whale::Generation> all = TAVREL_TRY(locked->List());
    std::optional<whale::Generation> gen;
    for (const auto& g : all) {
      if (g.Identity.GenerationID == id().GenerationID) gen = g;
    }
    if (gen) {
      if (auto wrong = SameIdentity(*gen)) return Outcome(Answer(*wrong));
    } else {
      for (const auto& g : all) {
        // Another generation holds the path only while it is unpublished, has bytes, and was
        // updated less than kWhalePathIdle ago. One that is still at offset 0 blocks nobody.
        if (g.PublishedRevision == 0 && g.DurableOffset > 0 && now - g.UpdatedAt < kWhalePathIdle)
          return Outcome(Answer(Busy(base::Sprintf("generation %s is uploading this path", g.Identity.GenerationID))));
      }
    }
    // For an expected size of 100, a published generation counts as 100 whatever offset its record
    // holds, an upload that got to 40 counts as 40, and an unknown generation as 0.
    const int64_t durable = gen ? (gen->PublishedRevision != 0 ? id().ExpectedSize : gen->DurableOffset) : 0;
    if (TAVREL_TRY(TakeFault(state_, kWhaleFaultOffsetConflict))) return Outcome(Answer(Conflict(durable)));
    // A window must start exactly at the durable offset: a lower start would rewrite recorded
    // bytes, a higher one would leave a gap. With 40 bytes durable, 39 and 41 are both answered
    // with a conflict that names 40.
    if (req_.Offset != durable) return Outcome(Answer(Conflict(durable)));

    // What is still to come must fit, beside what the repository needs.
    const int64_t required = id().ExpectedSize - durable;
    const int64_t available = TAVREL_TRY(state_.AvailableBytes());
    if (available < required + kRepositoryOverheadBytes) {
      return Outcome(Answer(
          Body(kInsufficientSpace, base::Sprintf("%d bytes are required and %d are available", required, available),
               {{"available_bytes", std::to_string(available)}, {"required_bytes", std::to_string(required)}})));
    }

    if (!gen) {
      // Uploads of the path that went idle are abandoned to this one.
      for (const auto& g : all) {
        if (g.PublishedRevision == 0) TAVREL_TRY(locked->Remove(g.Identity.GenerationID));
      }
      // The record is written before the data file is made, so stored bytes have a generation that
      // owns them.
      gen = whale::Generation{.Identity = id(), .UpdatedAt = now};
      TAVREL_TRY(locked->Write(*gen));
    }
    const fs::path data = whale::DataFile(locked->folder(), id().GenerationID);
    // There is no O_TRUNC, since the file holds the earlier windows. O_NOFOLLOW makes the open
    // fail when the name is a symbolic link.
    base::UniqueFd fd(::open(data.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return base::Fail(base::ErrnoError("open", data.string(), errno));

    const bool slow = TAVREL_TRY(FaultSet(state_, kWhaleFaultSlowWindows));
    vz::Result go = ResultOf(id(), durable, UploadState(*gen));
    // This frame tells the client to send the window. If it cannot be written, another frame would
    // not get through either, so only the exit status is returned.
    if (auto st = vz::WriteResponse(out_, ResponseOf(go, vz::kStatusContinue)); !st) return Outcome(1);

    // Writing starts at the durable offset, so whatever a broken-off window left behind it is
    // overwritten by the next try.
    vz::FileWriter file(fd.get(), durable);
    std::optional<PacedReader> paced;
    if (slow) paced.emplace(ctx_, in_, req_.PayloadSize);
    vz::Reader& src = paced ? static_cast<vz::Reader&>(*paced) : static_cast<vz::Reader&>(in_);
    const vz::CopyOutcome copied = vz::CopyN(file, src, req_.PayloadSize);
    if (!copied.status) {
      // The record is left as it was, so the client can send the same window again from the same
      // offset.
      return Outcome(Answer(Failed("the window did not arrive whole",
                                   base::Sprintf("receive window after %d of %d bytes: %s", copied.copied,
                                                 req_.PayloadSize, copied.status.error().Message()))));
    }
    // The window is exactly payload_size bytes and then the end of input.
    char extra = 0;
    // Waits for the client to close its input: 0 means the end, 1 a byte too many. A surplus fails
    // the window before its offset is recorded.
    const size_t more = TAVREL_TRY(in_.Read(std::span(&extra, 1)));
    if (more != 0) return Outcome(Answer(Failed("the window carries more bytes than its payload_size")));
    // The bytes must be on disk before the record counts them. In the other order, a crash could
    // leave a durable offset that covers bytes that were never stored.
    if (::fdatasync(fd.get()) != 0) return base::Fail(base::ErrnoError("sync", data.string(), errno));
    fd.Reset();
    // From 40, a window of 20 bytes moves the offset to 60; the write below is what makes the
    // window count.
    gen->DurableOffset = durable + req_.PayloadSize;
    gen->UpdatedAt = clock_->WallNow();
    TAVREL_TRY(locked->Write(*gen));

    // The window is already recorded at this point, so a client that sends it again gets a
    // conflict with the new offset.
    if (TAVREL_TRY(TakeFault(state_, kWhaleFaultLostFinalAnswer)))
      return Outcome(detail::Refuse(io_, "whale fault: the final answer of this window is lost"));
    return Outcome(Answer(ResultOf(id(), gen->DurableOffset, UploadState(*gen))));
  }

  base::Result<Answer> PutStatus() {
    if (!TAVREL_TRY(Authorize(true))) return Answer(Denied());
    // Records are replaced whole: no lock, so a window in flight does not
    // hold the question up.
    const auto gen = TAVREL_TRY(whale::Read(Folder(), id().GenerationID));
    // An unknown generation is no error: offset 0 and partial mean that the upload starts at the
    // first byte.
    if (!gen) return Answer(ResultOf(id(), 0, kStatePartial));
    if (auto wrong = SameIdentity(*gen)) return Answer(*wrong);
    vz::Result r =
        ResultOf(id(), gen->PublishedRevision != 0 ? id().ExpectedSize : gen->DurableOffset, UploadState(*gen));
    r.Revision = gen->PublishedRevision;
    return Answer(r);
  }

  base::Result<Answer> PutCommit() {
    if (!TAVREL_TRY(Authorize(true))) return Answer(Denied());
    auto locked = TAVREL_TRY(whale::LockedPath::Take(ctx_, Folder(), kWhaleBusyWait));
    if (!locked) return Answer(Busy("another exchange of this path is in progress"));
    const std::vector<whale::Generation> all = TAVREL_TRY(locked->List());
    std::optional<whale::Generation> gen;
    for (const auto& g : all) {
      if (g.Identity.GenerationID == id().GenerationID) gen = g;
    }
    if (gen) {
      if (auto wrong = SameIdentity(*gen)) return Answer(*wrong);
    }
    const auto published = [&](int64_t rev) {
      vz::Result r = ResultOf(id(), id().ExpectedSize, kStatePublished);
      r.Revision = rev;
      return Answer(r);
    };
    // A commit asked again is answered from the record, without hashing the content or touching
    // the repository a second time.
    if (gen && gen->PublishedRevision != 0) return published(gen->PublishedRevision);

    const int64_t durable = gen ? gen->DurableOffset : 0;
    // An unknown generation counts as 0 bytes. An upload at 60 of 100 bytes is refused here,
    // before any hashing, and keeps what it has.
    if (!gen || durable != id().ExpectedSize) {
      return Answer(Body(kDigestMismatch, base::Sprintf("the server holds %d of the %d bytes of this generation",
                                                        durable, id().ExpectedSize)));
    }
    const fs::path data = whale::DataFile(locked->folder(), id().GenerationID);
    base::UniqueFd fd(::open(data.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return base::Fail(base::ErrnoError("open", data.string(), errno));
    // Windows are checked only for their length, so the whole content is read back here and hashed
    // before it is published.
    const whale::FileDigest digest = TAVREL_TRY(whale::DigestPrefix(fd.get(), id().ExpectedSize));
    fd.Reset();
    if (digest.size != id().ExpectedSize || digest.sha256 != id().SHA256) {
      // Content that can never be published no longer holds the path.
      gen->DurableOffset = 0;
      // At offset 0 the generation no longer makes PutWindow answer busy to others, and its own
      // upload can start again from the first byte.
      gen->UpdatedAt = clock_->WallNow();
      TAVREL_TRY(locked->DropBytes(id().GenerationID));
      TAVREL_TRY(locked->Write(*gen));
      return Answer(
          Body(kDigestMismatch, base::Sprintf("the stored content (%d bytes, SHA-256 %s) is not generation %s",
                                              digest.size, digest.sha256, id().GenerationID)));
    }

    int64_t revision = 0;
    {
      // Beside the lifecycle changes of the repository (deletion, dump
      // load), which run under the state's lock.
      auto lock = TAVREL_TRY(state_.Lock());
      // Rights are checked again, because hashing a large file takes time in which the client or
      // the repository may have changed.
      const auto repo = TAVREL_TRY(Authorize(true));
      if (!repo) return Answer(Denied());
      const whale::HostedRepo hosted = TAVREL_TRY(Hosted(*repo));
      const int64_t youngest = TAVREL_TRY(state_.YoungestRevision(*repo));
      // A commit whose answer was lost left its record at HEAD.
      const auto text = TAVREL_TRY(whale::ReadRecordText(hosted, id().LogicalPath, youngest));
      // The texts are compared byte for byte, since the same identity encodes to the same record.
      // The revision is then looked up and not taken from youngest: a record committed in revision
      // 7 should answer 7 even when HEAD has moved on to 9.
      if (text && *text == WhaleRecordJSON(id())) {
        revision = TAVREL_TRY(whale::LastChange(hosted, id().LogicalPath, youngest));
      } else {
        revision = TAVREL_TRY(whale::CommitRecord(state_, hosted, youngest, id()));
      }
    }
    // Recorded after the repository commit, so that it names a revision that exists. If the server
    // stops in between, the same commit asked again finds its record in the repository and ends up
    // here.
    gen->PublishedRevision = revision;
    gen->UpdatedAt = clock_->WallNow();
    TAVREL_TRY(locked->Write(*gen));
    // The generation it replaces gives its bytes up; its record stays, so
    // its own commit asked again still answers its revision.
    for (whale::Generation g : all) {
      // Unpublished uploads are left alone, and a generation already marked as replaced has no
      // bytes left to give up.
      if (g.Identity.GenerationID == id().GenerationID || g.PublishedRevision == 0 || g.Replaced) continue;
      g.Replaced = true;
      TAVREL_TRY(locked->DropBytes(g.Identity.GenerationID));
      TAVREL_TRY(locked->Write(g));
    }
    return published(revision);
  }

  // ---- GET ----

  // The repository of a read, and a refusal of a revision it does not have.
  base::Result<std::variant<vz::ErrorBody, whale::HostedRepo>> Readable() const {
    // Rights come first, so a client without access is not told the youngest revision.
    const auto repo = TAVREL_TRY(Authorize(false));
    if (!repo) return Denied();
    const int64_t youngest = TAVREL_TRY(state_.YoungestRevision(*repo));
    if (req_.Revision > youngest)
      return Failed(base::Sprintf("revision %d is above the youngest revision %d", req_.Revision, youngest));
    return TAVREL_TRY(Hosted(*repo));
  }

  base::Result<Answer> GetDiscover() {
    auto readable = TAVREL_TRY(Readable());
    if (auto* err = std::get_if<vz::ErrorBody>(&readable)) return Answer(*err);
    const auto& hosted = std::get<whale::HostedRepo>(readable);
    // Not passed on as a server error, so a record that cannot be read gets a message of its own.
    auto at = whale::ReadRecord(hosted, id().LogicalPath, req_.Revision);
    if (!at) return Answer(Failed("the large-file record of this path is unreadable", at.error().Message()));
    if (!*at)
      return Answer(Failed(base::Sprintf("revision %d records no large file at %q", req_.Revision, id().LogicalPath)));
    const vz::Identity& found = (*at)->identity;
    // The record's file name is only a digest of the path, so the identity written inside is
    // compared with the repository and path that were asked for.
    if (found.LogicalRepoID != id().LogicalRepoID || found.LogicalPath != id().LogicalPath)
      return Answer(Failed("the large-file record of this path names another file"));
    vz::Result r = ResultOf(found, 0, kStatePublished);
    // Taken from the record that was found, not echoed from the request.
    r.Revision = (*at)->revision;
    r.Identity = found;
    return Answer(r);
  }

  // The generation of the request when the request's revision publishes
  // it and this server still holds its bytes.
  base::Result<std::variant<vz::ErrorBody, whale::Generation>> Servable() const {
    auto readable = TAVREL_TRY(Readable());
    if (auto* err = std::get_if<vz::ErrorBody>(&readable)) return *err;
    const auto& hosted = std::get<whale::HostedRepo>(readable);
    auto text = TAVREL_TRY(whale::ReadRecordText(hosted, id().LogicalPath, req_.Revision));
    // Comparing the whole text checks the identity's fields in one go, so a client cannot fetch a
    // generation by naming a revision that publishes a different one.
    if (!text || *text != WhaleRecordJSON(id()))
      return Failed(base::Sprintf("revision %d does not publish generation %s of %q", req_.Revision, id().GenerationID,
                                  id().LogicalPath));
    const auto gen = TAVREL_TRY(whale::Read(Folder(), id().GenerationID));
    if (!gen || gen->Identity != id() || gen->PublishedRevision == 0)
      return Failed(base::Sprintf("this server holds no published generation %s", id().GenerationID));
    // The record of a replaced generation outlives its bytes, so finding the record does not show
    // that there is content to send.
    if (gen->Replaced)
      return Failed(base::Sprintf("the content of generation %s is no longer stored", id().GenerationID));
    return *gen;
  }

  base::Result<Answer> GetQuote() {
    // Runs the same checks as a window but sends no content, so a refusal shows before any bytes
    // move.
    auto gen = TAVREL_TRY(Servable());
    if (auto* err = std::get_if<vz::ErrorBody>(&gen)) return Answer(*err);
    return Answer(ResultOf(id(), 0, kStatePublished));
  }

  base::Result<Outcome> GetWindow() {
    auto gen = TAVREL_TRY(Servable());
    if (auto* err = std::get_if<vz::ErrorBody>(&gen)) return Outcome(Answer(*err));
    const fs::path data = whale::DataFile(Folder(), id().GenerationID);
    base::UniqueFd fd(::open(data.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
      // Downloads take no path lock, so a commit may replace the generation between the check and
      // this open. That is answered like a replaced generation, not as a server error.
      if (errno == ENOENT)
        return Outcome(
            Answer(Failed(base::Sprintf("the content of generation %s is no longer stored", id().GenerationID))));
      return base::Fail(base::ErrnoError("open", data.string(), errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", data.string(), errno));
    // Checked while the failure can still be sent as an answer; once the frame is out, the client
    // expects the window.
    if (st.st_size < id().ExpectedSize)
      return Outcome(
          Answer(Failed(base::Sprintf("the stored content of generation %s is incomplete", id().GenerationID))));

    // Decided before the frame: nothing but the window may follow it.
    const bool slow = TAVREL_TRY(FaultSet(state_, kWhaleFaultSlowWindows));
    const bool wrong = TAVREL_TRY(FaultSet(state_, kWhaleFaultWrongBytes));
    vz::Result r = ResultOf(id(), req_.Offset, kStatePublished);
    r.TransferID = req_.TransferID;
    r.PayloadSize = req_.PayloadSize;
    if (auto st = vz::WriteResponse(out_, ResponseOf(Answer(r))); !st) return Outcome(1);

    vz::Writer* dst = &out_;
    std::optional<PacedWriter> paced;
    // The writers are stacked: bytes go through the altering one first, then the paced one, then
    // to the session. The optionals keep them alive in this scope, since dst only points at them.
    if (slow) dst = &paced.emplace(ctx_, *dst, req_.PayloadSize);
    std::optional<AlteringWriter> altered;
    if (wrong) dst = &altered.emplace(*dst);
    vz::FileReader file(fd.get(), req_.Offset);
    const vz::CopyOutcome sent = vz::CopyN(*dst, file, req_.PayloadSize);
    // The frame has already promised payload_size bytes, so a broken transfer can no longer be
    // answered in a frame and ends as a refusal.
    if (!sent.status) {
      return Outcome(detail::Refuse(io_, base::Sprintf("send window after %d of %d bytes: %s", sent.copied,
                                                       req_.PayloadSize, sent.status.error().Message())));
    }
    return Outcome(AfterGoodAnswer());
  }

  base::Result<Answer> GetRelease() {
    // Changes nothing on the server; it confirms that the generation is known and echoes the
    // transfer. Replaced is not looked at, so a client can still release a download whose content
    // has since been given up.
    if (!TAVREL_TRY(Authorize(false))) return Answer(Denied());
    const auto gen = TAVREL_TRY(whale::Read(Folder(), id().GenerationID));
    if (!gen || gen->Identity != id() || gen->PublishedRevision == 0)
      return Answer(Failed(base::Sprintf("this server holds no published generation %s", id().GenerationID)));
    vz::Result r = ResultOf(id(), 0, vz::kStateLocal);
    r.TransferID = req_.TransferID;
    return Answer(r);
  }

  const base::Context& ctx_;
  const State& state_;
  const std::string& client_id_;
  sshserver::Streams& io_;
  const std::shared_ptr<base::Clock>& clock_;
  // Must stay above in_: members are built in the order of declaration, and in_ is built from
  // src_.
  SessionReader src_;
  vz::BufferedReader in_;
  SessionWriter out_;
  vz::Request req_;
};

}  // namespace

base::Result<std::vector<std::string>> ParseWhaleFaults(std::string_view list) {
  std::vector<std::string> names;
  for (std::string_view name : base::SplitAt(list, ",")) {
    if (name.empty()) continue;
    if (std::find(kFaults.begin(), kFaults.end(), name) == kFaults.end())
      return base::Fail(base::Errorf("whale fault %q is unknown", name));
    // A name is kept once. TakeFault strikes out a single entry, so a fault listed twice would
    // otherwise fire twice.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  return names;
}

// The digest gives a file name of 64 hex digits whatever the path's length or characters, and the
// same path gives the same name each time.
std::string WhaleRecordPath(std::string_view logical_path) {
  return std::string(kWhaleRecordsFolder) + "/" + base::Sha256Hex(logical_path) + ".json";
}

// PutCommit and Servable compare this text with what the repository holds. A change of keys, order
// or layout would make records committed before it count as different, and their content could no
// longer be fetched.
std::string WhaleRecordJSON(const vozuv::v1::Identity& identity) {
  base::json::Value id = base::json::Value::object();
  id["logical_repo_id"] = identity.LogicalRepoID;
  id["logical_path"] = identity.LogicalPath;
  id["generation_id"] = identity.GenerationID;
  id["expected_size"] = identity.ExpectedSize;
  id["sha256"] = identity.SHA256;
  base::json::Value v = base::json::Value::object();
  v["schema"] = kWhaleRecordSchema;
  v["identity"] = std::move(id);
  return base::json::Encode(v, detail::kFileLayout);
}

fs::path WhalePathFolder(const State& state, std::string_view repo_id, std::string_view logical_path) {
  // Both parts are checked before they get here: repo_id is a canonical
  // UUID, and the path reaches the file system only as its digest.
  return WhaleRepositoryFolder(state, repo_id) / base::Sha256Hex(logical_path);
}

fs::path WhaleRepositoryFolder(const State& state, std::string_view repo_id) {
  return state.dir() / "whales" / std::string(repo_id);
}

int ServeWhale(const base::Context& ctx, const State& state, const std::string& client_id, sshserver::Streams& io,
               const std::shared_ptr<base::Clock>& clock) {
  // The temporary lives until the end of this statement, so its references to the arguments stay
  // valid for the whole run.
  return Exchange(ctx, state, client_id, io, clock).Run();
}

}  // namespace tavrel::server
