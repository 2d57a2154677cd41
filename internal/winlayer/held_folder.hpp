// held_folder.hpp: a folder kept open so that it stays the folder its owner
// works in.
//
// A folder opened without delete sharing cannot be renamed, moved or removed
// by anyone while the handle is open. Linux has no such refusal: any program
// may rename the folder at any time. The stand-in holds the folder open by an
// O_PATH descriptor, which keeps knowing the folder wherever it goes, and
// Verify compares it with what its path names now, so the owner finds out
// before its next effect that the folder moved or was replaced, rather than
// being protected from it.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "pkg/base/error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::winlayer {

class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(HeldFolder&&) noexcept = default;
  HeldFolder& operator=(HeldFolder&&) noexcept = default;

  // Opens the existing folder at path (a symbolic link is refused, not
  // followed). Failures carry the errno: "open <path>: <strerror>".
  [[nodiscard]] static base::Result<HeldFolder> Open(const std::filesystem::path& path);

  bool held() const { return fd_.valid(); }
  const std::filesystem::path& path() const { return path_; }

  // Succeeds while the path still names the held folder. Refusals: "held
  // folder <path> was moved or replaced", or the lookup error of the path.
  [[nodiscard]] base::Status Verify() const;

  // Lets the folder go (nothing when none is held); answers the close error.
  [[nodiscard]] base::Status Close();

 private:
  base::UniqueFd fd_;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace tavrel::winlayer
