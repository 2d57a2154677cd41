// bench_tree.hpp: the folders of a repository-like tree for benchmarks
// (test-only): ten areas, a hundred and fifty teams spread over them, and
// parts spread over the teams, so that paths run one to three folders deep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::testing {

// count folder paths, each after its parent.
inline std::vector<std::string> BenchFolders(int64_t count) {
  std::vector<std::string> dirs;
  dirs.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int64_t d = 0; d < count; ++d) {
    if (d < 10) {
      dirs.push_back("area-" + std::to_string(d));
    } else if (d < 160) {
      dirs.push_back(dirs[static_cast<size_t>(d % 10)] + "/team-" + std::to_string(d));
    } else {
      dirs.push_back(dirs[static_cast<size_t>(10 + d % 150)] + "/part-" + std::to_string(d));
    }
  }
  return dirs;
}

}  // namespace tavrel::testing
