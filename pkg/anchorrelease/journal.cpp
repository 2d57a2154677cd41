// journal.cpp: the release journal's records, their strict reading, the
// phase request and the process guard.
#include "pkg/anchorrelease/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "internal/winlayer/file_identity.hpp"
#include "pkg/anchorguard/evidence.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/ordered_mutex.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/url.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/retained.hpp"

namespace tavrel::anchorrelease {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// Keeps a release as JSON records 00.json to 03.json in one journal folder, one for each phase,
// where a later record repeats the first in all but its phase. InspectRecords checks that chain
// and returns its last record, Inspect also proves the retained copy's bytes, and Request inspects
// before it writes the next phase. LockRelease gives one holder the journal and registers its pins
// by folder. While that Lock lives, Inspect on the same thread can reuse a copy already proven
// instead of hashing it again.
bool CanonicalUUID(std::string_view s) {
  auto u = base::Uuid::Parse(s);
  return u && u->String() == s;
}

// Accepts a path only if it is already in clean form: "/a/b" passes, "/a/" and "/a/../b" do not.
// Normalizing keeps a trailing slash, so that case needs its own test.
bool CleanAbsolute(const std::string& p) {
  if (p.empty() || p[0] != '/' || p.starts_with("//")) return false;
  if (p != "/" && p.back() == '/') return false;
  return fs::path(p).lexically_normal().string() == p;
}

json::Value IdentityJSON(const AnchorReleaseIdentity& i) {
  return json::Value{{"ServerID", i.ServerID}, {"RepoID", i.RepoID}, {"RepoURL", i.RepoURL},
                     {"RepoUUID", i.RepoUUID}, {"WC", i.WC},         {"Rel", i.Rel},
                     {"Revision", i.Revision}};
}

// Absent members become empty or zero and unknown ones are refused. Whether the values make sense
// is left to the callers, which validate the identity or compare it with one they hold.
base::Result<AnchorReleaseIdentity> IdentityFromJSON(const json::Value& v) {
  json::ObjectReader r(v, "release identity");
  AnchorReleaseIdentity i;
  i.ServerID = TAVREL_TRY(r.OptionalString("ServerID")).value_or("");
  i.RepoID = TAVREL_TRY(r.OptionalString("RepoID")).value_or("");
  i.RepoURL = TAVREL_TRY(r.OptionalString("RepoURL")).value_or("");
  i.RepoUUID = TAVREL_TRY(r.OptionalString("RepoUUID")).value_or("");
  i.WC = TAVREL_TRY(r.OptionalString("WC")).value_or("");
  i.Rel = TAVREL_TRY(r.OptionalString("Rel")).value_or("");
  i.Revision = TAVREL_TRY(r.OptionalInt("Revision")).value_or(0);
  TAVREL_TRY(r.Finish(true));
  return i;
}

// An absent ID decodes to the default one instead of failing; InspectRecords later refuses a Root
// or Source whose Index is 0.
base::Result<anchorguard::AnchorReleaseFileID> OptionalFileID(json::ObjectReader& r, std::string_view key) {
  const json::Value* v = TAVREL_TRY(r.OptionalObject(key));
  if (v == nullptr) return anchorguard::AnchorReleaseFileID{};
  return anchorguard::AnchorReleaseFileIDFromJSON(*v);
}

// Go's escaping of a URL path: unreserved bytes and the sub-delimiters a
// path keeps stay, every other byte is %XX in upper case.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    // A byte such as 0xC3 may be negative as a plain char, and the shift below would then index
    // outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' ||
                      c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      // A space, 0x20, gives digits 2 and 0 and so "%20"; a literal percent sign becomes "%25".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::string> UnescapePath(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Two digits must follow the sign: in "a%4" the index is 1 and 1 + 2 reaches the size 3, so it
    // is refused, while "a%41" passes.
    if (i + 2 >= path.size()) return base::Fail(std::string(kErrRepositoryURL));
    auto byte = base::DecodeHex(path.substr(i + 1, 2));
    if (!byte || byte->size() != 1) return base::Fail(std::string(kErrRepositoryURL));
    out += (*byte)[0];
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return out;
}

}  // namespace

