// localpin.cpp: the PIN record, read strictly and changed under the store's
// lock.
#include "internal/gui/localpin/localpin.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/gui/localpin/keys.hpp"
#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::localpin {

// Keeps the PIN record in one JSON file and counts wrong entries against it. Setup, Verify, Clear
// and SetRequireOnLaunch take the store's lock first and hold it until they return, so the count
// that is read is the count that is replaced. Load, IsConfigured and RequireOnLaunch take no lock:
// Write replaces the file by rename, so a reader meets either the old record or the new one. Setup
// seals under the first device key, while Verify accepts any of them.
const base::Error& ErrNotConfigured() {
  static const base::Error e = base::Error::New("no local PIN configured");
  return e;
}

const base::Error& ErrUndecryptable() {
  static const base::Error e = base::Error::New("local PIN cannot be opened on this device");
  return e;
}

std::filesystem::path DefaultRoot() { return winlayer::DataHome() / "tavrel" / "localpin"; }

namespace {

// The store's lock, held from the read of the record to its replacement so
// that two operations at once (two programs, two windows) never both read the
// same count. The lock goes with the descriptor: a holder killed mid-way
// blocks nobody.
base::Result<base::UniqueFd> LockStore(const std::filesystem::path& root) {
  const std::filesystem::path path = root / kLockName;
  // O_NOFOLLOW makes the open fail if a symbolic link lies at the lock's place.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Fail(base::ErrnoError("open", path.native(), errno));
  int rc = 0;
  do {
    // Waits until the holder is done. The lock belongs to this one open of the file, so a second
    // open in the same process waits too: a method holding the lock must not call another that
    // takes it, or it would block for good.
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::ErrnoError("lock", path.native(), errno));
  return fd;
}

base::Result<Record> Decode(std::string_view bytes) {
  base::json::DecodeOptions opts;
  opts.max_bytes = kMaxFileBytes;
  opts.reject_duplicate_keys = true;
  const base::json::Value v = TAVREL_TRY(base::json::Decode(bytes, opts));
  base::json::ObjectReader r(v, "local PIN record");
  // Tested before the other members, so that a record of another schema is reported as such and
  // not for a member it lacks.
  if (TAVREL_TRY(r.String("schema")) != kSchema) return base::Fail("unexpected local PIN schema");
  Record rec;
  rec.EncryptedPIN = TAVREL_TRY(r.String("encrypted_pin"));
  rec.AttemptsLeft = TAVREL_TRY(r.Int("attempts_left"));
  rec.RequireOnLaunch = TAVREL_TRY(r.Bool("require_on_launch"));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return rec;
}

// The object is built from the known members only, so members that Decode let pass are gone after
// the next write.
base::Status Write(const std::filesystem::path& path, const Record& rec) {
  base::json::Value v = base::json::Value::object();
  v["schema"] = kSchema;
  v["encrypted_pin"] = rec.EncryptedPIN;
  v["attempts_left"] = rec.AttemptsLeft;
  v["require_on_launch"] = rec.RequireOnLaunch;
  base::json::EncodeOptions enc;
  enc.indent = 2;
  base::AtomicWriteOptions style = base::StateFileStyle(".tmp-", "");
  style.before_rename = [](const std::filesystem::path& temp) { return privatefile::Harden(temp); };
  return base::WriteFileAtomic(path, base::json::Encode(v, enc), style);
}

}  // namespace

base::Result<Store> Store::Open(const std::filesystem::path& root, Options opts) {
  if (!root.is_absolute()) return base::Fail("localpin root must be absolute");
  TAVREL_TRY(privatefile::EnsureDir(root));
  // The normalized path enters the key derivation, so "/x/./p" and "/x/p" open the same PIN.
  return Store(root.lexically_normal(), std::move(opts));
}

base::Result<std::optional<Record>> Store::Load() const {
  auto bytes = base::ReadFileLimited(path_, kMaxFileBytes);
  if (!bytes) {
    // Only a missing file counts as no record; any other failure stays an error, so an unreadable
    // PIN is not taken for an absent one.
    if (base::IsNotExist(bytes.error())) return std::optional<Record>();
    return base::Fail(bytes.error());
  }
  return std::optional<Record>(TAVREL_TRY(Decode(*bytes)));
}

