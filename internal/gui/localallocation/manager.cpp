// manager.cpp: the meter's roots and values, its rounds and its pacing.
#include <algorithm>
#include <set>

#include "internal/gui/localallocation/cache.hpp"
#include "internal/gui/localallocation/localallocation.hpp"
#include "internal/gui/localallocation/paths.hpp"
#include "internal/gui/localallocation/rounds.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/ticker.hpp"

namespace tavrel::localallocation {
namespace {

// Counts the hints that were accepted; refused paths use up none of it.
constexpr size_t kMaxHints = 512;

// Orders the states for Values, which keeps the highest rank among a server's roots: "stale" with
// "waiting" gives "waiting". "ready" ranks 0, the starting point.
int stateRank(std::string_view state) {
  if (state == "stale") return 1;
  if (state == "waiting") return 2;
  if (state == "partial") return 3;
  return 0;
}

Root cleanRoot(Root in) {
  Root out{.Server = std::move(in.Server), .Repo = std::move(in.Repo), .Path = base::CleanPath(in.Path), .Hints = {}};
  for (auto& [rel, hint] : in.Hints) {
    if (out.Hints.size() >= kMaxHints) break;
    if (SafeRel(rel)) out.Hints.emplace(rel, std::move(hint));
  }
  return out;
}

}  // namespace

// The NULs keep the parts apart, so server "a" with repository "bc" and server "ab" with
// repository "c" get different keys.
std::string RootKey(const Root& root) {
  std::string key = root.Server;
  key += '\0';
  key += root.Repo;
  key += '\0';
  key += base::CleanPath(root.Path);
  return key;
}

Manager::Manager(ManagerOptions options)
    : cache_path_(std::move(options.CachePath)),
      clock_(options.Clock ? std::move(options.Clock) : base::Clock::Real()),
      probe_(options.Probe ? std::move(options.Probe) : FileSystemProber()),
      limits_(options.Bounds) {}

Manager::~Manager() = default;

void Manager::Update(std::vector<Root> roots, bool busy) {
  std::vector<std::pair<std::string, Root>> keyed;
  keyed.reserve(roots.size());
  for (Root& r : roots) {
    Root clean = cleanRoot(std::move(r));
    std::string key = RootKey(clean);
    keyed.emplace_back(std::move(key), std::move(clean));
  }
  // Equal keys stay as two roots here although the key set holds one. Their paths are the same, so
  // Round finds them overlapping and measures neither.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::set<std::string> keys;
  std::vector<Root> sorted;
  for (auto& [key, root] : keyed) {
    keys.insert(key);
    sorted.push_back(std::move(root));
  }
  {
    // The lists are built before the lock is taken, and all is swapped under one lock, so a reader
    // never sees new roots with old keys or an old busy flag.
    std::lock_guard lock(mu_);
    for (auto& [key, value] : results_) {
      // The value itself is kept, so a root that comes back shows its last figure at once.
      if (!keys.contains(key) && value.State == "ready") value.State = "stale";
    }
    roots_ = std::move(sorted);
    keys_ = std::move(keys);
    busy_ = busy;
  }
  wake_.Signal();
}

std::map<std::string, Value> Manager::Values() const {
  std::lock_guard lock(mu_);
  std::map<std::string, Value> out;
  std::set<std::string, std::less<>> unknown;
  for (const Root& root : roots_) {
    auto published = results_.find(RootKey(root));
    // A root with no published value counts as waiting and unknown.
    const Value v = published != results_.end() ? published->second : Value{.State = "waiting"};
    Value& server = out.try_emplace(root.Server, Value{.State = "ready"}).first->second;
    if (v.Known) {
      server.Bytes += v.Bytes;
      server.Known = true;
    } else {
      unknown.insert(root.Server);
    }
    if (stateRank(v.State) > stateRank(server.State)) server.State = v.State;
    // Times in one fixed UTC format sort as text, so this keeps the oldest: the sum is only as
    // fresh as its oldest part.
    if (!v.MeasuredAt.empty() && (server.MeasuredAt.empty() || v.MeasuredAt < server.MeasuredAt)) {
      server.MeasuredAt = v.MeasuredAt;
    }
  }
  for (auto& [id, v] : out) {
    // Done after the loop, when all roots are known. A server with 4096 known bytes and one
    // waiting root shows 4096 and "partial"; with no known root at all it keeps its ranked state.
    if (v.Known && unknown.contains(id)) v.State = "partial";
  }
  return out;
}

void Manager::Run(const base::Context& ctx, const std::function<void()>& changed) {
  Rounds rounds(*this, changed);
  // Publishes the cached values before the first walk, so the page has figures at once.
  rounds.Start();
  base::Ticker ticker(clock_, limits_.Round);
  while (!ctx.IsDone()) {
    rounds.Round(ctx);
    const base::Signal woken = wake_.Ready();
    if (!base::Wait(ctx, {&ticker.Fired(), &woken})) break;
    // Both causes are taken, so a tick and a wake-up that came together cost one round.
    if (ticker.Fired().Fired()) ticker.Take();
    wake_.Take();
  }
  ticker.Stop();
  rounds.Finish();
}

// A copy, so a round can take long over it while Update replaces the list.
Manager::Input Manager::input() const {
  std::lock_guard lock(mu_);
  return {roots_, busy_};
}

bool Manager::publish(const std::string& key, const Value& value) {
  std::lock_guard lock(mu_);
  auto [it, added] = results_.try_emplace(key, value);
  if (added) return true;
  if (it->second == value) return false;
  it->second = value;
  return true;
}

void Manager::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  results_.erase(key);
}

