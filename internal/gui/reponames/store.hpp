// store.hpp: the names this computer gives repositories, kept in one file.
//
// A name here is presentation only: it never reaches the daemon or a server,
// which keep the repository's own name. The file "repo-names.json" lies in
// the folder "gui" beside the client-activation state folder; the bridge
// applies its names to every view model it shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.hpp"

namespace tavrel::reponames {

// The schema the file names.
inline constexpr char kSchema[] = "tavrel.gui-repo-names/v1";
inline constexpr char kFileName[] = "repo-names.json";
// Temporary files of a write: kTempPrefix, a random part, kTempSuffix.
inline constexpr char kTempPrefix[] = ".repo-names-";
inline constexpr char kTempSuffix[] = ".tmp";
// Longest valid name, in code points.
inline constexpr size_t kMaxNameLength = 120;
// A longer file is refused as unreadable: a thousand names of the longest
// kind fit in well under a megabyte.
inline constexpr size_t kMaxFileBytes = size_t{8} << 20;
// A rename the file system refuses is tried this often in all, with this
// pause after every failed attempt.
inline constexpr int kRenameAttempts = 20;
inline constexpr std::chrono::milliseconds kRenamePause{5};

// "repository name must be one line of at most 120 characters".
const base::Error& ErrInvalidName();

// The name with surrounding white space removed, and whether it is valid:
// UTF-8, at most kMaxNameLength code points, no control character (U+0000
// to U+001F, U+007F to U+009F). The empty name is valid: no stored name.
std::pair<std::string, bool> Normalize(std::string_view name);

// The file's place for an installation: "gui/repo-names.json" in the parent
// of the (cleaned) client-activation state folder.
std::filesystem::path PathBeside(const std::filesystem::path& activation_state);

struct Options {
  // One attempt at renaming the written temporary file over the target,
  // answering 0 or an errno. Null: rename(2). Tests stop or fail it.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

class Store;

// What Open gives: the store (null only for a relative path) and, beside
// it, why its names could not be read. A store with an error holds no names
// and replaces the file at its first successful Set.
struct Opened {
  std::shared_ptr<Store> store;
  base::Status status;
};

class Store {
 public:
  // Opens the store of the file at path, which must be absolute. A missing
  // file is an empty store without error. Errors: "repository names path
  // must be absolute" (no store), "read repository names: %w", "repository
  // names file %s is not %s" (the path, kSchema). Entries with an empty id
  // or an invalid or empty name are dropped; a later entry of the same
  // repository replaces an earlier one.
  [[nodiscard]] static Opened Open(const std::filesystem::path& path, Options options = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // The stored name of a repository; the ids are taken as they are.
  [[nodiscard]] std::optional<std::string> Name(std::string_view server_id, std::string_view repo_id) const;

  // Stores the normalised name under the trimmed ids, or forgets the
  // repository's name when it is empty, and writes the file. Errors:
  // "repository names need a server and a repository", ErrInvalidName(),
  // or the write's error; after any error the names and the file are as
  // they were.
  [[nodiscard]] base::Status Set(std::string_view server_id, std::string_view repo_id, std::string_view name);

 private:
  using Names = std::map<std::string, std::string>;  // name key -> name
  Store(std::filesystem::path path, Options options) : path_(std::move(path)), options_(std::move(options)) {}
  base::Status write(const Names& names) const;
  base::Status replace(const std::filesystem::path& temp, const std::filesystem::path& target) const;

  const std::filesystem::path path_;
  const Options options_;
  // Name reads shared; Set holds it exclusively for its whole write, so
  // writes are serialised and readers see the old or the new names. Never
  // held together with the bridge's lock.
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Names> names_ = std::make_shared<const Names>();  // replaced whole, never changed
};

// The name key: the server id, one NUL and the repository id.
std::string NameKey(std::string_view server_id, std::string_view repo_id);

}  // namespace tavrel::reponames
