// fake_svn_main.cpp: tavrel-fake-svn, a helper executable that does what its
// script says (format and log in fake_svn.hpp).
//
// Kept free of the project's libraries so that it behaves the same whatever
// state they are in: only the standard library, POSIX and nlohmann-json.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Plays one case of a script as a process: it parses the whole script, counts the invocation, logs
// its start, picks the first matching case and runs its actions in order. That order matters: a
// script error exits before the invocation is counted or logged, while a missing case is counted
// and logged with its exit code. Failures end in Die, which logs the exit through g_log_exit once
// the start record is written. Parallel processes share the counter file and the log, each guarded
// by flock.
extern char** environ;

namespace {

// Equal to kFakeSvnScriptError and kFakeSvnInputError in fake_svn.hpp, which is not included here;
// change both places together.
constexpr int kScriptError = 99;
constexpr int kInputError = 98;

// Set once the invocation is logged, so that failures log their exit too.
void (*g_log_exit)(int code) = nullptr;

[[noreturn]] void Die(int code, const std::string& message) {
  std::string line = "tavrel-fake-svn: " + message + "\n";
  // A bare write, because WriteAll calls Die itself when a write fails.
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
  if (auto f = g_log_exit) {
    // Cleared before the call: writing the log can fail and enter Die again, which then must not
    // log once more.
    g_log_exit = nullptr;
    f(code);
  }
  std::_Exit(code);
}

void WriteAll(int fd, std::string_view bytes) {
  // write may take only part of the bytes, so the rest is offered again until none is left; an
  // interrupted call is repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die(kInputError, std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

enum class Kind { kOut, kErr, kOutFile, kOutFill, kExpect, kReadLine, kReadAll, kReadTimeout, kSleep, kExit };

// The meaning of text and number depends on kind: text is the bytes to write, the path or the
// expected line; number is a byte count, milliseconds or an exit code. line is the script line,
// for messages.
struct Action {
  Kind kind;
  std::string text;
  long number = 0;
  int line = 0;
};

struct Case {
  std::string verb;  // "*" for any
  long nth = 0;      // 0: every matching invocation
  std::vector<Action> actions;
};

// Takes a whole non-negative decimal number: "12" passes, while "", "12x", "-1" and a value too
// large for long are refused.
bool ParseNumber(std::string_view s, long& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

std::string Unescape(std::string_view s, int line) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i == s.size()) Die(kScriptError, "line " + std::to_string(line) + ": text ends with a backslash");
    switch (s[i]) {
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '0': out.push_back('\0'); break;
      case 'x': {
        long v = 0;
        std::string hex(s.substr(i + 1, 2));
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
        if (hex.size() != 2 || ec != std::errc() || end != hex.data() + 2) {
          Die(kScriptError, "line " + std::to_string(line) + ": bad \\x escape");
        }
        out.push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      default: Die(kScriptError, "line " + std::to_string(line) + ": unknown escape \\" + std::string(1, s[i]));
    }
  }
  return out;
}

// Reads the script to its end, also the cases that will not run, so one bad line fails the
// invocation whatever its verb. An action line joins the latest case.
std::vector<Case> ParseScript(const std::string& text) {
  std::vector<Case> cases;
  size_t pos = 0;
  int line_no = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    ++line_no;
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);
    size_t sp = line.find(' ');
    std::string word(line.substr(0, sp));
    // Only the one blank after the word is dropped: with two blanks, out writes the second one
    // too.
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    auto bad = [&](const std::string& why) { Die(kScriptError, "line " + std::to_string(line_no) + ": " + why); };
    if (word == "case") {
      Case c;
      size_t sp2 = rest.find(' ');
      c.verb = std::string(rest.substr(0, sp2));
      if (c.verb.empty()) bad("case needs a verb or *");
      // 0 is refused because nth uses it for every matching invocation.
      if (sp2 != std::string_view::npos && (!ParseNumber(rest.substr(sp2 + 1), c.nth) || c.nth == 0)) {
        bad("case: bad invocation number");
      }
      cases.push_back(std::move(c));
      continue;
    }
    if (cases.empty()) bad("action before the first case");
    Action a{Kind::kOut, {}, 0, line_no};
    auto number = [&](std::string_view s) {
      long v = 0;
      if (!ParseNumber(s, v)) bad(word + ": bad number");
      return v;
    };
    if (word == "out" || word == "outln" || word == "err" || word == "errln") {
      a.kind = word[0] == 'o' ? Kind::kOut : Kind::kErr;
      a.text = Unescape(rest, line_no);
      if (word.ends_with("ln")) a.text.push_back('\n');
    } else if (word == "out-file") {
      a.kind = Kind::kOutFile;
      a.text = std::string(rest);
      if (a.text.empty()) bad("out-file needs a path");
    } else if (word == "out-fill") {
      a.kind = Kind::kOutFill;
      size_t sp2 = rest.find(' ');
      if (sp2 == std::string_view::npos) bad("out-fill needs a count and a text");
      a.number = number(rest.substr(0, sp2));
      a.text = Unescape(rest.substr(sp2 + 1), line_no);
      // An empty text would keep the fill loop in main from ever reaching its chunk size.
      if (a.text.empty()) bad("out-fill needs a text");
    } else if (word == "expect") {
      a.kind = Kind::kExpect;
      a.text = Unescape(rest, line_no);
    } else if (word == "readln") {
      a.kind = Kind::kReadLine;
    } else if (word == "read-stdin") {
      a.kind = Kind::kReadAll;
    } else if (word == "read-timeout") {
      a.kind = Kind::kReadTimeout;
      a.number = number(rest);
    } else if (word == "sleep") {
      a.kind = Kind::kSleep;
      a.number = number(rest);
    } else if (word == "exit") {
      a.kind = Kind::kExit;
      a.number = number(rest);
      if (a.number > 255) bad("exit code above 255");
    } else {
      bad("unknown action \"" + word + "\"");
    }
    cases.back().actions.push_back(std::move(a));
  }
  return cases;
}

