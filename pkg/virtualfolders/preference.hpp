// preference.hpp: the virtual-folder preference in memory and in its file.
//
// Users turn virtual folders (anchors projected into Explorer) on or off per
// server. The anchor manager loads the preference once, when it is built,
// from "virtual-folders.json" in the per-user data root (the parent of the
// server profiles root), and keeps it as the set of servers whose preference
// is on. The set is replaced whole and published through one atomic
// pointer, so a reader never sees a half-changed set and takes no lock; a
// published set is never changed or freed while the preference lives (a
// change is a user's switch, rare enough that keeping every set it replaced
// costs nothing worth reclaiming). Changes are serialised by the caller (the
// service holds the local-intent lock for each); replace also serialises
// writers among themselves, never readers.
//
// The file is one JSON object in one of two schemas:
//   "tavrel.virtual-folders/v2" (written): {"schema":…,"servers":{id:bool,…}},
//     `servers` left out when empty; the servers listed with true are on.
//   "tavrel.virtual-folders/v1" (read only): {"schema":…,"enabled":bool},
//     `enabled` required, `servers` absent or null; one switch for all
//     servers, migrated from the lifecycle records (migratesVirtualFolders).
// A v2 document must not carry `enabled`; unknown keys are refused in both.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::virtualfolders {

inline constexpr std::string_view kFileName = "virtual-folders.json";
inline constexpr std::string_view kSchemaV1 = "tavrel.virtual-folders/v1";
inline constexpr std::string_view kSchemaV2 = "tavrel.virtual-folders/v2";
// The largest file that loads, and the largest text (with its final LF) a
// change writes.
inline constexpr size_t kLimit = 65536;
// The temporary file of a write, beside the file: this and a random part.
inline constexpr std::string_view kTempPrefix = ".virtual-folders-";

// Load errors.
inline constexpr std::string_view kErrExceedsLimit = "virtual folder preference exceeds limit";
inline constexpr std::string_view kErrInvalid = "invalid virtual folder preference";
inline constexpr std::string_view kErrInvalidServerID = "invalid virtual folder server ID";

// The servers whose preference is on, each mapped to true; ordered by the
// byte order of their identifiers.
using virtualServerSet = std::map<std::string, bool>;

// Non-empty, without leading or trailing white space (Unicode's, as Go's
// strings.TrimSpace sees it), and without a slash, a backslash, NUL, CR, LF,
// TAB or space anywhere.
bool validVirtualServerID(std::string_view id);

// Whether the v1 migration with `enabled` true turns the record's server on:
// the record carries a conversion identifier, or it is an anchor whose state
// is neither "deleted" nor "detached", or a "detached" anchor whose remote
// deletion was observed and whose local clean-up has not completed.
bool migratesVirtualFolders(const localrepo::Record& r);

// The v2 document of a set in its exact byte form: compact, `schema` then
// `servers` (left out when the set is empty), identifiers in byte order,
// every listed server true, one LF at the end. A text longer than kLimit with
// its LF fails with kErrExceedsLimit.
[[nodiscard]] base::Result<std::string> encodeAnchorOptions(const virtualServerSet& servers);

// The preference of the anchor manager (its `options`).
class anchorOptions {
 public:
  // An empty preference (all servers off, no load error) kept in the file at
  // path. loadAnchorOptions is the way the daemon builds one.
  explicit anchorOptions(std::filesystem::path path);
  anchorOptions(const anchorOptions&) = delete;
  anchorOptions& operator=(const anchorOptions&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The current set: one whole published snapshot, never changed in place
  // and valid for as long as the preference lives.
  const virtualServerSet& servers() const { return *current_.load(std::memory_order_acquire); }
  // Whether the server's preference is on now.
  bool enabled(const std::string& server_id) const;
  // Why the load failed; while set, every change is refused (the set stays
  // as loaded, normally empty).
  const std::optional<base::Error>& loadError() const { return loadErr_; }

  // Persists next and then publishes it in place of the current set. The
  // file gets encodeAnchorOptions(next) (its error is returned, nothing
  // written): the file's folder is created owner-only (0700) when missing, a
  // temporary file ".virtual-folders-<random>" is written in it, flushed to
  // disk, closed and renamed over the file, and the folder is flushed; the
  // temporary file is removed on every way out. A failure before the rename
  // leaves the file and the set as they were. Only when the rename succeeded
  // and the flush of the folder then failed is the set still published (it
  // is what the file now holds) and the flush's error returned. Writers
  // are serialised among themselves; readers may run at any time and never
  // wait for a write.
  [[nodiscard]] base::Status replace(virtualServerSet next);

 private:
  friend std::shared_ptr<anchorOptions> loadAnchorOptions(const std::filesystem::path& path,
                                                          const std::vector<localrepo::Record>& records);
  void publish(virtualServerSet next);

  const std::filesystem::path path_;
  // Every set published so far, the current one last; only writers touch
  // it, under writeMu_. Readers see current_ alone.
  std::mutex writeMu_;
  std::deque<virtualServerSet> published_;
  std::atomic<const virtualServerSet*> current_;
  std::optional<base::Error> loadErr_;
};

// Loads the preference from the file at path, the lifecycle records giving
// the migration of a v1 document. Never fails: a missing file is all servers
// off without an error; any other problem is kept as the load error with the
// set empty: the opening error, kErrExceedsLimit (size unreadable or above
// kLimit), a decoding error (syntax, a member of the wrong type, an unknown
// key: "json: unknown field %q"), kErrInvalid (a second value or other text
// after the first, a schema other than the two, a v1 document without
// `enabled` or with a non-null `servers`, a v2 document with `enabled`), or
// kErrInvalidServerID (a v2 identifier that is not valid, whatever its
// value). The migrated set of a v1 document is held in memory only.
std::shared_ptr<anchorOptions> loadAnchorOptions(const std::filesystem::path& path,
                                                 const std::vector<localrepo::Record>& records);

// The current preference of the server; false without a loaded preference.
bool virtualEnabled(const anchorOptions* options, const std::string& server_id);

// Where the daemon keeps the file: in the parent of the server profiles root
// (the per-user data root).
std::filesystem::path anchorOptionsPath(const std::filesystem::path& profiles_root);

}  // namespace tavrel::virtualfolders
