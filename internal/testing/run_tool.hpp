// run_tool.hpp: run an ordinary program to its end in a test, its output
// kept, its exit status and its time measured.
//
// Tests of the cloud-files platform and its helper prove behaviour with the
// programs a user runs (cat, rm, mv); a program that does not start or does
// not end within its limit fails the test where it was called.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::testing {

struct ToolRun {
  base::ExitStatus exit;
  std::string out;
  std::chrono::milliseconds took{0};
};

// Runs argv (argv[0] a path) with no input and its error output dropped;
// pid, when given, receives the child's pid before the wait.
inline ToolRun RunTool(const std::vector<std::string>& argv, pid_t* pid = nullptr,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  TempDir tmp;
  const auto out_path = tmp / "out";
  base::UniqueFd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  base::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  const auto start = std::chrono::steady_clock::now();
  auto child = base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Fd(out.get()), base::Stdio::Null()});
  ToolRun r;
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return r;
  }
  if (pid) *pid = child->pid();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  auto st = child->Wait(ctx);
  cancel();
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!st) {
    ADD_FAILURE() << argv[0] << ": " << st.error().Message();
    return r;
  }
  r.exit = *st;
  out.Reset();
  r.out = ReadFile(out_path);
  return r;
}

}  // namespace tavrel::testing
