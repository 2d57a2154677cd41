// atomic_file.hpp: files that are replaced whole or not at all.
//
// Every state file of the system is written through these functions: a
// temporary file beside the target, written, fsynced, closed and renamed over
// the target, then the folder fsynced. Identity and key files are created
// exclusively and never overwritten; small files are read with a size cap.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "pkg/base/error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::base {

struct AtomicWriteOptions {
  // Mode of the new file, applied with fchmod so the umask does not narrow it.
  mode_t mode = 0600;
  // Prefix of the temporary file's name in the target's folder; a random part
  // follows. Empty: "." plus the target's name plus ".".
  std::string temp_prefix;
  // Suffix of the temporary name (for example ".tmp").
  std::string temp_suffix;
  // Create the target's folder and missing parents (with dir_mode, see
  // MakeDirs) when missing.
  bool create_dir = false;
  mode_t dir_mode = 0700;
  // Run on the closed temporary file just before the rename, for a step the
  // content must have before it shows under path (an access list, say); a
  // failure stops the write and the temporary file goes.
  std::function<Status(const std::filesystem::path& temp)> before_rename;
  // Between the two names in the rename error's text.
  std::string rename_separator = " -> ";
  // Takes the place of rename(2) for a replacement that must meet readers
  // at a gate (snapshotfile::Replace); it answers its own errors. The
  // folder is still fsynced after it.
  std::function<Status(const std::filesystem::path& temp, const std::filesystem::path& target)> replace;
};

// The one style of a state file: owner-only (0600), written under the
// temporary name "<temp_prefix><random><temp_suffix>" beside it. A caller
// sets only what its file needs besides: a mode others may read, a folder to
// create, a step before the rename, a gate.
[[nodiscard]] AtomicWriteOptions StateFileStyle(std::string temp_prefix, std::string temp_suffix = ".tmp");

// Writes bytes to a temporary file beside path, fsyncs and closes it, renames
// it over path and fsyncs the folder: the one way a state file is replaced.
// On failure the old file is untouched and the temporary file is gone. Errors
// of system calls carry their errno (SystemError), e.g.
// "rename /a/.x.1f2e -> /a/x: Is a directory".
[[nodiscard]] Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                                     const AtomicWriteOptions& opts = {});
// The same with the content given as pieces written one after another, for
// a large file most of whose bytes are another buffer's as they stand.
[[nodiscard]] Status WriteFileAtomic(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                                     const AtomicWriteOptions& opts = {});

// What a writer last put into one state file and the file it went into,
// for a writer that rewrites the same content on a schedule: while the file
// is still that one (no rename over it, no change in it since: same device,
// inode, size, modification and change time), another write of the same
// bytes would only cost a sync. The bytes are kept as their SHA-256, so a
// large queue's file is not held twice in memory. Guarded by its own lock.
class AtomicWriteMemo {
 public:
  // Whether path is still the file of the last Remember, with these bytes.
  [[nodiscard]] bool Holds(const std::filesystem::path& path, std::string_view bytes) const;
  // Called after a successful write of bytes to path.
  void Remember(const std::filesystem::path& path, std::string_view bytes);

 private:
  struct written {
    std::filesystem::path path;
    std::string digest;  // SHA-256 of the bytes, hex
    struct stat st {};
  };
  mutable std::mutex mu_;
  std::optional<written> last_;  // guarded by mu_
};

// Creates path exclusively with the bytes, for identity and key files: the
// content is written and fsynced in a temporary file that is then hard-linked
// to path, so the file appears complete or not at all and an existing file is
// never replaced. Fails with an EEXIST error (IsExist) when path exists; on
// any failure nothing is left behind.
[[nodiscard]] Status CreateFileExclusive(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);
// The same with the temporary name, the mode and a last step on the closed
// temporary file (before_rename, run before the link, so the file appears
// with it done) taken from opts; create_dir, replace and rename_separator
// are not used. With a before_rename step there is no direct creation on a
// file system without hard links: the link's failure is returned.
[[nodiscard]] Status CreateFileExclusive(const std::filesystem::path& path, std::string_view bytes,
                                         const AtomicWriteOptions& opts);

// Whether opening a file for reading follows a symbolic link in its last
// element.
enum class FileLinks { kFollow, kRefuse };

