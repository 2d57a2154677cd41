// index.cpp: the scanner's index of a tree.
#include "pkg/watcher/index.hpp"

namespace tavrel::watcher::detail {

Index::Index(Index&& o) noexcept
    : slots_(std::move(o.slots_)), keys_(std::move(o.keys_)), live_(o.live_), delta_(std::move(o.delta_)) {
  // A moved-from container may hold anything valid and live_ was merely copied, so the source is
  // reset to a consistent empty index.
  o.clear();
}

Index& Index::operator=(Index&& o) noexcept {
  // Without this test, self-assignment would end in clear() and lose every entry.
  if (this != &o) {
    slots_ = std::move(o.slots_);
    keys_ = std::move(o.keys_);
    live_ = o.live_;
    delta_ = std::move(o.delta_);
    o.clear();
  }
  return *this;
}

void Index::clear() {
  slots_.clear();
  keys_.clear();
  live_ = 0;
  delta_.clear();
}

// Gaps take part in the search: an erased slot keeps its key, so the array stays sorted. With a,
// c, e a search for d returns 2; a key past the last returns slots_.size().
size_t Index::SlotLowerBound(std::string_view key) const {
  size_t lo = 0, hi = slots_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (KeyOf(slots_[mid]) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// An iterator carries two positions, one in the array and one in the side map. Whichever holds the
// key, the other is set to the first entry after it, so iteration can go on in key order.
Index::iterator Index::find(std::string_view key) {
  const size_t i = SlotLowerBound(key);
  if (i < slots_.size() && KeyOf(slots_[i]) == key) {
    if (slots_[i].live) return {this, i, delta_.empty() ? delta_.end() : delta_.upper_bound(key)};
  }
  if (delta_.empty()) return end();
  auto d = delta_.find(key);
  if (d == delta_.end()) return end();
  return {this, NextLive(i), d};
}

// The hint makes look-ups in key order cheap: a hit in the array moves it to the following slot,
// which is tried first next time. A miss or a side map hit leaves it alone.
Meta* Index::Lookup(std::string_view key, size_t& hint) {
  if (hint < slots_.size() && slots_[hint].live && KeyOf(slots_[hint]) == key) return &slots_[hint++].m;
  const size_t i = SlotLowerBound(key);
  if (i < slots_.size() && KeyOf(slots_[i]) == key) {
    if (!slots_[i].live) return nullptr;  // a gap's path is in no side map
    hint = i + 1;
    return &slots_[i].m;
  }
  if (delta_.empty()) return nullptr;
  auto d = delta_.find(key);
  return d == delta_.end() ? nullptr : &d->second;
}

Index::const_iterator Index::find(std::string_view key) const {
  return const_iterator(const_cast<Index*>(this)->find(key));
}

Index::iterator Index::lower_bound(std::string_view key) {
  return {this, NextLive(SlotLowerBound(key)), delta_.lower_bound(key)};
}

Index::const_iterator Index::lower_bound(std::string_view key) const {
  return const_iterator(const_cast<Index*>(this)->lower_bound(key));
}

// Slots refer to their text by offset, not by pointer, because the shared string may move as it
// grows. The offset must be taken before the key is appended.
void Index::AppendTo(std::vector<Slot>& slots, std::string& keys, std::string_view key, Meta&& m) {
  Slot s;
  s.off = keys.size();
  s.len = static_cast<uint32_t>(key.size());
  s.m = std::move(m);
  keys.append(key);
  slots.push_back(std::move(s));
}

// Nothing is checked here: the key must sort after the last slot and be absent from the side map.
void Index::Append(std::string_view key, Meta m) {
  AppendTo(slots_, keys_, key, std::move(m));
  ++live_;
}

std::pair<Index::iterator, bool> Index::try_emplace(std::string_view key, Meta m) {
  // A walk meets new paths, and a manifest is read, mostly in order: such a
  // path goes at the array's end.
  if (delta_.empty() && (slots_.empty() || KeyOf(slots_.back()) < key)) {
    Append(key, std::move(m));
    return {iterator(this, slots_.size() - 1, delta_.end()), true};
  }
  const size_t i = SlotLowerBound(key);
  if (i < slots_.size() && KeyOf(slots_[i]) == key) {
    Slot& s = slots_[i];
    const bool added = !s.live;
    // Reviving a gap in place keeps a key from being in both the array and the side map. A live
    // entry is left unchanged.
    if (added) {
      s.live = true;
      s.m = std::move(m);
      ++live_;
    }
    return {iterator(this, i, delta_.upper_bound(key)), added};
  }
  auto [d, added] = delta_.try_emplace(std::string(key), std::move(m));
  return {iterator(this, NextLive(i), d), added};
}

void Index::insert_or_assign(std::string_view key, Meta m) {
  auto [it, added] = try_emplace(key, Meta{});
  // Assigned separately because try_emplace does not touch an entry that already exists.
  it->second = std::move(m);
}

Index::iterator Index::erase(iterator it) {
  if (it.FromMain()) {
    Slot& s = slots_[it.i_];
    s.live = false;
    s.m = Meta{};  // a text kept outside the entry goes now, not at Compact
    --live_;
    // The slot stays as a gap, so other positions remain valid; d_ already stands on a later key.
    it.i_ = NextLive(it.i_ + 1);
    return it;
  }
  it.d_ = delta_.erase(it.d_);
  return it;
}

size_t Index::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

// Merges array and side map into a fresh array without gaps: a, erased c, e plus b in the map
// become a, b, e. Earlier iterators and Meta pointers are invalid afterwards.
void Index::Compact() {
  if (delta_.empty() && live_ == slots_.size()) return;
  std::vector<Slot> slots;
  slots.reserve(size());
  std::string keys;
  size_t bytes = 0;
  for (const Slot& s : slots_) bytes += s.live ? s.len : 0;
  for (const auto& [k, m] : delta_) bytes += k.size();
  keys.reserve(bytes);
  auto d = delta_.begin();
  auto put = [&](std::string_view key, Meta&& m) { AppendTo(slots, keys, key, std::move(m)); };
  for (Slot& s : slots_) {
    if (!s.live) continue;
    const std::string_view key = KeyOf(s);
    // Equal keys cannot occur across the two, so "less than" settles the order.
    for (; d != delta_.end() && std::string_view(d->first) < key; ++d) put(d->first, std::move(d->second));
    put(key, std::move(s.m));
  }
  for (; d != delta_.end(); ++d) put(d->first, std::move(d->second));
  // Replaced only now, since the keys being copied are views into the old string.
  slots_ = std::move(slots);
  keys_ = std::move(keys);
  live_ = slots_.size();
  delta_.clear();
}

}  // namespace tavrel::watcher::detail
