// storm.hpp: the change-storm hold, kept across restarts by a marker file.
//
// Internal to the scanner. A cycle (or walk) that sees 256 changes starts a
// hold; it ends after two quiet, complete scans at least 30 seconds apart
// while every reported change has been accepted by the publication engine.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/watcher/watcher.hpp"

namespace tavrel::watcher::detail {

inline constexpr int kStormThreshold = 256;
inline constexpr std::chrono::seconds kStormQuiet{30};
// The largest marker a reader takes; the marker is a small JSON object.
inline constexpr size_t kMaxStormMarkerBytes = 64 << 10;

class ChangeStorm {
 public:
  // Reads the marker: absent means not held. Errors: "change storm marker is
  // not a regular file", "invalid change storm marker; preserve state for
  // diagnosis", or the query/read error.
  [[nodiscard]] static base::Result<std::unique_ptr<ChangeStorm>> New(std::filesystem::path marker,
                                                                      std::shared_ptr<base::Clock> clock);

  void Start();
  void Collected(int n);
  void Complete(bool valid, int n);
  void Restored(int n);
  void Accepted(int n);
  bool CheckpointAllowed();
  std::optional<ChangeStormStatus> Status();
  // The walk's 256th change: start (or refresh) the hold now.
  void HoldNow();

 private:
  ChangeStorm(std::filesystem::path p, std::shared_ptr<base::Clock> c) : path_(std::move(p)), clock_(std::move(c)) {}
  void HoldLocked();
  void ResetQuietLocked();

  std::mutex mu_;
  std::filesystem::path path_;
  std::shared_ptr<base::Clock> clock_;
  bool held_ = false;
  bool scanning_ = false;
  base::Clock::WallTime since_{};
  std::optional<base::Clock::WallTime> quiet_since_;
  int changes_ = 0;
  int quiet_scans_ = 0;
  int pending_ = 0;
  std::optional<base::Error> persist_err_;
};

}  // namespace tavrel::watcher::detail
