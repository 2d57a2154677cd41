// store.cpp: the mirror files' names, text, atomic replacement and checks.
#include "internal/gui/projectionmirror/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::projectionmirror {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Keeps one checked JSON file per server under root_, named by the digest of the server's
// identifier. Save checks its input, builds and encodes an Entry, then puts it in place through a
// temporary file and a rename. Load inspects the path, reads a bounded text and decodes it under
// the same strict options. Prune removes mirror files whose names no active server yields, and
// leftover temporaries. These three check identifiers first and then hold mu_ for the file work.
constexpr std::string_view kJSONSuffix = ".json";
constexpr size_t kNameLength = 64 + kJSONSuffix.size();

// A padded identifier is refused, not trimmed: the file name is a digest of the exact bytes, so
// "srv-1" and "srv-1 " would name two files.
base::Status checkServerID(std::string_view id) {
  if (id.empty() || base::TrimSpace(id) != id) {
    return base::Fail("projection mirror ServerID must be non-empty and canonical");
  }
  return base::Ok();
}

// Payloads and whole files share these options. Only allow_trailing varies, which lets DecodeEntry
// tell a fault inside the object from text that follows it.
json::DecodeOptions strictOptions(bool allow_trailing) {
  json::DecodeOptions opts;
  opts.max_bytes = kMaxFileBytes;
  opts.reject_duplicate_keys = true;
  opts.allow_trailing = allow_trailing;
  return opts;
}

// A string member of the entry; null counts as absent, as for a missing key.
base::Result<std::string> stringMember(const json::ScannedMember& m) {
  // The empty string that stands for null is refused later by DecodeEntry, whether as schema, as
  // identifier or as time.
  if (m.text == "null") return std::string();
  if (!m.is_string) return base::Fail(base::Sprintf("json: member %q must be a string", m.name));
  return m.String();
}

// The decode step proper: the first value must be an object of the entry's
// members with their types. What it holds is checked afterwards.
base::Result<Entry> decodeMembers(std::string_view text, bool* has_payload) {
  const json::ScannedValue scanned = TAVREL_TRY(json::ScanMembers(text, strictOptions(true)));
  if (scanned.type != "object") return base::Fail("json: value is not an object");
  Entry e;
  for (const json::ScannedMember& m : scanned.members) {
    if (m.name == "schema") {
      e.Schema = TAVREL_TRY(stringMember(m));
    } else if (m.name == "server_id") {
      e.ServerID = TAVREL_TRY(stringMember(m));
    } else if (m.name == "received_at") {
      const std::string at = TAVREL_TRY(stringMember(m));
      // The zero time of other writers has no WallTime; it reads as unset.
      if (at.empty() || base::IsZeroTimeText(at)) {
        e.ReceivedAt = base::WallTime{};
      } else {
        e.ReceivedAt = TAVREL_TRY(base::ParseRFC3339(at)).time;
      }
    } else if (m.name == "payload") {
      // Scanned already: the text is one valid JSON value.
      json::EncodeOptions compact;
      compact.escape_html = false;
      // Compacting takes out the file's indentation, so a saved {"v":1} comes back as {"v":1}.
      e.Payload = TAVREL_TRY(json::Reformat(m.text, compact));
      *has_payload = true;
    } else {
      return base::Fail(base::Sprintf("json: unknown field %q", m.name));
    }
  }
  return e;
}

}  // namespace

// A digest has a fixed length and no separators, so even an identifier holding "/" or ".." names a
// file directly under root_.
std::string FileName(std::string_view server_id) { return base::Sha256Hex(server_id) + std::string(kJSONSuffix); }

bool IsMirrorName(std::string_view name) {
  // With the length fixed at 69 and the suffix matched, the first 64 characters are exactly what
  // stands before ".json".
  if (name.size() != kNameLength || !name.ends_with(kJSONSuffix)) return false;
  return base::DecodeHex(name.substr(0, 64)).has_value();
}

fs::path RootBeside(const fs::path& activation_state) {
  // Cleaning comes first because parent_path() of ".../servers/" is ".../servers" itself, which
  // would put the mirror inside the state folder instead of beside it.
  const std::string cleaned = base::CleanPath(activation_state.native());
  return fs::path(base::JoinPath(fs::path(cleaned).parent_path().native(), kFolderName));
}

