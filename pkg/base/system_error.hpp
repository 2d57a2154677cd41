// system_error.hpp: errors of system calls, with their errno kept as payload.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::base {

// Payload of an error raised by a failed system call.
struct SystemError {
  int code = 0;  // errno
};

// "op path: strerror" with the errno as payload, e.g.
// "open /x/y: No such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int code);
// The same without a path: "op: strerror".
Error ErrnoError(std::string_view op, int code);

// The errno anywhere in the chain, or 0.
int ErrnoOf(const Error& err);
inline bool IsNotExist(const Error& err) { return ErrnoOf(err) == 2 /* ENOENT */; }
inline bool IsExist(const Error& err) { return ErrnoOf(err) == 17 /* EEXIST */; }

}  // namespace tavrel::base