// Appends one record to the log under an exclusive flock, in one write.
class Log {
 public:
  explicit Log(const char* path) {
    if (path && *path) {
      fd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd_ < 0) Die(kScriptError, std::string("open log ") + path + ": " + std::strerror(errno));
    }
  }
  void Write(const nlohmann::json& record) {
    if (fd_ < 0) return;
    // Invalid UTF-8 in arguments or environment becomes the replacement character instead of
    // throwing; line feeds inside strings are escaped, so a record stays on one line.
    std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    ::flock(fd_, LOCK_EX);
    WriteAll(fd_, line);
    ::flock(fd_, LOCK_UN);
  }

 private:
  int fd_ = -1;
};

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Counts this invocation in "<script>.calls" (one verb per line) and returns
// its overall number and its number among invocations of the same verb.
std::pair<long, long> CountCall(const std::string& script, const std::string& verb) {
  std::string path = script + ".calls";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) Die(kScriptError, "open " + path + ": " + std::strerror(errno));
  ::flock(fd, LOCK_EX);
  // The lock is held from this read to the append below, or two processes could take the same
  // number.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) text.append(buf, n);
  // Both counts start at 1 for this invocation, which is not in the file yet. With status and info
  // in the file and verb status, the result is 3 and 2.
  long all = 1, same = 1;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    ++all;
    if (std::string_view(text).substr(pos, nl - pos) == verb) ++same;
    pos = nl + 1;
  }
  WriteAll(fd, verb + "\n");
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return {all, same};
}

// Reads stdin a byte at a time without a buffer, so a read action takes no more than it needs and
// the rest stays for the next one.
class Input {
 public:
  Input(Log& log, long call) : log_(log), call_(call) {}
  void set_timeout(long ms) { timeout_ms_ = ms; }

  // Reads one byte; false at end of input. Over the timeout: exit 98.
  bool ReadByte(char& c) {
    // The bound starts anew for each byte; an interrupted poll goes on with what is left of it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{0, POLLIN, 0};
      // A negative timeout would make poll wait without end, so it is held at 0 once the deadline
      // has passed.
      int r = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) Die(kInputError, "stdin: no input within " + std::to_string(timeout_ms_) + " ms");
      ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      return n == 1;
    }
  }
  // A line without its "\n"; nullopt at end of input before a line feed.
  std::optional<std::string> ReadLine() {
    std::string line;
    char c;
    bool got_newline = false;
    while (ReadByte(c)) {
      if (c == '\n') {
        got_newline = true;
        break;
      }
      line.push_back(c);
    }
    // Logged before the result is judged, so an unfinished last line such as "ack" shows in the
    // log although the caller gets nullopt.
    Record(got_newline ? line + "\n" : line);
    if (!got_newline) return std::nullopt;
    return line;
  }
  void ReadAll() {
    std::string all;
    char c;
    while (ReadByte(c)) all.push_back(c);
    Record(all);
  }

 private:
  void Record(const std::string& bytes) {
    // No bytes, no record: a read that meets the end of input at once leaves no stdin event.
    if (!bytes.empty()) log_.Write({{"call", call_}, {"event", "stdin"}, {"hex", Hex(bytes)}});
  }
  Log& log_;
  long call_;
  long timeout_ms_ = 10000;
};

