// trace.cpp: the sampling budget, the preparation of a traced command and the
// handling of its evidence lines.
#include "pkg/registrationevidence/trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::registrationevidence {

namespace {

constexpr std::string_view kTraceVariable = "TAVREL_REGISTRATION_TRACE";
constexpr std::string_view kOperationVariable = "TAVREL_REGISTRATION_OPERATION";

// A verb outside this list, such as connect or revert, is turned away before the lifecycle store
// is asked for its records.
bool tracedVerb(std::string_view verb) {
  return verb == "info" || verb == "register" || verb == "unregister" || verb == "shell-register" ||
         verb == "registration-snapshot";
}

// The value after the first "--root" among the arguments after the verb.
std::string rootArgument(const std::vector<std::string>& args) {
  // The scan starts after the verb and stops one short of the end, so a trailing "--root" without
  // a value gives the empty string. It does not know which options take values: "--identity --root
  // --root /w/b" yields "--root" as the root.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--root") return args[i + 1];
  }
  return "";
}

// The comparison works on the text alone: "/W/A/" and "/w/x/../a" both match "/w/a", and the file
// system is not asked.
bool samePath(std::string_view a, std::string_view b) {
  return base::ToLower(base::CleanPath(a)) == base::ToLower(base::CleanPath(b));
}

// The first matching anchor in list order wins. It is returned as a copy, because the list it
// comes from is a temporary of the caller.
std::optional<localrepo::Record> anchorFor(const std::vector<localrepo::Record>& records, std::string_view root) {
  for (const localrepo::Record& r : records) {
    if (!r.Anchor) continue;
    // Without the empty check, a command with no root would match every anchor that has no pending
    // move, since two empty paths compare equal.
    if (samePath(r.LocalPath, root) || (!r.PendingLocalPath.empty() && samePath(r.PendingLocalPath, root))) return r;
  }
  return std::nullopt;
}

// The executable's SHA-256 over at most its first kHelperDigestLimit bytes;
// empty when it cannot be read.
std::string helperDigest(const std::filesystem::path& helper) {
  if (helper.empty()) return "";
  // O_CLOEXEC keeps the descriptor out of a child that another thread may start while the digest
  // is being computed.
  base::UniqueFd fd(::open(helper.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  base::Sha256Stream digest;
  std::array<char, 65536> buf;
  size_t total = 0;
  while (total < kHelperDigestLimit) {
    // The last request shrinks to what is left of the limit, so total can reach kHelperDigestLimit
    // but not pass it, even after short reads.
    const size_t want = std::min(buf.size(), kHelperDigestLimit - total);
    const ssize_t got = ::read(fd.get(), buf.data(), want);
    if (got < 0) {
      // An interrupted read delivered nothing, so it is repeated without touching the digest or
      // the total.
      if (errno == EINTR) continue;
      // A failure midway drops the partial digest, so a damaged read cannot pass for the digest of
      // a shorter file.
      return "";
    }
    if (got == 0) break;
    digest.Update(std::string_view(buf.data(), static_cast<size_t>(got)));
    total += static_cast<size_t>(got);
  }
  return digest.HexDigest();
}

base::Result<std::string> systemRandom16() { return base::RandomBytes(16); }

std::vector<std::string> tracedEnvironment(std::string_view mode, std::string_view operation) {
  return anchorbridge::helperEnvironment(
      {{std::string(kTraceVariable), std::string(mode)}, {std::string(kOperationVariable), std::string(operation)}});
}

// What the sampling reads of any line, evidence or not: nullopt when the
// line is not a JSON object with these members in their types.
struct observedLine {
  bool anomaly = false;
  bool healthy = false;
  std::string phase;
};

std::optional<observedLine> observe(std::string_view line) {
  // Refusing duplicate keys means a line that gives "anomaly" twice with different values has no
  // say in the sampling.
  auto v = base::json::Decode(line, {.max_bytes = kEvidenceLineLimit, .reject_duplicate_keys = true});
  if (!v) return std::nullopt;
  base::json::ObjectReader r(*v, "evidence line");
  auto anomaly = r.OptionalBool("anomaly");
  auto healthy = r.OptionalBool("healthy");
  auto phase = r.OptionalString("phase");
  if (!anomaly || !healthy || !phase) return std::nullopt;
  // Absent members count as false or empty, so {"phase":"observation"} alone is taken as an
  // unhealthy observation and pauses its root.
  return observedLine{anomaly->value_or(false), healthy->value_or(false), phase->value_or("")};
}

}  // namespace

size_t registrationEvidenceWriter::Write(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      // accept_ runs inside Write and sees a view of line_, which is cleared right after; a callee
      // that needs the text later must copy it.
      if (!line_.empty() && !overflow_) accept_(line_);
      line_.clear();
      overflow_ = false;
    } else if (line_.size() < kEvidenceLineLimit) {
      // A line of exactly kEvidenceLineLimit bytes still fits. The next byte sets overflow_, which
      // stays set until the line feed, so memory stays bounded and the tail of a long line is not
      // mistaken for a new one.
      line_.push_back(c);
    } else {
      overflow_ = true;
    }
  }
  return bytes.size();
}

