// registry.cpp: the folder of recovery receipts.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/file_stamp.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/codec.hpp"
#include "pkg/recoverykit/recoverykit.hpp"

namespace tavrel::control::v1::codec {

template <>
struct Record<recoverykit::RegistryEntry> {
  using T = recoverykit::RegistryEntry;
  static constexpr std::string_view kName = "RegistryEntry";
  static constexpr auto Fields() {
    return std::make_tuple(F("schema", &T::Schema), F("operation_id", &T::OperationID), F("server_id", &T::ServerID),
                           F("server_name", &T::ServerName), F("kit_path", &T::KitPath),
                           F("admin_contact", &T::AdminContact, kOmitEmpty), F("archive_count", &T::ArchiveCount),
                           F("download_until", &T::DownloadUntil), F("admin_grace_until", &T::AdminGraceUntil));
  }
};

}  // namespace tavrel::control::v1::codec

namespace tavrel::recoverykit {

namespace {

namespace codec = control::v1::codec;
using base::Fail;
using base::Ok;
using base::Status;
namespace fs = std::filesystem;

Status validateRegistryEntry(const RegistryEntry& e) {
  if (e.Schema != kRegistrySchema) return Fail("recovery registry schema is invalid");
  if (!base::Uuid::Parse(e.OperationID)) return Fail("recovery registry operation ID must be UUID");
  if (e.ServerID.empty() || e.ServerName.empty() || !base::IsAbsPath(e.KitPath) || e.ArchiveCount < 0 ||
      !e.DownloadUntil || !e.AdminGraceUntil || *e.AdminGraceUntil < *e.DownloadUntil) {
    return Fail("recovery registry entry is invalid");
  }
  return Ok();
}

Status RequireAbsoluteRoot(const fs::path& root) {
  if (!base::IsAbsPath(root.native())) return Fail("recovery registry root must be absolute");
  return Ok();
}

// A stored receipt, read leniently (members this version does not know are
// skipped) and checked; any failure is the one refusal of a stored receipt.
base::Result<RegistryEntry> DecodeStoredEntry(std::string_view bytes) {
  const auto invalid = [] { return Fail("stored recovery registry entry is invalid"); };
  auto v = base::json::Decode(bytes, {.max_bytes = SIZE_MAX});
  if (!v || !v->is_object()) return invalid();
  std::set<std::string_view> known;
  std::apply([&](const auto&... fs) { (known.insert(fs.key), ...); }, codec::Record<RegistryEntry>::Fields());
  base::json::Value kept = base::json::Value::object();
  for (const auto& [key, val] : v->items()) {
    if (known.contains(key)) kept[key] = val;
  }
  RegistryEntry e;
  if (!codec::DecodeObject(kept, e, std::string(codec::Record<RegistryEntry>::kName)) || !validateRegistryEntry(e)) {
    return invalid();
  }
  return e;
}

base::Result<std::string> EncodeEntry(const RegistryEntry& e, int indent) {
  auto v = TAVREL_TRY(codec::Encode(e));
  return base::json::Encode(v, {.indent = indent, .trailing_newline = indent >= 0});
}

Status storePrivateFile(const fs::path& path, std::string_view bytes) {
  return base::WriteFileAtomic(path, bytes,
                               {.mode = 0600, .temp_prefix = ".recovery-registry-", .temp_suffix = ".tmp"});
}

fs::path ReceiptPath(const fs::path& root, std::string_view operation_id) {
  return root / (std::string(operation_id) + ".json");
}

}  // namespace

namespace {

bool Before(const struct timespec& t, const struct timespec& clock) {
  return t.tv_sec < clock.tv_sec || (t.tv_sec == clock.tv_sec && t.tv_nsec < clock.tv_nsec);
}

}  // namespace

struct RegistryReader::Listing {
  // The folder as one stat saw it: another folder under the path is another
  // inode, an entry added or removed gives it other times.
  base::FileStamp stamp;
  std::vector<RegistryEntry> entries;
  // The earliest grace end among entries: from then on a listing deletes.
  std::optional<base::WallTime> ends;
};

Status Registry::Put(const RegistryEntry& entry) const {
  TAVREL_TRY(RequireAbsoluteRoot(Root));
  TAVREL_TRY(validateRegistryEntry(entry));
  TAVREL_TRY(base::MakeDirs(Root, 0700));
  const fs::path path = ReceiptPath(Root, entry.OperationID);
  auto stored = base::ReadFileLimited(path, kMaxRegistryEntryBytes);
  if (!stored) {
    if (!base::IsNotExist(stored.error())) return Fail(stored.error());
    return storePrivateFile(path, TAVREL_TRY(EncodeEntry(entry, 2)));
  }
  auto prior = TAVREL_TRY(DecodeStoredEntry(*stored));
  // Receipts are immutable: the same receipt again is a success without a
  // write, any difference is a conflict and the first one stays.
  if (TAVREL_TRY(EncodeEntry(prior, -1)) != TAVREL_TRY(EncodeEntry(entry, -1))) {
    return Fail("recovery registry entry conflicts with prior receipt");
  }
  return Ok();
}

base::Result<std::vector<RegistryEntry>> Registry::List(base::WallTime now) const {
  TAVREL_TRY(RequireAbsoluteRoot(Root));
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(Root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<RegistryEntry>{};
    return Fail(base::ErrnoError("open", Root.native(), ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    // Only regular files named "*.json" are receipts; kits and temporary
    // files share the folder.
    if (name.extension() != ".json") continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    names.push_back(name.native());
  }
  if (ec) return Fail(base::ErrnoError("readdir", Root.native(), ec.value()));
  std::sort(names.begin(), names.end());

  std::vector<RegistryEntry> kept;
  for (const std::string& name : names) {
    const fs::path path = Root / name;
    auto bytes = TAVREL_TRY(base::ReadFileLimited(path, kMaxRegistryEntryBytes));
    auto entry = TAVREL_TRY(DecodeStoredEntry(bytes));
    if (name != entry.OperationID + ".json") return Fail("stored recovery registry entry is invalid");
    if (now < *entry.AdminGraceUntil) {
      kept.push_back(std::move(entry));
      continue;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(base::ErrnoError("remove", path.native(), errno));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const RegistryEntry& a, const RegistryEntry& b) {
    return *a.AdminGraceUntil < *b.AdminGraceUntil;
  });
  return kept;
}

base::Result<RegistryEntry> Registry::Find(std::string_view operation_id, base::WallTime now) const {
  if (!base::Uuid::Parse(operation_id)) return Fail("recovery operation ID must be UUID");
  auto entries = TAVREL_TRY(List(now));
  for (auto& e : entries) {
    if (e.OperationID == operation_id) return std::move(e);
  }
  return Fail(base::ErrnoError("open", ReceiptPath(Root, operation_id).native(), ENOENT));
}

RegistryReader::RegistryReader(fs::path root) : registry_{std::move(root)} {}

RegistryReader::~RegistryReader() = default;

base::Result<std::vector<RegistryEntry>> RegistryReader::List(base::WallTime now) {
  if (!base::IsAbsPath(registry_.Root.native())) return registry_.List(now);
  // Read before the folder is looked at: whatever changes it from here on
  // gives it times no earlier than this.
  struct timespec started {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &started);
  struct stat st {};
  if (::stat(registry_.Root.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<RegistryEntry>{};
    return registry_.List(now);
  }
  const bool stamped = S_ISDIR(st.st_mode);
  const base::FileStamp stamp = base::StampOf(st);
  if (stamped) {
    std::lock_guard lock(mu_);
    if (last_ && last_->stamp == stamp && (!last_->ends || now < *last_->ends)) return last_->entries;
  }
  auto listed = registry_.List(now);
  if (!listed) return listed;
  // A folder changed within the clock tick of the reading above may change
  // again in that tick without new times: such a listing is not kept.
  if (stamped && Before(st.st_mtim, started) && Before(st.st_ctim, started)) {
    auto kept = std::make_unique<const Listing>(Listing{
        .stamp = stamp,
        .entries = *listed,
        .ends = listed->empty() ? std::nullopt : std::optional(*listed->front().AdminGraceUntil),
    });
    std::lock_guard lock(mu_);
    last_ = std::move(kept);
  }
  return listed;
}

}  // namespace tavrel::recoverykit
