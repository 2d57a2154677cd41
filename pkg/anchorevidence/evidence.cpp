// evidence.cpp: strict records, their retirement and pinned objects.
#include "pkg/anchorevidence/evidence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "internal/winlayer/file_identity.hpp"
#include "pkg/anchorguard/evidence.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::anchorevidence {

namespace {

namespace json = base::json;

// The pointer refers into v and is valid only while v lives unchanged. A value that is no object
// and an absent key give the same error, while a present key of the wrong type gets TypeError from
// the callers.
base::Result<const json::Value*> Member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return base::Fail(std::string(kErrUnknownMember));
  auto it = v.find(std::string(key));
  if (it == v.end()) return base::Fail(std::string(kErrUnknownMember));
  return &*it;
}

base::Error TypeError(std::string_view key) {
  return base::Error::New("evidence member \"" + std::string(key) + "\" has the wrong type");
}

// The descriptor's file is one ordinary file with one link.
base::Status Ordinary(int fd, const std::string& shown) {
  struct stat st {};
  // Asks the descriptor, not the name, so the file judged here is the one Open then reads.
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("fstat", shown, errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return base::Fail(std::string(kErrNotOrdinary));
  return base::Ok();
}

}  // namespace

std::filesystem::path StateFolder(const std::string& wc) { return std::filesystem::path(wc) / ".tavrel" / "state"; }

// Works in two passes: the first refuses any name outside both lists, the second any required name
// that is absent. With only Schema required, an object that also has Extra fails in the first
// pass; without Schema it fails in the second.
base::Status ExactMembers(const json::Value& v, std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional) {
  if (!v.is_object()) return base::Fail(std::string(kErrUnknownMember));
  std::set<std::string_view> known(required.begin(), required.end());
  known.insert(optional.begin(), optional.end());
  for (const auto& [key, value] : v.items()) {
    if (!known.contains(key)) return base::Fail(std::string(kErrUnknownMember));
  }
  for (std::string_view key : required) {
    if (!v.contains(std::string(key))) return base::Fail(std::string(kErrUnknownMember));
  }
  return base::Ok();
}

base::Result<std::string> Text(const json::Value& v, std::string_view key) {
  const json::Value* m = TAVREL_TRY(Member(v, key));
  if (!m->is_string()) return base::Fail(TypeError(key));
  return m->get<std::string>();
}

// Positive numbers may be held as unsigned, so both forms are accepted. 9223372036854775807
// passes, while 9223372036854775808 is a type error instead of wrapping to a negative value.
base::Result<int64_t> Signed(const json::Value& v, std::string_view key) {
  const json::Value* m = TAVREL_TRY(Member(v, key));
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<int64_t>();
  if (m->is_number_unsigned() && m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(m->get<uint64_t>());
  }
  return base::Fail(TypeError(key));
}

base::Result<uint64_t> UnsignedValue(const json::Value& v, std::string_view key, uint64_t max) {
  const json::Value* m = TAVREL_TRY(Member(v, key));
  if (m->is_number_unsigned() && m->get<uint64_t>() <= max) return m->get<uint64_t>();
  // The sign is tested before the cast; otherwise -1 would become the largest uint64_t and pass
  // when max is that large.
  if (m->is_number_integer() && !m->is_number_unsigned() && m->get<int64_t>() >= 0 &&
      static_cast<uint64_t>(m->get<int64_t>()) <= max) {
    return static_cast<uint64_t>(m->get<int64_t>());
  }
  return base::Fail(TypeError(key));
}

base::Result<bool> Bool(const json::Value& v, std::string_view key) {
  const json::Value* m = TAVREL_TRY(Member(v, key));
  if (!m->is_boolean()) return base::Fail(TypeError(key));
  return m->get<bool>();
}

std::string Encode(const json::Value& v) { return json::Encode(v); }

base::Result<std::string> Digest(const json::Value& v, int64_t limit) {
  const std::string bytes = Encode(v);
  if (static_cast<int64_t>(bytes.size()) > limit) return base::Fail(std::string(kErrExceedsLimit));
  return base::Sha256Hex(bytes);
}

// Uses lstat, so a link whose target is gone still counts as existing. Only ENOENT means absent: a
// lookup that failed for another reason, such as missing permission, must not be read as "no
// record".
base::Result<bool> Exists(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path path = dir / std::string(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::ErrnoError("lstat", path.string(), errno));
}

base::Status Write(const std::filesystem::path& dir, std::string_view name, const json::Value& v, int64_t limit) {
  return anchorguard::WriteAnchorReleaseJSONFileLimit(dir, std::string(name), v, limit);
}

