// descriptors.hpp: the descriptors this process holds open on a folder, on
// anything below it, or on a folder on its way from the root: what code
// that pins folders would leave behind. A count of every descriptor of the
// process would also count what its other threads open meanwhile (a pipe
// for a child, a socket of a client), and fail a test now and then.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tavrel::testing {

inline size_t DescriptorsOnTheWayTo(const std::filesystem::path& dir) {
  const std::string d = dir.lexically_normal().string();
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (link_ec || target.empty() || target.front() != '/') continue;
    const bool on_the_way =
        d.starts_with(target) && (target == "/" || d.size() == target.size() || d[target.size()] == '/');
    if (on_the_way || target.starts_with(d + "/")) n++;
  }
  return n;
}

}  // namespace tavrel::testing
