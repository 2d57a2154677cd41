// test_support.hpp: helpers for the tests of the activity records.
#pragma once

#include <string>
#include <vector>

#include "pkg/activity/entry.hpp"

namespace tavrel::activity::testsupport {

// The paths of entries, in order, for comparing with a list.
inline std::vector<std::string> Paths(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.Path);
  return out;
}

}  // namespace tavrel::activity::testsupport