// Stops once it holds more than limit bytes, so the result can exceed the limit by up to one
// buffer and a caller can tell an oversized file by its length. With a limit of 16384 the most it
// returns is 20480. Reading by offset leaves the descriptor's position alone and starts at byte 0
// on every call.
base::Result<std::string> ReadReleaseBytes(int fd, int64_t limit) {
  std::string bytes;
  char buf[4096];
  while (static_cast<int64_t>(bytes.size()) <= limit) {
    const ssize_t got = ::pread(fd, buf, sizeof buf, static_cast<off_t>(bytes.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", errno));
    }
    if (got == 0) break;
    bytes.append(buf, static_cast<size_t>(got));
  }
  return bytes;
}

namespace {

// The binding of the WC root, read through a descriptor that does not
// follow a link.
base::Result<anchorguard::AnchorReleaseFileID> RootBinding(const std::string& wc) {
  // With O_PATH, O_NOFOLLOW alone would open a link itself; O_DIRECTORY makes a link at this path
  // fail.
  base::UniqueFd fd(::open(wc.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open", wc, errno));
  const winlayer::FileStat st = TAVREL_TRY(winlayer::StatFd(fd.get(), wc));
  const uint32_t volume = TAVREL_TRY(winlayer::VolumeSerialFd(fd.get(), wc));
  return anchorguard::AnchorReleaseFileID{volume, st.inode};
}

std::string RecordName(int index) { return base::Sprintf("%02d.json", index); }

}  // namespace

json::Value AnchorReleaseRecordJSON(const AnchorReleaseRecord& r) {
  return json::Value{{"Version", r.Version},
                     {"ID", r.ID},
                     {"Identity", IdentityJSON(r.Identity)},
                     {"Root", anchorguard::AnchorReleaseFileIDJSON(r.Root)},
                     {"Source", anchorguard::AnchorReleaseFileIDJSON(r.Source)},
                     {"USN", r.USN},
                     {"Size", r.Size},
                     {"SHA256", r.SHA256},
                     {"Phase", r.Phase}};
}

// Decodes the form only: absent members become zero values and unknown ones are refused.
// InspectRecords and the fence's reader decide which values are acceptable.
base::Result<AnchorReleaseRecord> AnchorReleaseRecordFromJSON(const json::Value& v) {
  json::ObjectReader r(v, "release record");
  AnchorReleaseRecord rec;
  rec.Version = TAVREL_TRY(r.OptionalInt("Version")).value_or(0);
  rec.ID = TAVREL_TRY(r.OptionalString("ID")).value_or("");
  if (const json::Value* id = TAVREL_TRY(r.OptionalObject("Identity")))
    rec.Identity = TAVREL_TRY(IdentityFromJSON(*id));
  rec.Root = TAVREL_TRY(OptionalFileID(r, "Root"));
  rec.Source = TAVREL_TRY(OptionalFileID(r, "Source"));
  rec.USN = TAVREL_TRY(r.OptionalString("USN")).value_or("");
  rec.Size = TAVREL_TRY(r.OptionalInt("Size")).value_or(0);
  rec.SHA256 = TAVREL_TRY(r.OptionalString("SHA256")).value_or("");
  rec.Phase = TAVREL_TRY(r.OptionalString("Phase")).value_or("");
  TAVREL_TRY(r.Finish(true));
  return rec;
}

base::Result<json::Value> DecodeReleaseValue(std::string_view bytes, std::string_view trailing_text) {
  // Duplicate keys are refused because a record with two Phase members would have no single
  // meaning.
  json::DecodeOptions opts{.max_bytes = static_cast<size_t>(kRecordLimit + 1), .reject_duplicate_keys = true};
  auto v = json::Decode(bytes, opts);
  if (v) return v;
  // A value that decodes once trailing bytes are allowed had only them
  // against it.
  opts.allow_trailing = true;
  if (json::Decode(bytes, opts)) return base::Fail(std::string(trailing_text));
  return base::Fail(v.error());
}

// The fields are checked, never corrected: Rel must equal its own cleaned form and Revision must
// be at least 1. A caller therefore goes on using exactly the strings that were checked.
base::Status ValidateAnchorReleaseIdentity(const AnchorReleaseIdentity& i) {
  const std::optional<std::string> clean = anchortree::CleanAnchorIdentity(i.Rel);
  if (!clean || *clean != i.Rel || i.Rel.find('\\') != std::string::npos || i.ServerID.empty() || i.RepoID.empty() ||
      i.RepoURL.empty() || i.Revision <= 0 || !CleanAbsolute(i.WC)) {
    return base::Fail(std::string(kErrInvalidIdentity));
  }
  if (!CanonicalUUID(i.RepoUUID)) return base::Fail(std::string(kErrRepositoryUUID));
  return base::Ok();
}

base::Status ValidateAnchorReleaseStore(const std::string& store, const std::string& wc) {
  if (!CleanAbsolute(store)) return base::Fail(std::string(kErrStoreCanonical));
  // Linux mounts nest, so no volume keeps two folders apart: the check is
  // lexical on the clean paths.
  const std::string rel = fs::path(store).lexically_relative(wc).string();
  // With the working copy at /w, a store at /s gives "../s" and passes, /w/s gives "s" and /w
  // itself gives ".", and both are refused. The slash in the prefix matters: /w/..s gives "..s",
  // which lies inside and is refused too.
  if (rel != ".." && !rel.starts_with("../")) return base::Fail(std::string(kErrStoreInsideWC));
  return base::Ok();
}

base::Result<std::string> AnchorReleaseIdentityURL(const AnchorReleaseIdentity& identity) {
  if (!client::IsHierarchicalURL(identity.RepoURL)) return base::Fail(std::string(kErrRepositoryURL));
  const std::string& url = identity.RepoURL;
  const size_t scheme_end = url.find(':');
  size_t path_start = scheme_end + 1;
  if (url.compare(path_start, 2, "//") == 0) {
    path_start = url.find('/', path_start + 2);
    // A URL that ends with its host has an empty path, and Rel then follows the host after one
    // slash.
    if (path_start == std::string::npos) path_start = url.size();
  }
  // Decoding first keeps escapes from doubling: "%20" in the root would otherwise come out as
  // "%2520".
  std::string path = TAVREL_TRY(UnescapePath(std::string_view(url).substr(path_start)));
  if (path.ends_with('/')) path.pop_back();
  path += "/" + identity.Rel;
  return url.substr(0, path_start) + EscapePath(path);
}

base::Result<std::string> AnchorReleaseURL(const AnchorReleaseRecord& record) {
  return AnchorReleaseIdentityURL(record.Identity);
}

fs::path AnchorReleaseSourcePath(const AnchorReleaseIdentity& identity) { return fs::path(identity.WC) / identity.Rel; }

base::Result<AnchorReleaseRecord> ReadAnchorReleaseRecord(winlayer::cloudfiles::Platform& platform,
                                                          const base::Context& ctx, const fs::path& file) {
  anchorguard::AnchorReleasePinnedFile pin = TAVREL_TRY(anchorguard::OpenAnchorReleaseFile(platform, file, false));
  if (pin.info().stat.size > kRecordLimit) return base::Fail(std::string(kErrRecordTooLarge));
  const std::string bytes = TAVREL_TRY(ReadReleaseBytes(pin.fd(), kRecordLimit));
  // The file may have grown since its size was taken at the open, so the bytes actually read are
  // measured too.
  if (static_cast<int64_t>(bytes.size()) > kRecordLimit) return base::Fail(std::string(kErrRecordTooLarge));
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  const json::Value v = TAVREL_TRY(DecodeReleaseValue(bytes, kErrRecordTrailing));
  return AnchorReleaseRecordFromJSON(v);
}

// Allows one spelling for each number: "0", "007", "12x" and "+5" give nothing. from_chars does
// accept a minus sign, so "-5" is caught by the last test, and a value beyond int64_t is reported
// through ec.
std::optional<int64_t> PositiveDecimal(std::string_view text) {
  int64_t v = 0;
  if (text.empty() || text[0] == '0') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1) return std::nullopt;
  return v;
}

// An unknown phase gives -1, which Request refuses together with index 0, the retained phase that
// no request may write.
int AnchorReleasePhaseIndex(std::string_view phase) {
  for (int i = 0; i < 4; ++i) {
    if (kAnchorReleasePhases[i] == phase) return i;
  }
  return -1;
}

base::Status WriteAnchorReleaseJSON(const fs::path& dir, int index, const json::Value& value) {
  return anchorguard::WriteAnchorReleaseJSONFileLimit(dir, RecordName(index), value, kRecordLimit);
}

// The identity goes first because the store check compares against WC and relies on that path
// being clean.
base::Status AnchorReleaseJournal::Validate() const {
  TAVREL_TRY(ValidateAnchorReleaseIdentity(identity_));
  TAVREL_TRY(ValidateAnchorReleaseStore(store_, identity_.WC));
  if (!CanonicalUUID(id_)) return base::Fail(std::string(kErrTransactionID));
  return base::Ok();
}

// Checks records and the working copy's root but never opens the retained copy, so it still works
// after that copy has been deleted, as ClearFence needs.
base::Result<AnchorReleaseRecord> AnchorReleaseJournal::InspectRecords(winlayer::cloudfiles::Platform& platform,
                                                                       const base::Context& ctx) const {
  TAVREL_TRY(Validate());
  anchorguard::AnchorReleaseGuards guard =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, dir().string(), ""));
  const fs::path folder = dir();
  AnchorReleaseRecord first = TAVREL_TRY(ReadAnchorReleaseRecord(platform, ctx, folder / RecordName(0)));
  if (first.Version != 2 || first.ID != id_ || first.Identity != identity_ || first.Phase != kPhaseRetained ||
      first.Size < 0 || first.Size == std::numeric_limits<int64_t>::max() || first.Source.Index == 0 ||
      first.Root.Index == 0) {
    return base::Fail(std::string(kErrOtherTransaction));
  }
  if (!PositiveDecimal(first.USN)) return base::Fail(std::string(kErrRetainedUSN));
  auto digest = base::DecodeHex(first.SHA256);
  if (!digest || digest->size() != 32) return base::Fail(std::string(kErrRetainedDigest));

  auto root = RootBinding(identity_.WC);
  if (!root) {
    // An error such as EACCES is passed on as it is. A missing root, or an error that carries no
    // errno, counts as a replaced root.
    if (base::ErrnoOf(root.error()) != 0 && !base::IsNotExist(root.error())) return base::Fail(root.error());
    return base::Fail(std::string(kErrRootReplaced));
  }
  // The path alone is not enough: another folder put at the same place has a different volume or
  // inode.
  if (*root != first.Root) return base::Fail(std::string(kErrRootReplaced));

  AnchorReleaseRecord last = first;
  for (int i = 1; i < 4; ++i) {
    auto next = ReadAnchorReleaseRecord(platform, ctx, folder / RecordName(i));
    if (!next) {
      if (!base::IsNotExist(next.error())) return base::Fail(next.error());
      // A missing record may only end the chain. With 00.json and 02.json present but 01.json
      // absent, the journal is refused instead of being read as still retained.
      for (int j = i + 1; j < 4; ++j) {
        auto later = winlayer::StatNoFollow(folder / RecordName(j));
        if (later || !base::IsNotExist(later.error())) return base::Fail(std::string(kErrPhaseGap));
      }
      break;
    }
    // Each record must equal the one before it in everything but the phase, so by the last one all
    // of them still agree with the first.
    AnchorReleaseRecord want = last;
    want.Phase = std::string(kAnchorReleasePhases[i]);
    if (*next != want) return base::Fail(std::string(kErrPhaseIdentity));
    last = std::move(*next);
  }
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  return last;
}

