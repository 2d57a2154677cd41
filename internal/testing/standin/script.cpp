/*
 * Decodes a JSON script into rules and steps, then plays them on client connections. ParseScript
 * does all the checking up front, so Play can go through the steps without judging them again. For
 * each connection the function from Playbook::Script decodes the request line, Take picks a rule
 * and counts its use, and Play writes that rule's steps in order. The use counts are the one thing
 * connections change in common; the rules stay constant after construction.
 */
#include "internal/testing/standin/script.hpp"

#include <thread>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/contractwire/test_support.hpp"
#include "pkg/contractwire/wire.hpp"

namespace tavrel::testing::standin {

namespace cv1 = contract::v1;
namespace json = base::json;
using contractwire::testsupport::Soon;

namespace {

constexpr char kFixedTimestamp[] = "2026-01-02T03:04:05Z";

// A member of any JSON kind, compactly written; empty when absent.
cv1::RawJSON AnyMember(json::ObjectReader& r, const json::Value& v, std::string_view key) {
  // Marks the key as known even when it is absent, so that the strict Finish in ParseStep accepts
  // it.
  r.Accept(key);
  auto it = v.find(std::string(key));
  return it == v.end() ? cv1::RawJSON{} : cv1::RawJSON(json::Encode(*it));
}

// No cut and a cut of 0 differ: 0 writes nothing and still ends the connection. A negative number
// is refused before the cast, which would turn it into a huge size.
base::Result<std::optional<size_t>> Cut(json::ObjectReader& r) {
  auto cut = TAVREL_TRY(r.OptionalInt("cut"));
  if (!cut) return std::optional<size_t>();
  if (*cut < 0) return base::Fail("cut: negative");
  return std::optional<size_t>(static_cast<size_t>(*cut));
}

// The number at serves error messages only. Each branch reads just the members its kind allows and
// leaves the other fields of the step at their defaults.
base::Result<ScriptStep> ParseStep(const json::Value& v, size_t at) {
  json::ObjectReader r(v, base::Sprintf("step %d", static_cast<int>(at)));
  const std::string what = TAVREL_TRY(r.String("do"));
  ScriptStep s;
  if (what == "answer") {
    s.kind = ScriptStep::Kind::kAnswer;
    s.result = AnyMember(r, v, "result");
    s.request_id = TAVREL_TRY(r.OptionalString("request_id"));
    s.cut = TAVREL_TRY(Cut(r));
  } else if (what == "refuse") {
    s.kind = ScriptStep::Kind::kRefuse;
    s.error.code = TAVREL_TRY(r.String("code"));
    s.error.message_key = TAVREL_TRY(r.OptionalString("message_key")).value_or("");
    s.error.severity = TAVREL_TRY(r.OptionalString("severity")).value_or("");
    s.error.hint = TAVREL_TRY(r.OptionalString("hint")).value_or("");
    if (const json::Value* details = TAVREL_TRY(r.OptionalObject("details"))) {
      for (const auto& [k, d] : details->items()) {
        if (!d.is_string())
          return base::Fail(base::Sprintf("step %d: details: %s is not a text", static_cast<int>(at), k));
        s.error.details[k] = d.get<std::string>();
      }
    }
    s.request_id = TAVREL_TRY(r.OptionalString("request_id"));
    s.cut = TAVREL_TRY(Cut(r));
  } else if (what == "event") {
    s.kind = ScriptStep::Kind::kEvent;
    s.event.protocol = std::string(cv1::kProtocol);
    s.event.sequence = TAVREL_TRY(r.Int("sequence"));
    // The identifier is derived from the sequence, so a script cannot set the two apart.
    s.event.event_id = cv1::EventID(s.event.sequence);
    s.event.type = TAVREL_TRY(r.String("type"));
    s.event.repo_id = TAVREL_TRY(r.OptionalString("repo_id")).value_or("");
    s.event.timestamp = TAVREL_TRY(r.OptionalString("timestamp")).value_or(kFixedTimestamp);
    s.event.payload = AnyMember(r, v, "payload");
    s.cut = TAVREL_TRY(Cut(r));
  } else if (what == "line") {
    s.kind = ScriptStep::Kind::kLine;
    s.text = TAVREL_TRY(r.String("text"));
    s.cut = TAVREL_TRY(Cut(r));
  } else if (what == "stall") {
    s.kind = ScriptStep::Kind::kStall;
    // Without "ms" the field stays empty, which Play takes as a wait until the stop; 0 goes
    // straight on to the next step.
    if (auto ms = TAVREL_TRY(r.OptionalInt("ms"))) s.stall = std::chrono::milliseconds(*ms);
  } else if (what == "await_close") {
    s.kind = ScriptStep::Kind::kAwaitClose;
  } else {
    return base::Fail(base::Sprintf("step %d: unknown do %q", static_cast<int>(at), what));
  }
  // Has to come after the branches, since what they read decides which members are known: "text"
  // in a "stall" step is refused here.
  TAVREL_TRY(r.Finish(true));
  return s;
}

// Writes line, or its first cut bytes; false when the connection is to end.
bool Send(int fd, std::string line, const std::optional<size_t>& cut) {
  // The line feed counts too: of a 7-byte line "abcdef" plus line feed, cut 3 sends "abc", cut 6
  // drops only the line feed, and 7 or more sends it whole.
  if (cut && *cut < line.size()) line.resize(*cut);
  auto st = contractwire::WriteAll(fd, line, Soon());
  // A cut ends the connection even when it was longer than the line and nothing was lost.
  return st.has_value() && !cut;
}

}  // namespace

base::Result<std::vector<ScriptRule>> ParseScript(std::string_view text) {
  const json::Value v = TAVREL_TRY(json::Decode(text, {.max_bytes = 1 << 20, .reject_duplicate_keys = true}));
  json::ObjectReader top(v, "script");
  const json::Value* rules = TAVREL_TRY(top.OptionalArray("rules"));
  TAVREL_TRY(top.Finish(true));
  // An empty "rules" array passes and gives a playbook that answers nothing; only a missing one is
  // refused.
  if (!rules) return base::Fail("script: no rules");
  std::vector<ScriptRule> out;
  size_t step_no = 0;
  for (const json::Value& rv : *rules) {
    json::ObjectReader r(rv, base::Sprintf("rule %d", static_cast<int>(out.size())));
    ScriptRule rule;
    rule.command = TAVREL_TRY(r.OptionalString("command"));
    // With 0 the rule is never taken, as its use count of 0 has already reached the limit.
    if (auto times = TAVREL_TRY(r.OptionalInt("times"))) rule.times = static_cast<int>(*times);
    const json::Value* steps = TAVREL_TRY(r.OptionalArray("steps"));
    TAVREL_TRY(r.Finish(true));
    if (steps) {
      // Steps are numbered through the whole script: after a first rule with two steps, the next
      // rule's first step is reported as step 2.
      for (const json::Value& sv : *steps) rule.steps.push_back(TAVREL_TRY(ParseStep(sv, step_no++)));
    }
    out.push_back(std::move(rule));
  }
  return out;
}

ScriptedDaemon::Script Playbook::Script() {
  return [this](int fd, const std::string& line, const base::Signal& stop) {
    auto req = cv1::DecodeRequest(line);
    // Returns before Take, so a line that is no request uses up no rule.
    if (!req) return;
    // Play runs after Take has let go of the lock, so a stalled connection does not keep others
    // from their rules. The pointer stays good because rules_ is const.
    if (const ScriptRule* rule = Take(req->command)) Play(fd, *req, *rule, stop);
  };
}

// Script order decides. With a "times": 1 rule before an unlimited one for the same command, the
// first request raises the count from 0 to 1, and the second finds 1 >= 1 and falls through to the
// later rule.
const ScriptRule* Playbook::Take(const std::string& command) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < rules_.size(); ++i) {
    const ScriptRule& r = rules_[i];
    if (r.command && *r.command != command) continue;
    if (r.times && used_[i] >= *r.times) continue;
    // Counted under the same lock as the check, so two connections cannot both get a rule's last
    // use.
    ++used_[i];
    return &r;
  }
  return nullptr;
}

