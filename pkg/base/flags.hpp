// flags.hpp: command-line flags as the programs of this system read them.
//
// One or two leading dashes, the value as the next argument or after "=";
// parsing stops at the first argument that is not a flag, or after "--".
// "-h" and "-help" ask for the summary. The summary lists the flags by name:
// "  -name type\n    \thelp (default value)\n", string defaults quoted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The target's value when Parse starts is the flag's default.
  void String(std::string name, std::string* target, std::string help);
  void Int(std::string name, int* target, std::string help);

  struct Outcome {
    bool ok = false;
    bool help = false;    // -h or -help (not ok)
    std::string problem;  // what was wrong (not ok, not help)
    size_t next = 0;      // index of the first argument after the flags (ok)
  };
  Outcome Parse(const std::vector<std::string>& args);

  // "Usage of <name>:\n" and the summary.
  std::string Usage() const;
  // What a program prints to standard error for a failed Parse: the
  // problem, a line feed and the usage; or the usage alone after -h.
  std::string Report(const Outcome& outcome) const;

 private:
  struct Flag {
    std::string name;
    bool is_int = false;
    std::string* str = nullptr;
    int* num = nullptr;
    std::string help;
    std::string default_text;  // empty: no "(default ...)"
  };
  std::string name_;
  std::vector<Flag> flags_;  // sorted by name
  void Add(Flag f);
};

}  // namespace tavrel::base
