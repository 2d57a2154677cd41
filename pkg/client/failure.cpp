// failure.cpp: the text of helper failures, the code maps and the predicates.
#include "pkg/client/failure.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <re2/re2.h>

#include "pkg/base/context.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::client {
namespace {

// Turns the output of a failed helper or command-line run into one base::Error, and answers
// questions about such errors. NativeFault gathers the evidence in a NativeFailure, whose Err()
// wraps it with its text and causes; CliFault starts from an error that already exists. Both look
// for a refused identity in the text first, then let ClassifyCodes pick a catalogue key, and
// return the plain failure when no key fits. The predicates read either the NativeFailure payload
// or the message, so the wording built by Text() is also input to them.
constexpr std::string_view kNotSentMarker = "tavrel.commit-not-sent";

// Subversion codes the catalogue knows, and the wrapper codes that count only
// when no inner code is known.
const std::map<int64_t, errcat::Key>& CodeMap() {
  static const std::map<int64_t, errcat::Key> m = {
      {170001, "auth.failed"},           {210002, "net.connection_dropped"}, {155004, "sync.working_copy_busy"},
      {160039, "lock.operation_failed"}, {200009, "commit.not_versioned"},   {165001, "commit.failed"},
  };
  return m;
}
// Kept apart from CodeMap because ClassifyCodes searches it only after no entry at all has matched
// there.
const std::map<int64_t, errcat::Key>& WrapperMap() {
  static const std::map<int64_t, errcat::Key> m = {{170013, "net.unreachable"}};
  return m;
}

// The dot does not cross a line feed, so every diagnostic line is its own match.
const RE2& CliCodePattern() {
  static const RE2 re(R"(svn:\s+E(\d+):\s*(.*))", [] {
    RE2::Options o;
    o.set_dot_nl(false);
    return o;
  }());
  return re;
}

std::string TrimTrailingLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool Contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Picks the key for a list of codes and writes the code it stands for; on nullopt, *code is left
// untouched. With 165001 followed by 160039 the result is lock.operation_failed and 160039,
// because the later entry wins.
std::optional<errcat::Key> ClassifyCodes(const std::vector<NativeErrorEntry>& entries, int64_t* code) {
  // E170013 says the connection never came up; the E210002 the tunnel's end
  // adds below it is then no dropped connection but a server out of reach.
  const bool never_connected =
      std::any_of(entries.begin(), entries.end(), [](const NativeErrorEntry& e) { return e.Code == 170013; });
  // The map is the outer loop on purpose: a wrapper code must lose to a known code anywhere in the
  // list. With 170013 and 170001 in either order the answer is auth.failed.
  for (const auto* map : {&CodeMap(), &WrapperMap()}) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (auto f = map->find(it->Code); f != map->end()) {
        // For 170013 followed by 210002, the reverse walk meets 210002 first; this branch reports
        // net.unreachable with 170013 instead. 210002 alone stays net.connection_dropped.
        if (never_connected && f->second == errcat::Key("net.connection_dropped")) {
          *code = 170013;
          return WrapperMap().at(170013);
        }
        *code = it->Code;
        return f->second;
      }
    }
  }
  return std::nullopt;
}

base::Error CodedFault(const errcat::Key& key, const std::string& text, int64_t code, const base::Error& cause) {
  return errcat::New(key, {{"detail", text}, {"native_code", base::Sprintf("E%d", code)}}, cause).Err();
}

// Carries no native_code, since the verdict comes from the wording and not from a code.
base::Error IdentityFault(const std::string& text, const base::Error& cause) {
  return errcat::New("auth.failed", {{"detail", text}}, cause).Err();
}

}  // namespace

const base::Error& ErrCommitNotSent() {
  static const base::Error e = base::Error::New("commit failed locally before anything was sent");
  return e;
}

// Entries or truncation give the one-line form joined with "; "; otherwise the raw Output follows
// the verb. IsIdentityRefused, IsHostKeyRefused and IsNetworkError search this text, so rewording
// it can change how a failure is classified.
std::string NativeFailure::Text() const {
  std::vector<std::string> parts;
  for (const NativeErrorEntry& e : Entries) parts.push_back(base::Sprintf("E%d: %s", e.Code, e.Message));
  if (Truncated) parts.emplace_back("output truncated");
  // The exit and stderr parts only accompany entries. Without entries and truncation, the exit
  // goes into the fallback below, where Output already holds stderr.
  if (!Entries.empty() && Exit) parts.push_back(base::Sprintf("process: %v", *Exit));
  if (!Entries.empty() && !Stderr.empty()) parts.push_back(base::Sprintf("stderr: %q", Stderr));
  if (!parts.empty()) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined += "; ";
      joined += parts[i];
    }
    return base::Sprintf("native SVN %q: %s", Verb, joined);
  }
  if (Exit) return base::Sprintf("native SVN %q failed: %v\n%s", Verb, *Exit, Output);
  return base::Sprintf("native SVN %q failed\n%s", Verb, Output);
}

