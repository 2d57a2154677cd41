// integrity.cpp: download-integrity receipts: begin, finish, read, check and retirement.
#include "pkg/commit/integrity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// Limit in bytes, with exactly 16384 still accepted. readIntegrityFile applies it twice: to the
// size lstat reports and to the bytes it really reads.
constexpr size_t kMaxReceipt = 16384;
// Counts each name in the receipt folder, temporary files included: 20000 names pass
// CheckAnchorIntegrity and 20001 fail it.
constexpr size_t kMaxEntries = 20000;
// Names with this prefix and a .tmp ending are skipped by the folder scans. Anything else in the
// folder is read as a receipt, so a stray file there makes CheckAnchorIntegrity fail.
constexpr const char* kTempPrefix = ".tavrel-cache-";

// Begin, finish and retirement read, compare and write under one lock, so no
// two of them interleave on the same receipt.
std::mutex& integrityMu() {
  // One mutex for the whole process, shared by all working copies. It is not recursive, so a
  // function called with it held must not take it again.
  static std::mutex mu;
  return mu;
}

// Accepts either letter case, but SameIntegrityBinding compares the text exactly: the same digest
// in another case is another binding.
bool HexDigest(const std::string& s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

Value ToValue(const AnchorIntegrityRecord& r) {
  Value v = Value::object();
  v["generation"] = r.generation;
  v["schema"] = r.schema;
  v["path"] = r.path;
  v["url"] = r.url;
  v["identity"] = r.identity;
  v["file_id"] = r.file_id;
  v["revision"] = r.revision;
  v["size"] = r.size;
  v["sha256"] = r.sha256;
  v["phase"] = r.phase;
  if (!r.reason.empty()) v["reason"] = r.reason;
  return v;
}

// Members outside the record are ignored; a member of the wrong type makes
// the text no receipt.
bool FromValue(const Value& v, AnchorIntegrityRecord& r) {
  if (!v.is_object()) return false;
  // An absent or null member succeeds and leaves the field as it was. Whether a field may stay
  // empty is decided later: a receipt without a url passes here and is refused by validIntegrity.
  auto str = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* key, int64_t& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  return str("generation", r.generation) && str("schema", r.schema) && str("path", r.path) && str("url", r.url) &&
         str("identity", r.identity) && str("file_id", r.file_id) && num("revision", r.revision) &&
         num("size", r.size) && str("sha256", r.sha256) && str("phase", r.phase) && str("reason", r.reason);
}

// The receipt folder; each missing level is made owner-only when create is
// set. A level that is a link or no folder is refused.
base::Result<fs::path> integrityDir(const std::string& wc, bool create) {
  fs::path dir = fs::path(wc);
  // lstat looks at one level at a time, so a link at any of the three is seen instead of followed.
  // The working copy's own path is not examined.
  for (const char* level : {".tavrel", "state", "anchor-integrity"}) {
    dir /= level;
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail("unsafe integrity directory");
      continue;
    }
    const int err = errno;
    // A missing level keeps its errno in the error, because callers test it with IsNotExist to
    // tell "no receipts yet" from a real failure.
    if (err != ENOENT || !create) return base::Fail(base::ErrnoError("lstat", dir.string(), err));
    // EEXIST is tolerated since another process may have made the folder after the lstat above.
    // The second lstat then confirms that what stands there is a folder.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::ErrnoError("mkdir", dir.string(), errno));
    }
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail("unsafe integrity directory");
  }
  return dir;
}