base::Result<AnchorReleaseRecord> AnchorReleaseJournal::Inspect(winlayer::cloudfiles::Platform& platform,
                                                                const base::Context& ctx) const {
  AnchorReleaseRecord last = TAVREL_TRY(InspectRecords(platform, ctx));
  anchorguard::AnchorReleaseGuards guard =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, dir().string(), ""));
  AnchorReleasePins* pins = HeldAnchorReleasePins(dir());
  // Within a hold the copy is hashed once; later calls on the holding thread only recheck the pin
  // that has kept it since.
  if (pins != nullptr && pins->copy) {
    TAVREL_TRY(pins->copy->Holds(copy(), last.Size, last.SHA256, kErrRetainedBytes));
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    return last;
  }
  anchorguard::AnchorReleasePinnedFile pin = TAVREL_TRY(anchorguard::OpenAnchorReleaseFile(platform, copy(), false));
  const std::string hex =
      TAVREL_TRY(anchorguard::HashAnchorRelease(ctx, anchorguard::AnchorReleaseFdSource(pin.fd()), nullptr, last.Size));
  if (hex != last.SHA256) return base::Fail(std::string(kErrRetainedBytes));
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  // Stored only after the hash matched, so this never registers an unproven copy. The move keeps
  // the file pinned past this call, for as long as the hold lasts.
  if (pins != nullptr) pins->copy = AnchorReleaseProvenFile{std::move(pin), last.Size, last.SHA256};
  return last;
}