// Opens path to read a file of the system: read-only, close-on-exec and
// non-blocking, so that a named pipe without a writer or a device answers at
// once instead of holding the caller; O_NOFOLLOW under FileLinks::kRefuse.
// What opened is then examined before a byte is read, and anything but a
// regular file is refused: "open <path>: not a regular file (named pipe)"
// (directory, character device, ...). Errors of open(2) and fstat(2) carry
// their errno (SystemError), so a missing file is IsNotExist.
[[nodiscard]] Result<UniqueFd> OpenRegularFile(const std::filesystem::path& path, FileLinks links);

// Reads a whole state file through OpenRegularFile, refusing one longer than
// max_bytes with "%s: file exceeds %d bytes" (reads at most max_bytes + 1).
// Every record has a cap of its own, named where the record is defined.
// Links are not followed unless the caller asks (here and in
// ReadFilePrefix): private state is never read through one; a path a user
// names, or a file of the installation, may be one.
[[nodiscard]] Result<std::string> ReadFileLimited(const std::filesystem::path& path, size_t max_bytes,
                                                  FileLinks links = FileLinks::kRefuse);

// The first max_bytes bytes of the file at path (all of it when shorter;
// SIZE_MAX reads the whole file); what lies beyond is never read and is not
// an error. The file is opened by OpenRegularFile. Errors: "open <path>: ..."
// and "read <path>: ...", with their errno as SystemError payload.
[[nodiscard]] Result<std::string> ReadFilePrefix(const std::filesystem::path& path, size_t max_bytes,
                                                 FileLinks links = FileLinks::kRefuse);

// As ReadFilePrefix, on a descriptor the caller opened and keeps: reads from
// its current offset. path only names the file in "read <path>: ..." errors.
[[nodiscard]] Result<std::string> ReadPrefix(int fd, const std::filesystem::path& path, size_t max_bytes);

// Creates dir and its missing parents. Each folder this call creates gets
// exactly mode (the umask does not narrow it) and its parent is fsynced so
// it survives a crash; an existing folder (or a link to one) is success.
// Errors: "mkdir <dir>: Not a directory" when something else is in the way,
// otherwise "mkdir <dir>: ...", "chmod <dir>: ..." with their errno.
[[nodiscard]] Status MakeDirs(const std::filesystem::path& dir, mode_t mode = 0700);

// fsync of a folder, so a rename or creation inside it survives a crash.
// File systems that cannot sync folders (EINVAL) count as success.
[[nodiscard]] Status SyncDir(const std::filesystem::path& dir);

// A temporary file in a folder, removed on destruction unless released.
class TempFile {
 public:
  // Creates "<dir>/<prefix><random><suffix>" exclusively (O_EXCL, O_CLOEXEC,
  // O_NOFOLLOW) with exactly mode; the random part is 16 hex digits from
  // getrandom().
  [[nodiscard]] static Result<TempFile> Create(const std::filesystem::path& dir, std::string_view prefix,
                                               std::string_view suffix, mode_t mode = 0600);
  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the descriptor if still open and removes the file unless released.
  ~TempFile();
  // The descriptor, or -1 after Close.
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Writes all bytes at the current offset (partial writes and EINTR retried).
  [[nodiscard]] Status Write(std::string_view bytes);
  // fsync of the file's content and metadata.
  [[nodiscard]] Status Sync();
  // Closes the descriptor; the file stays until destruction or Release.
  [[nodiscard]] Status Close();
  // After a successful rename or link: forget the file so it is not removed.
  void Release();

 private:
  TempFile(std::filesystem::path p, int fd) : path_(std::move(p)), fd_(fd) {}
  void Discard() noexcept;
  std::filesystem::path path_;
  int fd_ = -1;
  bool owned_ = true;
};

// Writes all of bytes to fd, retrying interrupted writes; an error names
// path ("write <path>: ...") and carries errno.
[[nodiscard]] Status WriteAll(int fd, std::string_view bytes, const std::filesystem::path& path);

// 16 lower-case hexadecimal digits of fresh randomness, for names of
// temporary files and folders; fails when the system has none to give.
[[nodiscard]] Result<std::string> RandomHex();

}  // namespace tavrel::base
