// page_reports.hpp: the reports of a page's test script (test-only): the
// page events "tavrel:test.*" that tavrel-gui appends to its test report, one
// JSON line each, read back and waited for.
#pragma once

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

#include "pkg/base/json.hpp"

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

}  // namespace tavrel::shell::testing
