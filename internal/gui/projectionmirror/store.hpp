// store.hpp: the desktop program's last answer of each server, kept on disk.
//
// One private JSON file per server holds the last reservation listing the
// desktop program received from the daemon for it, so that a program started
// while the daemon is away still shows each known server's reservations. The
// store keeps the answer as opaque, valid JSON beside the server identifier
// and the time of receipt; reading it as a listing is the caller's business
// (see reservations.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::projectionmirror {

// The schema every mirror file names.
inline constexpr char kSchema[] = "tavrel.client-projection-mirror/v1";
// The folder of the mirror files, beside the client-activation state folder.
inline constexpr char kFolderName[] = "projection-mirror";
// Temporary files of a save: kTempPrefix, a random part, kTempSuffix.
inline constexpr char kTempPrefix[] = ".mirror-";
inline constexpr char kTempSuffix[] = ".tmp";
// A longer file is refused by Load, and Save refuses to write one: the
// daemon's answers are capped at 64 MiB.
inline constexpr size_t kMaxFileBytes = size_t{64} << 20;
// A rename the file system refuses for a while (EBUSY, ETXTBSY, EACCES) is
// tried this often in all, with this pause after every failed attempt.
inline constexpr int kRenameAttempts = 20;
inline constexpr std::chrono::milliseconds kRenamePause{5};

// The content of one mirror file.
struct Entry {
  std::string Schema;
  std::string ServerID;
  // Never the zero time (WallTime{}) in a loaded entry.
  base::WallTime ReceivedAt{};
  // The mirrored answer as compact JSON text.
  std::string Payload;
  bool operator==(const Entry&) const = default;
};

// The file name of a server's mirror: the lower-case hexadecimal SHA-256
// digest of the identifier's bytes and ".json".
std::string FileName(std::string_view server_id);
// Whether a name has the form of a mirror file's name: 64 hexadecimal digits
// of either case and ".json".
bool IsMirrorName(std::string_view name);
// The mirror folder of an installation: kFolderName inside the parent of the
// (cleaned) client-activation state folder.
std::filesystem::path RootBeside(const std::filesystem::path& activation_state);

struct Options {
  // One attempt at renaming the written temporary file over the target,
  // answering 0 or an errno. Null: rename(2). Tests make it fail.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

class Store {
 public:
  // Opens the store at root, which must be absolute ("projection mirror
  // root must be absolute"); the cleaned root is created when missing and
  // made owner-only ("prepare projection mirror: %w").
  [[nodiscard]] static base::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& root,
                                                                 Options options = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& Root() const { return root_; }

  // Replaces the server's mirror file atomically with payload (any valid
  // JSON; stored compacted, then indented with the entry) received at
  // received_at. A failure leaves the previous file as it was.
  [[nodiscard]] base::Status Save(const std::string& server_id, base::WallTime received_at, std::string_view payload);

  // Reads and checks the server's mirror file. A missing file is nullopt
  // without an error; a file failing a check is left as it is.
  [[nodiscard]] base::Result<std::optional<Entry>> Load(const std::string& server_id);

  // Removes the mirror files of servers not in active and every leftover
  // temporary file, whatever its age; folders and other names stay. Answers
  // the number removed; failed removals are joined into the error (one line
  // each, in name order) while the count still holds the others.
  struct PruneResult {
    size_t removed = 0;
    base::Status status;
  };
  [[nodiscard]] PruneResult Prune(const std::vector<std::string>& active);

 private:
  Store(std::filesystem::path root, Options options) : root_(std::move(root)), options_(std::move(options)) {}
  base::Status replace(const std::filesystem::path& temp, const std::filesystem::path& target) const;

  const std::filesystem::path root_;
  const Options options_;
  // Serialises Save, Load and Prune, each for its whole file operation.
  std::mutex mu_;
};

// Decodes the text of a mirror file: one object with exactly the entry's
// members, nothing but white space after it, the schema, a canonical server
// identifier, a time of receipt and a payload.
[[nodiscard]] base::Result<Entry> DecodeEntry(std::string_view text);
// The text Save writes for an entry whose payload is compact JSON.
[[nodiscard]] base::Result<std::string> EncodeEntry(const Entry& entry);

}  // namespace tavrel::projectionmirror
