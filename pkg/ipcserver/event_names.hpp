// event_names.hpp: the event types more than one registry of the server
// announces (package-internal).
#pragma once

namespace tavrel::ipcserver::detail {

// Something a client shows of a server's repositories may have changed.
inline constexpr char kProjectionChanged[] = "projection.changed";

}  // namespace tavrel::ipcserver::detail
