// gate_holder.cpp: takes one publication slot or repository lock and holds it.
//
//   runtime_gate_holder <lock root> slot <k>
//   runtime_gate_holder <lock root> repo <url>
//
// Prints "held N" (N the slot number, 1 for a repository lock) once the lock
// is held, keeps it until its standard input reaches end of file, releases it
// and prints "released". Killing it leaves the lock behind, as a crashed
// daemon would.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

#include "pkg/base/context.hpp"
#include "pkg/runtime/host_gate.hpp"

namespace {

// The slot whose owner file names this process.
int HeldSlot(const std::string& root, int k) {
  std::string pid = std::to_string(::getpid()) + " ";
  for (int slot = 1; slot <= k; ++slot) {
    std::ifstream in(root + "/global/slot." + std::to_string(slot) + "/owner");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.rfind(pid, 0) == 0) return slot;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <lock root> slot <k> | repo <url>\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  std::string kind = argv[2];
  auto ctx = base::Context::Background();
  base::Result<runtime::Release> release;
  int n = 1;
  if (kind == "slot") {
    int k = std::atoi(argv[3]);
    release = runtime::NewHostGate(k, root)->Acquire(ctx);
    if (release) n = HeldSlot(root, k);
  } else if (kind == "repo") {
    release = runtime::NewRepoMutex(root)->Lock(ctx, argv[3]);
  } else {
    std::fprintf(stderr, "unknown lock kind %s\n", kind.c_str());
    return 2;
  }
  if (!release) {
    std::fprintf(stderr, "%s\n", release.error().Message().c_str());
    return 1;
  }
  std::printf("held %d\n", n);
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  (*release)();
  std::printf("released\n");
  std::fflush(stdout);
  return 0;
}
