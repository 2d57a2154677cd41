// memoryguard.cpp: the records, the levels and the watchdog's steps.
#include "pkg/memoryguard/memoryguard.hpp"

#include <time.h>

#include <algorithm>
#include <limits>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::memoryguard {
namespace {

using base::Result;
using base::json::Value;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
// The status file is a few hundred bytes; anything far larger is damage.
constexpr size_t kMaxStatusBytes = 64 << 10;

// An absent time becomes the zero time text, which DecodeTime turns back into an absent one, so a
// status survives being written and read.
std::string TimeText(const std::optional<base::ZonedTime>& t) {
  return t ? base::FormatRFC3339Nano(*t) : std::string(kZeroTimeText);
}

// Null, which Member also returns for a missing key, and the zero time both give an absent time;
// other text must parse or the whole status is refused.
Result<std::optional<base::ZonedTime>> DecodeTime(const Value& v, std::string_view key) {
  if (v.is_null()) return std::optional<base::ZonedTime>{};
  if (!v.is_string()) return base::Fail(base::Errorf("memory status: member %q must be a string", key));
  const auto& text = v.get_ref<const std::string&>();
  if (base::IsZeroTimeText(text)) return std::optional<base::ZonedTime>{};
  auto parsed = base::ParseRFC3339(text);
  if (!parsed) return base::Fail(base::Errorf("memory status: member %q: %w", key, parsed.error()));
  // A zero offset is written back as "Z", whichever way it was read.
  parsed->utc_z = true;
  return std::optional<base::ZonedTime>(*parsed);
}

Result<uint64_t> DecodeUnsigned(const Value& v, std::string_view key) {
  if (v.is_null()) return uint64_t{0};
  if (!v.is_number_unsigned())
    return base::Fail(base::Errorf("memory status: member %q must be an unsigned integer", key));
  return v.get<uint64_t>();
}

// Unsigned values are tested first so that the cast cannot wrap: 9223372036854775807 passes, and
// one more is refused instead of turning negative.
Result<int64_t> DecodeSigned(const Value& v, std::string_view key) {
  if (v.is_null()) return int64_t{0};
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail(base::Errorf("memory status: member %q is out of range", key));
    }
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_integer()) return base::Fail(base::Errorf("memory status: member %q must be an integer", key));
  return v.get<int64_t>();
}

// The member of an object, or null when absent.
const Value& Member(const Value& object, std::string_view key) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const Value kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

Result<Sample> DecodeSample(const Value& v) {
  Sample s;
  if (v.is_null()) return s;
  if (!v.is_object()) return base::Fail(base::Errorf("memory status: member %q must be an object", "sample"));
  s.PrivateBytes = TAVREL_TRY(DecodeUnsigned(Member(v, "private_bytes"), "private_bytes"));
  s.TotalBytes = TAVREL_TRY(DecodeUnsigned(Member(v, "total_bytes"), "total_bytes"));
  s.AvailableBytes = TAVREL_TRY(DecodeUnsigned(Member(v, "available_bytes"), "available_bytes"));
  s.HeapBytes = TAVREL_TRY(DecodeUnsigned(Member(v, "heap_bytes"), "heap_bytes"));
  s.TaskCount = TAVREL_TRY(DecodeSigned(Member(v, "goroutines"), "goroutines"));
  return s;
}

base::ZonedTime LocalNow() { return base::LocalZoned(base::Clock::Real()->WallNow()); }

}  // namespace

Value ToJSON(const Sample& s) {
  Value v = Value::object();
  v["private_bytes"] = s.PrivateBytes;
  v["total_bytes"] = s.TotalBytes;
  v["available_bytes"] = s.AvailableBytes;
  v["heap_bytes"] = s.HeapBytes;
  v["goroutines"] = s.TaskCount;
  return v;
}

Value ToJSON(const Status& s) {
  Value v = Value::object();
  v["phase"] = s.Phase;
  v["sample"] = ToJSON(s.Sample);
  v["at"] = TimeText(s.At);
  v["last_restart"] = TimeText(s.LastRestart);
  return v;
}

std::string EncodeStatus(const Status& s) { return base::json::Encode(ToJSON(s)); }

Result<Status> DecodeStatus(std::string_view bytes) {
  const Value v = TAVREL_TRY(base::json::Decode(bytes, {.max_bytes = kMaxStatusBytes}));
  Status s;
  if (v.is_null()) return s;
  if (!v.is_object()) return base::Fail("memory status: value is not an object");
  const Value& phase = Member(v, "phase");
  if (!phase.is_null()) {
    if (!phase.is_string()) return base::Fail(base::Errorf("memory status: member %q must be a string", "phase"));
    s.Phase = phase.get<std::string>();
  }
  s.Sample = TAVREL_TRY(DecodeSample(Member(v, "sample")));
  s.At = TAVREL_TRY(DecodeTime(Member(v, "at"), "at"));
  s.LastRestart = TAVREL_TRY(DecodeTime(Member(v, "last_restart"), "last_restart"));
  return s;
}

// Dividing before clamping cannot overflow. For 8 GiB the levels are 858993459 and 1717986918
// bytes, both inside their bounds. Critical stays above warning for every total, which the order
// of comparisons in Step relies on.
std::pair<uint64_t, uint64_t> Thresholds(uint64_t total_bytes) {
  const uint64_t warning = std::clamp(total_bytes / 10, 256 * kMiB, 1 * kGiB);
  const uint64_t critical = std::clamp(total_bytes / 5, 512 * kMiB, 2 * kGiB);
  return {warning, critical};
}

// Multiplying first keeps the rounding loss below one byte: 858993459 gives 644245094, while
// dividing first would give 644245092. Thresholds returns at most 1 GiB, so the product fits
// easily.
uint64_t NormalBelow(uint64_t warning) { return (3 * warning) / 4; }