// Every return in here ends the connection, because the caller closes it once the script is over.
void Playbook::Play(int fd, const cv1::Request& req, const ScriptRule& rule, const base::Signal& stop) const {
  for (const ScriptStep& s : rule.steps) {
    switch (s.kind) {
      case ScriptStep::Kind::kAnswer: {
        const auto answer = cv1::OkResponse(s.request_id.value_or(req.request_id), s.result);
        if (!Send(fd, cv1::EncodeResponse(answer) + "\n", s.cut)) return;
        break;
      }
      case ScriptStep::Kind::kRefuse: {
        const auto answer = cv1::ErrorResponse(s.request_id.value_or(req.request_id), s.error);
        if (!Send(fd, cv1::EncodeResponse(answer) + "\n", s.cut)) return;
        break;
      }
      case ScriptStep::Kind::kEvent:
        if (!Send(fd, cv1::EncodeEvent(s.event) + "\n", s.cut)) return;
        break;
      case ScriptStep::Kind::kLine:
        if (!Send(fd, s.text + "\n", s.cut)) return;
        break;
      case ScriptStep::Kind::kStall: {
        if (!s.stall) {
          WaitForStop(stop);
          return;
        }
        const auto until = std::chrono::steady_clock::now() + *s.stall;
        while (!stop.Fired() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The loop also ends at the deadline; only a stop skips the remaining steps.
        if (stop.Fired()) return;
        break;
      }
      // Steps after this one are not played, whichever way the wait ends.
      case ScriptStep::Kind::kAwaitClose: WaitForClientClose(fd, stop); return;
    }
  }
}

}  // namespace tavrel::testing::standin
