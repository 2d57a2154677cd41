// repo_handlers.hpp: the record logic of error.list, kept apart from the
// handler for its tests (package-internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/contract/v1/records.hpp"

namespace tavrel::ipcserver::detail {

// The number of records error.list answers when the request names none.
inline constexpr size_t kErrorListDefault = 20;
// The most records one error.list request reads per log and answers: a
// larger or unbounded request gets this many, so one request cannot make
// the daemon read and sort without bound.
inline constexpr size_t kErrorListCap = 1000;

// The limit of a request: the default for zero or less, at most the cap.
size_t errorListLimit(int64_t requested);

// One error-log line as a record of repo_id; none for a line that is not a
// JSON object or whose known members are not texts.
std::optional<contract::v1::ErrorRecord> parseErrLine(const std::string& line, const std::string& repo_id);

// Oldest first, then only the newest n: by instant where both times parse
// and differ, else by repository and identifier for equal time texts, else
// by the time texts.
void sortAndLimitErrors(std::vector<contract::v1::ErrorRecord>& records, size_t n);

}  // namespace tavrel::ipcserver::detail
