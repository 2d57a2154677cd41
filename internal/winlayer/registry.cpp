/*
 * Keeps a small registry of keys and typed values in one JSON file per hive and reports failures
 * as Win32 error codes. A read loads the whole file into a tree of keys, hands a view of it to a
 * callback and drops it. An edit takes the hive's lock, loads the tree, lets the callback change
 * it, and writes the file back if something changed. The single-operation methods at the end are
 * thin wrappers over these two paths, so every call sees the file as it is on disk at that moment.
 * Path and name rules are checked both on calls and on loading, so a tree in memory obeys them
 * whichever way it was built.
 */
#include "internal/winlayer/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::winlayer {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kSchema = "tavrel.registry/v1";
// A hive is small (a few registrations); anything larger is damage.
constexpr size_t kMaxFileBytes = 16u << 20;
// The platform's limits: 255 units per key name, 16383 per value name, 512
// levels of keys (fewer here, so that the file stays within the JSON
// decoder's nesting limit).
constexpr size_t kMaxKeyNameUnits = 255;
constexpr size_t kMaxValueNameUnits = 16383;
// Each key level costs two JSON levels, the key's object and its "keys" array. With the document
// at level 1 and the root at 2, a key 240 levels down sits at 482 and its value objects at 484.
// SplitPath and DecodeKey must use the same bound, or an edit could save a hive that no longer
// loads.
constexpr size_t kMaxDepth = 240;
constexpr std::string_view kHex = "0123456789abcdef";

// Names compare as the platform compares them: unit by unit after upper-case
// mapping of each character.
std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto r = base::DecodeRune(s);
    base::AppendRune(out, base::ToUpperRune(r.rune));
    s.remove_prefix(r.size);
  }
  return out;
}

// The plain comparison comes first so that names spelled alike cost no folding.
bool SameName(std::string_view a, std::string_view b) { return a == b || Fold(a) == Fold(b); }

// Counts 16-bit units, not bytes or characters: a character above U+FFFF counts twice, so 128 of
// them make 256 units and already exceed the key name limit of 255.
size_t Utf16Units(std::string_view utf8) { return Utf16Le(utf8).size() / 2; }

Result<std::string> BytesOfHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail("odd number of hexadecimal digits");
  // The file is written in lower case; other digits are refused.
  auto out = hex.find_first_not_of(kHex) == std::string_view::npos ? base::DecodeHex(hex) : std::nullopt;
  if (!out) return Fail("data is not lower-case hexadecimal");
  return std::move(*out);
}

// The UTF-8 check comes first because the length count decodes the name. The rules differ by kind:
// a value name may be empty and may hold backslashes, while a key name may do neither, since the
// backslash separates keys in a path.
Status CheckName(std::string_view name, bool key) {
  if (!base::ValidUTF8(name)) return Fail(Win32Error(win32::kErrorInvalidParameter, "name is not valid UTF-8"));
  if (key) {
    if (name.empty()) return Fail(Win32Error(win32::kErrorInvalidParameter, "empty key name"));
    if (name.find('\\') != std::string_view::npos) {
      return Fail(Win32Error(win32::kErrorInvalidParameter, "key name holds a backslash"));
    }
    if (Utf16Units(name) > kMaxKeyNameUnits)
      return Fail(Win32Error(win32::kErrorInvalidParameter, "key name too long"));
  } else if (Utf16Units(name) > kMaxValueNameUnits) {
    return Fail(Win32Error(win32::kErrorInvalidParameter, "value name too long"));
  }
  return base::Ok();
}

// Splits "a\b" into "a" and "b"; the empty path gives no parts and so names the hive's root. A
// leading, trailing or doubled backslash yields an empty part, which CheckName refuses. The parts
// are views into path, whose text must outlive them.
Result<std::vector<std::string_view>> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto st = CheckName(part, true); !st) {
      return Fail(base::Errorf("key path %q: %w", path, st.error()));
    }
    parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() > kMaxDepth) return Fail(Win32Error(win32::kErrorInvalidParameter, "key path too deep"));
  return parts;
}

