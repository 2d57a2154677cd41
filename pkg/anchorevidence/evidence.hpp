// evidence.hpp: the evidence primitives of the Explorer mutations that
// change a repository's shape (file deletes, folder moves): the state
// folder, strict reads of records written once, their checked retirement,
// the digest of a record, and the pinned objects (folders and files held by
// their binding) that the evidence names.
//
// Linux readings: a record is deleted by name after it was checked on an
// open descriptor and the name is proven to still be that descriptor's file
// (Linux has no delete through a handle). A pinned object is an O_PATH
// descriptor: the filter refuses to rename or remove a folder while a
// descriptor below it is held, and the binding is the volume serial of the
// backing file system with the inode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "pkg/anchorguard/guard.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::anchorevidence {

inline constexpr int64_t kRecordLimit = 16384;
inline constexpr int64_t kTreeLimit = 20971520;

inline constexpr std::string_view kErrExceedsLimit = "evidence exceeds limit";
inline constexpr std::string_view kErrTrailing = "evidence has trailing data";
inline constexpr std::string_view kErrNotOrdinary = "evidence is not a single ordinary file";
inline constexpr std::string_view kErrUnknownMember = "evidence has unknown or missing members";
inline constexpr std::string_view kErrReplaced = "evidence was replaced while it was checked";

// <wc>/.tavrel/state
std::filesystem::path StateFolder(const std::string& wc);

// ---- strict members ----
// v is an object holding every name of required, any of optional, and no
// other member.
[[nodiscard]] base::Status ExactMembers(const base::json::Value& v, std::initializer_list<std::string_view> required,
                                        std::initializer_list<std::string_view> optional = {});
[[nodiscard]] base::Result<std::string> Text(const base::json::Value& v, std::string_view key);
[[nodiscard]] base::Result<int64_t> Signed(const base::json::Value& v, std::string_view key);
[[nodiscard]] base::Result<uint64_t> UnsignedValue(const base::json::Value& v, std::string_view key, uint64_t max);
template <typename T>
base::Result<T> Unsigned(const base::json::Value& v, std::string_view key) {
  return static_cast<T>(TAVREL_TRY(UnsignedValue(v, key, std::numeric_limits<T>::max())));
}
[[nodiscard]] base::Result<bool> Bool(const base::json::Value& v, std::string_view key);

// The compact encoding every record is written, read back and digested in.
std::string Encode(const base::json::Value& v);
// Lower-case hex SHA-256 of Encode(v); kErrExceedsLimit above limit.
[[nodiscard]] base::Result<std::string> Digest(const base::json::Value& v, int64_t limit = kRecordLimit);

// ---- records ----
// Whether dir/name exists (not following a link); any other failure of the
// lookup is returned.
[[nodiscard]] base::Result<bool> Exists(const std::filesystem::path& dir, std::string_view name);

// Writes v once as dir/name, never replacing (EEXIST when present).
[[nodiscard]] base::Status Write(const std::filesystem::path& dir, std::string_view name, const base::json::Value& v,
                                 int64_t limit = kRecordLimit);

// An open record: the descriptor it was read through and its value.
struct OpenRecord {
  base::UniqueFd fd;
  base::json::Value value;
};
// Opens dir/name (never following a link) as one ordinary single-link file
// of at most limit bytes and decodes one value, duplicates and trailing
// data refused; the context is asked before every read. The open's error is
// returned unchanged (IsNotExist for an absent record).
[[nodiscard]] base::Result<OpenRecord> Open(const base::Context& ctx, const std::filesystem::path& dir,
                                            std::string_view name, int64_t limit = kRecordLimit);
[[nodiscard]] base::Result<base::json::Value> Read(const base::Context& ctx, const std::filesystem::path& dir,
                                                   std::string_view name, int64_t limit = kRecordLimit);

// The checked retirement: opens the record as Open does, runs check on its
// value and deletes the record only when the check passed and the name
// still names the file that was checked. An absent record answers false.
[[nodiscard]] base::Result<bool> Retire(const base::Context& ctx, const std::filesystem::path& dir,
                                        std::string_view name,
                                        const std::function<base::Status(const base::json::Value&)>& check,
                                        int64_t limit = kRecordLimit);

// ---- objects ----
using ObjectID = anchorguard::AnchorReleaseFileID;
base::json::Value ObjectIDJSON(const ObjectID& id);
[[nodiscard]] base::Result<ObjectID> ObjectIDFromJSON(const base::json::Value& v);

// One object held by its binding.
struct PinnedObject {
  base::UniqueFd fd;
  ObjectID id;
  bool directory = false;
};
// Opens path (never following a final link) without reading its bytes, so
// a placeholder stays a placeholder. The open's error unchanged (IsNotExist
// for a missing object).
[[nodiscard]] base::Result<PinnedObject> PinObject(const std::filesystem::path& path);

// The pinned state of an anchor: every folder from "/" down to the working
// copy and to its state folder held, and the working copy's own binding.
struct PinnedState {
  anchorguard::AnchorReleaseGuards root;
  anchorguard::AnchorReleaseGuards state;
  ObjectID rootID;
};
[[nodiscard]] base::Result<PinnedState> GuardState(winlayer::cloudfiles::Platform& platform, const std::string& wc);

}  // namespace tavrel::anchorevidence
