// exchanger.hpp: one Vozuv exchange as the operation manager sees it, and
// the remote refusal it can act on.
//
// Do carries exactly one request to the server and returns its final
// response. Window bytes are streamed, never held in memory:
//   - A PUT_WINDOW takes a payload reader that yields at least the
//     request's payload_size bytes; exactly payload_size bytes are read
//     from it and sent after the server confirmed the offset. For a region
//     of a local file, pass a vozuv::v1::FileReader(fd, offset): it reads
//     with pread and leaves the descriptor's position alone.
//   - A GET_WINDOW takes exactly one destination writer; the window's
//     payload_size bytes are written to it in order, in pieces of a bounded
//     size. For a local file at an offset, pass a vozuv::v1::FileWriter(fd,
//     offset) (pwrite; the caller syncs). When the window is cut short, the
//     bytes already written stay there and the caller decides what to keep.
//   - Every other operation takes neither.
// The reader and the writers are borrowed for the call only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"

namespace tavrel::whaleclient {

class Exchanger {
 public:
  virtual ~Exchanger() = default;

  // Runs one exchange. payload is null for every operation but PUT_WINDOW;
  // destinations is empty for every operation but GET_WINDOW, which takes
  // exactly one non-null writer. On any failure no response is returned;
  // a server's refusal (status "error") is a RemoteError in the chain.
  [[nodiscard]] virtual base::Result<vozuv::v1::Response> Do(const base::Context& ctx,
                                                             const vozuv::v1::Request& request,
                                                             vozuv::v1::Reader* payload,
                                                             const std::vector<vozuv::v1::Writer*>& destinations) = 0;
};

// The payload of the error for a response with status "error": the
// server's whole error body. The error's text is the body's message alone.
struct RemoteError {
  vozuv::v1::ErrorBody Body;
};

inline base::Error NewRemoteError(vozuv::v1::ErrorBody body) {
  std::string message = body.Message;
  return base::Error::WithPayload(RemoteError{std::move(body)}, std::move(message));
}

// The RemoteError anywhere in err's chain, or null.
inline const RemoteError* AsRemoteError(const base::Error& err) { return base::As<RemoteError>(err); }

}  // namespace tavrel::whaleclient
