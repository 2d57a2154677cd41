// document.hpp: the bytes of recent-activity.json.
//
// Internal to the activity package: the journal's file is one JSON object,
// {"schema", "entries", "sessions"}, indented by two spaces and ended by one
// line feed; reading it is strict about types and the schema and ignores
// members it does not know.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/activity/entry.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::activity::detail {

inline constexpr std::string_view kSchema = "tavrel.activity/v1";

struct Document {
  std::vector<Entry> entries;          // file order
  std::vector<SessionEvent> sessions;  // file order
};

// The file's bytes: the entries in the order given, and the sessions (the
// member left out when there are none). Times are RFC 3339 in UTC with the
// fraction trimmed; "revision" is left out when 0, "error_id" when empty and
// "size" when absent.
std::string EncodeDocument(std::span<const Entry* const> entries, std::span<const SessionEvent> sessions);

// Reads the file's bytes. Any decoding failure (empty input, trailing data,
// a member of the wrong type, a bad time text) and a schema other than
// "tavrel.activity/v1" fail with "activity journal is invalid", the cause
// kept reachable. Members that are absent or null read as zero values; the
// entries are not checked here.
[[nodiscard]] base::Result<Document> DecodeDocument(std::string_view bytes);

}  // namespace tavrel::activity::detail