base::Status AnchorReleaseJournal::Request(winlayer::cloudfiles::Platform& platform, const base::Context& ctx,
                                           std::string_view phase) const {
  TAVREL_TRY(Validate());
  anchorguard::AnchorReleaseGuards guard =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, dir().string(), ""));
  // The retained bytes are proven before each new phase, so no request is recorded for a copy that
  // has changed.
  AnchorReleaseRecord last = TAVREL_TRY(Inspect(platform, ctx));
  const int at = AnchorReleasePhaseIndex(last.Phase);
  const int want = AnchorReleasePhaseIndex(phase);
  // Phases advance one step at a time: from index 1 only index 2 is accepted. Repeating a phase or
  // skipping one is refused, and after index 3 nothing more can be requested.
  if (want < 1 || want != at + 1) return base::Fail(std::string(kErrRequestOrder));
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  last.Phase = std::string(phase);
  return WriteAnchorReleaseJSON(dir(), want, AnchorReleaseRecordJSON(last));
}

namespace {

// The holds of process guards in this process, by journal folder, with the
// thread that took each: only that thread reads and changes a hold's pins.
struct heldGuard {
  std::thread::id thread;
  AnchorReleasePins* pins = nullptr;
};
// Taken alone: nothing else is locked while it is held.
base::OrderedMutex& HoldsMu() {
  static base::OrderedMutex mu{1, "anchorrelease held guards"};
  return mu;
}
// Every use takes HoldsMu first; the map has no locking of its own.
std::map<std::string, heldGuard>& HeldGuards() {
  static std::map<std::string, heldGuard> holds;
  return holds;
}

}  // namespace

