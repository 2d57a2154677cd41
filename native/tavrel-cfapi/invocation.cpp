/*
 * Turns the argument list into a checked Invocation, or into a Refusal that carries a code, an
 * HRESULT and the exit code. ParseInvocation checks the encoding of all arguments, pairs up the
 * options, and then applies the root, verb and option rules in that order, so the first broken
 * rule decides the answer. The length rules count UTF-16 units through Utf16Units, although the
 * text is held as UTF-8. VersionDocument and the verb lookups share the table kVerbNames, and
 * CheckLongPath applies the same way of counting to file paths.
 */
#include "native/tavrel-cfapi/invocation.hpp"

#include <charconv>

#include "native/tavrel-cfapi/version.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::cfapi {

namespace cf = winlayer::cloudfiles;

// The enum value is the index into the table, so Verb and kVerbNames must keep the same order and
// length. The index is not range-checked.
std::string_view VerbName(Verb v) { return kVerbNames[static_cast<size_t>(v)]; }

// Matches the whole name, case included, and turns the position back into the enum: "connect"
// stands at index 14, which is Verb::kConnect.
std::optional<Verb> VerbByName(std::string_view name) {
  for (size_t i = 0; i < kVerbNames.size(); i++) {
    if (kVerbNames[i] == name) return static_cast<Verb>(i);
  }
  return std::nullopt;
}

// An option given with an empty value yields a pointer to an empty string, a missing one yields
// null, and the rules below rely on that difference. The pointer refers into options, so it must
// not outlive the invocation or a change to that vector.
const std::string* Invocation::Option(std::string_view name) const {
  for (const auto& [k, v] : options) {
    if (k == name) return &v;
  }
  return nullptr;
}

size_t Utf16Units(std::string_view utf8) {
  size_t n = 0;
  while (!utf8.empty()) {
    base::DecodedRune d = base::DecodeRune(utf8);
    // Code points from 0x10000 up take a surrogate pair in UTF-16. An emoji of four bytes counts
    // 2, an accented letter of two bytes counts 1.
    n += d.rune >= 0x10000 ? 2 : 1;
    utf8.remove_prefix(d.size);
  }
  return n;
}

// Both tests are needed, because Utf16Units also gives a count for malformed text.
bool ConvertsWithin(std::string_view text, size_t limit) { return base::ValidUTF8(text) && FitsUnits(text, limit); }

bool IsCleanAbsolutePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // The root itself has to be accepted before the next checks, which would refuse it for its
  // trailing slash.
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    // Whole components are compared, so "/a/.." is refused while "/a/..b" passes. An empty part
    // comes from a doubled slash, as in "/a//b".
    if (part.empty() || part == "." || part == "..") return false;
    // After the last component end equals the path's size, so this step moves past it and ends the
    // loop.
    at = end + 1;
  }
  return true;
}

