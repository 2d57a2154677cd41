// invocation.hpp: the command line of tavrel-cfapi, its verb table, the
// root and option rules, and the path length rule every file operation of
// the program goes through.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/tavrel-cfapi/answers.hpp"

namespace tavrel::cfapi {

// The verbs, in the order of the version answer's "verbs" list.
enum class Verb {
  kVersion,
  kRegister,
  kShellRegister,
  kShellVisibility,
  kShellHideObsolete,
  kUnregister,
  kInfo,
  kRegistrationSnapshot,
  kFileState,
  kFileStates,
  kTreeStates,
  kHydrate,
  kVerifyDownload,
  kPlaceholders,
  kConnect,
  kRevert,
};

inline constexpr std::array<std::string_view, 16> kVerbNames = {
    "version",     "register", "shell-register",        "shell-visibility", "shell-hide-obsolete",
    "unregister",  "info",     "registration-snapshot", "file-state",       "file-states",
    "tree-states", "hydrate",  "verify-download",       "placeholders",     "connect",
    "revert"};

std::string_view VerbName(Verb v);
std::optional<Verb> VerbByName(std::string_view name);

// Process exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the verb's operation failed
inline constexpr int kExitUsage = 2;   // the command line or standard input was refused

// Limits in UTF-16 units, terminator included: a limit of 520 admits 519.
inline constexpr size_t kRootLimit = 520;
inline constexpr size_t kIdentityLimit = 512;
inline constexpr size_t kIconLimit = 1024;
inline constexpr size_t kRegistrationIdLimit = 512;
inline constexpr size_t kRelativeLimit = 1024;
inline constexpr size_t kPlaceholdersRelativeLimit = 260;

// One parsed command line.
struct Invocation {
  Verb verb = Verb::kVersion;
  // Empty only for version.
  std::string root;
  // The option pairs as given, names with their dashes.
  std::vector<std::pair<std::string, std::string>> options;
  // The socket of the cloud-files service the verb talks to.
  std::filesystem::path socket;

  // The value of the first pair with this name (e.g. "--rel"), or none.
  const std::string* Option(std::string_view name) const;
};

// A refused command line: the failure document and the exit code.
struct Refusal {
  std::string code;
  HRESULT hr = 0;
  int exit_code = kExitUsage;
};

// The number of UTF-16 units of a UTF-8 text (valid or not; an invalid byte
// counts as one unit).
size_t Utf16Units(std::string_view utf8);
// True when text has fewer than limit UTF-16 units (room for the terminator).
inline bool FitsUnits(std::string_view text, size_t limit) { return Utf16Units(text) < limit; }
// True for a strictly valid UTF-8 text that fits limit.
bool ConvertsWithin(std::string_view text, size_t limit);

// An absolute path in clean form: starts with "/", has no "." or ".."
// component, no doubled slash and no trailing slash except "/" itself.
bool IsCleanAbsolutePath(std::string_view path);

// Reads args (the verb first, the program name not included) by the pair
// rule: names at the odd positions from the second on, first pair wins.
// The root, verb and option rules run here; version needs nothing more than
// its name. socket is kept in the invocation.
std::expected<Invocation, Refusal> ParseInvocation(const std::vector<std::string>& args,
                                                   std::filesystem::path socket = {});

// The version answer, byte for byte.
std::string VersionDocument();

// The length rule every open, create, enumeration or attribute query of a
// path by name passes: a missing, empty or 1024-unit path fails with
// ERROR_FILENAME_EXCED_RANGE, one that is not absolute with
// ERROR_INVALID_NAME; 0 (the path is used unchanged) otherwise.
uint32_t CheckLongPath(std::string_view path);

inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorNoUnicodeTranslation = 1113;

}  // namespace tavrel::cfapi
