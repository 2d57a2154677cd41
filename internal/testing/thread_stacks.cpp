/*
 * Asks gdb for the backtraces of a running process and, when that yields nothing usable, lists its
 * threads from /proc, so the caller gets a text either way.
 */
#include "internal/testing/thread_stacks.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/base/context.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::testing {
namespace {

// A file that cannot be opened or is empty gives an empty string, so a thread that ends during the
// listing just shows blanks.
std::string firstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Without a debugger, the threads' names and what the kernel has them wait
// on still tell a lock from a read from a sleep.
std::string procThreads(pid_t pid) {
  std::ostringstream out;
  std::error_code ec;
  const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    out << "thread " << task.path().filename().string() << " (" << firstLine(task.path() / "comm")
        << "): wchan=" << firstLine(task.path() / "wchan") << "\n";
  }
  // A process that is already gone has no task folder: the loop then runs zero times and this line
  // carries the reason.
  if (ec) out << "no threads listed: " << ec.message() << "\n";
  return out.str();
}

}  // namespace

std::string ThreadStacks(pid_t pid) {
  using namespace std::chrono_literals;
  base::ProcessSpec spec;
  spec.program = "gdb";
  spec.args = {"-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt"};
  base::RunOptions opts;
  opts.max_stdout = 256 << 10;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
  base::RunResult run = base::Run(ctx, spec, opts);
  cancel();
  // Exit code 0 is not taken as proof of stacks: the output must also name a thread, else the
  // /proc listing is used.
  if (run.err && run.exit.Success() && run.stdout_data.find("Thread") != std::string::npos) {
    return "--- thread stacks of " + std::to_string(pid) + "\n" + run.stdout_data;
  }
  std::string why = !run.err ? run.err.error().Message() : run.exit.ToString();
  return "--- threads of " + std::to_string(pid) + " (gdb gave no stacks: " + why + ")\n" + procThreads(pid);
}

}  // namespace tavrel::testing
