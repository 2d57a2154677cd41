// log_to_file.hpp: the process's log lines in a file, for tests that read
// what was logged (test-only).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "internal/testing/temp_dir.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::testing {

// Captures every log line into path for the object's life.
class LogToFile {
 public:
  explicit LogToFile(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    talk::detail::SetOutputForTest(fd_);
  }
  ~LogToFile() {
    talk::detail::SetOutputForTest(-1);
    ::close(fd_);
  }
  LogToFile(const LogToFile&) = delete;
  LogToFile& operator=(const LogToFile&) = delete;
  std::string Text() const { return ReadFile(path_); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace tavrel::testing
