// whale_store.hpp: where "tavrel whale-v1" keeps the generations it
// receives (whale.hpp has the layout), and the repository records that
// publish them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/state.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"

namespace tavrel::server::whale {

inline constexpr std::string_view kGenerationSchema = "tavrel-server.whale-generation/v1";

// <generation id>.json: what this server holds of one generation.
struct Generation {
  vozuv::v1::Identity Identity;
  // Bytes from 0 that are written and synced; never above the size.
  int64_t DurableOffset = 0;
  // The revision that published it; 0 while unpublished.
  int64_t PublishedRevision = 0;
  // True once a newer generation of its path was published and its bytes
  // were dropped.
  bool Replaced = false;
  base::WallTime UpdatedAt{};
};

// The path's folder under an exclusive flock on its lock file, held while
// the value lives. Every change of the path's generations runs under it.
class LockedPath {
 public:
  LockedPath(LockedPath&&) noexcept = default;
  LockedPath& operator=(LockedPath&&) noexcept = default;

  // Creates the folder (0700) when missing and takes its lock, waiting at
  // most wait; nothing when another holder keeps it that long.
  [[nodiscard]] static base::Result<std::optional<LockedPath>> Take(const base::Context& ctx,
                                                                    const std::filesystem::path& folder,
                                                                    base::Clock::Duration wait);

  const std::filesystem::path& folder() const { return folder_; }
  // Every generation record in the folder.
  [[nodiscard]] base::Result<std::vector<Generation>> List() const;
  // Writes the record atomically (0600).
  [[nodiscard]] base::Status Write(const Generation& g) const;
  // Removes a generation's bytes and record.
  [[nodiscard]] base::Status Remove(std::string_view generation_id) const;
  // Removes a generation's bytes only.
  [[nodiscard]] base::Status DropBytes(std::string_view generation_id) const;

 private:
  LockedPath(std::filesystem::path folder, base::UniqueFd fd) : folder_(std::move(folder)), fd_(std::move(fd)) {}
  std::filesystem::path folder_;
  base::UniqueFd fd_;
};

std::filesystem::path RecordFile(const std::filesystem::path& folder, std::string_view generation_id);
std::filesystem::path DataFile(const std::filesystem::path& folder, std::string_view generation_id);

// The record of a generation (generation_id canonical), or nothing. Records
// are replaced whole, so this needs no lock.
[[nodiscard]] base::Result<std::optional<Generation>> Read(const std::filesystem::path& folder,
                                                           std::string_view generation_id);

// The SHA-256 of the first n bytes of fd and how many it held (fewer when
// the file is shorter).
struct FileDigest {
  std::string sha256;
  int64_t size = 0;
};
[[nodiscard]] base::Result<FileDigest> DigestPrefix(int fd, int64_t n);

// The repository side: a hosted repository's folder.
struct HostedRepo {
  std::filesystem::path dir;
};

// The identity a record at revision rev holds for logical_path, with the
// revision that last wrote it (at or before rev); nothing when the
// revision holds no record of the path.
struct RecordAt {
  vozuv::v1::Identity identity;
  int64_t revision = 0;
};
[[nodiscard]] base::Result<std::optional<RecordAt>> ReadRecord(const HostedRepo& repo, std::string_view logical_path,
                                                               int64_t rev);
// The record's bytes at revision rev, or nothing when it holds none.
[[nodiscard]] base::Result<std::optional<std::string>> ReadRecordText(const HostedRepo& repo,
                                                                      std::string_view logical_path, int64_t rev);
// The revision that last wrote the record of logical_path, at or before rev
// (which holds it).
[[nodiscard]] base::Result<int64_t> LastChange(const HostedRepo& repo, std::string_view logical_path, int64_t rev);

// Commits the record of identity on top of revision base (the youngest
// revision read before); answers the revision made.
[[nodiscard]] base::Result<int64_t> CommitRecord(const State& state, const HostedRepo& repo, int64_t base,
                                                 const vozuv::v1::Identity& identity);

// Decodes a record's bytes strictly.
[[nodiscard]] base::Result<vozuv::v1::Identity> DecodeRecord(std::string_view bytes);

}  // namespace tavrel::server::whale
