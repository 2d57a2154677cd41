// guard.hpp: the file primitives every Explorer mutation stands on: file
// bindings, directory guards that keep a folder chain in place while a step
// runs, and the pinned open of one ordinary, single-link, fully local file.
//
// Linux readings. Every level of a chain is opened O_PATH|O_NOFOLLOW below
// the descriptor of its parent, so a level swapped for a symbolic link is
// seen and refused. Inside a sync root the cloud-files filter holds each
// level through an open without delete sharing, and the filter refuses to
// rename or remove a folder while anything below it is held that way: the
// chain cannot move, as on Windows. Above the root nothing can forbid a
// rename on Linux: those levels are held folders (winlayer/held_folder),
// which only find out afterwards (verifyAnchorReleaseGuards) that a level
// moved or was replaced. The pinned file is held by the filter with read
// sharing only inside a root; outside one it carries a read lease, which
// refuses the pin while a writer is open and makes later writers wait for
// the lease's break, and its binding is checked again by Recheck.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "internal/winlayer/held_folder.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::anchorguard {

inline constexpr std::string_view kErrCanonicalDirectory = "release storage needs a canonical local directory";
inline constexpr std::string_view kErrCrossesSyncRoot = "release directory crosses another sync root";
inline constexpr std::string_view kErrNotOrdinaryDirectory =
    "release directory is not ordinary or belongs to another sync root";
inline constexpr std::string_view kErrNotSingleLinkLocal = "release requires a single-link fully local file";
inline constexpr std::string_view kErrLacksLocalMarker = "release source lacks a fully local Tavrel marker";
inline constexpr std::string_view kErrChangedDuringAdmission = "release file changed during admission";

// The file binding of one file or folder: the volume serial and the file
// index (the inode). An Index of 0 means no binding.
struct AnchorReleaseFileID {
  uint32_t Volume = 0;
  uint64_t Index = 0;
  friend bool operator==(const AnchorReleaseFileID&, const AnchorReleaseFileID&) = default;
};

// {"Volume":v,"Index":i}; the reader refuses other members, non-integers and
// values out of range, and keeps all 64 bits of Index.
base::json::Value AnchorReleaseFileIDJSON(const AnchorReleaseFileID& id);
[[nodiscard]] base::Result<AnchorReleaseFileID> AnchorReleaseFileIDFromJSON(const base::json::Value& v);

// What one examination of an open object tells: the metadata read from the
// descriptor and the volume serial of its file system.
struct AnchorReleaseFileInfo {
  winlayer::FileStat stat;
  uint32_t volume = 0;
  AnchorReleaseFileID ID() const { return {volume, stat.inode}; }
};

// One guarded level: its path, the O_PATH descriptor it was checked
// through, and what holds it (the filter's open inside the sync root, a
// held folder above it).
struct AnchorReleaseGuard {
  std::filesystem::path path;
  base::UniqueFd fd;
  AnchorReleaseFileInfo info;
  std::unique_ptr<winlayer::cloudfiles::ProtectedHandle> shared;
  winlayer::HeldFolder held;
};

// The directory guard list, "/" first and the guarded folder last. Levels
// are closed last first when the list goes.
class AnchorReleaseGuards {
 public:
  AnchorReleaseGuards() = default;
  AnchorReleaseGuards(AnchorReleaseGuards&&) noexcept = default;
  AnchorReleaseGuards& operator=(AnchorReleaseGuards&& o) noexcept;
  ~AnchorReleaseGuards();

  size_t size() const { return levels_.size(); }
  const AnchorReleaseGuard& operator[](size_t i) const { return levels_[i]; }
  const AnchorReleaseGuard& back() const { return levels_.back(); }
  std::vector<AnchorReleaseGuard>& levels() { return levels_; }

 private:
  std::vector<AnchorReleaseGuard> levels_;
};

