// log_to_file.hpp: the process's log lines in a file, for tests that read
// what was logged (test-only): at a path of the test's, or in a temporary
// folder of the capture's own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::testing {

// Captures every log line into path for the object's life.
class LogToFile {
 public:
  explicit LogToFile(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    talk::SetOutputForTest(fd_);
  }
  ~LogToFile() {
    talk::SetOutputForTest(-1);
    ::close(fd_);
  }
  LogToFile(const LogToFile&) = delete;
  LogToFile& operator=(const LogToFile&) = delete;
  std::string Text() const { return ReadFile(path_); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Sets the log level and captures every line in a temporary folder of its
// own for the object's life.
class LogCapture {
 public:
  explicit LogCapture(talk::Level level = talk::Level::kInfo) : file_(dir_.path() / "log") { talk::SetLevel(level); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return file_.Text(); }
  bool Contains(std::string_view s) const { return Text().find(s) != std::string::npos; }
  // How often s occurs, overlaps not counted.
  int Count(std::string_view s) const {
    const std::string text = Text();
    int n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + s.size())) ++n;
    return n;
  }
  // The captured lines that contain text.
  std::vector<std::string> LinesWith(std::string_view text) const {
    std::vector<std::string> out;
    std::istringstream all(Text());
    for (std::string line; std::getline(all, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  TempDir dir_;
  LogToFile file_;
};

}  // namespace tavrel::testing