base::Status Manager::sleep(const base::Context& ctx, std::chrono::nanoseconds d) const {
  // With no pace there is no timer, but the context is still checked, so an unpaced walk can be
  // cancelled too.
  if (d <= std::chrono::nanoseconds::zero()) return ctx.IsDone() ? ctx.Err() : base::Ok();
  const base::Signal done;
  base::Timer timer = clock_->AfterFunc(clock_->Now() + d, [done] { done.Fire(); });
  auto waited = base::Wait(ctx, {&done});
  if (!waited) return base::Fail(waited.error());
  return base::Ok();
}

// Each pass sleeps the pace, then looks at the root and the busy flag. With the default limits a
// step met by one busy pass takes 10 ms + 1 s + 10 ms.
base::Status Manager::wait(const base::Context& ctx, const std::string& key) const {
  while (true) {
    TAVREL_TRY(sleep(ctx, limits_.Pace));
    {
      std::lock_guard lock(mu_);
      // Tested before the busy flag, so a removed root ends its walk even while the desktop is
      // busy.
      if (!keys_.contains(key)) return base::Fail(base::Wrap(base::ErrCanceled(), "allocation: root removed"));
      if (!busy_) return base::Ok();
    }
    TAVREL_TRY(sleep(ctx, limits_.BusyPause));
  }
}

// The measuring task.

Rounds::Rounds(Manager& manager, std::function<void()> changed) : m_(manager), changed_(std::move(changed)) {}

void Rounds::publish(const std::string& key, const Value& value) {
  if (m_.publish(key, value) && changed_) changed_();
}

void Rounds::Start() {
  records_ = LoadCache(m_.cache_path_, m_.limits_.MaxDirectories);
  for (const auto& [key, record] : records_) {
    if (!record.Result.Known) continue;
    Value v = record.Result;
    // What was "ready" in an earlier run is old by now, while "partial" still says that something
    // could not be counted.
    if (v.State != "partial") v.State = "stale";
    publish(key, v);
  }
}