// Returns a record only if the file is a regular one within the size limit, parses, satisfies
// validIntegrity and lies under the name its own path gives.
base::Result<AnchorIntegrityRecord> readIntegrityFile(const fs::path& file) {
  struct stat before;
  if (::lstat(file.c_str(), &before) != 0) return base::Fail(base::ErrnoError("lstat", file.string(), errno));
  if (!S_ISREG(before.st_mode) || before.st_size > static_cast<off_t>(kMaxReceipt)) {
    return base::Fail("unsafe integrity receipt");
  }
  // O_NOFOLLOW makes the open fail if a link has taken the name since the lstat.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::ErrnoError("open", file.string(), errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened;
  if (::fstat(fd, &opened) != 0) return base::Fail(base::ErrnoError("fstat", file.string(), errno));
  // Equal device and inode show that the opened file is the one whose type and size were checked
  // above.
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) return base::Fail("integrity receipt replaced");
  std::string bytes;
  char buf[4096];
  // The file may grow after the lstat, so the bytes are counted again. A receipt of 16384 bytes in
  // full buffers takes four reads and a fifth that returns 0; if the fifth brings more, the loop
  // ends over the limit and the receipt is refused.
  while (bytes.size() <= kMaxReceipt) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", file.string(), errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (bytes.size() > kMaxReceipt) return base::Fail("invalid integrity receipt");
  auto doc = base::json::Decode(bytes);
  AnchorIntegrityRecord r;
  if (!doc || !FromValue(*doc, r) || !detail::validIntegrity(r)) return base::Fail("invalid integrity receipt");
  // Ties the content to the file name, so a valid receipt copied under another path's name is not
  // taken for that path.
  if (file.filename().string() != IntegrityName(r.path)) return base::Fail("misbound integrity receipt");
  return r;
}

bool IsTempName(const std::string& name) { return name.starts_with(kTempPrefix) && name.ends_with(".tmp"); }

// Names of the folder's entries in name order.
base::Result<std::vector<std::string>> ListNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors from opening and from each step land in ec, which ends the loop. The check after it
  // keeps a partly read folder from passing as a complete list.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::Errorf("list %s: %s", dir.string(), ec.message()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Paths that differ only in case share one receipt: "Docs/a.txt" and "docs/A.txt" give the same
// name. The hash also keeps separators out of it and fixes its length at 69 characters, 64 of
// digest and 5 of ".json".
std::string IntegrityName(const std::string& path) { return base::Sha256Hex(base::ToUpper(path)) + ".json"; }

namespace detail {

// withoutIntegrityWaiting recognises this error by its key, so the key must change in both places
// together.
base::Error anchorIntegrityPending(const std::string& path) {
  return errcat::New("sync.download_integrity_pending", {{"path", path}},
                     base::Error::New(base::Sprintf(
                         "%s: waiting for completed download verification; close the file if it is open", path)))
      .Err();
}

bool validIntegrity(const AnchorIntegrityRecord& r) {
  if (!base::Uuid::Parse(r.generation)) return false;
  if (r.schema != kAnchorIntegritySchema) return false;
  if (!SafeIntentPath(r.path)) return false;
  if (r.url.empty() || r.identity.empty() || r.file_id.empty()) return false;
  if (r.revision <= 0 || r.size < 0) return false;
  // A pending or held receipt may lack a digest, but a verified one may not. A digest that is
  // present must be well formed in each phase.
  if (!HexDigest(r.sha256) && !(r.sha256.empty() && r.phase != kIntegrityPhaseVerified)) return false;
  return r.phase == kIntegrityPhasePending || r.phase == kIntegrityPhaseHeld || r.phase == kIntegrityPhaseVerified;
}

// Removes the waits for pending downloads from an error tree; nullopt means nothing else was in
// it. A catalogued fault is judged by its own key alone, without looking at its causes. Joined
// errors are filtered one by one: a wait joined with a disk error leaves the disk error.
std::optional<base::Error> withoutIntegrityWaiting(const base::Error& err) {
  if (const errcat::Fault* f = err.Payload<errcat::Fault>()) {
    if (f->Spec.Key.str() == "sync.download_integrity_pending") return std::nullopt;
    return err;
  }
  const auto& causes = err.Causes();
  if (causes.size() > 1) {
    std::vector<base::Error> rest;
    bool removed = false;
    for (const base::Error& c : causes) {
      auto r = withoutIntegrityWaiting(c);
      if (r) rest.push_back(*r);
      // A cause that came back changed also counts as removed, because a nested join may have lost
      // only some of its members.
      if (!r || !r->SameAs(c)) removed = true;
    }
    if (rest.empty()) return std::nullopt;
    // With no cause changed the original error is returned, not a rebuilt join, so the SameAs test
    // one level up still sees it as unchanged.
    if (!removed) return err;
    return base::Join(std::move(rest));
  }
  // The wrapper's own text goes with it.
  if (causes.size() == 1) return withoutIntegrityWaiting(causes.front());
  return err;
}

}  // namespace detail