base::Result<bool> Store::IsConfigured() const { return TAVREL_TRY(Load()).has_value(); }

base::Status Store::Setup(std::string_view pin) const {
  if (pin.empty()) return base::Fail("PIN must not be empty");
  base::UniqueFd lock = TAVREL_TRY(LockStore(root_));
  const Machine m = opts_.machine ? *opts_.machine : ReadMachine();
  Record rec;
  // Sealing comes before anything is replaced, so a failure here leaves the earlier record as it
  // was. The attempts are already at kAttempts by the default of Record.
  rec.EncryptedPIN = TAVREL_TRY(detail::Seal(detail::DeviceKeys(m, root_).front(), pin));
  // A damaged or foreign earlier record is replaced; only its flag is kept.
  if (auto old = Load(); old && *old) rec.RequireOnLaunch = (*old)->RequireOnLaunch;
  return Write(path_, rec);
}

base::Result<Verdict> Store::Verify(std::string_view pin) const {
  base::UniqueFd lock = TAVREL_TRY(LockStore(root_));
  std::optional<Record> loaded = TAVREL_TRY(Load());
  if (!loaded) return base::Fail(ErrNotConfigured());
  Record rec = std::move(*loaded);
  // Once locked, even the correct PIN gets this answer.
  if (rec.AttemptsLeft <= 0) return Verdict{.Correct = false, .Locked = true};

  const Machine m = opts_.machine ? *opts_.machine : ReadMachine();
  const std::vector<detail::DeviceKey> keys = detail::DeviceKeys(m, root_);
  auto opened = detail::Unseal(keys, rec.EncryptedPIN);
  // Returns before the count is touched, as the entry was never compared with anything.
  if (!opened) return base::Fail(base::Errorf("%w: %w", ErrUndecryptable(), opened.error()));
  base::ScopeExit wipe([&] { Wipe(opened->PIN); });

  if (detail::EqualSecret(pin, opened->PIN)) {
    rec.AttemptsLeft = kAttempts;
    if (opened->KeyIndex != 0) {
      // Sealed again under the preferred key, so that losing the older
      // binding later does not orphan the PIN; the old text stays on failure.
      if (auto resealed = detail::Seal(keys.front(), opened->PIN)) rec.EncryptedPIN = std::move(*resealed);
    }
    TAVREL_TRY(Write(path_, rec));
    return Verdict{.Correct = true, .Locked = false};
  }
  rec.AttemptsLeft -= 1;
  // The verdict is given only after the lower count is stored, so a failed write ends in an error
  // and not in an uncounted guess. Five wrong entries take the count from 5 to 0, and the fifth
  // already answers Locked.
  TAVREL_TRY(Write(path_, rec));
  return Verdict{.Correct = false, .Locked = rec.AttemptsLeft <= 0};
}

base::Status Store::Clear() const {
  base::UniqueFd lock = TAVREL_TRY(LockStore(root_));
  // The lock file stays: were it removed, one process could hold the old file's lock while another
  // creates and locks a new one. The device identifier stays too, so a later Setup can use it
  // again.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::ErrnoError("remove", path_.native(), errno));
  }
  return base::Ok();
}

base::Result<bool> Store::RequireOnLaunch() const {
  std::optional<Record> rec = TAVREL_TRY(Load());
  return rec && rec->RequireOnLaunch;
}

base::Status Store::SetRequireOnLaunch(bool flag) const {
  base::UniqueFd lock = TAVREL_TRY(LockStore(root_));
  std::optional<Record> rec = TAVREL_TRY(Load());
  if (!rec) return base::Fail(ErrNotConfigured());
  // The rest of the loaded record is written back unchanged, so switching the flag does not
  // restore spent attempts.
  rec->RequireOnLaunch = flag;
  return Write(path_, *rec);
}

}  // namespace tavrel::localpin
