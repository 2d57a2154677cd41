/*
 * Builds one JSON record of what the file system, the cloud files platform and the shell report
 * for a sync root, and writes it to standard error when the trace variable asks for it. The writer
 * checks the mode, takes the operation id from the environment and passes both on to the builder,
 * which turns an exception into an empty string. The record lays the platform's answers out as the
 * byte layouts of the Windows info classes, then reads its verdict back from those same bytes. The
 * verdict goes into the record and changes nothing in the verb that asked for it.
 */
#include "native/tavrel-cfapi/evidence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>

#include "internal/winlayer/file_identity.hpp"
#include "internal/winlayer/registry.hpp"
#include "native/tavrel-cfapi/invocation.hpp"
#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "native/tavrel-cfapi/root_checks.hpp"
#include "native/tavrel-cfapi/shell_registration.hpp"
#include "native/tavrel-cfapi/version.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cfapi {

namespace cf = winlayer::cloudfiles;

namespace {

constexpr std::string_view kEvidenceSchema = "tavrel.registration-evidence/v1";
// The fixed part of the standard class takes 1056 bytes here, so an identity of up to 3040 bytes
// still fits.
constexpr uint32_t kRawCapacity = 4096;
constexpr size_t kNameUnits = 256;
constexpr uint32_t kErrorNotAReparsePoint = 4390;
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFiletimeEpochOffset = 116444736000000000LL;
// CF_HYDRATION_POLICY_PROGRESSIVE, CF_POPULATION_POLICY_ALWAYS_FULL.
constexpr uint16_t kCfHydrationProgressive = 1;
constexpr uint16_t kCfPopulationAlwaysFull = 3;
constexpr uint32_t kCfHardlinkNone = 0;

// Offsets in CF_SYNC_ROOT_STANDARD_INFO.
constexpr size_t kStandardProviderInfoOffset = 24;
// Follows from the layout built in Record: 24 bytes of index and policies, then 4 of status and
// two names of 512 bytes each, so 24 + 4 + 512 + 512 = 1052. The identity bytes start 4 later, at
// 1056. A change to the order or width of the fields there must change both offsets.
constexpr size_t kStandardIdentityLengthOffset = 1052;

// The Put helpers append the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Reads from the highest byte down, so 2c 01 00 00 gives 300. The cast to unsigned char keeps
// bytes from 0x80 up from being sign-extended into the result. There is no bounds check: the
// caller must know that 4 bytes stand at the offset, or 8 for GetU64.
uint32_t GetU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}
uint64_t GetU64(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// A name field of 256 UTF-16 units: at most 255 of the text, then zeros.
void PutName(std::string& out, std::string_view utf8) {
  std::string units = winlayer::Utf16Le(utf8);
  // Sizes are in bytes, two per unit: a name of 300 units is cut from 600 bytes to 510, then
  // padded to 512, so a terminator is there in every case.
  if (units.size() > 2 * (kNameUnits - 1)) units.resize(2 * (kNameUnits - 1));
  units.resize(2 * kNameUnits, '\0');
  out += units;
}

// CF_SYNC_ROOT_PROVIDER_INFO: status, name, version.
std::string ProviderInfoBytes(const cf::SyncRootInfo& info) {
  std::string out;
  PutU32(out, info.provider_status);
  PutName(out, info.provider_name);
  PutName(out, info.provider_version);
  return out;
}

// The name of a provider field that has its terminator within 256 units.
std::optional<std::string> NameAt(std::string_view bytes, size_t at) {
  if (bytes.size() < at + 2 * kNameUnits) return std::nullopt;
  // Steps by whole units, since a single zero byte is the normal high half of an ASCII character.
  // A zero unit at once gives an empty name; 256 units without one give no name.
  for (size_t i = 0; i < kNameUnits; i++) {
    size_t p = at + 2 * i;
    if (bytes[p] == '\0' && bytes[p + 1] == '\0') {
      auto text = winlayer::Utf8FromUtf16Le(bytes.substr(at, 2 * i));
      if (!text) return std::nullopt;
      return *text;
    }
  }
  return std::nullopt;
}

// The defaults are what a root that did not open reports: E_FAIL, nothing returned and no bytes.
struct RawClass {
  HRESULT hr = cf::kE_FAIL;
  uint32_t returned = 0;
  std::string bytes;  // the first min(returned, capacity) bytes
};

// One class as the platform fills a buffer of kRawCapacity bytes: a class
// larger than the buffer fails with ERROR_MORE_DATA and names its size.
RawClass Fill(std::string bytes) {
  RawClass c;
  // The full size is taken before the cut: 5000 bytes give returned 5000, ERROR_MORE_DATA and the
  // first 4096 bytes.
  c.returned = static_cast<uint32_t>(bytes.size());
  if (bytes.size() > kRawCapacity) {
    c.hr = HresultFromWin32(cf::kErrorMoreData);
    bytes.resize(kRawCapacity);
  } else {
    c.hr = cf::kS_OK;
  }
  c.bytes = std::move(bytes);
  return c;
}

std::string RawObject(const RawClass& c) {
  std::string out = "{\"hr\":" + std::to_string(c.hr) + ",\"returned\":" + std::to_string(c.returned) +
                    ",\"capacity\":" + std::to_string(kRawCapacity) + ",\"raw_hex\":\"";
  base::AppendLowerHex(out, std::string_view(c.bytes).substr(0, std::min<size_t>(c.returned, kRawCapacity)));
  out += "\"}";
  return out;
}

// An errno of 0 is mapped as EIO, so that a step that failed is not recorded with the code for no
// error.
uint32_t Win32OfErrno(int err) { return cf::Win32FromErrno(err == 0 ? EIO : err); }

int64_t NowFiletime() {
  auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Nanoseconds become 100-ns units before the epoch shift: one second after 1970 is 10000000 +
  // 116444736000000000.
  return since.count() / 100 + kFiletimeEpochOffset;
}

// Only the key is escaped. The value goes in as it stands, so the caller must pass finished JSON:
// a number, a literal, an object or text from Quoted. An output of one character is just the
// opening brace, hence no comma before the first member.
void Member(std::string& out, std::string_view key, std::string_view raw_value) {
  if (out.size() > 1) out += ',';
  AppendJsonString(out, key);
  out += ':';
  out += raw_value;
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

std::string HexQuoted(std::string_view bytes) {
  std::string out = "\"";
  base::AppendLowerHex(out, bytes);
  out += '"';
  return out;
}

// Gathers first and formats last. A step that fails leaves its error code and the zero defaults in
// the record and does not end it, so a root that cannot be opened still gets a record.
std::string Record(cf::Platform& platform, const ShellEnvironment& shell, const std::string& root,
                   std::string_view operation, std::string_view phase, HRESULT result, const std::string* identity,
                   std::string_view operation_id) {
  const std::string input_identity = identity ? IdentityBytes(*identity) : std::string();

  uint32_t open_error = 0;
  uint32_t attributes_error = 0;
  uint32_t volume = 0;
  uint64_t file_id = 0;
  uint32_t attributes = 0;
  bool opened = false;
  bool stat_read = false;
  RawClass basic, provider, standard;
  // The layer hands back no reparse data, so every root reads as a folder
  // without a reparse point does.
  const uint32_t reparse_tag = 0;
  const uint32_t reparse_returned = 0;
  uint32_t reparse_error = 0;

  base::UniqueFd fd;
  if (uint32_t e = CheckLongPath(root); e != 0) {
    open_error = e;
  } else {
    // O_PATH together with O_NOFOLLOW opens a symbolic link itself rather than its target, which
    // is how the S_ISLNK test below can be true.
    fd.Reset(::open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) open_error = Win32OfErrno(errno);
  }
  if (fd) {
    opened = true;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      attributes_error = Win32OfErrno(errno);
    } else {
      stat_read = true;
      file_id = static_cast<uint64_t>(st.st_ino);
      auto serial = winlayer::VolumeSerialFd(fd.get(), root);
      // A serial that cannot be read leaves volume at 0 and does not count against healthy.
      if (serial) volume = *serial;
      attributes = S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeNormal;
      if (S_ISLNK(st.st_mode)) attributes |= kFileAttributeReparsePoint;
    }
    cf::SyncRootInfo info;
    HRESULT hr = platform.GetSyncRootInfoByHandle(fd.get(), &info);
    if (hr != cf::kS_OK) {
      // One call feeds all three classes, so its failure is the result of each, with returned left
      // at 0.
      basic.hr = provider.hr = standard.hr = hr;
    } else {
      std::string b;
      PutU64(b, info.sync_root_file_index);
      basic = Fill(std::move(b));
      provider = Fill(ProviderInfoBytes(info));
      std::string s;
      PutU64(s, info.sync_root_file_index);
      PutU16(s, kCfHydrationProgressive);
      PutU16(s, 0);
      PutU16(s, kCfPopulationAlwaysFull);
      PutU16(s, 0);
      PutU32(s, kInSyncTrackAll);
      PutU32(s, kCfHardlinkNone);
      s += ProviderInfoBytes(info);
      PutU32(s, static_cast<uint32_t>(info.identity.size()));
      s += info.identity;
      standard = Fill(std::move(s));
    }
    if (stat_read) {
      // This query goes by path, not by the open descriptor. The invalid state is ruled out before
      // the bits are tested.
      uint32_t state = platform.GetPlaceholderState(root);
      if (state != cf::kCfPlaceholderStateInvalid &&
          (state & (cf::kCfPlaceholderStatePlaceholder | cf::kCfPlaceholderStateSyncRoot)) != 0) {
        attributes |= kFileAttributeReparsePoint;
      }
    }
    reparse_error = kErrorNotAReparsePoint;
  } else {
    // Nothing could be read from a root that did not open.
    attributes_error = open_error;
    reparse_error = open_error;
  }

  // A sync root of this program that holds what register gave it.
  bool basic_ok = basic.hr == cf::kS_OK && basic.returned >= cf::kSyncRootBasicInfoSize;
  uint64_t basic_index = basic_ok ? GetU64(basic.bytes, 0) : 0;
  // The inode of the opened folder must equal the index the platform reports, which ties the info
  // to this folder and not to another one.
  bool healthy = opened && stat_read && basic_ok && file_id == basic_index;
  healthy = healthy && provider.hr == cf::kS_OK && provider.returned >= cf::kSyncRootProviderInfoSize;
  healthy = healthy && standard.hr == cf::kS_OK && standard.returned >= cf::kSyncRootStandardInfoSize &&
            standard.returned <= kRawCapacity;
  if (healthy) {
    std::string_view s = standard.bytes;
    uint32_t id_len = GetU32(s, kStandardIdentityLengthOffset);
    // The subtraction cannot wrap, because healthy already means that standard.returned is at
    // least the fixed size and that no bytes were cut. An identity of 40 bytes makes 1096 in all,
    // and 1096 - 1056 covers the 40.
    healthy = s.size() - cf::kSyncRootStandardInfoSize >= id_len && id_len > 0 && GetU64(s, 0) == file_id;
    auto name_p = NameAt(provider.bytes, 4);
    auto name_s = NameAt(s, kStandardProviderInfoOffset + 4);
    healthy = healthy && name_p && name_s && *name_p == kProviderName && *name_s == kProviderName;
    // Without an identity from the caller, any non-empty one passes; with one, the stored bytes
    // must match it exactly.
    if (healthy && identity) {
      healthy = s.substr(cf::kSyncRootStandardInfoSize, id_len) == input_identity;
    }
  }
  // The platform knows this very folder as a root, yet some other check failed, such as a
  // different provider name or identity. A root that did not open, or whose index differs, is
  // neither healthy nor an anomaly.
  const bool anomaly = basic_ok && stat_read && file_id == basic_index && !healthy;

  cf::PlatformInfo pinfo;
  HRESULT platform_hr = cf::GetPlatformInfo(&pinfo);
  std::string shell_view = CollectShellRegistration(shell, root);

  std::string out = "{";
  Member(out, "schema", Quoted(kEvidenceSchema));
  Member(out, "operation_id", Quoted(operation_id));
  Member(out, "operation", Quoted(operation));
  Member(out, "phase", Quoted(phase));
  Member(out, "pid", std::to_string(static_cast<uint32_t>(::getpid())));
  Member(out, "helper_version", Quoted(ProductVersion()));
  Member(out, "utc_filetime", std::to_string(NowFiletime()));
  Member(out, "result", std::to_string(result));
  Member(out, "requested_policy", Quoted(kRequestedPolicy));
  Member(out, "root_utf16_hex", HexQuoted(winlayer::Utf16Le(root)));
  Member(out, "input_identity_hex", HexQuoted(input_identity));
  Member(out, "open_error", std::to_string(open_error));
  Member(out, "attributes_error", std::to_string(attributes_error));
  Member(out, "volume", std::to_string(volume));
  Member(out, "file_id", std::to_string(file_id));
  Member(out, "attributes", std::to_string(attributes));
  Member(out, "reparse_tag", std::to_string(reparse_tag));
  Member(out, "reparse_returned", std::to_string(reparse_returned));
  Member(out, "reparse_error", std::to_string(reparse_error));
  Member(out, "healthy", healthy ? "true" : "false");
  Member(out, "anomaly", anomaly ? "true" : "false");
  Member(out, "basic", RawObject(basic));
  Member(out, "provider", RawObject(provider));
  Member(out, "standard", RawObject(standard));
  Member(out, "shell", shell_view);
  // There is no system version query to ask.
  Member(out, "windows_status", "-1");
  Member(out, "windows_build", "0");
  Member(out, "platform_hr", std::to_string(platform_hr));
  Member(out, "platform_build", std::to_string(pinfo.build_number));
  Member(out, "platform_revision", std::to_string(pinfo.revision_number));
  Member(out, "platform_integration", std::to_string(pinfo.integration_number));
  out += "}\n";
  // The line end is already counted: 32768 bytes pass, 32769 give an empty string. The record is
  // dropped whole, since a cut one would no longer be valid JSON.
  if (out.size() > kEvidenceRecordLimit) return {};
  return out;
}

}  // namespace