// Generation, schema, phase and reason are left out, so a receipt keeps its binding while it moves
// between phases. The path is compared with its case, although IntegrityName ignores case.
bool SameIntegrityBinding(const AnchorIntegrityRecord& a, const AnchorIntegrityRecord& b) {
  return a.path == b.path && a.url == b.url && a.identity == b.identity && a.file_id == b.file_id &&
         a.revision == b.revision && a.size == b.size && a.sha256 == b.sha256;
}

base::Error AnchorIntegrityError(const std::string& path, std::optional<base::Error> cause) {
  base::Error c = cause ? *cause : base::Error::New("delivery verification failed");
  return errcat::New("sync.download_integrity_held", {{"path", path}}, base::Errorf("%s: %w", path, c)).Err();
}

// Takes no lock, because BeginAnchorIntegrity and FinishAnchorIntegrity call it while holding
// integrityMu.
base::Result<AnchorIntegrityRecord> ReadAnchorIntegrity(const std::string& wc, const std::string& path) {
  if (!SafeIntentPath(path)) return base::Fail("invalid integrity path");
  fs::path dir = TAVREL_TRY(integrityDir(wc, false));
  return readIntegrityFile(dir / IntegrityName(path));
}

// On success rec holds the receipt that is on disk, with the generation FinishAnchorIntegrity will
// ask for; on failure it is untouched. Success does not mean pending: an equal binding already
// held, or verified with partial unset, comes back in that phase.
base::Status BeginAnchorIntegrity(const std::string& wc, AnchorIntegrityRecord* rec, bool partial) {
  std::lock_guard lock(integrityMu());
  if (!rec) return base::Fail("missing integrity binding");
  AnchorIntegrityRecord next = *rec;
  // A fresh generation shuts out an earlier attempt: once this receipt replaces the old one, a
  // finish carrying the old generation is refused.
  next.generation = base::Uuid::NewRandom().String();
  next.schema = kAnchorIntegritySchema;
  next.phase = kIntegrityPhasePending;
  next.reason.clear();
  if (!detail::validIntegrity(next)) return base::Fail("invalid integrity binding");
  auto stored = ReadAnchorIntegrity(wc, next.path);
  // Only absence counts as "no receipt". One that cannot be read or is invalid stops the call
  // instead of being overwritten.
  if (!stored && !base::IsNotExist(stored.error())) return base::Fail(AnchorIntegrityError(next.path, stored.error()));
  if (stored) {
    const bool same = SameIntegrityBinding(*stored, next);
    // A hold is not replaced by a delivery with another binding, for instance a newer revision.
    // DropAnchorIntegrity removes such a receipt.
    if (stored->phase == kIntegrityPhaseHeld && !same) {
      return base::Fail(AnchorIntegrityError(next.path, base::Error::New("previous integrity hold needs inspection")));
    }
    // A new binding replaces a pending or verified receipt. An equal binding is rewritten only if
    // it was verified and partial is set; a pending or held one is kept.
    const bool replace = !same || (stored->phase == kIntegrityPhaseVerified && partial);
    if (!replace) {
      *rec = *stored;
      return base::Ok();
    }
  }
  fs::path dir = TAVREL_TRY(integrityDir(wc, true));
  // Written before rec is assigned, so the caller never gets a generation that failed to reach the
  // disk.
  TAVREL_TRY(atomicWriteJSONSliceInExistingDir(dir / IntegrityName(next.path), ToValue(next)));
  *rec = next;
  return base::Ok();
}

