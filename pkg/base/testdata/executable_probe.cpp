// executable_probe.cpp: asks for its executable's path at start, waits for
// one line on standard input (while its test renames the file), then prints
// the path asked for again and /proc/self/exe, one per line.
#include <filesystem>
#include <iostream>
#include <string>

#include "pkg/base/executable.hpp"

int main() {
  tavrel::base::IgnoreError(tavrel::base::ExecutablePath(), "asked only so that it is captured now");
  std::cout << "started" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  std::error_code ec;
  const auto captured = tavrel::base::ExecutablePath();
  std::cout << (captured ? captured->string() : captured.error().Message()) << "\n"
            << std::filesystem::read_symlink("/proc/self/exe", ec).string() << std::endl;
  return 0;
}