std::string RegistrationTraceMode() {
  const char* v = std::getenv("TAVREL_REGISTRATION_TRACE");
  if (!v) return {};
  std::string_view mode = v;
  if (mode == "sample" || mode == "anomaly" || mode == "mutation") return std::string(mode);
  return {};
}

std::string RegistrationOperationId() {
  const char* v = std::getenv("TAVREL_REGISTRATION_OPERATION");
  if (!v) return {};
  std::string_view id = v;
  // Capital letters are refused too. An id that is refused does not stop the record, which then
  // carries an empty operation_id.
  if (id.empty() || id.size() > 64 || id.find_first_not_of("0123456789abcdef-") != std::string_view::npos) return {};
  return std::string(id);
}

std::string BuildRegistrationEvidence(cf::Platform& platform, const ShellEnvironment& shell, const std::string& root,
                                      std::string_view operation, std::string_view phase, HRESULT result,
                                      const std::string* identity, std::string_view operation_id) {
  try {
    return Record(platform, shell, root, operation, phase, result, identity, operation_id);
  } catch (const std::exception&) {
    // A record that cannot be built is no record; the verb goes on.
    return {};
  }
}

void WriteRegistrationEvidence(cf::Platform& platform, const ShellEnvironment& shell, const std::string& root,
                               std::string_view operation, std::string_view phase, HRESULT result,
                               const std::string* identity) {
  // Taken before anything else, because the environment, file and platform calls below may change
  // errno while the verb still needs its own value.
  const int saved = errno;
  // The three accepted modes act alike here: each writes the record, whatever its healthy and
  // anomaly values.
  if (!RegistrationTraceMode().empty()) {
    std::string line =
        BuildRegistrationEvidence(platform, shell, root, operation, phase, result, identity, RegistrationOperationId());
    base::IgnoreError(base::WriteAll(2, line, "standard error"), "a trace line that cannot be written is lost");
  }
  errno = saved;
}

}  // namespace tavrel::cfapi
