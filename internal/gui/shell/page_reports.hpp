// page_reports.hpp: the reports of a page's test script (test-only): the
// page events "tavrel:test.*" that tavrel-gui appends to its test report, one
// JSON line each, read back and waited for.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::shell::testing {

class PageReports {
 public:
  explicit PageReports(std::filesystem::path file) : file_(std::move(file)) {}
  // The first report from index from on of that kind passing pred; the
  // reports are read at least once, however short the limit.
  std::optional<std::pair<size_t, base::json::Value>> WaitFor(
      size_t from, std::string_view kind, std::chrono::seconds limit,
      const std::function<bool(const base::json::Value&)>& pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::vector<base::json::Value> all = Read();
      for (size_t i = from; i < all.size(); ++i) {
        if (all[i]["event"] == "tavrel:test." + std::string(kind) && pred(all[i]["data"])) {
          return std::make_pair(i, all[i]["data"]);
        }
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Every report of that kind so far, in order.
  std::vector<base::json::Value> All(std::string_view kind) {
    std::vector<base::json::Value> out;
    for (base::json::Value& v : Read()) {
      if (v["event"] == "tavrel:test." + std::string(kind)) out.push_back(std::move(v["data"]));
    }
    return out;
  }
  // The number of reports so far, of every kind: the index the next one
  // takes.
  size_t Count() { return Read().size(); }
  const std::filesystem::path& path() const { return file_; }
  std::string Dump() {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::vector<base::json::Value> Read() {
    std::vector<base::json::Value> out;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
      base::Result<base::json::Value> v = base::json::Decode(line);
      if (v) out.push_back(*v);
    }
    return out;
  }
  std::filesystem::path file_;
};

// The real program started for a page test: the page script script_file and
// its report file, the environment's own variables but those that env sets
// (NAME=value) besides, its output in log_file.
inline base::Result<base::Child> StartPageTestProgram(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& script_file,
                                                      const std::filesystem::path& report_file,
                                                      const std::filesystem::path& log_file,
                                                      const std::vector<std::string>& env_set = {}) {
  std::vector<std::string> env;
  auto set_here = [&](std::string_view var) {
    for (const std::string& e : env_set) {
      if (var.starts_with(e.substr(0, e.find('=') + 1))) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!set_here(*e)) env.emplace_back(*e);
  }
  env.insert(env.end(), env_set.begin(), env_set.end());
  env.push_back("TAVREL_GUI_TEST_SCRIPT=" + script_file.string());
  env.push_back("TAVREL_GUI_TEST_REPORT=" + report_file.string());
  env.push_back("NO_AT_BRIDGE=1");
  const int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return base::Fail(base::Errorf("open %s", log_file.string()));
  base::Result<base::Child> child =
      base::Child::Start({.program = program.string(), .args = args, .env = env},
                         {.in = base::Stdio::Null(), .out = base::Stdio::Fd(log), .err = base::Stdio::Fd(log)});
  ::close(log);
  return child;
}

}  // namespace tavrel::shell::testing
