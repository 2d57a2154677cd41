// projection_log.hpp: the log of one server's projection, written by both the
// server monitor and the supervisor loop.
#pragma once

#include <string>

#include "pkg/talk/logger.hpp"

namespace tavrel::statelane {

inline talk::Logger ProjectionLog(const std::string& server_id) { return talk::With("projection:" + server_id); }

}  // namespace tavrel::statelane
