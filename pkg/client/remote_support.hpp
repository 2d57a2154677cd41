// remote_support.hpp: the pieces the server-reaching operations share: revision values, information answers, remote helper calls.
//
// Internal to package client: the operation families of this file set read
// through these names; the information reads, the remote helper call, the
// revision value rule and the update receipt check themselves are the
// shared ones of exec_client.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/exec_client.hpp"

namespace tavrel::client::opsupport {

inline constexpr int64_t kMaxRevisionValue = 9007199254740991;  // 2^53 - 1

// The revision held by receipt member name: a JSON whole number from 0 to
// 2^53 - 1 (null reads as 0 when nullable). Otherwise "native SVN: invalid
// %s receipt" naming the member.
[[nodiscard]] base::Result<int64_t> RevisionValue(const Receipt& receipt, std::string_view name, bool nullable = false);
// The same test on a value that may be absent (nullptr).
[[nodiscard]] base::Result<int64_t> RevisionOf(const base::json::Value* v, std::string_view name,
                                               bool nullable = false);

// The checked facts of one target.
using InfoEntry = NativeInfoEntry;

// A member found exactly, or null.
const base::json::Value* Find(const base::json::Value& obj, std::string_view key);

// "info --inspect-wc ROOT [-- REL]" as a local working-copy command.
[[nodiscard]] base::Result<InfoEntry> WcInfo(ExecClient& c, const base::Context& ctx, const std::string& root,
                                             const std::string& rel = {});
// "info --url URL" through the remote helper call.
[[nodiscard]] base::Result<InfoEntry> UrlInfo(ExecClient& c, const base::Context& ctx, const std::string& url);

// The remote helper call: wc (absolute, or empty for none) is the process
// folder; payload is standard input.
[[nodiscard]] base::Result<Receipt> RemoteInput(ExecClient& c, const base::Context& ctx, const std::string& wc,
                                                const std::optional<std::string>& payload,
                                                std::vector<std::string> args);

// The update receipt check: revision by the value rule, conflicts a list of
// canonical relative paths, changes readable; the answer is the receipt
// re-encoded compactly with its keys in ascending order.
[[nodiscard]] base::Result<std::string> CheckUpdateReceipt(const Receipt& receipt);

// Receipt as compact JSON text.
std::string EncodeReceipt(const Receipt& receipt, bool sort_keys = false);

// RFC 3339 parse of a date text with optional fractional seconds.
[[nodiscard]] base::Result<base::WallTime> ParseDate(std::string_view text);

}  // namespace tavrel::client::opsupport
