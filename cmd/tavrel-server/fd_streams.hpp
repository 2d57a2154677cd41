// fd_streams.hpp: a session's standard streams over three file descriptors.
//
// Lets a command of the server run over a process's own standard streams or
// over pipes, outside any SSH session (the local exec program, tests).
#pragma once

#include "internal/sshserver/server.hpp"

namespace tavrel::server {

class FdStreams final : public sshserver::Streams {
 public:
  // The descriptors stay the caller's.
  FdStreams(int in, int out, int err) : in_(in), out_(out), err_(err) {}
  [[nodiscard]] base::Result<size_t> Read(std::span<char> buf) override;
  [[nodiscard]] base::Status Write(std::string_view bytes) override;
  [[nodiscard]] base::Status WriteError(std::string_view bytes) override;

 private:
  int in_, out_, err_;
};

}  // namespace tavrel::server