// Moves the stored receipt to verified or held. The stored phase is not consulted: with a matching
// generation and binding, a held receipt can become verified.
base::Status FinishAnchorIntegrity(const std::string& wc, bool verified, const std::string& reason,
                                   AnchorIntegrityRecord rec) {
  std::lock_guard lock(integrityMu());
  auto stored = ReadAnchorIntegrity(wc, rec.path);
  if (!stored) return base::Fail(AnchorIntegrityError(rec.path, stored.error()));
  if (stored->generation != rec.generation || !SameIntegrityBinding(*stored, rec)) {
    return base::Fail(AnchorIntegrityError(rec.path, base::Error::New("integrity binding changed")));
  }
  // Starts from the stored record, so only phase and reason change. The digest must have been
  // given at the beginning, since a differing one fails the binding test above.
  AnchorIntegrityRecord next = *stored;
  next.phase = kIntegrityPhaseHeld;
  next.reason = reason;
  if (verified) {
    next.phase = kIntegrityPhaseVerified;
    next.reason.clear();
  }
  // Verifying a receipt without a digest fails here, before the write, and leaves the stored one
  // in its former phase.
  if (!detail::validIntegrity(next)) {
    return base::Fail(AnchorIntegrityError(rec.path, base::Error::New("verification lacks a reference hash")));
  }
  fs::path dir = TAVREL_TRY(integrityDir(wc, false));
  return atomicWriteJSONSliceInExistingDir(dir / IntegrityName(next.path), ToValue(next));
}

// A held receipt fails the check at once, while a pending one is remembered until the scan ends.
// With a.txt pending and b.txt held, both asked for, the answer is the hold whatever order the
// names sort in.
base::Status CheckAnchorIntegrity(const std::string& wc, const std::vector<std::string>& paths) {
  auto dir = integrityDir(wc, false);
  if (!dir) {
    // No receipt folder means no receipts, so nothing blocks.
    if (base::IsNotExist(dir.error())) return base::Ok();
    return base::Fail(AnchorIntegrityError("", dir.error()));
  }
  auto names = ListNames(*dir);
  if (!names) return base::Fail(AnchorIntegrityError("", names.error()));
  if (names->size() > kMaxEntries) {
    return base::Fail(AnchorIntegrityError("", base::Error::New("integrity receipt limit")));
  }
  std::vector<std::string> upperPaths;
  // "." stands for the whole working copy and matches every receipt that is not verified.
  for (const std::string& p : paths) upperPaths.push_back(p == "." ? p : base::ToUpper(p));
  std::optional<base::Error> wait;
  for (const std::string& name : *names) {
    if (IsTempName(name)) continue;
    auto r = readIntegrityFile(*dir / name);
    // An unreadable receipt fails the check for all paths, since the path it concerns cannot be
    // known.
    if (!r) return base::Fail(AnchorIntegrityError("", r.error()));
    if (r->phase == kIntegrityPhaseVerified) continue;
    const std::string upper = base::ToUpper(r->path);
    for (const std::string& p : upperPaths) {
      // Both directions count: asking for "docs" meets a receipt for "docs/a.txt", and asking for
      // "docs/a.txt" meets one for "docs".
      if (!(p == "." || p == upper || internal::Below(p, upper) || internal::Below(upper, p))) continue;
      if (r->phase == kIntegrityPhaseHeld) {
        return base::Fail(AnchorIntegrityError(r->path, base::Errorf("%s: %s", r->phase, r->reason)));
      }
      if (!wait) wait = detail::anchorIntegrityPending(r->path);
    }
  }
  if (wait) return base::Fail(*wait);
  return base::Ok();
}