void Guard::Run(const base::Context& ctx) {
  if (!Sample) Sample = ReadSample;
  if (!Cleanup) Cleanup = ReleaseFreeHeap;
  if (Interval <= std::chrono::nanoseconds::zero()) Interval = kDefaultInterval;
  // Must come before the first Step, which needs to know the last restart and whether restarts are
  // blocked.
  Load();

  // A ticker: ticks fall on whole intervals after the start; a tick missed
  // while a step ran long is dropped rather than run late in a burst.
  const auto& clock = ctx.GetClock();
  auto next = clock->Now() + Interval;
  for (;;) {
    if (!ctx.Sleep(next - clock->Now())) return;
    if (Step(ctx)) return;
    const auto now = clock->Now();
    next += Interval;
    // With a 60 s interval, a step due at 120 s that ends at 270 s leaves next at 180 s; 90 / 60 +
    // 1 = 2 intervals are added and the next tick is at 300 s. When next equals now, one interval
    // is added.
    if (next <= now) next += ((now - next) / Interval + 1) * Interval;
  }
}

bool Guard::Step(const base::Context& ctx) {
  Result<memoryguard::Sample> sampled = Sample ? Sample() : ReadSample();
  // A failed sample becomes all zeros, so the stopped branch below still has something to publish.
  const memoryguard::Sample sample = sampled ? *sampled : memoryguard::Sample{};

  // Tested before the sample's own failure, so a stopped owner stays in recovery_required even
  // when sampling fails; that error is then not reported.
  if (IsStopped()) {
    PublishPhase(kPhaseRecoveryRequired, sample);
    return false;
  }
  if (!sampled || sample.TotalBytes == 0) {
    if (!sampled) Report(sampled.error());
    critical_ = 0;
    PublishPhase(kPhaseUnavailable, memoryguard::Sample{});
    return false;
  }

  const auto [warning, critical] = Thresholds(sample.TotalBytes);
  if (sample.PrivateBytes < NormalBelow(warning)) {
    critical_ = 0;
    PublishPhase(kPhaseNormal, sample);
    return false;
  }
  if (sample.PrivateBytes < warning) {
    // Between the two levels the last published phase stands.
    critical_ = 0;
    return false;
  }
  PublishPhase(kPhaseWarning, sample);

  // Read once, so that the release and the restart are judged by the same moment.
  const base::ZonedTime now = CurrentTime();
  // A release also restarts the critical count, so a restart becomes due only through samples
  // taken after it. The time is noted even when Cleanup is empty.
  if (!last_cleanup_ || now.time - last_cleanup_->time >= kCleanupEvery) {
    last_cleanup_ = now;
    if (Cleanup) Cleanup();
    critical_ = 0;
    return false;
  }
  if (sample.PrivateBytes < critical) {
    critical_ = 0;
    return false;
  }
  if (++critical_ < kCriticalSamples) return false;

  // The count is not reset from here on: while the memory stays critical
  // every later tick asks again, until a release or a lower sample.
  if (blocked_ || (status_.LastRestart && now.time - status_.LastRestart->time < kRestartEvery)) {
    PublishPhase(kPhaseCooldown, sample);
    return false;
  }
  if (!Restart) {
    PublishPhase(kPhaseDeferred, sample);
    return false;
  }
  PublishPhase(kPhaseDraining, sample);
  // Checkpoint is handed over as a function because the owner decides when, during its drain, the
  // restart is recorded.
  if (auto st = Restart(ctx, [this] { return Checkpoint(); }); !st) {
    Report(st.error());
    // Stopped is asked again here, since the owner may have passed its point of no return inside
    // Restart.
    PublishPhase(IsStopped() ? kPhaseRecoveryRequired : kPhaseDeferred, sample);
    return false;
  }
  PublishPhase(kPhaseRestarting, sample);
  return true;
}

void Guard::Load() {
  auto bytes = base::ReadFileLimited(Path, kMaxStatusBytes);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return;
    blocked_ = true;
    Report(base::Wrap(bytes.error(), "read memory restart status"));
    return;
  }
  auto decoded = DecodeStatus(*bytes);
  if (!decoded) {
    blocked_ = true;
    Report(base::Errorf("decode memory restart status %s: %w", Path.string(), decoded.error()));
    return;
  }
  // Phase, sample and time are overwritten by the next publication; LastRestart is the part that
  // stays in effect.
  status_ = std::move(*decoded);
}

// Writes the state last published, which during a restart is the draining phase with its sample.
// The stamp is taken now, so it can be later than the status's own time.
base::Status Guard::Checkpoint() {
  if (Path.empty()) return base::Fail("memory restart status: no file path is set");
  // The restart time is kept only once it is on disk: a checkpoint that
  // failed began no restart, so the next critical tick may ask again.
  memoryguard::Status stamped = status_;
  stamped.LastRestart = CurrentTime();
  TAVREL_TRY(
      base::WriteFileAtomic(Path, EncodeStatus(stamped),
                            {.mode = 0600, .temp_prefix = ".memory-restart-", .create_dir = true, .dir_mode = 0700}));
  status_.LastRestart = stamped.LastRestart;
  return base::Ok();
}

// Updates status_ even without a Publish function, because Checkpoint saves from it. LastRestart
// is left as it is.
void Guard::PublishPhase(std::string_view phase, const memoryguard::Sample& sample) {
  status_.Phase = std::string(phase);
  status_.Sample = sample;
  status_.At = CurrentTime();
  if (Publish) Publish(status_);
}

base::ZonedTime Guard::CurrentTime() const { return Now ? Now() : LocalNow(); }

}  // namespace tavrel::memoryguard