std::vector<int64_t> NativeFailure::Codes() const {
  std::vector<int64_t> out;
  for (const NativeErrorEntry& e : Entries) out.push_back(e.Code);
  return out;
}

// Only the first entry counts, and its message must equal the marker exactly.
bool NativeFailure::CommitNotSent() const { return !Entries.empty() && Entries.front().Message == kNotSentMarker; }

// The payload is a NativeFailure, which lets the predicates get the entries back through base::As
// instead of parsing text. The exit goes in as a cause as well.
base::Error NativeFailure::Err() const {
  std::vector<base::Error> causes;
  if (Exit) causes.push_back(*Exit);
  if (CommitNotSent()) causes.push_back(ErrCommitNotSent());
  std::string text = Text();
  return base::Error::WithPayload(*this, std::move(text), std::move(causes));
}

// Returns entries only for an object with the expected schema, "ok" set to false and an "errors"
// array. Anything else gives an empty list, which callers treat as a helper that reported no
// codes.
std::vector<NativeErrorEntry> ParseNativeErrors(std::string_view stdout_text) {
  base::json::DecodeOptions opts;
  // The limit follows the input's own length, so a long error document is not refused for its
  // size.
  opts.max_bytes = stdout_text.size() + 1;
  auto doc = base::json::Decode(stdout_text, opts);
  if (!doc || !doc->is_object()) return {};
  auto schema = doc->find("schema");
  auto ok = doc->find("ok");
  auto errors = doc->find("errors");
  if (schema == doc->end() || !schema->is_string() || schema->get<std::string>() != kNativeSchema) return {};
  if (ok == doc->end() || !ok->is_boolean() || ok->get<bool>()) return {};
  if (errors == doc->end() || !errors->is_array()) return {};
  std::vector<NativeErrorEntry> out;
  for (const auto& e : *errors) {
    // One malformed entry makes the whole document unreadable, as a strict
    // decoder of the list would.
    if (!e.is_object()) return {};
    NativeErrorEntry entry;
    // A missing or null code or message keeps the entry's default; only a value of the wrong type
    // rejects the document.
    if (auto c = e.find("code"); c != e.end() && !c->is_null()) {
      if (!c->is_number_integer()) return {};
      entry.Code = c->get<int64_t>();
    }
    if (auto m = e.find("message"); m != e.end() && !m->is_null()) {
      if (!m->is_string()) return {};
      entry.Message = m->get<std::string>();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Collects codes in the order they are printed, which ClassifyCodes relies on when it prefers the
// last one.
std::vector<NativeErrorEntry> ParseCLICodes(std::string_view diagnostic) {
  std::vector<NativeErrorEntry> out;
  re2::StringPiece input(diagnostic.data(), diagnostic.size());
  std::string digits, message;
  while (RE2::FindAndConsume(&input, CliCodePattern(), &digits, &message)) {
    int64_t code = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // Digits too large for int64_t drop this match only; the scan goes on with the next.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) continue;
    out.push_back({code, std::string(base::TrimSpace(message))});
  }
  return out;
}

base::Error NativeFault(std::string_view verb, const std::optional<base::Error>& process_error, bool truncated,
                        std::string_view stdout_text, std::string_view stderr_text) {
  NativeFailure f;
  f.Verb = std::string(verb);
  f.Entries = ParseNativeErrors(stdout_text);
  f.Exit = process_error;
  f.Truncated = truncated;
  // Trimming after the join means an empty stderr leaves no dangling line feed.
  f.Output = TrimTrailingLineFeeds(std::string(stdout_text) + "\n" + std::string(stderr_text));
  f.Stderr = std::string(base::TrimSpace(stderr_text));
  base::Error failure = f.Err();
  // Must come before the codes: a refused key can arrive together with E170013, which would
  // otherwise be reported as net.unreachable.
  if (IsIdentityRefused(failure) || IsHostKeyRefused(failure)) return IdentityFault(failure.Message(), failure);
  int64_t code = 0;
  auto key = ClassifyCodes(f.Entries, &code);
  if (!key) return failure;
  return CodedFault(*key, failure.Message(), code, failure);
}

// The refusal checks and the resulting detail use the cause's message, while the codes come from
// the diagnostic. With no known code the cause is returned unchanged.
base::Error CliFault(const base::Error& cause, std::string_view diagnostic) {
  if (IsIdentityRefused(cause) || IsHostKeyRefused(cause)) return IdentityFault(cause.Message(), cause);
  int64_t code = 0;
  auto key = ClassifyCodes(ParseCLICodes(diagnostic), &code);
  if (!key) return cause;
  return CodedFault(*key, cause.Message(), code, cause);
}

bool IsIdentityRefused(const base::Error& err) {
  std::string text = detail::LowerASCII(err.Message());
  // The parenthesis is left open so that a longer method list such as "(publickey,password)"
  // matches too. Fragments must be lower case, as the text is lowered first.
  return Contains(text, "permission denied (publickey") ||
         Contains(text, "proof does not match one live staged or active client");
}

bool IsHostKeyRefused(const base::Error& err) {
  return Contains(detail::LowerASCII(err.Message()), "host key verification failed");
}

bool IsNetworkError(const base::Error& err) {
  // A refused login may also mention a connection failure, so refusals are ruled out before the
  // fragments are searched.
  if (IsIdentityRefused(err) || IsHostKeyRefused(err)) return false;
  static constexpr std::string_view kFragments[] = {
      "unable to connect",
      "connection refused",
      "connection timed out",
      "network is unreachable",
      "no route to host",
      "host not found",
      "name or service not known",
      "temporary failure in name resolution",
      "e170013",
      "e730047",
      "anulowana/przekroczono czas",
  };
  std::string text = detail::LowerASCII(err.Message());
  return std::any_of(std::begin(kFragments), std::end(kFragments),
                     [&](std::string_view f) { return Contains(text, f); });
}

bool IsShutdownInterruption(const base::Error& err) {
  const NativeFailure* f = base::As<NativeFailure>(err);
  // Any entry or truncated output means the helper said something, so the exit status alone no
  // longer decides.
  if (f == nullptr || !f->Entries.empty() || f->Truncated || !f->Exit) return false;
  const base::ExitStatus* st = base::As<base::ExitStatus>(*f->Exit);
  // The cast compares the status as a 32-bit pattern, so a negative code matches its unsigned
  // form; -1 becomes 4294967295.
  return st != nullptr && st->exited && static_cast<uint32_t>(st->code) == kShutdownExitStatus;
}

bool StaleWorkingCopyLock(const base::Error& err) {
  const NativeFailure* f = base::As<NativeFailure>(err);
  if (f == nullptr) return false;
  // The answer waits until the loop ends, because a later 155004 entry naming an active writer
  // must still overrule an earlier "locked" one.
  bool locked = false;
  for (const NativeErrorEntry& e : f->Entries) {
    if (e.Code != 155004) continue;
    if (e.Message.find("another Tavrel native writer is active") != std::string::npos) return false;
    if (e.Message.find("locked") != std::string::npos) locked = true;
  }
  return locked;
}

bool UnfinishedWorkQueue(const base::Error& err) {
  constexpr int64_t kUnfinishedWork = 155037;
  const std::vector<NativeErrorEntry> entries = ErrorEntries(err);
  return std::any_of(entries.begin(), entries.end(),
                     [](const NativeErrorEntry& e) { return e.Code == kUnfinishedWork; });
}

// A NativeFailure payload is final even when its entries are empty; the message is parsed only
// when there is no payload.
std::vector<NativeErrorEntry> ErrorEntries(const base::Error& err) {
  if (const NativeFailure* f = base::As<NativeFailure>(err)) return f->Entries;
  return ParseCLICodes(err.Message());
}

bool CommitRefusedForStandingConflict(const base::Error& err) {
  constexpr int64_t kFoundConflict = 155015;
  const std::vector<NativeErrorEntry> entries = ErrorEntries(err);
  // The helper's own not-sent marker has the same number: only the library's
  // words name a conflict.
  return std::any_of(entries.begin(), entries.end(), [](const NativeErrorEntry& e) {
    // Code and both words must sit in the same entry; matches spread over several entries do not
    // count.
    return e.Code == kFoundConflict && e.Message.find("remains in") != std::string::npos &&
           e.Message.find("conflict") != std::string::npos;
  });
}

// True only when a commit's complete answer consists of refusal codes alone. An empty list is
// turned away first, since all_of would accept it.
bool CommitRefusedByRepository(const base::Error& err) {
  const NativeFailure* f = base::As<NativeFailure>(err);
  if (f == nullptr || f->Verb != "commit" || f->Entries.empty() || f->Truncated) return false;
  // The helper itself ended by telling: a helper killed or stopped on its
  // way may have left its answer unread.
  if (f->Exit) {
    const base::ExitStatus* exit = base::As<base::ExitStatus>(*f->Exit);
    if (exit == nullptr || !exit->exited || base::Is(*f->Exit, base::ErrDeadlineExceeded()) ||
        base::Is(*f->Exit, base::ErrCanceled()))
      return false;
  }
  // One foreign code is enough to say no: 160024 with 155011 passes, but adding 165001 makes the
  // result false.
  return std::all_of(f->Entries.begin(), f->Entries.end(), [](const NativeErrorEntry& e) {
    return e.Code == 155011 || e.Code == 160028 || e.Code == 160024 || e.Code == 160020;
  });
}

}  // namespace tavrel::client