Error NotFound(std::string_view what, std::string_view name) {
  return Win32Error(win32::kErrorFileNotFound, base::Sprintf("%s %q not found", what, name));
}

Error Corrupt(const std::filesystem::path& file, std::string_view why) {
  return Win32Error(win32::kErrorRegistryCorrupt, base::Sprintf("registry file %s is damaged: %s", file.string(), why));
}

// Turns a failed file operation into a Win32 code and keeps the original error as the cause.
// Errors other than the three errno values tested below, including those without an errno, become
// the general registry I/O failure.
Error IoError(const Error& cause) {
  int e = base::ErrnoOf(cause);
  uint32_t code = win32::kErrorRegistryIoFailed;
  if (e == EACCES || e == EPERM) code = win32::kErrorAccessDenied;
  if (e == ENOTDIR) code = win32::kErrorPathNotFound;
  return Error::WithPayload(Win32Failure{code}, cause.Message(), {cause});
}

}  // namespace

// An error that carries no Win32 code still yields a failure code, so a caller that passes on just
// the number cannot mistake it for success.
uint32_t Win32ErrorOf(const Error& err) {
  const auto* f = base::As<Win32Failure>(err);
  return f ? f->code : win32::kErrorGenFailure;
}

Error Win32Error(uint32_t code, std::string message) {
  return Error::WithPayload(Win32Failure{code}, std::move(message));
}

