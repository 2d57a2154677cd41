// error_sink.hpp: the file under a working copy's structured error log
// (.tavrel/logs/errors.jsonl).
//
// The records and their writer (errmap::Sink) belong to errmap; this is the
// file underneath. It is opened for every record and closed again, so no
// descriptor of the log stays open between records: the user can delete or
// move the log, or the working copy, at any time, and the next record simply
// starts the file again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/errmap/errmap.hpp"

namespace tavrel::repoinstances {

// Mode of a log file this writer creates: the log names paths and server
// errors of the user's work, so it is owner-only like errmap's own writer.
inline constexpr mode_t kRepoErrorLogMode = 0600;

namespace detail {

struct repoErrorWriter {
  std::filesystem::path path;

  // Opens path for appending (created when absent; its folder is not),
  // writes bytes in one append call and closes it again. Answers the number
  // of bytes written and the error: the open error (nothing written), or the
  // write error and the close error joined, whichever occurred. A short
  // write is a write error.
  std::pair<size_t, base::Status> Write(std::string_view bytes) const;

  // The writer as errmap::Sink takes it: one record line per call.
  errmap::LineWriter Lines() const;
};

// The structured error sink of one log with scope ("commit:<repo>",
// "sync:<repo>"). Checks first that the log can be opened for appending,
// creating it empty when absent; a missing folder is an error (the instance
// start makes it), as is any other open or close failure.
[[nodiscard]] base::Result<std::shared_ptr<errmap::Sink>> openRepoErrorSink(
    const std::filesystem::path& log_path, std::string scope, std::shared_ptr<base::Clock> clock = base::Clock::Real());

}  // namespace detail
}  // namespace tavrel::repoinstances