base::Result<OpenRecord> Open(const base::Context& ctx, const std::filesystem::path& dir, std::string_view name,
                              int64_t limit) {
  const std::filesystem::path path = dir / std::string(name);
  const std::string shown = path.string();
  OpenRecord out;
  // With O_NOFOLLOW a final symbolic link makes the open itself fail.
  out.fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.fd) return base::Fail(base::ErrnoError("open", shown, errno));
  TAVREL_TRY(Ordinary(out.fd.get(), shown));
  std::string bytes;
  char buf[8192];
  for (;;) {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    const ssize_t n = ::read(out.fd.get(), buf, sizeof buf);
    // An interrupted read starts the loop again and so asks the context once more.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", shown, errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so memory stays within the limit plus one buffer however large the
    // file is. At a limit of 16384, a file of 16385 bytes is refused as soon as its last byte
    // arrives.
    if (static_cast<int64_t>(bytes.size()) > limit) return base::Fail(std::string(kErrExceedsLimit));
  }
  json::DecodeOptions strict{.max_bytes = static_cast<size_t>(limit), .reject_duplicate_keys = true};
  base::Result<json::Value> value = json::Decode(bytes, strict);
  if (!value) {
    // One value followed by anything is told apart from a broken record.
    json::DecodeOptions first = strict;
    first.allow_trailing = true;
    // {"A":1}{"A":2} fails the strict decode but passes this one, so it is reported as trailing
    // data. {"A":1,"A":2} fails both, and the strict decode's own error is returned.
    if (json::Decode(bytes, first)) return base::Fail(std::string(kErrTrailing));
    return base::Fail(value.error());
  }
  out.value = std::move(*value);
  return out;
}

base::Result<json::Value> Read(const base::Context& ctx, const std::filesystem::path& dir, std::string_view name,
                               int64_t limit) {
  OpenRecord rec = TAVREL_TRY(Open(ctx, dir, name, limit));
  // Only the value is moved out; the descriptor closes on return.
  return std::move(rec.value);
}

base::Result<bool> Retire(const base::Context& ctx, const std::filesystem::path& dir, std::string_view name,
                          const std::function<base::Status(const json::Value&)>& check, int64_t limit) {
  // Keeps the result instead of using TAVREL_TRY, because an absent record must become false and
  // not an error.
  base::Result<OpenRecord> rec = Open(ctx, dir, name, limit);
  if (!rec) {
    if (base::IsNotExist(rec.error())) return false;
    return base::Fail(rec.error());
  }
  // Runs before the name is compared, so a replacement that happens while check is working is
  // still noticed.
  TAVREL_TRY(check(rec->value));
  const std::filesystem::path path = dir / std::string(name);
  struct stat held {
  }, named{};
  if (::fstat(rec->fd.get(), &held) != 0) return base::Fail(base::ErrnoError("fstat", path.string(), errno));
  // Inode numbers are unique only within one file system, so the device is compared too. The
  // descriptor is still open, which keeps the inode from being reused, so equal numbers mean the
  // same file. A name that has vanished is also reported as replaced.
  if (::lstat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
    return base::Fail(std::string(kErrReplaced));
  }
  if (::unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError("unlink", path.string(), errno));
  return true;
}

json::Value ObjectIDJSON(const ObjectID& id) { return anchorguard::AnchorReleaseFileIDJSON(id); }

base::Result<ObjectID> ObjectIDFromJSON(const json::Value& v) { return anchorguard::AnchorReleaseFileIDFromJSON(v); }

base::Result<PinnedObject> PinObject(const std::filesystem::path& path) {
  const std::string shown = path.string();
  PinnedObject out;
  // O_PATH together with O_NOFOLLOW opens a symbolic link itself instead of failing, which is why
  // the kind is tested below.
  out.fd = base::UniqueFd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!out.fd) return base::Fail(base::ErrnoError("open", shown, errno));
  winlayer::FileStat st = TAVREL_TRY(winlayer::StatFd(out.fd.get(), shown));
  if (st.kind == winlayer::FileStat::Kind::kSymlink || st.kind == winlayer::FileStat::Kind::kOther) {
    return base::Fail(std::string(kErrNotOrdinary));
  }
  // Volume and inode are read through the same descriptor, so both halves of the id describe the
  // object being held.
  const uint32_t volume = TAVREL_TRY(winlayer::VolumeSerialFd(out.fd.get(), shown));
  out.id = ObjectID{volume, st.inode};
  out.directory = st.kind == winlayer::FileStat::Kind::kDirectory;
  return out;
}

base::Result<PinnedState> GuardState(winlayer::cloudfiles::Platform& platform, const std::string& wc) {
  PinnedState out;
  out.root = TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, wc, wc));
  out.rootID = out.root.back().info.ID();
  // If the state folder cannot be guarded, out is destroyed on return and the root chain is
  // released with it.
  out.state = TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, StateFolder(wc).string(), wc));
  return out;
}

}  // namespace tavrel::anchorevidence