// Adds no terminator; RegSz appends one itself, while Utf16Units relies on its absence to count
// just the name's own units.
std::string Utf16Le(std::string_view utf8) {
  std::string out;
  // Two output bytes per input byte are enough: ASCII grows from one byte to two, and the
  // four-byte UTF-8 forms become a surrogate pair of four bytes.
  out.reserve(utf8.size() * 2);
  auto put = [&out](uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  };
  while (!utf8.empty()) {
    auto r = base::DecodeRune(utf8);
    utf8.remove_prefix(r.size);
    uint32_t c = r.rune;
    if (c >= 0x10000) {
      // Surrogate pair: U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give 0xD83D and
      // its lower ten bits 0x200 give 0xDE00, stored as the bytes 3D D8 00 DE.
      c -= 0x10000;
      put(0xD800 | (c >> 10));
      put(0xDC00 | (c & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

// Strict inverse of Utf16Le: an odd byte count or a lone surrogate fails instead of being
// replaced. A terminating zero unit is not stripped; data made by RegSz comes back with a NUL
// character at its end.
Result<std::string> Utf8FromUtf16Le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return Fail(Win32Error(win32::kErrorInvalidParameter, "odd UTF-16 byte count"));
  std::string out;
  auto unit = [&bytes](size_t i) {
    // The casts through unsigned char matter where char is signed: a byte such as 0xD8 would
    // otherwise be sign-extended and fill the upper bits of the unit.
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 2 < bytes.size()) {
      uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        base::AppendRune(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
        // Skips the low half here, and the loop's own step skips the high half.
        i += 2;
        continue;
      }
    }
    // Reached by a low surrogate without a high one before it, and by a high surrogate that ends
    // the data or is followed by anything but a low one.
    if (u >= 0xD800 && u <= 0xDFFF) return Fail(Win32Error(win32::kErrorInvalidParameter, "unpaired UTF-16 surrogate"));
    base::AppendRune(out, static_cast<char32_t>(u));
  }
  return out;
}

// The two zero bytes are one UTF-16 terminator and count as part of the data, so "ab" is stored as
// six bytes.
RegistryValue RegSz(std::string_view utf8) { return {kRegSz, Utf16Le(utf8) + std::string(2, '\0')}; }

RegistryValue RegDword(uint32_t v) {
  std::string b(4, '\0');
  // Least significant byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34
  // 12, and DwordOf reassembles it the same way.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return {kRegDword, std::move(b)};
}

RegistryValue RegBinary(std::string_view bytes) { return {kRegBinary, std::string(bytes)}; }

// Checks the size as well as the type, because the loader accepts any data length under any type
// number.
Result<uint32_t> DwordOf(const RegistryValue& v) {
  if (v.type != kRegDword || v.data.size() != 4) {
    return Fail(Win32Error(win32::kErrorInvalidParameter, "value is not a four-byte REG_DWORD"));
  }
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) out |= static_cast<uint32_t>(static_cast<unsigned char>(v.data[i])) << (8 * i);
  return out;
}

// ---------------------------------------------------------------------------
// The loaded tree.

struct RegistryView::Key {
  // The spelling given when the key was created. Lookups ignore case, so opening the key under
  // another spelling does not change it.
  std::string name;
  std::vector<RegistryEntry> values;
  // Owns the subkeys, in the order they were added. Being held by pointer, they stay at the same
  // address when the vector grows, which the raw pointers in the index below depend on.
  std::vector<std::unique_ptr<Key>> keys;
  // The subkeys by folded name: a path lookup costs one fold per level
  // instead of a comparison with every sibling, which made listing a hive
  // of hundreds of keys quadratic.
  std::unordered_map<std::string, Key*> by_folded_name;

  Key* Child(std::string_view n) const {
    auto it = by_folded_name.find(Fold(n));
    return it == by_folded_name.end() ? nullptr : it->second;
  }
  // The caller must have made sure that no subkey has this name in any case: emplace keeps an
  // existing index entry, so a second key of the same name would be stored but never found.
  Key* AddChild(std::unique_ptr<Key> child) {
    by_folded_name.emplace(Fold(child->name), child.get());
    keys.push_back(std::move(child));
    return keys.back().get();
  }
  bool RemoveChild(std::string_view n) {
    auto it = by_folded_name.find(Fold(n));
    if (it == by_folded_name.end()) return false;
    // The index gives the key's address, and the vector is then searched by that address, which
    // avoids folding every sibling's name. Erasing the owning pointer destroys the whole subtree.
    const Key* gone = it->second;
    by_folded_name.erase(it);
    std::erase_if(keys, [&](const std::unique_ptr<Key>& c) { return c.get() == gone; });
    return true;
  }
  // The pointer is into the values vector and is good only until a value is added or removed.
  RegistryEntry* Value(std::string_view n) {
    for (auto& v : values) {
      if (SameName(v.name, n)) return &v;
    }
    return nullptr;
  }
};

namespace {

using Key = RegistryView::Key;

// Walks from the root one part at a time; the empty path returns the root itself. A malformed path
// fails with the invalid-parameter code, a missing key at any level with not-found, naming the
// full path.
Result<const Key*> Find(const Key& root, std::string_view path) {
  auto parts = TAVREL_TRY(SplitPath(path));
  const Key* k = &root;
  for (auto p : parts) {
    k = k->Child(p);
    if (!k) return Fail(NotFound("key", path));
  }
  return k;
}

// Values and subkeys are written in the order the tree holds them, so loading and saving keeps
// their order. Data goes out as hexadecimal because it can be any bytes, which a JSON string
// cannot hold directly.
base::json::Value Encode(const Key& k) {
  base::json::Value values = base::json::Value::array();
  for (const auto& v : k.values) {
    base::json::Value e = base::json::Value::object();
    e["name"] = v.name;
    e["type"] = v.value.type;
    e["data"] = base::LowerHex(v.value.data);
    values.push_back(std::move(e));
  }
  base::json::Value keys = base::json::Value::array();
  for (const auto& c : k.keys) keys.push_back(Encode(*c));
  base::json::Value out = base::json::Value::object();
  out["name"] = k.name;
  out["values"] = std::move(values);
  out["keys"] = std::move(keys);
  return out;
}

// Rebuilds one key and, by recursion, its subkeys. The root is depth 0 and must be nameless; other
// keys must pass the same name check as in a path. Errors here are plain messages that Load turns
// into the registry-corrupt code.
Result<std::unique_ptr<Key>> DecodeKey(const base::json::Value& v, size_t depth, bool root) {
  if (depth > kMaxDepth) return Fail("keys nested too deep");
  base::json::ObjectReader r(v, "key");
  auto k = std::make_unique<Key>();
  k->name = TAVREL_TRY(r.String("name"));
  if (root) {
    if (!k->name.empty()) return Fail("the root key has a name");
  } else {
    TAVREL_TRY(CheckName(k->name, true));
  }
  const base::json::Value* values = TAVREL_TRY(r.OptionalArray("values"));
  const base::json::Value* keys = TAVREL_TRY(r.OptionalArray("keys"));
  if (!values || !keys) return Fail(base::Sprintf("key %q: members \"values\" and \"keys\" are required", k->name));
  TAVREL_TRY(r.Finish(true));
  for (const auto& e : *values) {
    base::json::ObjectReader vr(e, "value");
    RegistryEntry entry;
    entry.name = TAVREL_TRY(vr.String("name"));
    int64_t type = TAVREL_TRY(vr.Int("type"));
    std::string hex = TAVREL_TRY(vr.String("data"));
    TAVREL_TRY(vr.Finish(true));
    TAVREL_TRY(CheckName(entry.name, false));
    // JSON integers are read as 64 bits, so the range is tested before the cast; otherwise
    // 4294967297 would silently become type 1.
    if (type < 0 || type > 0xFFFFFFFFll) return Fail(base::Sprintf("value %q: type out of range", entry.name));
    entry.value.type = static_cast<uint32_t>(type);
    entry.value.data = TAVREL_TRY(BytesOfHex(hex));
    // Compares without regard to case, so "Path" and "PATH" in one key count as a duplicate.
    // Accepting both would leave the second one out of reach, as lookups stop at the first match.
    if (k->Value(entry.name)) return Fail(base::Sprintf("key %q: value %q twice", k->name, entry.name));
    k->values.push_back(std::move(entry));
  }
  for (const auto& c : *keys) {
    auto child = TAVREL_TRY(DecodeKey(c, depth + 1, false));
    if (k->Child(child->name)) return Fail(base::Sprintf("key %q: subkey %q twice", k->name, child->name));
    k->AddChild(std::move(child));
  }
  return k;
}

// Reads a whole hive or fails; a partly valid file is never returned as a smaller tree, since a
// later edit would then save the loss.
Result<std::unique_ptr<Key>> Load(const std::filesystem::path& file) {
  auto bytes = base::ReadFileLimited(file, kMaxFileBytes);
  if (!bytes) {
    // A missing file is an empty hive, not an error: reads find nothing in it, and the first edit
    // that changes something creates the file.
    if (base::IsNotExist(bytes.error())) return std::make_unique<Key>();
    // Without an errno the failure is reported as damage to the file; with one it goes through
    // IoError, so that, for example, a permission problem is not taken for corruption.
    if (base::ErrnoOf(bytes.error()) == 0) return Fail(Corrupt(file, bytes.error().Message()));
    return Fail(IoError(bytes.error()));
  }
  auto doc = base::json::Decode(*bytes, {.max_bytes = kMaxFileBytes, .reject_duplicate_keys = true});
  if (!doc) return Fail(Corrupt(file, doc.error().Message()));
  base::json::ObjectReader r(*doc, "registry file");
  auto schema = r.String("schema");
  if (!schema) return Fail(Corrupt(file, schema.error().Message()));
  if (*schema != kSchema) return Fail(Corrupt(file, base::Sprintf("unknown schema %q", *schema)));
  auto root = r.OptionalObject("root");
  if (!root) return Fail(Corrupt(file, root.error().Message()));
  if (!*root) return Fail(Corrupt(file, "member \"root\" is required"));
  if (auto st = r.Finish(true); !st) return Fail(Corrupt(file, st.error().Message()));
  auto key = DecodeKey(**root, 0, true);
  if (!key) return Fail(Corrupt(file, key.error().Message()));
  return std::move(*key);
}

Status Save(const std::filesystem::path& file, const Key& root) {
  base::json::Value doc = base::json::Value::object();
  doc["schema"] = kSchema;
  doc["root"] = Encode(root);
  std::string bytes = base::json::Encode(doc, {.indent = 2, .escape_html = false, .trailing_newline = true});
  // The same limit as in Load, tested before the write: a larger hive could be stored but never
  // read again. The file on disk stays as it was.
  if (bytes.size() > kMaxFileBytes) {
    return Fail(Win32Error(win32::kErrorRegistryIoFailed, "registry hive would exceed its size limit"));
  }
  if (auto st = base::WriteFileAtomic(file, bytes, {.mode = 0600}); !st) return Fail(IoError(st.error()));
  return base::Ok();
}

// The exclusive lock of a hive: its own file beside the hive, because the
// hive itself is replaced by rename on every write.
Result<base::UniqueFd> LockHive(const std::filesystem::path& file) {
  // The first edit may come before the hive's folder exists, and the lock file needs it.
  if (auto st = base::MakeDirs(file.parent_path(), 0700); !st) return Fail(IoError(st.error()));
  std::filesystem::path lock = file;
  // Appends to the file name rather than adding a path component: HKCU.json is locked through
  // HKCU.json.lock.
  lock += ".lock";
  // Close-on-exec matters for the lock as well: an flock belongs to the open file, so a program
  // started meanwhile that inherited the descriptor would keep the hive locked after this process
  // closed its own.
  base::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return Fail(IoError(base::ErrnoError("open", lock.native(), errno)));
  // Waits without a time limit for the current holder; a signal merely restarts the wait. Closing
  // the returned descriptor releases the lock, so the caller must keep it until its write is done.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(IoError(base::ErrnoError("flock", lock.native(), errno)));
  }
  return fd;
}

}  // namespace

RegistryView::RegistryView(std::unique_ptr<Key> root, bool writable) : root_(std::move(root)), writable_(writable) {}
// Defined here because destroying the tree needs the full definition of Key, which only this
// source file has.
RegistryView::~RegistryView() = default;

// Called first in every changing method, so that a refused call has touched nothing.
Status RegistryView::Writable() const {
  if (!writable_) return Fail(Win32Error(win32::kErrorAccessDenied, "the machine's registry is read-only"));
  return base::Ok();
}

// Any failure of the lookup counts as absence, so a malformed path gives false rather than an
// error.
bool RegistryView::KeyExists(std::string_view path) const { return Find(*root_, path).has_value(); }

// Creates the missing keys along the path and tells whether the last one is new. With only "A"
// present, "a\B\C" enters A, adds B and C and returns true; a second call returns false. The path
// is checked in full beforehand, so a bad part at its end leaves no half-made path behind.
Result<bool> RegistryView::CreateKey(std::string_view path) {
  TAVREL_TRY(Writable());
  auto parts = TAVREL_TRY(SplitPath(path));
  Key* k = root_.get();
  bool created = false;
  for (auto p : parts) {
    Key* c = k->Child(p);
    if (!c) {
      auto fresh = std::make_unique<Key>();
      fresh->name = std::string(p);
      c = k->AddChild(std::move(fresh));
      created = true;
      dirty_ = true;
    } else {
      created = false;
    }
    k = c;
  }
  return created;
}

Result<RegistryValue> RegistryView::GetValue(std::string_view path, std::string_view name, size_t capacity) const {
  const Key* k = TAVREL_TRY(Find(*root_, path));
  for (const auto& v : k->values) {
    if (!SameName(v.name, name)) continue;
    // Data exactly as large as capacity still fits. A larger value is refused, not cut short, and
    // the message gives the size needed.
    if (v.value.data.size() > capacity) {
      return Fail(Win32Error(win32::kErrorMoreData, base::Sprintf("value %q holds %d bytes", name,
                                                                  static_cast<int64_t>(v.value.data.size()))));
    }
    return v.value;
  }
  return Fail(NotFound("value", name));
}

// The key must exist already; it is not created on the way. Replacing a value keeps the stored
// spelling of its name.
Status RegistryView::SetValue(std::string_view path, std::string_view name, RegistryValue value) {
  TAVREL_TRY(Writable());
  TAVREL_TRY(CheckName(name, false));
  // Find returns a const key because the reading methods share it; the tree behind root_ is not
  // const, so the cast is valid.
  Key* k = const_cast<Key*>(TAVREL_TRY(Find(*root_, path)));
  if (RegistryEntry* e = k->Value(name)) {
    // An equal value of the same type leaves dirty_ unset, so Edit does not rewrite the file for
    // it.
    if (e->value == value) return base::Ok();
    e->value = std::move(value);
  } else {
    k->values.push_back({std::string(name), std::move(value)});
  }
  dirty_ = true;
  return base::Ok();
}

Status RegistryView::DeleteValue(std::string_view path, std::string_view name) {
  TAVREL_TRY(Writable());
  Key* k = const_cast<Key*>(TAVREL_TRY(Find(*root_, path)));
  auto it =
      std::find_if(k->values.begin(), k->values.end(), [&](const RegistryEntry& e) { return SameName(e.name, name); });
  if (it == k->values.end()) return Fail(NotFound("value", name));
  k->values.erase(it);
  dirty_ = true;
  return base::Ok();
}

Status RegistryView::DeleteTree(std::string_view path) {
  TAVREL_TRY(Writable());
  auto parts = TAVREL_TRY(SplitPath(path));
  if (parts.empty()) return Fail(Win32Error(win32::kErrorAccessDenied, "the hive's root cannot be deleted"));
  Key* parent = root_.get();
  // Stops one part early to reach the parent, which owns the key to be removed. The test for an
  // empty path above is what makes parts.back() valid.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    parent = parent->Child(parts[i]);
    if (!parent) return Fail(NotFound("key", path));
  }
  if (!parent->RemoveChild(parts.back())) return Fail(NotFound("key", path));
  dirty_ = true;
  return base::Ok();
}