// Drops only records whose root is not in the list, oldest first: of 1026 records, 2 go. If too
// few are dormant, the count stays over the limit.
bool Rounds::trimDormant(const std::vector<Root>& roots) {
  if (records_.size() <= kMaxRecords) return false;
  std::set<std::string> current;
  for (const Root& r : roots) current.insert(RootKey(r));
  std::vector<std::pair<std::string, std::string>> dormant;  // measured_at, key
  for (const auto& [key, record] : records_) {
    if (!current.contains(key)) dormant.emplace_back(record.Result.MeasuredAt, key);
  }
  std::sort(dormant.begin(), dormant.end());
  bool removed = false;
  for (const auto& [at, key] : dormant) {
    if (records_.size() <= kMaxRecords) break;
    records_.erase(key);
    m_.forget(key);
    removed = true;
  }
  return removed;
}

bool Rounds::due(const Root& root, const std::string& key) const {
  auto last = scanned_.find(key);
  // Walk times are not kept in the cache, so each root is due once after a start.
  if (last == scanned_.end()) return true;
  const auto since = m_.clock_->Now() - last->second;
  if (since >= kRescan) return true;
  if (since < kHintedRescan) return false;
  auto record = records_.find(key);
  for (const auto& [rel, hint] : root.Hints) {
    // Without a record there is nothing to compare with, so any hint counts as changed.
    if (record == records_.end()) return true;
    auto before = record->second.Hints.find(rel);
    if (before == record->second.Hints.end() || before->second != hint) return true;
  }
  return false;
}

void Rounds::measure(const base::Context& ctx, const Root& root, const std::string& key) {
  scanned_[key] = m_.clock_->Now();
  static const Record kNone;
  auto prev = records_.find(key);
  const Scanner scanner{.Probe = m_.probe_.get(),
                        .Wait = [this, &ctx, &key] { return m_.wait(ctx, key); },
                        .MaxDirectories = m_.limits_.MaxDirectories};
  base::Result<Record> walked = scanner.Scan(root, m_.clock_->WallNow(), prev != records_.end() ? prev->second : kNone);
  // The interval runs from the end of the walk. It is set for a failed walk as well, so that one
  // is not repeated in the very next round.
  scanned_[key] = m_.clock_->Now();
  // A cancelled walk or a removed root leaves the earlier record and the published value in place.
  if (!walked) return;
  Record& stored = records_[key] = std::move(*walked);
  publish(key, stored.Result);
  unsaved_ = true;
  saveWhenDue();
}

void Rounds::saveWhenDue() {
  if (!unsaved_) return;
  const base::Clock::TimePoint now = m_.clock_->Now();
  if (saved_ && now - *saved_ < kSaveInterval) return;
  // Set before the attempt, so a failing disk is also tried no more than once per interval.
  saved_ = now;
  // A failed save leaves the old file and is tried again at the next one.
  if (SaveCache(m_.cache_path_, records_)) unsaved_ = false;
}

void Rounds::Round(const base::Context& ctx) {
  const Manager::Input in = m_.input();
  if (trimDormant(in.roots)) unsaved_ = true;
  for (size_t i = 0; i < in.roots.size() && !ctx.IsDone(); ++i) {
    const Root& root = in.roots[i];
    const std::string key = RootKey(root);
    bool overlapping = false;
    for (size_t j = 0; j < in.roots.size() && !overlapping; ++j) {
      // Each root is compared with all others, not just later ones, so both sides of an overlap
      // are marked.
      overlapping = j != i && Overlaps(root.Path, in.roots[j].Path);
    }
    if (!ValidRoot(root.Path) || overlapping) {
      publish(key, Value{.Bytes = 0, .Known = false, .State = "partial", .MeasuredAt = ""});
      continue;
    }
    // The flag as it was when the round began holds back new walks; one set later pauses a running
    // walk through Manager::wait.
    if (in.busy || !due(root, key)) continue;
    measure(ctx, root, key);
  }
  // Saves what the interval held back earlier, even when this round walked nothing.
  saveWhenDue();
}

void Rounds::Finish() {
  // Ignores the save interval, since no later round will come to write the rest.
  if (unsaved_ && SaveCache(m_.cache_path_, records_)) unsaved_ = false;
}

}  // namespace tavrel::localallocation
