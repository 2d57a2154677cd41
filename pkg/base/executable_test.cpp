// executable_test.cpp: the captured executable path outlives a rename of
// the running file, as a self-update renames it.
#include "pkg/base/executable.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::base {
namespace {

namespace fs = std::filesystem;

// Reads from fd until count lines have arrived or the stream ends.
std::string ReadLines(int fd, int count) {
  std::string out;
  char c = 0;
  while (count > 0 && ::read(fd, &c, 1) == 1) {
    out.push_back(c);
    if (c == '\n') --count;
  }
  return out;
}

TEST(ExecutablePath, SurvivesARenameOfTheRunningFile) {
  testing::TempDir dir;
  const fs::path installed = dir / "tavrel";
  fs::copy_file(EXECUTABLE_PROBE, installed);
  fs::permissions(installed, fs::perms::owner_all);

  ProcessSpec spec;
  spec.program = installed;
  auto child = Child::Start(spec, {.in = Stdio::Pipe(), .out = Stdio::Pipe(), .err = Stdio::Inherit()});
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_EQ(ReadLines(child->stdout_pipe().get(), 1), "started\n");

  const fs::path superseded = dir / "tavrel.superseded-1";
  fs::rename(installed, superseded);
  ASSERT_TRUE(WriteToPipe(child->stdin_pipe().get(), "\n"));
  const std::string out = ReadLines(child->stdout_pipe().get(), 2);
  ASSERT_TRUE(child->Wait());

  // What the kernel names now is the superseded copy; what the process
  // restarts and looks beside is where it was started from.
  EXPECT_EQ(out, installed.string() + "\n" + superseded.string() + "\n");
}

}  // namespace
}  // namespace tavrel::base
