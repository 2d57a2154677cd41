// rounds.hpp: the measuring task's own state (the cached records, when
// each root was last walked, when the records were saved) and one round
// over the roots, which Manager::Run repeats on its ticker and wake-ups.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "internal/gui/localallocation/localallocation.hpp"
#include "internal/gui/localallocation/scan.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"

namespace tavrel::localallocation {

// A root is walked again this long after its last walk, or after
// kHintedRescan once one of its hints changed.
inline constexpr std::chrono::minutes kRescan{5};
inline constexpr std::chrono::seconds kHintedRescan{30};
inline constexpr std::chrono::seconds kSaveInterval{60};

class Rounds {
 public:
  Rounds(Manager& manager, std::function<void()> changed);

  // Loads the cache and publishes its known values ("partial" kept, any
  // other as "stale").
  void Start();
  // One pass over the roots in key order.
  void Round(const base::Context& ctx);
  // Saves what is not saved yet.
  void Finish();
  const std::map<std::string, Record>& Records() const { return records_; }

 private:
  void publish(const std::string& key, const Value& value);
  bool trimDormant(const std::vector<Root>& roots);
  bool due(const Root& root, const std::string& key) const;
  void measure(const base::Context& ctx, const Root& root, const std::string& key);
  void saveWhenDue();

  Manager& m_;
  std::function<void()> changed_;
  std::map<std::string, Record> records_;
  std::map<std::string, base::Clock::TimePoint> scanned_;  // when each root's last walk ended
  std::optional<base::Clock::TimePoint> saved_;
  bool unsaved_ = false;
};

}  // namespace tavrel::localallocation
