// test_support.hpp: file modes for the tests of the client profile.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace tavrel::clientprofile::testsupport {

inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace tavrel::clientprofile::testsupport
