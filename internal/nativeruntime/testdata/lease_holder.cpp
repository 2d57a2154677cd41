// lease_holder.cpp: holds a runtime lease or the cache guard in a process of
// its own until its standard input closes.
//   lease_holder acquire <cache> <archive-file>   prints the helper's path
//   lease_holder guard <managed>                  prints "guarded"
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

#include "internal/nativeruntime/lease.hpp"
#include "internal/testing/temp_dir.hpp"

using namespace tavrel;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  nativeruntime::Lease lease;
  base::UniqueFd guard;
  if (mode == "acquire" && argc == 4) {
    const std::string archive = testing::ReadFile(argv[3]);
    auto r = nativeruntime::Acquire(base::Context::Background(), argv[2], archive);
    if (!r) {
      std::cout << "error: " << r.error().Message() << std::endl;
      return 1;
    }
    lease = std::move(*r);
    std::cout << lease.Path().string() << std::endl;
  } else if (mode == "guard") {
    auto r = nativeruntime::detail::Guard(base::Context::Background(), argv[2]);
    if (!r) {
      std::cout << "error: " << r.error().Message() << std::endl;
      return 1;
    }
    guard = std::move(*r);
    std::cout << "guarded" << std::endl;
  } else {
    return 2;
  }
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