namespace {

constexpr HRESULT kInvalidArg = cf::kE_INVALIDARG;

// Refusals of this kind differ only in their code; the HRESULT and the exit code are the same for
// all of them.
Refusal Usage(std::string_view code) { return Refusal{std::string(code), kInvalidArg, kExitUsage}; }

// Decimal digits only, not empty, within signed 64 bits, at least min.
bool DecimalAtLeast(std::string_view s, int64_t min) {
  // The digit check comes first because from_chars would accept a leading minus sign. Leading
  // zeros are allowed.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value such as 9223372036854775808 consists of digits but overflows int64_t; from_chars then
  // reports an error and the text is refused.
  return ec == std::errc() && p == s.data() + s.size() && v >= min;
}

// A null pointer gives false, so a missing option is refused just like a wrong value. Where the
// option may be left out, the caller has to test for null first.
bool ZeroOrOne(const std::string* v) { return v && (*v == "0" || *v == "1"); }

// The option rules of one verb, in the order of its rows; the first
// failing one decides the code.
std::optional<Refusal> CheckOptions(const Invocation& inv) {
  auto opt = [&](std::string_view name) { return inv.Option(name); };
  // The option has to be present even when may_be_empty is set; that flag only admits an empty
  // value. The limit includes the terminator, so 512 admits 511 units.
  auto required_text = [&](std::string_view name, size_t limit, bool may_be_empty) {
    const std::string* v = opt(name);
    return v && (may_be_empty || !v->empty()) && ConvertsWithin(*v, limit);
  };
  switch (inv.verb) {
    case Verb::kRegister:
      if (!required_text("--identity", kIdentityLimit, false)) return Usage("identity_invalid");
      return std::nullopt;
    case Verb::kShellRegister: {
      if (!required_text("--identity", kIdentityLimit, false)) return Usage("identity_invalid");
      const std::string* icon = opt("--icon");
      if (!icon || !ConvertsWithin(*icon, kIconLimit) || !IsCleanAbsolutePath(*icon)) return Usage("icon_invalid");
      const std::string* visible = opt("--visible");
      // Here the option may be left out, unlike in shell-visibility, where it is required.
      if (visible && !ZeroOrOne(visible)) return Usage("shell_visibility_invalid");
      return std::nullopt;
    }
    case Verb::kShellVisibility:
      if (!ZeroOrOne(opt("--visible"))) return Usage("shell_visibility_invalid");
      return std::nullopt;
    case Verb::kShellHideObsolete:
      if (!required_text("--registration-id", kRegistrationIdLimit, false)) {
        return Usage("shell_registration_id_invalid");
      }
      return std::nullopt;
    case Verb::kRegistrationSnapshot: {
      const std::string* phase = opt("--phase");
      if (!phase || (*phase != "move_before" && *phase != "move_after" && *phase != "rollback")) {
        return Usage("diagnostic_phase_invalid");
      }
      return std::nullopt;
    }
    case Verb::kFileState:
      if (!required_text("--rel", kRelativeLimit, false)) return Usage("relative_invalid");
      return std::nullopt;
    case Verb::kHydrate:
      // Without --rel the paths come on standard input.
      if (opt("--rel") && !required_text("--rel", kRelativeLimit, false)) return Usage("relative_invalid");
      return std::nullopt;
    case Verb::kPlaceholders: {
      const std::string* rel = opt("--rel");
      if (rel && !rel->empty()) {
        // Stricter than the other relative paths: fewer than 260 units, and ".." is refused
        // anywhere, even inside a name such as "a..b". A missing or empty value skips these checks
        // and is accepted. The check for emptiness above also makes reading the first character
        // valid.
        if (!ConvertsWithin(*rel, kPlaceholdersRelativeLimit) || rel->find("..") != std::string::npos ||
            (*rel)[0] == '/' || (*rel)[0] == '\\' || rel->find(':') != std::string::npos) {
          return Usage("relative_invalid");
        }
      }
      return std::nullopt;
    }
    case Verb::kVerifyDownload: {
      // The relative path and the identity may be empty but must be given. For the file id and the
      // hash only their presence is checked here, not their form.
      if (!required_text("--rel", kRelativeLimit, true) || !required_text("--identity", kIdentityLimit, true) ||
          !opt("--file-id") || !opt("--sha256")) {
        return Usage("verify_download_invalid");
      }
      const std::string* size = opt("--size");
      if (!size || !DecimalAtLeast(*size, 0)) return Usage("verify_download_invalid");
      const std::string* usn = opt("--usn");
      // The lower bound is 1 for this number, while the size above may be 0.
      if (!usn || !DecimalAtLeast(*usn, 1)) return Usage("verify_download_invalid");
      return std::nullopt;
    }
    // Verbs without a case have no option rules. A new verb with options of its own is accepted
    // unchecked until it gets a case here.
    default: return std::nullopt;
  }
}

}  // namespace

