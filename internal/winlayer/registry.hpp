// registry.hpp: the registry of the current user (HKCU) and of the machine
// (HKLM, read only) as owner-only files.
//
// Keys are found case-insensitively and keep the case they were created
// with; values keep their type and their raw bytes exactly as written, so a
// string stored without its terminator or with an odd size reads back that
// way. Failures carry the Win32 error the platform answers with
// (Win32ErrorOf): ERROR_FILE_NOT_FOUND for a missing key or value,
// ERROR_ACCESS_DENIED for a write to HKLM, ERROR_MORE_DATA for a value larger
// than the caller's buffer, ERROR_REGISTRY_CORRUPT for a damaged file,
// ERROR_PATH_NOT_FOUND when the hive's folder is not a folder.
// docs/idioms.md records the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/winlayer/win32_codes.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::winlayer {

// The payload of every registry failure.
struct Win32Failure {
  uint32_t code;
};

// The Win32 error carried anywhere in err's chain; ERROR_GEN_FAILURE when
// none is.
uint32_t Win32ErrorOf(const base::Error& err);

// An error carrying a Win32 code.
base::Error Win32Error(uint32_t code, std::string message);

// Value types as the platform numbers them.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// One value: its type and its bytes, untouched.
struct RegistryValue {
  uint32_t type = kRegNone;
  std::string data;
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// A named value as an enumeration gives it ("" is the key's default value).
struct RegistryEntry {
  std::string name;
  RegistryValue value;
  friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

// UTF-8 text as UTF-16LE bytes, without a terminator; invalid UTF-8 becomes
// U+FFFD.
std::string Utf16Le(std::string_view utf8);
// UTF-16LE bytes as UTF-8; an odd size or an unpaired surrogate fails with
// ERROR_INVALID_PARAMETER.
base::Result<std::string> Utf8FromUtf16Le(std::string_view bytes);

// REG_SZ of a text: its UTF-16LE bytes and a two-byte terminator.
RegistryValue RegSz(std::string_view utf8);
// REG_DWORD: four bytes, little-endian.
RegistryValue RegDword(uint32_t v);
RegistryValue RegBinary(std::string_view bytes);
// The number of a REG_DWORD of exactly four bytes; another type or size fails
// with ERROR_INVALID_PARAMETER.
base::Result<uint32_t> DwordOf(const RegistryValue& v);

enum class Hive { kCurrentUser, kLocalMachine };

// The keys of one hive as loaded under its lock. Key paths are relative to
// the hive, components joined by backslashes ("Software\Classes\CLSID"); the
// empty path is the hive's root. Names compare without regard to letter case.
class RegistryView {
 public:
  struct Key;
  RegistryView(const RegistryView&) = delete;
  RegistryView& operator=(const RegistryView&) = delete;
  ~RegistryView();

  bool KeyExists(std::string_view path) const;
  // Creates the key and its missing parents; true when the key itself was
  // created, false when it existed (RegCreateKeyEx's disposition).
  [[nodiscard]] base::Result<bool> CreateKey(std::string_view path);
  // A missing key or value: ERROR_FILE_NOT_FOUND. A value longer than
  // capacity bytes: ERROR_MORE_DATA (the message names its size).
  [[nodiscard]] base::Result<RegistryValue> GetValue(std::string_view path, std::string_view name,
                                                     size_t capacity = SIZE_MAX) const;
  // Sets a value of an existing key (ERROR_FILE_NOT_FOUND otherwise); a new
  // value goes after the others, a replaced one keeps its place and the case
  // of its first name.
  [[nodiscard]] base::Status SetValue(std::string_view path, std::string_view name, RegistryValue value);
  [[nodiscard]] base::Status DeleteValue(std::string_view path, std::string_view name);
  // Deletes the key and everything below it; the hive's root cannot be
  // deleted (ERROR_ACCESS_DENIED).
  [[nodiscard]] base::Status DeleteTree(std::string_view path);
  // Subkey names in ascending order without regard to case; values in the
  // order they were first set.
  [[nodiscard]] base::Result<std::vector<std::string>> SubKeys(std::string_view path) const;
  [[nodiscard]] base::Result<std::vector<RegistryEntry>> Values(std::string_view path) const;

 private:
  friend class Registry;
  RegistryView(std::unique_ptr<Key> root, bool writable);
  base::Status Writable() const;
  std::unique_ptr<Key> root_;
  bool writable_;
  bool dirty_ = false;
};

class Registry {
 public:
  struct Files {
    // HKCU: <data root>/tavrel/registry/HKCU.json, beside its lock file
    // HKCU.json.lock.
    std::filesystem::path current_user;
    // HKLM: $TAVREL_REGISTRY_MACHINE when it is an absolute path, else
    // /etc/tavrel/registry/HKLM.json; a missing file is an empty hive.
    std::filesystem::path local_machine;
  };
  static Files DefaultFiles();

  Registry();
  explicit Registry(Files files);

  const Files& files() const { return files_; }

  // Runs fn over the hive as it is now (no lock is held by a reader: files
  // are only ever replaced whole).
  [[nodiscard]] base::Status Read(Hive hive, const std::function<base::Status(const RegistryView&)>& fn) const;
  // Runs fn over HKCU under its exclusive lock and writes the hive back when
  // fn succeeded and changed something; a failure of fn changes nothing.
  // HKLM is refused with ERROR_ACCESS_DENIED.
  [[nodiscard]] base::Status Edit(Hive hive, const std::function<base::Status(RegistryView&)>& fn) const;

  // One-call forms of the view's operations (each one Read or Edit).
  [[nodiscard]] base::Result<bool> KeyExists(Hive hive, std::string_view path) const;
  [[nodiscard]] base::Result<bool> CreateKey(Hive hive, std::string_view path) const;
  [[nodiscard]] base::Result<RegistryValue> GetValue(Hive hive, std::string_view path, std::string_view name,
                                                     size_t capacity = SIZE_MAX) const;
  [[nodiscard]] base::Status SetValue(Hive hive, std::string_view path, std::string_view name,
                                      RegistryValue value) const;
  [[nodiscard]] base::Status DeleteValue(Hive hive, std::string_view path, std::string_view name) const;
  [[nodiscard]] base::Status DeleteTree(Hive hive, std::string_view path) const;
  [[nodiscard]] base::Result<std::vector<std::string>> SubKeys(Hive hive, std::string_view path) const;
  [[nodiscard]] base::Result<std::vector<RegistryEntry>> Values(Hive hive, std::string_view path) const;

 private:
  const std::filesystem::path& FileOf(Hive hive) const;
  Files files_;
};

}  // namespace tavrel::winlayer
