// argv_stub.hpp: a program that records the arguments it was started with,
// for the tests of what the desktop starts (test-only). The desktop starts
// it on its own, so the test waits for its record.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/temp_dir.hpp"

namespace tavrel::platform::fake {

class ArgvStub {
 public:
  // A shell script at program that writes its argv ($0 first), each
  // argument ended by NUL, to record (renamed in whole).
  ArgvStub(std::filesystem::path program, std::filesystem::path record)
      : program_(std::move(program)), record_(std::move(record)) {
    std::filesystem::create_directories(program_.parent_path());
    tavrel::testing::WriteFile(program_, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + record_.string() +
                                             ".tmp' && mv '" + record_.string() + ".tmp' '" + record_.string() + "'\n");
    ::chmod(program_.c_str(), 0700);
  }
  const std::filesystem::path& program() const { return program_; }

  // The arguments of the next start, or nothing when none came in time;
  // the record is taken away.
  std::optional<std::vector<std::string>> Next(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(record_)) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string bytes = tavrel::testing::ReadFile(record_);
    std::filesystem::remove(record_);
    std::vector<std::string> argv;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\0') {
        argv.push_back(bytes.substr(start, i - start));
        start = i + 1;
      }
    }
    return argv;
  }

 private:
  std::filesystem::path program_;
  std::filesystem::path record_;
};

}  // namespace tavrel::platform::fake
