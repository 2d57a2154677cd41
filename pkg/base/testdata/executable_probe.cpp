// executable_probe.cpp: captures its executable's path at start, waits for
// one line on standard input (while its test renames the file), then prints
// the captured path and /proc/self/exe, one per line.
#include <filesystem>
#include <iostream>
#include <string>

#include "pkg/base/executable.hpp"

int main() {
  const auto captured = tavrel::base::ExecutablePath();
  std::cout << "started" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  std::error_code ec;
  std::cout << (captured ? captured->string() : captured.error().Message()) << "\n"
            << std::filesystem::read_symlink("/proc/self/exe", ec).string() << std::endl;
  return 0;
}