// Shared between the registrationEvidence object and the callback of every prepared command. The
// constructor fills in the null clock, random source and warning, so later code calls them
// unchecked.
struct registrationEvidence::State {
  explicit State(registrationEvidenceDeps d) : deps(std::move(d)) {
    if (!deps.clock) deps.clock = base::Clock::Real();
    if (!deps.random16) deps.random16 = systemRandom16;
    if (!deps.warn) {
      deps.warn = [](const std::string& message) { talk::With("anchor").Warnf("%s", message); };
    }
    if (!deps.profiles.empty()) directory = registrationEvidenceDirectory(deps.profiles);
  }

  // The caller must hold mu, which also covers the read of helperHash.
  base::Status saveLocked(const std::string& key, std::string_view line, const registrationEvidenceLifecycle& pos) {
    return saveRegistrationEvidence(directory, key, line, {deps.daemon_version, helperHash}, pos);
  }

  void handleLine(const std::string& key, const registrationEvidenceLifecycle& position, std::string_view line) {
    std::lock_guard lock(mu);
    // Only the first failure is reported; later ones are dropped silently, and a failed store does
    // not stop the line from being observed below.
    if (auto st = saveLocked(key, line, position); !st && !warned) {
      deps.warn(base::Sprintf("CFAPI registration evidence unavailable: %v", st.error()));
      warned = true;
    }
    const std::optional<observedLine> seen = observe(line);
    if (!seen) return;
    if (seen->anomaly) frozen.insert(key);
    // Each further unhealthy observation moves the pause to 60 seconds from now. A healthy one
    // does not lift a pause already running.
    if (seen->phase == "observation" && !seen->healthy) retryAfter[key] = deps.clock->Now() + kObservationRetry;
  }

  registrationEvidenceDeps deps;
  std::mutex mu;
  // Guarded by mu.
  bool initialised = false;
  std::filesystem::path directory;
  // Root keys counted against kEvidenceRootLimit. Keys are only added, so the budget covers the
  // life of the process.
  std::set<std::string> sampled;
  // Keys whose info is no longer traced because an anomaly is on record; the other verbs ignore
  // this set.
  std::set<std::string> frozen;
  // The earliest time at which info of a key is traced again. Expired entries stay and simply no
  // longer match.
  std::map<std::string, base::Clock::TimePoint> retryAfter;
  std::string helperHash;
  bool warned = false;
};

registrationEvidence::registrationEvidence(registrationEvidenceDeps deps)
    : state_(std::make_shared<State>(std::move(deps))) {}

registrationEvidence::~registrationEvidence() = default;

