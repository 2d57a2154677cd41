/*
 * Runs a helper program with the single argument "version", gathers its standard output under a
 * size cap and judges the collected text against the daemon's version text. Running and judging
 * are separate steps, so the judgement also works on text that came from elsewhere. It goes from
 * the outside in, through JSON shape, schema and status, helper release, features and last the
 * daemon's release, and returns the first failure. Each query has its own buffer and deadline, so
 * nothing is carried from one call to the next.
 */
#include "pkg/anchorbridge/helper_version.hpp"

#include <algorithm>
#include <chrono>

#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::anchorbridge {

namespace {

using namespace std::chrono_literals;

constexpr auto kVersionTimeout = 10s;

// Three non-empty runs of decimal digits separated by dots, nothing else.
bool IsRelease(std::string_view s) {
  int runs = 0;
  size_t at = 0;
  while (true) {
    size_t start = at;
    while (at < s.size() && base::IsAsciiDigit(s[at])) at++;
    // No digit was read, so this run is empty: in "0..0" the second run starts on the second dot.
    // Text that is empty or ends in a dot fails here too.
    if (at == start) return false;
    runs++;
    if (at == s.size()) return runs == 3;
    if (s[at] != '.' || runs == 3) return false;
    at++;
  }
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

base::Result<size_t> anchorVersionOutput::Write(std::string_view bytes) {
  // Subtracting from the limit cannot wrap, because this check keeps buf_ from ever growing past
  // kLimit.
  if (bytes.size() > kLimit - buf_.size()) return base::Fail("CFAPI version answer exceeds 64 KiB");
  buf_.append(bytes);
  return bytes.size();
}

base::Status validateAnchorVersion(std::string_view raw, std::string_view daemon_version) {
  // The answer is at most 64 KiB by construction; the cap only refuses a
  // caller that hands in more.
  auto doc = base::json::Decode(raw, {.max_bytes = anchorVersionOutput::kLimit});
  if (!doc || !doc->is_object()) return base::Fail("CFAPI version answer is not one valid JSON object");
  const auto ok = doc->find("ok");
  const auto schema = doc->find("schema");
  if (ok == doc->end() || !ok->is_boolean() || !ok->get<bool>() || schema == doc->end() || !schema->is_string() ||
      schema->get<std::string>() != "tavrel.cfapi/v1") {
    return base::Fail("CFAPI version answer has an unsupported schema or failure status");
  }
  const auto version = doc->find("version");
  if (version == doc->end() || !version->is_string() || !IsRelease(version->get<std::string>())) {
    return base::Fail("CFAPI helper has no valid product version");
  }
  const std::string helper_release = version->get<std::string>();
  const auto features = doc->find("features");
  // A "features" value that is absent or not an array counts as an empty list, so the first
  // required name is the one reported.
  for (std::string_view want : requiredAnchorFeatures) {
    const bool present = features != doc->end() && features->is_array() &&
                         std::any_of(features->begin(), features->end(), [&](const base::json::Value& f) {
                           return f.is_string() && f.get<std::string>() == want;
                         });
    if (!present) return base::Fail(base::Errorf("CFAPI helper lacks feature %s", want));
  }
  // Without a "+", find gives npos and substr takes the whole text; "dev+r5" becomes "dev".
  const std::string_view daemon_release = TrimSpace(daemon_version.substr(0, daemon_version.find('+')));
  if (daemon_release == "dev") return base::Ok();
  if (!IsRelease(daemon_release)) return base::Fail("CFAPI daemon has no valid product version");
  if (helper_release != daemon_release) {
    return base::Fail(base::Errorf("CFAPI helper release %s differs from daemon %s", helper_release, daemon_release));
  }
  return base::Ok();
}

base::Status anchorHelperCompatible(const base::Context& ctx, const std::filesystem::path& helper,
                                    std::string_view daemon_version) {
  // Derived from the caller's context, so whichever deadline comes first ends the run.
  auto [run_ctx, cancel] = base::Context::WithTimeout(ctx, kVersionTimeout);
  anchorVersionOutput out;
  base::ProcessSpec spec;
  spec.program = helper;
  spec.args = {"version"};
  base::RunOptions opts;
  opts.max_stderr = 0;
  opts.wait_delay = 1s;
  opts.on_stdout_line = [&out](std::string_view piece, base::ChildInput&) -> base::Result<base::LineVerdict> {
    TAVREL_TRY(out.Write(piece));
    return base::LineVerdict::kConsume;
  };
  auto run = base::Run(run_ctx, spec, opts);
  cancel();
  // Comes before the answer is looked at: a helper that prints a good answer and then exits with 1
  // is still a failed query.
  if (auto st = run.Check(); !st) return base::Fail(base::Errorf("CFAPI version query failed: %w", st.error()));
  return validateAnchorVersion(out.bytes(), daemon_version);
}

}  // namespace tavrel::anchorbridge
