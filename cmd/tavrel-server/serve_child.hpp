// serve_child.hpp: the real tavrel-server serve program as a child process on
// 127.0.0.1, for tests and benchmarks of the programs that talk to it
// (test-only).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::server::test {

struct ServeChild {
  base::Child child;
  int port = 0;
};

// Starts program's serve on state, listening on 127.0.0.1:port (0: one the
// system picks), and waits up to 10 s for the port it bound, which it names in
// port_file (removed first). A child that ends first, or a port that never
// comes, is an error; the child is then killed and reaped.
[[nodiscard]] inline base::Result<ServeChild> StartServe(const std::filesystem::path& program,
                                                         const std::filesystem::path& state,
                                                         const std::filesystem::path& port_file, int port = 0) {
  std::error_code ec;
  std::filesystem::remove(port_file, ec);
  base::ProcessSpec spec{.program = program,
                         .args = {"serve", state.string(), "--listen", "127.0.0.1:" + std::to_string(port),
                                  "--port-file", port_file.string()}};
  ServeChild out{.child = TAVREL_TRY(base::Child::Start(
                     spec, {.in = base::Stdio::Null(), .out = base::Stdio::Null(), .err = base::Stdio::Inherit()}))};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // serve writes the file atomically: once it exists it is whole.
    if (std::filesystem::exists(port_file)) {
      out.port = std::stoi(std::string(base::TrimSpace(testing::ReadFile(port_file))));
      return out;
    }
    if (out.child.Ended()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool ended = out.child.Ended();
  out.child.Kill();
  base::IgnoreError(out.child.Wait(), "a killed server's status tells nothing");
  return base::Fail(ended ? "tavrel-server serve ended before it listened"
                          : "tavrel-server serve did not write its port");
}

}  // namespace tavrel::server::test
