// special_files.hpp: what may stand under a state file's name without being
// a file: a named pipe that nobody writes (an open that waits would hold
// its reader for ever) and a link to an endless device (a read that follows
// it would fill memory), for the tests of the readers that must refuse both
// at once.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::testing {

struct NotAFile {
  std::string name;
  std::function<void(const std::filesystem::path&)> make;  // puts it at the path
  std::string why;                                         // the reader's reason, after "open <path>: "
};

inline std::vector<NotAFile> NotFiles() {
  return {
      {"named pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; },
       "not a regular file (named pipe)"},
      {"link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "Too many levels of symbolic links"},
  };
}

}  // namespace tavrel::testing
