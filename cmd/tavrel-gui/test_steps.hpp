// test_steps.hpp: the steps a test hands the program's test switch one at a
// time (test-only), so that the test clicks again when it must, as a user
// would: each step is a JSON file the program's test script runs in turn.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/gui/shell/page_reports.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::gui::testing {

class Steps {
 public:
  explicit Steps(std::filesystem::path dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }
  void Add(const base::json::Value& step) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / (std::to_string(++n_) + ".json"), base::json::Encode(step)));
  }
  void Click(const std::string& window, const std::string& selector) {
    Add({{"emit", window}, {"event", "tavrel:test.go"}, {"data", {{"click", selector}}}});
  }
  void End() { Add({{"end", true}}); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  int n_ = 0;
};

// Makes the gesture on the main page until it is accepted, as a user
// clicks again when a gesture crossed a newer view; the index of the
// report after the answer, nullopt when it never was.
inline std::optional<size_t> AcceptedGesture(Steps& steps, shell::testing::PageReports& reports,
                                             const base::json::Value& trigger, std::chrono::seconds limit) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const size_t from = reports.Count();
    steps.Add({{"emit", "tavrel-main"}, {"event", "tavrel:test.go"}, {"data", {{"trigger", trigger}}}});
    auto answer = reports.WaitFor(from, "answer", limit, [](const base::json::Value&) { return true; });
    if (!answer) return std::nullopt;
    if (answer->second["answer"]["accepted"] == true) return answer->first + 1;
  }
  return std::nullopt;
}

}  // namespace tavrel::gui::testing