// The first failed check is the one reported, in this order: syntax and member types, trailing
// text, schema, identifier, time, payload. A file of another schema that also lacks a payload is
// therefore refused for its schema.
base::Result<Entry> DecodeEntry(std::string_view text) {
  bool has_payload = false;
  auto decoded = decodeMembers(text, &has_payload);
  if (!decoded) return base::Fail(base::Errorf("decode projection mirror: %w", decoded.error()));
  // The first value decoded, so the only refusal left is what follows it.
  if (!json::ScanMembers(text, strictOptions(false))) return base::Fail("projection mirror contains trailing data");
  Entry e = std::move(*decoded);
  if (e.Schema != kSchema) return base::Fail(base::Sprintf("unsupported projection mirror schema %q", e.Schema));
  TAVREL_TRY(checkServerID(e.ServerID));
  // A missing, null, empty or zero time has left ReceivedAt at WallTime{}, so one comparison
  // covers all four.
  if (e.ReceivedAt == base::WallTime{}) return base::Fail("projection mirror received_at is missing");
  // Presence is what counts: a payload of null is a scanned value and passes.
  if (!has_payload) return base::Fail("projection mirror payload is invalid");
  return e;
}

base::Result<std::string> EncodeEntry(const Entry& entry) {
  json::TextWriter w;
  w.BeginObject();
  w.Key("schema");
  w.String(entry.Schema);
  w.Key("server_id");
  w.String(entry.ServerID);
  w.Key("received_at");
  w.String(base::FormatRFC3339Nano(entry.ReceivedAt));
  w.EndObject();
  std::string text = w.Take();
  // The payload goes in as written: a tree would round its numbers.
  text.pop_back();
  // The closing brace has just been dropped, so the payload continues the same object. The leading
  // comma relies on the members written before it.
  text += ",\"payload\":";
  text += entry.Payload;
  text += '}';
  json::EncodeOptions indented;
  indented.indent = 2;
  indented.trailing_newline = true;
  auto out = json::Reformat(text, indented);
  if (!out) return base::Fail(base::Errorf("encode projection mirror: %w", out.error()));
  return out;
}

base::Result<std::shared_ptr<Store>> Store::Open(const fs::path& root, Options options) {
  // Tested before EnsureDir, so a relative root leaves no folder behind in the working directory.
  if (!base::IsAbsPath(root.native())) return base::Fail("projection mirror root must be absolute");
  fs::path cleaned(base::CleanPath(root.native()));
  if (auto st = privatefile::EnsureDir(cleaned); !st) {
    return base::Fail(base::Errorf("prepare projection mirror: %w", st.error()));
  }
  // The constructor is private, out of reach of std::make_shared, hence the plain new.
  return std::shared_ptr<Store>(new Store(std::move(cleaned), std::move(options)));
}

// Runs while Save holds mu_. A target that stays busy keeps other calls waiting for 20 attempts
// with 5 ms after each, at least 100 ms, before the save fails.
base::Status Store::replace(const fs::path& temp, const fs::path& target) const {
  int err = 0;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    err = options_.rename ? options_.rename(temp, target) : (::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno);
    if (err == 0) return base::Ok();
    // Only a file another process holds open for a moment is worth waiting
    // for; every other refusal stays what it is.
    if (err != EBUSY && err != ETXTBSY && err != EACCES) break;
    std::this_thread::sleep_for(kRenamePause);
  }
  return base::Fail(base::ErrnoError("rename", temp.native() + " -> " + target.native(), err));
}

base::Status Store::Save(const std::string& server_id, base::WallTime received_at, std::string_view payload) {
  TAVREL_TRY(checkServerID(server_id));
  // Load reads a zero time as a missing one, so an entry written with it could not be read back.
  if (received_at == base::WallTime{}) return base::Fail("projection mirror received_at must not be zero");
  // What Load refuses (a member named twice) is refused here too, so that no
  // file is written that could not be read back.
  json::DecodeOptions payload_opts = strictOptions(false);
  if (auto scanned = json::ScanMembers(payload, payload_opts); !scanned) {
    return base::Fail(base::Errorf("projection mirror payload is not valid JSON: %w", scanned.error()));
  }
  json::EncodeOptions compact;
  compact.escape_html = false;
  Entry e{.Schema = kSchema, .ServerID = server_id, .ReceivedAt = received_at};
  e.Payload = TAVREL_TRY(json::Reformat(payload, compact));
  const std::string text = TAVREL_TRY(EncodeEntry(e));
  // Measured on the finished text, as Load measures the file: the entry's other members,
  // indentation and escapes count too.
  if (text.size() > kMaxFileBytes) {
    return base::Fail(base::Sprintf("projection mirror would exceed %d bytes", kMaxFileBytes));
  }
  // The prefix and suffix are what Prune knows a leftover by; a change here must reach both.
  base::AtomicWriteOptions opts = base::StateFileStyle(kTempPrefix, kTempSuffix);
  // A rename carries the file's mode along, so the mirror is already private when it appears under
  // its final name.
  opts.before_rename = [](const fs::path& temp) { return privatefile::Harden(temp); };
  opts.replace = [this](const fs::path& temp, const fs::path& target) { return replace(temp, target); };
  std::lock_guard lock(mu_);
  return base::WriteFileAtomic(root_ / FileName(server_id), text, opts);
}

