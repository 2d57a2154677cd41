// script.hpp: what the scripted daemon program plays, read from a small
// JSON file (test-only). The file is one object:
//
//   {"rules": [{"command": "events.subscribe", "times": 1, "steps": [...]},
//              ...]}
//
// A connection's request goes to the first rule that names its command (a
// rule without "command" takes every one) and has uses left ("times"; none:
// no limit); its steps are played in order, then the connection is closed.
// A request no rule takes, or a line that is no request, is closed on
// without an answer. Each step is an object with "do":
//
//   "answer"  a successful answer: "result" (any JSON; none: no result),
//             "request_id" (another request's identifier; none: the
//             request's own)
//   "refuse"  an error answer: "code", "message_key", "severity", "hint",
//             "details" (an object of texts), "request_id" as for "answer"
//   "event"   an event line: "sequence", "type", "repo_id", "payload" (any
//             JSON), "timestamp" (none: a fixed one); a sequence gap is two
//             events whose numbers do not follow
//   "line"    "text" and a line feed, as they are (a garbage line)
//   "stall"   waits "ms" milliseconds, or without "ms" until the program
//             stops
//   "await_close"  reads and drops what the client sends until it closes
//
// "answer", "refuse", "event" and "line" take "cut": only that many bytes
// of the line are written, then the connection is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/standin/scripted_daemon.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/envelope.hpp"

namespace tavrel::testing::standin {

struct ScriptStep {
  enum class Kind { kAnswer, kRefuse, kEvent, kLine, kStall, kAwaitClose };
  Kind kind = Kind::kAnswer;
  contract::v1::RawJSON result;                    // kAnswer
  std::optional<std::string> request_id;           // kAnswer, kRefuse
  contract::v1::ErrorBody error;                   // kRefuse
  contract::v1::Event event;                       // kEvent
  std::string text;                                // kLine
  std::optional<std::chrono::milliseconds> stall;  // kStall; none: until stopped
  std::optional<size_t> cut;                       // kAnswer, kRefuse, kEvent, kLine
};

struct ScriptRule {
  std::optional<std::string> command;  // none: every command
  std::optional<int> times;            // none: no limit
  std::vector<ScriptStep> steps;
};

// Decodes a script file's text strictly: unknown members, a duplicate
// member or a step of an unknown kind are refused.
[[nodiscard]] base::Result<std::vector<ScriptRule>> ParseScript(std::string_view text);

// The rules as one connection script, with their uses counted across
// connections (connections may be served at once).
class Playbook {
 public:
  explicit Playbook(std::vector<ScriptRule> rules) : rules_(std::move(rules)), used_(rules_.size(), 0) {}
  Playbook(const Playbook&) = delete;
  Playbook& operator=(const Playbook&) = delete;

  // The script of every connection; it refers to this playbook, which must
  // outlive the stand-in that plays it.
  ScriptedDaemon::Script Script();

 private:
  // The rule for command, its use counted; null when none takes it.
  const ScriptRule* Take(const std::string& command);
  void Play(int fd, const contract::v1::Request& req, const ScriptRule& rule, const base::Signal& stop) const;

  const std::vector<ScriptRule> rules_;
  std::mutex mu_;  // guards used_
  std::vector<int> used_;
};

}  // namespace tavrel::testing::standin
