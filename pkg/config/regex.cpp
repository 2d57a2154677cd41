// regex.cpp: compiling shout patterns.
#include "pkg/config/regex.hpp"

#include "pkg/base/unicode.hpp"
#include "pkg/config/document.hpp"

namespace tavrel::config {
namespace {

RE2::Options QuietOptions() {
  // Compile failures are reported as values; RE2 must not log them too.
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

std::shared_ptr<const re2::RE2> MustCompileRegex(const std::vector<std::string>& patterns) {
  std::string joined;
  for (const std::string& raw : patterns) {
    const std::string_view p = base::TrimSpace(raw);
    if (p.empty()) continue;
    if (!joined.empty()) joined += '|';
    // The group confines inline flags to their own pattern: "(?i)fire" does not make the next
    // pattern ignore case.
    joined += "(?:";
    joined.append(p);
    joined += ')';
  }
  if (!joined.empty()) {
    auto re = std::make_shared<const re2::RE2>(joined, QuietOptions());
    // One bad pattern spoils the whole join: with "(unclosed" and "sound", even "sound" no longer
    // matches.
    if (re->ok()) return re;
  }
  // "$" asserts the end of the text here, and no "a" can follow that.
  return std::make_shared<const re2::RE2>("$a", QuietOptions());
}

base::Status CheckRegex(std::string_view pattern) {
  // The pattern is compiled untrimmed and ungrouped, so the error text refers to it as given.
  const re2::RE2 re(pattern, QuietOptions());
  if (!re.ok()) return base::Fail("error parsing regexp: " + re.error());
  return base::Ok();
}

}  // namespace tavrel::config