// Another thread gets null even while the journal is held, and its Inspect then hashes the copy
// itself. The pointer is used after the mutex is let go, so it is good only until the Lock is
// released.
AnchorReleasePins* HeldAnchorReleasePins(const fs::path& dir) {
  std::lock_guard lock(HoldsMu());
  auto it = HeldGuards().find(dir.string());
  if (it == HeldGuards().end() || it->second.thread != std::this_thread::get_id()) return nullptr;
  return it->second.pins;
}

// Reads no bytes: it compares path, size and hash with those of the proof, then asks whether the
// pin still holds. The caller supplies the refusal's text in changed.
base::Status AnchorReleaseProvenFile::Holds(const fs::path& path, int64_t size, const std::string& sha256,
                                            std::string_view changed) const {
  if (file.path() != path || size != Size || sha256 != SHA256) return base::Fail(std::string(changed));
  if (auto st = file.Recheck(); !st)
    return base::Fail(base::Join({st.error(), base::Error::New(std::string(changed))}));
  // A truncation breaks a lease and a filter's pin keeps writers out; the
  // size read through the pin is the last look.
  auto now = winlayer::StatFd(file.fd(), path.string());
  if (!now || now->size != Size) return base::Fail(std::string(changed));
  return base::Ok();
}

// Closes both pins even if the first close fails, and returns the first failure. The reset makes a
// second call find nothing to close.
base::Status AnchorReleasePins::Close() {
  base::Status first = base::Ok();
  for (std::optional<AnchorReleaseProvenFile>* pin : {&source, &copy}) {
    if (!*pin) continue;
    if (auto st = (*pin)->file.Close(); !st && first) first = st;
    pin->reset();
  }
  return first;
}

