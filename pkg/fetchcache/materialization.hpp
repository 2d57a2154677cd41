// materialization.hpp: the pin of one materialised file, the copy of a
// repository file at a revision that the daemon stages for the cloud-files
// helper to serve.
//
// Linux reading of the pin. The staged file lies in an owner-only work
// folder; pinning it makes it mode 0400 and takes a read lease on it (the
// lease of anchorguard's pinned files). That is weaker than a handle that
// shares reading only: a lease is refused while a writer has the file open,
// but a writer who opens it later is only made to wait for the lease's
// break, it is not refused. So the pin proves nothing by itself being held:
// Recheck, before and after the bytes are served, is what proves that the
// file is still the one pinned, with its size, and that no writer came.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::fetchcache {

inline constexpr std::string_view kErrInvalidMaterialization = "invalid Explorer materialization";
// What the opener answers for a link, a file of another kind, or one whose
// folder is open to others.
inline constexpr std::string_view kErrInvalidArgument = "invalid argument";

// An open, pinned materialised file.
class anchorMaterializationPin {
 public:
  anchorMaterializationPin() = default;
  anchorMaterializationPin(anchorMaterializationPin&&) noexcept = default;
  anchorMaterializationPin& operator=(anchorMaterializationPin&& o) noexcept;
  anchorMaterializationPin(const anchorMaterializationPin&) = delete;
  anchorMaterializationPin& operator=(const anchorMaterializationPin&) = delete;
  ~anchorMaterializationPin();

  // A descriptor open for reading (-1 once closed).
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  uint64_t device() const { return dev_; }
  uint64_t inode() const { return ino_; }
  // The size when the pin was taken.
  int64_t size() const { return size_; }

  // The file's present size read through the pin.
  [[nodiscard]] base::Result<int64_t> CurrentSize() const;

  // Succeeds while the lease holds (no writer has opened the file since),
  // the path still names the pinned regular file and its size is the
  // pinned size; otherwise "invalid Explorer materialization".
  [[nodiscard]] base::Status Recheck() const;

  // Gives the lease up and closes the descriptor; closing twice is nothing.
  void Close();

 private:
  friend base::Result<anchorMaterializationPin> anchorOpenMaterialization(const std::filesystem::path& path);
  base::UniqueFd fd_;
  std::filesystem::path path_;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
  int64_t size_ = 0;
};

// Opens the existing file at path as a pin, never following a link. The
// open error is returned as it is (ENOENT for a missing file, ETXTBSY while
// a writer has it open); a link, a file that is not regular, a folder
// owned by another user or open to group or others, or a file that changed
// between the look and the open give "invalid argument".
[[nodiscard]] base::Result<anchorMaterializationPin> anchorOpenMaterialization(const std::filesystem::path& path);

}  // namespace tavrel::fetchcache