Result<std::vector<std::string>> RegistryView::SubKeys(std::string_view path) const {
  const Key* k = TAVREL_TRY(Find(*root_, path));
  // Sorted by folded name, so the order ignores case, while the original spelling travels along as
  // the second member. Siblings never share a folded name, so the second member does not decide
  // the order.
  std::vector<std::pair<std::string, std::string>> folded;
  folded.reserve(k->keys.size());
  for (const auto& c : k->keys) folded.emplace_back(Fold(c->name), c->name);
  std::sort(folded.begin(), folded.end());
  std::vector<std::string> out;
  out.reserve(folded.size());
  for (auto& f : folded) out.push_back(std::move(f.second));
  return out;
}

Result<std::vector<RegistryEntry>> RegistryView::Values(std::string_view path) const {
  const Key* k = TAVREL_TRY(Find(*root_, path));
  return k->values;
}

// ---------------------------------------------------------------------------

Registry::Files Registry::DefaultFiles() {
  Files f;
  f.current_user = DataHome() / "tavrel" / "registry" / "HKCU.json";
  const char* machine = std::getenv("TAVREL_REGISTRY_MACHINE");
  // Only an absolute path is taken from the environment. An unset, empty or relative value falls
  // back to the fixed file, so the hive does not depend on the working directory.
  if (machine && machine[0] == '/') {
    f.local_machine = base::CleanPath(machine);
  } else {
    f.local_machine = "/etc/tavrel/registry/HKLM.json";
  }
  return f;
}

