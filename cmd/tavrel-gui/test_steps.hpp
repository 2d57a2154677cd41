// test_steps.hpp: the steps a test hands the program's test switch one at a
// time (test-only), so that the test clicks again when it must, as a user
// would: each step is a JSON file the program's test script runs in turn.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace tavrel::gui::testing
