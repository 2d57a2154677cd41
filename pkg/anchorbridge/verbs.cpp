// verbs.cpp: running one verb of the cloud-files helper and reading its
// answer.
#include "pkg/anchorbridge/verbs.hpp"

#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unicode.hpp"

extern char** environ;

namespace tavrel::anchorbridge {

namespace {

namespace json = base::json;

// The largest answer read: a file-states answer for thousands of paths
// stays far below it.
constexpr size_t kAnswerLimit = 8 << 20;

// Fills a from one JSON object and calls itself for the elements of "states". The first wrong
// member ends the read and may leave a half filled, which is why decodeCfapiAnswer returns it only
// after success.
base::Status ReadAnswer(const json::Value& v, cfapiAnswer& a) {
  json::ObjectReader r(v, "cfapi answer");
  if (const json::Value* features = TAVREL_TRY(r.OptionalArray("features"))) {
    for (const json::Value& f : *features) {
      if (!f.is_string()) return base::Fail("cfapi answer: member \"features\" must hold texts");
      a.features.push_back(f.get<std::string>());
    }
  }
  // An answer that leaves "ok" out counts as a refusal.
  a.ok = TAVREL_TRY(r.OptionalBool("ok")).value_or(false);
  const std::pair<std::string_view, std::string*> texts[] = {
      {"detail", &a.detail}, {"error", &a.error},       {"hresult", &a.hresult}, {"provider", &a.provider},
      {"usn", &a.usn},       {"identity", &a.identity}, {"file_id", &a.file_id},
  };
  for (const auto& [key, out] : texts) *out = TAVREL_TRY(r.OptionalString(key)).value_or("");
  const std::pair<std::string_view, bool*> flags[] = {
      {"ours", &a.ours},       {"placeholder", &a.placeholder}, {"directory", &a.directory},
      {"partial", &a.partial}, {"in_sync", &a.in_sync},         {"local", &a.local},
  };
  for (const auto& [key, out] : flags) *out = TAVREL_TRY(r.OptionalBool(key)).value_or(false);
  a.status = TAVREL_TRY(r.OptionalInt("status")).value_or(0);
  a.on_disk = TAVREL_TRY(r.OptionalInt("on_disk")).value_or(0);
  a.modified = TAVREL_TRY(r.OptionalInt("modified")).value_or(0);
  // Kept optional, unlike the numbers above, so that a reported size of 0 differs from no size.
  a.size = TAVREL_TRY(r.OptionalInt("size"));
  if (const json::Value* states = TAVREL_TRY(r.OptionalArray("states"))) {
    for (const json::Value& s : *states) {
      cfapiAnswer one;
      // A fault in one nested state fails the whole answer.
      TAVREL_TRY(ReadAnswer(s, one));
      a.states.push_back(std::move(one));
    }
  }
  return base::Ok();
}

// Guards against an empty list, where front() is undefined. The view points into args.
std::string_view VerbOf(const std::vector<std::string>& args) {
  return args.empty() ? std::string_view() : std::string_view(args.front());
}

}  // namespace

base::Result<cfapiAnswer> decodeCfapiAnswer(std::string_view text) {
  // With duplicates refused, a document holding both "ok":true and "ok":false cannot be read
  // either way.
  auto v = TAVREL_TRY(json::Decode(text, {.max_bytes = kAnswerLimit, .reject_duplicate_keys = true}));
  cfapiAnswer a;
  TAVREL_TRY(ReadAnswer(v, a));
  return a;
}

std::vector<std::string> helperEnvironment(const std::vector<environmentChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    const std::string_view kv = *e;
    // An entry without '=' is compared whole, since find then gives npos.
    const std::string_view name = kv.substr(0, kv.find('='));
    bool changed = false;
    for (const auto& [n, value] : changes) changed = changed || base::EqualFold(name, n);
    if (!changed) env.emplace_back(kv);
  }
  // Runs after the old entries are filtered, so a new value is not itself taken out; a change
  // without a value only removes.
  for (const auto& [n, value] : changes) {
    if (value) env.push_back(n + "=" + *value);
  }
  return env;
}

base::Result<cfapiAnswer> runCfapiVerb(const base::Context& ctx, const std::filesystem::path& helper,
                                       const std::string& stdin_text, const std::vector<std::string>& args,
                                       const verbOptions& options) {
  base::ProcessSpec spec;
  spec.program = helper;
  spec.args = args;
  if (!options.environment.empty()) spec.env = helperEnvironment(options.environment);
  base::RunOptions run;
  if (!stdin_text.empty()) run.stdin_data = stdin_text;
  // One byte above the limit leaves room for an answer of exactly 8388608 bytes and the newline
  // that is trimmed before decoding.
  run.max_stdout = kAnswerLimit + 1;
  run.max_stderr = options.standard_error != nullptr ? size_t{64} << 10 : 0;
  run.wait_delay = std::chrono::seconds(1);
  base::RunResult r = base::Run(ctx, spec, run);
  if (options.standard_error != nullptr) *options.standard_error = std::move(r.stderr_data);
  const std::string verb(VerbOf(args));
  // Cut output is refused before decoding, because its front could still parse, for instance a
  // short document followed by megabytes of spaces.
  auto answer = r.stdout_truncated ? base::Result<cfapiAnswer>(base::Fail("answer exceeds 8 MiB"))
                                   : decodeCfapiAnswer(base::TrimSpace(r.stdout_data));
  if (answer) return answer;
  // The process failure is named first: a helper that printed nothing and exited with 3 yields
  // "exit status 3", not a complaint about empty JSON.
  if (auto st = r.Check(); !st) return base::Fail(base::Errorf("tavrel-cfapi %s: %v", verb, st.error()));
  return base::Fail(base::Errorf("tavrel-cfapi %s: unreadable answer: %v", verb, answer.error()));
}

}  // namespace tavrel::anchorbridge