AnchorReleaseJournal::Lock::Lock(Lock&& o) noexcept
    : key_(std::move(o.key_)),
      pins_(std::move(o.pins_)),
      path_(std::move(o.path_)),
      journal_(std::move(o.journal_)),
      lock_(std::move(o.lock_)) {
  // A moved-from string need not be empty. With its key left, the old Lock's destructor would
  // erase the registration that now belongs to this one; the registered pins pointer stays good,
  // since moving pins_ does not move the object.
  o.key_.clear();
}

AnchorReleaseJournal::Lock& AnchorReleaseJournal::Lock::operator=(Lock&& o) noexcept {
  // Without this test a self-assignment would release its own hold.
  if (this != &o) {
    Release();
    key_ = std::move(o.key_);
    o.key_.clear();
    pins_ = std::move(o.pins_);
    path_ = std::move(o.path_);
    journal_ = std::move(o.journal_);
    lock_ = std::move(o.lock_);
  }
  return *this;
}

AnchorReleaseJournal::Lock::~Lock() { Release(); }

// The order matters. The registration goes first, so no lookup can return pins that are being
// closed and the next holder finds the folder free. The file lock is let go after the pins, and
// the folder guards come last. A second call, or one on a moved-from Lock, finds the key and pins
// empty.
void AnchorReleaseJournal::Lock::Release() {
  if (!key_.empty()) {
    std::lock_guard lock(HoldsMu());
    HeldGuards().erase(key_);
    key_.clear();
  }
  if (pins_) {
    base::IgnoreError(pins_->Close(), "the pins only kept files unchanged for the hold");
    pins_.reset();
  }
  lock_.Reset();
  base::IgnoreError(anchorguard::CloseAnchorReleaseGuards(journal_), "the guard only held the journal's folders");
  base::IgnoreError(anchorguard::CloseAnchorReleaseGuards(path_), "the guard only held the path's folders");
}

// Each thing taken goes into held at once, so an early return releases it through the destructor.
// The lock file is created when absent and stays in the folder after the release.
base::Result<AnchorReleaseJournal::Lock> AnchorReleaseJournal::LockRelease(
    winlayer::cloudfiles::Platform& platform) const {
  TAVREL_TRY(Validate());
  Lock held;
  const std::string parent = AnchorReleaseSourcePath(identity_).parent_path().string();
  held.path_ = TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, parent, identity_.WC));
  held.journal_ = TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, dir().string(), ""));
  const fs::path file = dir() / kResumeLock;
  held.lock_.Reset(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!held.lock_) return base::Fail(base::ErrnoError("open", file.string(), errno));
  const winlayer::FileStat st = TAVREL_TRY(winlayer::StatFd(held.lock_.get(), file.string()));
  // Checked on the open descriptor, so the verdict is about the very file that gets locked.
  if (st.kind != winlayer::FileStat::Kind::kRegular || st.nlink != 1) return base::Fail(std::string(kErrProcessGuard));
  // No sharing at all: a second holder fails at once instead of waiting.
  if (::flock(held.lock_.get(), LOCK_EX | LOCK_NB) != 0)
    return base::Fail(base::ErrnoError("lock", file.string(), errno));
  // The pins are made before the registration because the map keeps only a raw pointer to them.
  held.pins_ = std::make_unique<AnchorReleasePins>();
  {
    std::lock_guard lock(HoldsMu());
    // The flock admits one hold per journal, so the folder is free here.
    if (!HeldGuards().emplace(dir().string(), heldGuard{std::this_thread::get_id(), held.pins_.get()}).second) {
      return base::Fail(std::string(kErrProcessGuard));
    }
  }
  // Set only once the entry is in the map; a failed attempt with the key set would erase an entry
  // it does not own.
  held.key_ = dir().string();
  return held;
}

}  // namespace tavrel::anchorrelease