std::expected<Invocation, Refusal> ParseInvocation(const std::vector<std::string>& args, std::filesystem::path socket) {
  if (args.empty()) return std::unexpected(Usage("verb_missing"));
  // Arguments come as bytes; the program works on strict UTF-8 only.
  for (const auto& a : args) {
    // Runs over all arguments before anything else is read, so malformed bytes are refused even
    // for version or in an option that no rule looks at.
    if (!base::ValidUTF8(a)) {
      return std::unexpected(Refusal{"arguments_invalid", HresultFromWin32(kErrorNoUnicodeTranslation), kExitUsage});
    }
  }
  Invocation inv;
  inv.socket = std::move(socket);
  // Names and values are paired by position alone, and a last name without a value is dropped. For
  // "info x --root /r" the pair is x with "--root" as its value, "/r" is left over, and the root
  // counts as missing.
  for (size_t i = 1; i + 1 < args.size(); i += 2) inv.options.emplace_back(args[i], args[i + 1]);
  // Has to come before the root check, since version is accepted without a root.
  if (args[0] == "version") {
    inv.verb = Verb::kVersion;
    return inv;
  }
  const std::string* root = inv.Option("--root");
  // FitsUnits is enough here, because the loop above has already established valid UTF-8.
  if (!root || !FitsUnits(*root, kRootLimit) || !IsCleanAbsolutePath(*root)) {
    return std::unexpected(Usage("root_invalid"));
  }
  inv.root = *root;
  // Looked up after the root, so an unknown verb without a valid root is answered with
  // root_invalid.
  std::optional<Verb> verb = VerbByName(args[0]);
  if (!verb) return std::unexpected(Usage("verb_unknown"));
  inv.verb = *verb;
  // CheckOptions reads inv.verb and the options, so both must be filled in before this call.
  if (auto refused = CheckOptions(inv)) return std::unexpected(std::move(*refused));
  return inv;
}

// Builds the JSON by hand so that member order and spacing stay fixed. The verbs follow the table
// and the features follow the list below; a test compares the result byte for byte.
std::string VersionDocument() {
  static constexpr std::string_view kFeatures[] = {"sync_root_v1",
                                                   "shell_sync_root_v1",
                                                   "placeholders_v1",
                                                   "refuse_delete_rename_v1",
                                                   "fetch_bridge_v1",
                                                   "revert_placeholder_v1",
                                                   "local_state_usn_v1",
                                                   "local_states_batch_v1",
                                                   "batch_release_observation_v1",
                                                   "explicit_hydrate_v1",
                                                   "hydrate_batch_v1",
                                                   "prepare_release_usn_v1",
                                                   "restore_release_v1",
                                                   "release_observation_v1",
                                                   "prepare_release_bound_v1",
                                                   "prepare_release_verified_v1",
                                                   "remote_tree_v1",
                                                   "bound_tree_move_v1",
                                                   "directory_state_bound_v1",
                                                   "workqueue_projection_bound_v1",
                                                   "workqueue_projection_retain_v1",
                                                   "workqueue_projection_local_retain_v1",
                                                   "fetch_tree_exclusion_v1",
                                                   "fetch_timing_v1",
                                                   "file_delete_bound_v1",
                                                   "explorer_tree_move_v1",
                                                   "shell_hide_obsolete_v1",
                                                   "shell_visibility_v1",
                                                   "shell_namespace_visibility_v1",
                                                   "registration_evidence_v1",
                                                   "remote_stream_state_usn_v1",
                                                   "fetch_range_receipt_v1",
                                                   "download_integrity_v1"};
  std::string out = "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"version\":\"";
  out += ProductVersion();
  out += "\",\"verbs\":[";
  for (size_t i = 0; i < kVerbNames.size(); i++) {
    if (i) out += ',';
    AppendJsonString(out, kVerbNames[i]);
  }
  out += "],\"features\":[";
  bool first = true;
  for (auto f : kFeatures) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, f);
  }
  out += "]}\n";
  return out;
}

uint32_t CheckLongPath(std::string_view path) {
  // Length is judged before form, so an overlong relative path gives the range error and not the
  // invalid name.
  if (path.empty() || !FitsUnits(path, kRelativeLimit)) return cf::kErrorFilenameExcedRange;
  if (path[0] != '/') return kErrorInvalidName;
  return 0;
}

}  // namespace tavrel::cfapi
