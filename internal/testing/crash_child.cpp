/*
 * Runs chosen tests of the current test binary in a child process and kills it once it has created
 * a marker file, has ended or two minutes have passed. The result tells whether the marker was
 * there, how the child ended and what it printed.
 */
#include "internal/testing/crash_child.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"

extern char** environ;

namespace tavrel::testing {

base::Result<KilledChild> RunSelfUntilReached(const std::string& filter, const std::vector<std::string>& extra_env,
                                              const std::filesystem::path& reached, const std::filesystem::path& log) {
  using namespace std::chrono_literals;
  base::ProcessSpec spec;
  spec.program = "/proc/self/exe";
  // The second flag lets the filter name disabled tests, which an ordinary run skips.
  spec.args = {"--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  spec.env = std::move(env);
  const int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open", log.string(), errno));
  auto child = base::Child::Start(spec, base::StdioSpec{base::Stdio::Null(), base::Stdio::Fd(fd), base::Stdio::Fd(fd)});
  ::close(fd);
  if (!child) return base::Fail(child.error());
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!std::filesystem::exists(reached) && !child->Ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  KilledChild out;
  // Looked up again, since the loop may also have ended through the child's end or the deadline.
  out.reached = std::filesystem::exists(reached);
  child->Kill();
  // Waiting comes before reading the log, so the child's own output is complete by then.
  auto status = child->Wait();
  out.log = base::ReadFilePrefix(log, SIZE_MAX).value_or("");
  if (!status) return base::Fail(status.error());
  out.exited = status->exited;
  return out;
}

}  // namespace tavrel::testing
