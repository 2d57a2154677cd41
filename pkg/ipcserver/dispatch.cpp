#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;

cv1::Response Server::dispatchAdmitted(const cv1::Request& req) {
  return cv1::ErrorResponse(req.request_id, cv1::UnknownCommandBody(req.command));
}

}  // namespace tavrel::ipcserver
