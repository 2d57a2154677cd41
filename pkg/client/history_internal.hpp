// history_internal.hpp: the target checks and log rules shared by the history reads and trees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/history.hpp"

namespace tavrel::client::historydetail {

// ErrHistoryUnavailable without an absolute helper path; a revision below 0
// or a target without "://" refused.
[[nodiscard]] base::Status CheckTarget(const ExecClient& c, const std::string& url, std::optional<int64_t> revision);

// A repository path as the log writes it: "/" then empty (the root, when
// allowed) or non-empty segments other than "." and "..", no NUL.
bool RepoPath(std::string_view p, bool allow_root);

// The log rules: entries within oldest..newest, strictly falling, dates
// RFC 3339, changed paths safe, actions A/D/M/R, copy sources whole.
[[nodiscard]] base::Result<std::vector<HistoryCommit>> ParseHistoryLog(const Receipt& receipt,
                                                                       std::optional<int64_t> newest, int64_t oldest);

}  // namespace tavrel::client::historydetail