Registry::Registry() : Registry(DefaultFiles()) {}
Registry::Registry(Files files) : files_(std::move(files)) {}

const std::filesystem::path& Registry::FileOf(Hive hive) const {
  return hive == Hive::kCurrentUser ? files_.current_user : files_.local_machine;
}

// Takes no lock: a write replaces the file by rename, so a reader gets the old hive or the new
// one, never a mixture. The view lives only during the call, and fn must copy out what it wants to
// keep.
Status Registry::Read(Hive hive, const std::function<Status(const RegistryView&)>& fn) const {
  auto root = TAVREL_TRY(Load(FileOf(hive)));
  RegistryView view(std::move(root), false);
  return fn(view);
}

// Groups several changes into one: they are saved together, or not at all when fn fails. fn must
// not edit the same hive through a Registry, because that call would open the lock file anew and
// wait forever for the lock held here.
Status Registry::Edit(Hive hive, const std::function<Status(RegistryView&)>& fn) const {
  if (hive != Hive::kCurrentUser) {
    return Fail(Win32Error(win32::kErrorAccessDenied, "the machine's registry is read-only"));
  }
  const auto& file = FileOf(hive);
  // Locked before loading and held until the function returns, after Save. Loading first would let
  // two writers start from the same tree, and the later save would undo the earlier one.
  base::UniqueFd lock = TAVREL_TRY(LockHive(file));
  auto root = TAVREL_TRY(Load(file));
  RegistryView view(std::move(root), true);
  TAVREL_TRY(fn(view));
  if (!view.dirty_) return base::Ok();
  return Save(file, *view.root_);
}