std::string ReadFileOrDie(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) Die(kScriptError, "cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

int main(int argc, char** argv) {
  const char* script_env = std::getenv("TAVREL_FAKE_SVN_SCRIPT");
  if (!script_env || !*script_env) Die(kScriptError, "TAVREL_FAKE_SVN_SCRIPT is not set");
  const std::string script = script_env;
  std::vector<Case> cases = ParseScript(ReadFileOrDie(script));

  const std::string verb = argc > 1 ? argv[1] : "";
  auto [call, same_verb] = CountCall(script, verb);

  // Static so that the lambda below can use it without a capture; a capturing lambda would not
  // convert to the plain pointer g_log_exit. logged_call copies the number for the same reason.
  static Log log(std::getenv("TAVREL_FAKE_SVN_LOG"));
  static long logged_call = call;
  {
    nlohmann::json args = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    nlohmann::json env = nlohmann::json::object();
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    log.Write({{"call", call}, {"event", "start"}, {"argv", args}, {"env", env}, {"cwd", cwd}});
    // Set after the start record, so that an exit record cannot come before its start.
    g_log_exit = [](int code) { log.Write({{"call", logged_call}, {"event", "exit"}, {"code", code}}); };
  }

  const Case* chosen = nullptr;
  for (const Case& c : cases) {
    bool verb_ok = c.verb == "*" || c.verb == verb;
    // A * case counts invocations of all verbs, a named one just its own: in the run status, info,
    // status the third has number 3 for * and 2 for status.
    long number = c.verb == "*" ? call : same_verb;
    if (verb_ok && (c.nth == 0 || c.nth == number)) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) {
    Die(kScriptError, "no case for invocation " + std::to_string(call) + " (verb \"" + verb + "\")");
  }

  Input input(log, call);
  int code = 0;
  const std::filesystem::path script_dir = std::filesystem::path(script).parent_path();
  for (const Action& a : chosen->actions) {
    bool done = false;
    switch (a.kind) {
      case Kind::kOut: WriteAll(1, a.text); break;
      case Kind::kErr: WriteAll(2, a.text); break;
      case Kind::kOutFile: {
        std::filesystem::path p = a.text;
        if (p.is_relative()) p = script_dir / p;
        WriteAll(1, ReadFileOrDie(p));
        break;
      }
      case Kind::kOutFill: {
        // The chunk holds whole copies, so a full write ends at a copy boundary and the next one
        // continues the pattern. For abc it is 65538 bytes; a count of 1000001 takes 15 of them
        // and 16931 bytes more.
        std::string chunk;
        while (chunk.size() < 65536) chunk += a.text;
        for (long left = a.number; left > 0;) {
          size_t n = static_cast<size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
          WriteAll(1, std::string_view(chunk).substr(0, n));
          left -= static_cast<long>(n);
        }
        break;
      }
      case Kind::kExpect: {
        auto line = input.ReadLine();
        if (!line) Die(kInputError, "line " + std::to_string(a.line) + ": end of input, expected \"" + a.text + "\"");
        if (*line != a.text) {
          Die(kInputError, "line " + std::to_string(a.line) + ": got \"" + *line + "\", expected \"" + a.text + "\"");
        }
        break;
      }
      case Kind::kReadLine:
        if (!input.ReadLine()) Die(kInputError, "line " + std::to_string(a.line) + ": end of input");
        break;
      case Kind::kReadAll: input.ReadAll(); break;
      case Kind::kReadTimeout: input.set_timeout(a.number); break;
      case Kind::kSleep: std::this_thread::sleep_for(std::chrono::milliseconds(a.number)); break;
      case Kind::kExit:
        code = static_cast<int>(a.number);
        // break leaves only the switch, so the flag carries the end out to the loop.
        done = true;
        break;
    }
    if (done) break;
  }
  // The exit is logged directly below; with the hook still set, a failed log write would try to
  // log a second one through Die.
  g_log_exit = nullptr;
  log.Write({{"call", call}, {"event", "exit"}, {"code", code}});
  return code;
}