// Opens and checks every level of dir (absolute and lexically clean, not
// starting with "//") from "/" down. sync_root is the one sync root the
// chain may enter (letter case ignored), or empty for none. Failures: the
// three refusals above, or the system error of a level (errno kept); no
// level stays open then.
[[nodiscard]] base::Result<AnchorReleaseGuards> GuardAnchorReleaseDirectories(winlayer::cloudfiles::Platform& platform,
                                                                              const std::string& dir,
                                                                              const std::string& sync_root);

// Closes every level, the last opened first; answers the first close error.
[[nodiscard]] base::Status CloseAnchorReleaseGuards(AnchorReleaseGuards& guards);

namespace detail {

// Succeeds while every path of the list still names the level it holds.
// Inside the sync root this cannot fail by another program's rename; above
// it, it is how a move of a held folder is found.
[[nodiscard]] base::Status verifyAnchorReleaseGuards(const AnchorReleaseGuards& guards);

// True when the open folder fd (with its information) is a placeholder
// folder of the sync root whose root folder has root_info.
bool anchorReleaseCloudDirectory(winlayer::cloudfiles::Platform& platform, int fd, const std::string& path,
                                 const AnchorReleaseFileInfo& info, const AnchorReleaseFileInfo& root_info);

}  // namespace detail

// The pinned open of one file.
class AnchorReleasePinnedFile {
 public:
  AnchorReleasePinnedFile() = default;
  AnchorReleasePinnedFile(AnchorReleasePinnedFile&&) noexcept = default;
  AnchorReleasePinnedFile& operator=(AnchorReleasePinnedFile&&) noexcept = default;

  // A descriptor open for reading.
  int fd() const { return shared_ ? shared_->fd() : fd_.get(); }
  const AnchorReleaseFileInfo& info() const { return info_; }
  const std::filesystem::path& path() const { return path_; }
  // Whether the filter holds the file (inside a sync root) rather than a lease.
  bool held_by_filter() const { return shared_ != nullptr; }

  // Succeeds while the pin still holds (the lease was not broken by a
  // writer) and the path names the pinned file with one link; otherwise
  // "release file changed during admission".
  [[nodiscard]] base::Status Recheck() const;
  [[nodiscard]] base::Status Close();

 private:
  friend base::Result<AnchorReleasePinnedFile> OpenAnchorReleaseFile(winlayer::cloudfiles::Platform&,
                                                                     const std::filesystem::path&, bool);
  base::UniqueFd fd_;
  std::unique_ptr<winlayer::cloudfiles::ProtectedHandle> shared_;
  AnchorReleaseFileInfo info_;
  std::filesystem::path path_;
};

// The read lease of a file outside every sync root: path (never following
// a link) opened for reading with a lease that the kernel refuses while a
// writer has the file open (ETXTBSY, the sharing violation) and breaks when
// one opens it later. A lease does not forbid the writer, it only makes it
// wait for the break: whoever relies on the bytes asks AnchorReadLeaseHeld
// afterwards. Failures: the system error of the open (errno kept).
[[nodiscard]] base::Result<base::UniqueFd> OpenAnchorReadLease(const std::filesystem::path& path);
// True while the lease of fd is held and no writer has broken it.
bool AnchorReadLeaseHeld(int fd);
// Gives the lease up, then closes fd (nothing for a closed one).
void ReleaseAnchorReadLease(base::UniqueFd& fd);

// Opens path (never following a link) as a pinned file: an ordinary file
// with one link whose bytes are all on disk, a placeholder only when
// local_placeholder is set (and then carrying the local-file marker).
// Failures: the system error of an open unchanged (ENOENT for a missing
// file, ETXTBSY, the sharing violation, while another program has it open
// for writing), or the refusals above.
[[nodiscard]] base::Result<AnchorReleasePinnedFile> OpenAnchorReleaseFile(winlayer::cloudfiles::Platform& platform,
                                                                          const std::filesystem::path& path,
                                                                          bool local_placeholder);

}  // namespace tavrel::anchorguard
