#include "pkg/base/flags.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "pkg/base/format.hpp"

namespace tavrel::base {
namespace {

bool ParseInt(std::string_view text, int& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

}  // namespace

void FlagSet::Add(Flag f) {
  auto at = std::lower_bound(flags_.begin(), flags_.end(), f.name,
                             [](const Flag& a, const std::string& n) { return a.name < n; });
  flags_.insert(at, std::move(f));
}

void FlagSet::String(std::string name, std::string* target, std::string help) {
  Flag f{std::move(name), false, target, nullptr, std::move(help), ""};
  if (!target->empty()) f.default_text = Sprintf("%q", *target);
  Add(std::move(f));
}

void FlagSet::Int(std::string name, int* target, std::string help) {
  Flag f{std::move(name), true, nullptr, target, std::move(help), ""};
  if (*target != 0) f.default_text = std::to_string(*target);
  Add(std::move(f));
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  Outcome out;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view a = args[i];
    if (a.size() < 2 || a.front() != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      out.problem = Sprintf("bad flag syntax: %s", a);
      return out;
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    ++i;
    if (name == "h" || name == "help") {
      out.help = true;
      return out;
    }
    auto flag = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (flag == flags_.end()) {
      out.problem = Sprintf("flag provided but not defined: -%s", name);
      return out;
    }
    if (!value) {
      if (i >= args.size()) {
        out.problem = Sprintf("flag needs an argument: -%s", name);
        return out;
      }
      value = args[i++];
    }
    if (flag->is_int) {
      int v = 0;
      if (!ParseInt(*value, v)) {
        out.problem = Sprintf("invalid value %q for flag -%s: parse error", *value, name);
        return out;
      }
      *flag->num = v;
    } else {
      *flag->str = std::string(*value);
    }
  }
  out.ok = true;
  out.next = i;
  return out;
}

std::string FlagSet::Usage() const {
  std::string s = Sprintf("Usage of %s:\n", name_);
  for (const Flag& f : flags_) {
    s += Sprintf("  -%s %s\n    \t%s", f.name, f.is_int ? "int" : "string", f.help);
    if (!f.default_text.empty()) s += Sprintf(" (default %s)", f.default_text);
    s += "\n";
  }
  return s;
}

std::string FlagSet::Report(const Outcome& outcome) const {
  if (outcome.help || outcome.problem.empty()) return Usage();
  return outcome.problem + "\n" + Usage();
}

}  // namespace tavrel::base