base::Result<std::optional<Entry>> Store::Load(const std::string& server_id) {
  TAVREL_TRY(checkServerID(server_id));
  const fs::path path = root_ / FileName(server_id);
  std::lock_guard lock(mu_);
  struct stat st {};
  // lstat judges a link itself, so a dangling link is refused below as no regular file and does
  // not pass for a missing mirror.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Entry>();
    return base::Fail(base::Errorf("inspect projection mirror: %w", base::ErrnoError("lstat", path.native(), errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail("projection mirror is not a regular file");
  if (auto v = privatefile::Verify(path); !v)
    return base::Fail(base::Errorf("verify projection mirror: %w", v.error()));
  // Opened without following a link: the file checked above is the one read.
  auto text = base::ReadFilePrefix(path, kMaxFileBytes + 1, base::FileLinks::kRefuse);
  if (!text) return base::Fail(base::Errorf("read projection mirror: %w", text.error()));
  // One byte more than the cap was asked for: a file of exactly 64 MiB passes, and a longer one is
  // noticed without reading it whole.
  if (text->size() > kMaxFileBytes) {
    return base::Fail(base::Sprintf("read projection mirror: %s: file exceeds %d bytes", path, kMaxFileBytes));
  }
  Entry e = TAVREL_TRY(DecodeEntry(*text));
  // The name does not prove whose entry this is: a copy of srv-2's file under srv-1's name would
  // decode well.
  if (e.ServerID != server_id) {
    return base::Fail(base::Sprintf("projection mirror identity mismatch: got %q, want %q", e.ServerID, server_id));
  }
  return std::optional<Entry>(std::move(e));
}

Store::PruneResult Store::Prune(const std::vector<std::string>& active) {
  // The whole list is checked before anything is removed, so one bad identifier cannot cost a
  // mirror.
  for (const std::string& id : active) {
    if (auto st = checkServerID(id); !st) return {.removed = 0, .status = st};
  }
  std::vector<std::string> keep;
  keep.reserve(active.size());
  for (const std::string& id : active) keep.push_back(FileName(id));
  std::sort(keep.begin(), keep.end());

  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  std::error_code ec;
  // Names are gathered first and removed later, as it is unspecified whether an iterator sees
  // entries deleted under it. A listing that breaks off removes nothing.
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    return {.removed = 0,
            .status = base::Fail(
                base::Errorf("list projection mirrors: %w", base::ErrnoError("open", root_.native(), ec.value())))};
  }
  std::sort(names.begin(), names.end());

  PruneResult out;
  std::vector<base::Error> failures;
  for (const std::string& name : names) {
    const fs::path path = root_ / name;
    struct stat st {};
    // Folders stay whatever their name. A link to a folder is not one under lstat, so its name
    // decides.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // keep holds lower-case names, so an upper-case spelling of an active server's file still
    // counts as stale.
    const bool stale_mirror = IsMirrorName(name) && !std::binary_search(keep.begin(), keep.end(), name);
    const bool leftover = name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix);
    if (!stale_mirror && !leftover) continue;
    if (::unlink(path.c_str()) == 0) {
      ++out.removed;
    } else {
      failures.push_back(
          base::Errorf("remove projection mirror %s: %w", name, base::ErrnoError("remove", path.native(), errno)));
    }
  }
  if (!failures.empty()) out.status = base::Fail(base::Join(std::move(failures)));
  return out;
}

}  // namespace tavrel::projectionmirror