std::optional<registrationTracedCommand> registrationEvidence::prepare(const std::vector<std::string>& args) {
  State& s = *state_;
  if (s.deps.profiles.empty() || !s.deps.lifecycle || args.empty()) return std::nullopt;
  const std::string& verb = args[0];
  if (!tracedVerb(verb)) return std::nullopt;
  const std::string root = rootArgument(args);
  // The lifecycle callback runs before mu is taken, so a lock inside it never nests under this
  // one.
  const std::optional<localrepo::Record> record = anchorFor(s.deps.lifecycle(), root);
  if (!record) return std::nullopt;

  std::lock_guard lock(s.mu);
  // The digest is computed once, at the first command that reaches an anchor. The flag is set
  // first and whatever the outcome, so an unreadable helper is not tried again.
  if (!s.initialised) {
    s.initialised = true;
    s.helperHash = helperDigest(s.deps.helper);
  }
  const std::string key = registrationEvidenceKey(root);
  // A full budget only refuses new roots: with 128 keys counted, a root already among them is
  // still traced.
  if (!s.sampled.contains(key) && s.sampled.size() >= kEvidenceRootLimit) return std::nullopt;

  std::string mode(kModeMutation);
  if (verb == "info") {
    const bool seen = s.sampled.contains(key);
    if (!seen) {
      // A journal that cannot be read freezes nothing: its root is sampled
      // and the store of the first line reports what is wrong with it.
      if (auto journal = readRegistrationEvidence(s.directory, key); journal && !journal->first_anomaly.empty()) {
        s.frozen.insert(key);
      }
    }
    // A frozen root takes a place in the budget too, and counting it spares the next info another
    // journal read.
    if (s.frozen.contains(key)) {
      s.sampled.insert(key);
      return std::nullopt;
    }
    // The comparison is strict: after a pause of 60 seconds, info is refused at second 59 and
    // traced at second 60.
    if (const auto it = s.retryAfter.find(key); it != s.retryAfter.end() && s.deps.clock->Now() < it->second) {
      return std::nullopt;
    }
    mode = seen ? kModeAnomaly : kModeSample;
  }
  // This must follow the read of seen above, or the first info would already be called "anomaly".
  // It precedes the random source, so a command left untraced by a failure there still counts its
  // root.
  s.sampled.insert(key);

  auto random = s.deps.random16();
  if (!random || random->size() != 16) return std::nullopt;
  const std::string operation = base::LowerHex(*random);

  // The position is fixed now, so lines that arrive after the record has changed still carry the
  // state in which the command was started.
  const registrationEvidenceLifecycle position = lifecyclePosition(*record);
  std::shared_ptr<State> shared = state_;
  return registrationTracedCommand(
      mode, operation, tracedEnvironment(mode, operation),
      [shared, key, position](std::string_view line) { shared->handleLine(key, position, line); });
}

void registrationEvidence::traceRelocation(const base::Context& ctx, std::string_view phase,
                                           const localrepo::Record& record, const registrationSnapshotCall& call) {
  // mu must not be held here: the runner behind call goes through prepare, which locks the same
  // non-recursive mutex.
  if (!record.Anchor || state_->deps.profiles.empty() || !call) return;
  const std::string& root = phase == "move_after" ? record.PendingLocalPath : record.LocalPath;
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, kRelocationSnapshotLimit);
  call(bounded, {"registration-snapshot", "--root", root, "--phase", std::string(phase)});
  cancel();
}

base::Result<registrationEvidenceFile> registrationEvidence::read(const std::string& key) {
  // The lock keeps this read from overlapping a line that a traced command of this process is
  // storing.
  std::lock_guard lock(state_->mu);
  return readRegistrationEvidence(state_->directory, key);
}

base::Status registrationEvidence::save(const std::string& key, std::string_view line,
                                        const registrationEvidenceLifecycle& position) {
  std::lock_guard lock(state_->mu);
  return state_->saveLocked(key, line, position);
}

}  // namespace tavrel::registrationevidence
