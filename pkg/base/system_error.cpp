// system_error.cpp: errors of failed system calls.
#include "pkg/base/system_error.hpp"

#include <cstring>

namespace tavrel::base {

// The message reads "op path: reason", or "op: reason" when path is empty; the payload keeps the
// number for ErrnoOf.
Error ErrnoError(std::string_view op, std::string_view path, int code) {
  std::string msg(op);
  if (!path.empty()) {
    msg.push_back(' ');
    msg.append(path);
  }
  msg.append(": ");
  msg.append(std::strerror(code));
  return Error::WithPayload(SystemError{code}, std::move(msg));
}

Error ErrnoError(std::string_view op, int code) { return ErrnoError(op, {}, code); }

// Gives 0 when err holds no SystemError payload.
int ErrnoOf(const Error& err) {
  const SystemError* s = As<SystemError>(err);
  return s ? s->code : 0;
}

}  // namespace tavrel::base