// Deletes verified receipts that concern the given paths. Pending and held ones stay, so they go
// on blocking in CheckAnchorIntegrity.
base::Status RetireAnchorIntegrity(const std::string& wc, const std::vector<std::string>& paths) {
  if (paths.empty()) return base::Ok();
  std::lock_guard lock(integrityMu());
  auto dir = integrityDir(wc, false);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return base::Ok();
    return base::Fail(dir.error());
  }
  std::vector<std::string> upperPaths;
  for (const std::string& p : paths) {
    if (SafeIntentPath(p)) upperPaths.push_back(base::ToUpper(p));
  }
  const std::vector<std::string> names = TAVREL_TRY(ListNames(*dir));
  for (const std::string& name : names) {
    if (IsTempName(name)) continue;
    auto r = readIntegrityFile(*dir / name);
    // Unlike the check, an unreadable receipt is passed over here and left in place, where
    // CheckAnchorIntegrity will still report it.
    if (!r || r->phase != kIntegrityPhaseVerified) continue;
    const std::string upper = base::ToUpper(r->path);
    const bool concerned = std::any_of(upperPaths.begin(), upperPaths.end(),
                                       [&](const std::string& p) { return p == upper || internal::Below(upper, p); });
    if (!concerned) continue;
    // A file already gone counts as removed. Any other failure stops the loop, and the receipts
    // deleted before it stay deleted.
    if (::unlink((*dir / name).c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::ErrnoError("remove", (*dir / name).string(), errno));
    }
  }
  return base::Ok();
}

// Removes the receipt in whatever phase and without reading it, so it also clears a held or
// unparsable one.
base::Status DropAnchorIntegrity(const std::string& wc, const std::string& path) {
  if (!SafeIntentPath(path)) return base::Fail("invalid integrity path");
  std::lock_guard lock(integrityMu());
  auto dir = integrityDir(wc, false);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return base::Ok();
    return base::Fail(dir.error());
  }
  const fs::path file = *dir / IntegrityName(path);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::ErrnoError("remove", file.string(), errno));
  return base::Ok();
}

bool Service::serversPlaceholder(const std::string& abs) const {
  switch (winlayer::ReadPlaceholderState(abs)) {
    case winlayer::PlaceholderState::kNone: return false;
    case winlayer::PlaceholderState::kNotOnDisk: return true;
    // A full placeholder is the server's unless the anchors claim it as local; without anchors
    // nobody can claim it.
    case winlayer::PlaceholderState::kFull: return anchors() == nullptr || !anchors()->LocalPlaceholder(abs);
  }
  // A state outside the cases above counts as the server's, which makes checkDownloadIntegrity
  // refuse the file.
  return true;
}

// Checks the receipts first, then the disk: a file that is still a server's placeholder is refused
// even if no receipt blocks it.
base::Status Service::checkDownloadIntegrity(const std::string& wc, const std::vector<std::string>& paths) {
  TAVREL_TRY(CheckAnchorIntegrity(wc, paths));
  // Without an Anchor the receipts alone decide, and the paths are neither validated nor looked up
  // on disk.
  if (!Anchor) return base::Ok();
  for (const std::string& rel : paths) {
    if (!SafeIntentPath(rel)) {
      return base::Fail(AnchorIntegrityError(rel, base::Error::New("invalid publication path")));
    }
    const std::string abs = internal::JoinRoot(wc, rel);
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0) {
      // A path missing from disk, such as a deletion, has no content to prove.
      if (errno == ENOENT) continue;
      return base::Fail(base::ErrnoError("lstat", abs, errno));
    }
    // Folders are not descended into; a placeholder inside one is examined only if its own path is
    // in the list.
    if (S_ISDIR(st.st_mode)) continue;
    if (!serversPlaceholder(abs)) continue;
    return base::Fail(
        AnchorIntegrityError(rel, base::Error::New("remote placeholder has no completed delivery proof")));
  }
  return base::Ok();
}

}  // namespace tavrel::commit
