// protocol.hpp: frames of the tavrel-cloudfs control socket.
//
// A frame is a 4-byte big-endian length of a JSON head, a 4-byte big-endian
// length of a binary payload, the head and the payload. Descriptors travel
// with SCM_RIGHTS on a frame's first bytes. Requests carry "op" and "id";
// answers the same "id" and "errno" (0 for success); callbacks "event".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cloudfs {

inline constexpr size_t kMaxHead = 64 << 10;
inline constexpr size_t kMaxPayload = 4 << 20;
inline constexpr size_t kMaxFds = 4;
// The most items one item_readings request names: their answers, each
// with an identity of up to 4 KiB, stay well inside a payload.
inline constexpr size_t kMaxItemReadings = 256;

struct Frame {
  base::json::Value head = base::json::Value::object();
  std::string payload;
  std::vector<base::UniqueFd> fds;
};

// Writes one frame (its descriptors are sent, the frame keeps them).
[[nodiscard]] base::Status WriteFrame(int fd, const Frame& frame);
// Reads one frame; nullopt at the end of the stream before a frame began.
// A head that is not one JSON object, or lengths over the caps, fail.
[[nodiscard]] base::Result<std::optional<Frame>> ReadFrame(int fd);

// The socket's folder and name under a runtime folder.
inline constexpr const char* kSocketFolder = "tavrel";
inline constexpr const char* kSocketName = "cloudfs.sock";

}  // namespace tavrel::cloudfs
