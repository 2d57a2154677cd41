#include "cmd/tavrel-server/onboard_limits.hpp"

#include <algorithm>
#include <charconv>

#include "pkg/base/duration.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::server {

namespace {

// One limit: its member name and where it lives in the record.
struct LimitField {
  std::string_view name;
  int64_t* count = nullptr;
  std::chrono::seconds* seconds = nullptr;
  int64_t Get() const { return count != nullptr ? *count : seconds->count(); }
  void Set(int64_t v) const {
    if (count != nullptr) *count = v;
    else *seconds = std::chrono::seconds(v);
  }
};

std::vector<LimitField> FieldsOf(OnboardLimits& l) {
  return {{"source_requests", &l.SourceRequests, nullptr},
          {"source_window_seconds", nullptr, &l.SourceWindow},
          {"requests", &l.Requests, nullptr},
          {"window_seconds", nullptr, &l.Window},
          {"source_pending", &l.SourcePending, nullptr},
          {"pending", &l.Pending, nullptr},
          {"lifetime_seconds", nullptr, &l.Lifetime}};
}

const LimitField* Find(const std::vector<LimitField>& fields, std::string_view name) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const LimitField& f) { return f.name == name; });
  return it == fields.end() ? nullptr : &*it;
}

// A century of seconds is the most any limit may say, so that every time
// made from one stays within a base::WallTime.
constexpr int64_t kMaxLimit = int64_t{100} * 366 * 24 * 3600;

bool Acceptable(int64_t v) { return v > 0 && v <= kMaxLimit; }

// A bucket of capacity over window lets one request through per window /
// capacity, with capacity at once after a quiet window. Kept as the time it
// is full again (the "theoretical arrival time" of the generic cell rate
// algorithm), in whole nanoseconds, so that no rounding lets one through
// early or late.
base::Clock::Duration Interval(int64_t capacity, std::chrono::seconds window) {
  return std::chrono::duration_cast<base::Clock::Duration>(window) / capacity;
}

// How long until a bucket full again at full_at takes one more at now;
// zero when it takes one now.
base::Clock::Duration WaitFor(base::Clock::TimePoint full_at, base::Clock::TimePoint now, int64_t capacity,
                              std::chrono::seconds window) {
  const base::Clock::TimePoint from = std::max(full_at, now);
  const base::Clock::Duration over = from + Interval(capacity, window) - now - window;
  return std::max(over, base::Clock::Duration::zero());
}

// The wait in whole seconds ("6s", "1m0s"), at least one.
std::string Seconds(base::Clock::Duration wait) {
  return base::FormatDuration(std::max(std::chrono::ceil<std::chrono::seconds>(wait), std::chrono::seconds(1)));
}

}  // namespace

base::Result<OnboardLimits> DecodeOnboardLimits(const base::json::Value& v, std::string_view file) {
  if (!v.is_object()) return base::Fail(base::Errorf("%s: onboard_limits must be an object", file));
  OnboardLimits limits;
  const std::vector<LimitField> fields = FieldsOf(limits);
  for (const auto& [name, value] : v.items()) {
    const LimitField* f = Find(fields, name);
    if (f == nullptr) return base::Fail(base::Errorf("%s: unknown onboard limit %q", file, name));
    if (!value.is_number_integer() || !Acceptable(value.get<int64_t>()))
      return base::Fail(base::Errorf("%s: onboard limit %q must be a positive whole number", file, name));
    f->Set(value.get<int64_t>());
  }
  return limits;
}

base::json::Value EncodeOnboardLimits(const OnboardLimits& limits) {
  OnboardLimits copy = limits;
  OnboardLimits defaults;
  const std::vector<LimitField> set = FieldsOf(copy);
  const std::vector<LimitField> usual = FieldsOf(defaults);
  base::json::Value v = base::json::Value::object();
  for (size_t i = 0; i < set.size(); ++i) {
    if (set[i].Get() != usual[i].Get()) v[std::string(set[i].name)] = set[i].Get();
  }
  return v;
}

base::Status ApplyOnboardLimits(OnboardLimits& limits, std::string_view text) {
  OnboardLimits result = limits;
  if (base::TrimSpace(text).empty()) result = OnboardLimits{};
  OnboardLimits defaults;
  const std::vector<LimitField> fields = FieldsOf(result);
  const std::vector<LimitField> usual = FieldsOf(defaults);
  for (std::string_view item : base::SplitAt(text, ",")) {
    item = base::TrimSpace(item);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    const LimitField* f = Find(fields, name);
    if (f == nullptr) return base::Fail(base::Errorf("unknown onboard limit %q", name));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (value.empty()) {
      f->Set(Find(usual, name)->Get());
      continue;
    }
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || !Acceptable(n))
      return base::Fail(base::Errorf("onboard limit %q must be a positive whole number", name));
    f->Set(n);
  }
  limits = result;
  return base::Ok();
}

std::string OnboardSource(std::string_view remote_address) {
  std::string_view host = remote_address.substr(0, remote_address.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

base::Status OnboardRateLimiter::Admit(std::string_view source, base::Clock::TimePoint now,
                                       const OnboardLimits& limits) {
  std::lock_guard lock(mu_);
  std::erase_if(sources_, [&](const auto& entry) { return entry.second <= now; });
  auto mine = sources_.find(source);
  const base::Clock::TimePoint source_full = mine == sources_.end() ? now : mine->second;
  if (auto wait = WaitFor(source_full, now, limits.SourceRequests, limits.SourceWindow); wait > wait.zero())
    return base::Fail(base::Errorf("too many onboarding requests from this address; try again in %s", Seconds(wait)));
  const base::Clock::TimePoint overall_full = overall_.value_or(now);
  if (auto wait = WaitFor(overall_full, now, limits.Requests, limits.Window); wait > wait.zero())
    return base::Fail(base::Errorf("too many onboarding requests; try again in %s", Seconds(wait)));
  overall_ = std::max(overall_full, now) + Interval(limits.Requests, limits.Window);
  sources_[std::string(source)] = std::max(source_full, now) + Interval(limits.SourceRequests, limits.SourceWindow);
  return base::Ok();
}

}  // namespace tavrel::server