Result<bool> Registry::KeyExists(Hive hive, std::string_view path) const {
  bool found = false;
  TAVREL_TRY(Read(hive, [&](const RegistryView& v) {
    found = v.KeyExists(path);
    return base::Ok();
  }));
  return found;
}

// The result is reported only after the save has succeeded; if writing fails, the caller gets the
// error even though the key was made in memory.
Result<bool> Registry::CreateKey(Hive hive, std::string_view path) const {
  bool created = false;
  TAVREL_TRY(Edit(hive, [&](RegistryView& v) -> Status {
    created = TAVREL_TRY(v.CreateKey(path));
    return base::Ok();
  }));
  return created;
}

Result<RegistryValue> Registry::GetValue(Hive hive, std::string_view path, std::string_view name,
                                         size_t capacity) const {
  RegistryValue out;
  TAVREL_TRY(Read(hive, [&](const RegistryView& v) -> Status {
    out = TAVREL_TRY(v.GetValue(path, name, capacity));
    return base::Ok();
  }));
  return out;
}

// Moving the value out of the capture is fine because Edit calls the function at most once.
Status Registry::SetValue(Hive hive, std::string_view path, std::string_view name, RegistryValue value) const {
  return Edit(hive, [&](RegistryView& v) { return v.SetValue(path, name, std::move(value)); });
}

Status Registry::DeleteValue(Hive hive, std::string_view path, std::string_view name) const {
  return Edit(hive, [&](RegistryView& v) { return v.DeleteValue(path, name); });
}

Status Registry::DeleteTree(Hive hive, std::string_view path) const {
  return Edit(hive, [&](RegistryView& v) { return v.DeleteTree(path); });
}

Result<std::vector<std::string>> Registry::SubKeys(Hive hive, std::string_view path) const {
  std::vector<std::string> out;
  TAVREL_TRY(Read(hive, [&](const RegistryView& v) -> Status {
    out = TAVREL_TRY(v.SubKeys(path));
    return base::Ok();
  }));
  return out;
}

Result<std::vector<RegistryEntry>> Registry::Values(Hive hive, std::string_view path) const {
  std::vector<RegistryEntry> out;
  TAVREL_TRY(Read(hive, [&](const RegistryView& v) -> Status {
    out = TAVREL_TRY(v.Values(path));
    return base::Ok();
  }));
  return out;
}

}  // namespace tavrel::winlayer
