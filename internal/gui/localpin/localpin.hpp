// localpin.hpp: the local PIN that guards the display of mobile pairing codes.
//
// The PIN lies encrypted in "pin.json" under keys derived from this machine,
// this account and the file's place, so that a copied file opens nowhere
// else; five wrong entries in a row lock it until a new PIN is set. Every
// operation reads the file afresh and changes it under an exclusive lock, so
// that two entries at once never win an extra guess.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::localpin {

inline constexpr char kSchema[] = "tavrel.local-pin/v1";
inline constexpr char kFileName[] = "pin.json";
inline constexpr char kDeviceIdName[] = "device_id";
// pin.json is replaced by rename, so it cannot carry the lock itself.
inline constexpr char kLockName[] = "pin.json.lock";
// Wrong entries allowed after setup and after every correct entry.
inline constexpr int64_t kAttempts = 5;
// A PIN record is a few hundred bytes; anything much larger is not one.
inline constexpr size_t kMaxFileBytes = size_t{64} << 10;

// "no local PIN configured".
const base::Error& ErrNotConfigured();
// "local PIN cannot be opened on this device": no device key opens the
// stored PIN (the host was renamed, the network card changed or the device
// identifier was lost). Wraps the last key's error. Nothing is counted; only
// a new Setup or Clear ends the state, which the caller offers the user.
const base::Error& ErrUndecryptable();

// The stored record, in the file's member order.
struct Record {
  std::string EncryptedPIN;  // base64 of nonce, ciphertext and tag
  int64_t AttemptsLeft = kAttempts;
  bool RequireOnLaunch = false;
};

// What the device keys are derived from. Read from the system by
// ReadMachine; tests give their own to show a renamed host or a new card.
struct Machine {
  std::string Host;
  std::string UID;              // the account's user identifier, decimal
  std::string UserName;         // the account's user name
  std::string HardwareAddress;  // "aa:bb:..", empty when there is none
};

// The host name, the effective uid and its user name, and the first
// interface (in system order) that is up, not a loopback and has a hardware
// address. What cannot be read is empty.
Machine ReadMachine();

struct Verdict {
  bool Correct = false;
  bool Locked = false;
};

// Overwrites the bytes with zeros and empties the text: every buffer that
// held a PIN goes this way.
void Wipe(std::string& bytes);

// "localpin" in "tavrel" under the data home.
std::filesystem::path DefaultRoot();

struct Options {
  // Null: ReadMachine() at every operation.
  std::optional<Machine> machine;
};

class Store {
 public:
  // Refuses a relative root with "localpin root must be absolute"; creates
  // the folder owner-only.
  [[nodiscard]] static base::Result<Store> Open(const std::filesystem::path& root, Options opts = {});

  const std::filesystem::path& Path() const { return path_; }

  // The record, or nullopt when none is stored. The file is read strictly:
  // a regular file under the size cap, one JSON object without repeated
  // members or trailing data, every known member of its type; a schema other
  // than kSchema gives "unexpected local PIN schema". Members the record
  // does not know are ignored, as a later version may add some.
  [[nodiscard]] base::Result<std::optional<Record>> Load() const;
  [[nodiscard]] base::Result<bool> IsConfigured() const;

  // Stores a new PIN with kAttempts, keeping only the require-on-launch flag
  // of a readable earlier record; a locked, damaged or undecryptable record
  // is replaced without asking for the old PIN. "PIN must not be empty".
  [[nodiscard]] base::Status Setup(std::string_view pin) const;

  // Checks one entry. Locked (no attempts left): answered without
  // decrypting or writing. Correct: the count goes back to kAttempts and a
  // PIN opened with an older key is sealed again with the preferred one.
  // Wrong (an empty entry too): one attempt fewer; locked once none is left.
  [[nodiscard]] base::Result<Verdict> Verify(std::string_view pin) const;

  // Removes pin.json; a missing file is no error.
  [[nodiscard]] base::Status Clear() const;

  [[nodiscard]] base::Result<bool> RequireOnLaunch() const;
  [[nodiscard]] base::Status SetRequireOnLaunch(bool flag) const;

 private:
  Store(std::filesystem::path root, Options opts)
      : root_(std::move(root)), path_(root_ / kFileName), opts_(std::move(opts)) {}

  std::filesystem::path root_;
  std::filesystem::path path_;
  Options opts_;
};

}  // namespace tavrel::localpin
