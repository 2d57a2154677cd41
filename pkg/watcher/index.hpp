// index.hpp: the scanner's index of a tree, one entry per path in byte order of paths.
//
// Internal to the package (and its tests). The index is walked whole every
// scan cycle, in nearly its own order, long after the last walk and with
// other copies walked in between: a tree of nodes, each path a heap text of
// its own, cost a cache miss or more for every entry met. Here the entries
// sit in one array and their paths in one text, both in order, so a walk
// reads them front to back. Paths added out of that order wait in a small
// ordered side map, and removed ones leave a gap, until Compact folds both
// into the array again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/watcher/packed_text.hpp"

namespace tavrel::watcher::detail {

// One index entry. Its texts are packed: an index holds one per file.
struct Meta {
  int64_t MtimeSec = 0;
  int64_t Size = 0;
  PackedDigest MD5;
  bool IsDir = false;
  // The last walk that met the entry (ScannerImpl::walks): a walk updates the
  // index in place and tells the entries it has not met by this mark. Not
  // part of what the entry says.
  uint32_t WalkMark = 0;
  PackedIdentity Identity;
  friend bool operator==(const Meta& a, const Meta& b) {
    return a.MtimeSec == b.MtimeSec && a.Size == b.Size && a.MD5 == b.MD5 && a.IsDir == b.IsDir &&
           a.Identity == b.Identity;
  }
};

// Relative path -> entry, as an ordered map of them: iteration, find and
// lower_bound in byte order of paths. Unlike a map's, iterators and
// references go as a vector's do on addition: adding a path invalidates all
// of them (removing an entry only those to it, and Compact all of them). A
// walk keeps its place in the index with a hint (see Lookup) instead.
class Index {
  using Delta = std::map<std::string, Meta, std::less<>>;

 public:
  template <bool Const>
  struct BasicItem {
    std::string_view first;
    std::conditional_t<Const, const Meta&, Meta&> second;
  };

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = BasicItem<Const>;
    using difference_type = std::ptrdiff_t;
    using reference = BasicItem<Const>;
    struct pointer {
      BasicItem<Const> item;
      const BasicItem<Const>* operator->() const { return &item; }
    };

    Iter() = default;
    // A mutable iterator passes for a constant one.
    template <bool C = Const, typename = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : idx_(o.idx_), i_(o.i_), d_(o.d_) {}

    reference operator*() const {
      if (FromMain()) {
        auto& s = idx_->slots_[i_];
        return {idx_->KeyOf(s), s.m};
      }
      return {d_->first, d_->second};
    }
    pointer operator->() const { return {**this}; }
    Iter& operator++() {
      if (FromMain()) {
        i_ = idx_->NextLive(i_ + 1);
      } else {
        ++d_;
      }
      return *this;
    }
    Iter operator++(int) {
      Iter was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const Iter& a, const Iter& b) {
      a.SkipGaps();
      b.SkipGaps();
      return a.i_ == b.i_ && a.d_ == b.d_;
    }

   private:
    friend class Index;
    friend class Iter<!Const>;
    using Owner = std::conditional_t<Const, const Index, Index>;
    using DeltaIt = std::conditional_t<Const, Delta::const_iterator, Delta::iterator>;
    Iter(Owner* idx, size_t i, DeltaIt d) : idx_(idx), i_(i), d_(d) {}
    // The array entry next in line may have been removed since the
    // iterator was made (while it stood on an entry of the side map).
    void SkipGaps() const {
      if (idx_ != nullptr) i_ = idx_->NextLive(i_);
    }
    // Whether the entry is the array's (else the side map's): the lesser of
    // the two next paths.
    bool FromMain() const {
      SkipGaps();
      if (i_ >= idx_->slots_.size()) return false;
      return d_ == idx_->delta_.end() || idx_->KeyOf(idx_->slots_[i_]) < std::string_view(d_->first);
    }
    Owner* idx_ = nullptr;
    mutable size_t i_ = 0;  // the next array entry (live once SkipGaps ran), or the array's size
    DeltaIt d_{};
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  Index() = default;
  Index(const Index&) = default;
  Index& operator=(const Index&) = default;
  Index(Index&& o) noexcept;
  Index& operator=(Index&& o) noexcept;

  size_t size() const { return live_ + delta_.size(); }
  bool empty() const { return size() == 0; }
  void clear();

  iterator begin() { return {this, NextLive(0), delta_.begin()}; }
  iterator end() { return {this, slots_.size(), delta_.end()}; }
  const_iterator begin() const { return {this, NextLive(0), delta_.begin()}; }
  const_iterator end() const { return {this, slots_.size(), delta_.end()}; }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  // key's entry (null: none), as find finds it, trying the array entry at
  // hint first; hint is then set past the array entry found. A walk meets
  // the paths nearly in order, so the entry after the last one found is
  // mostly the next one asked for. Any hint is safe: one that does not hold
  // key costs a search. The pointer holds as an iterator would.
  Meta* Lookup(std::string_view key, size_t& hint);
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The first entry whose path is not below key.
  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;

  // Adds key with m unless the index holds it: the entry and whether it was added.
  std::pair<iterator, bool> try_emplace(std::string_view key, Meta m);
  void insert_or_assign(std::string_view key, Meta m);
  // key's entry, added empty when the index does not hold it.
  Meta& operator[](std::string_view key) { return try_emplace(key, Meta{}).first->second; }

  // Removes the entry at it: the entry after it.
  iterator erase(iterator it);
  size_t erase(std::string_view key);
  template <typename Pred>
  size_t EraseIf(Pred pred) {
    size_t n = 0;
    for (auto it = begin(); it != end();) {
      if (pred(*it)) {
        it = erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // Folds the side map and the gaps into the array. Invalidates every
  // iterator and reference; a no-op when there is nothing to fold.
  void Compact();

 private:
  struct Slot {
    size_t off = 0;
    uint32_t len = 0;
    bool live = true;
    Meta m;
  };
  std::string_view KeyOf(const Slot& s) const { return {keys_.data() + s.off, s.len}; }
  size_t NextLive(size_t i) const {
    while (i < slots_.size() && !slots_[i].live) ++i;
    return i;
  }
  // The first array slot, live or not, whose path is not below key.
  size_t SlotLowerBound(std::string_view key) const;
  static void AppendTo(std::vector<Slot>& slots, std::string& keys, std::string_view key, Meta&& m);
  void Append(std::string_view key, Meta m);

  std::vector<Slot> slots_;
  std::string keys_;  // every slot's path, in slot order; a gap's stays until Compact
  size_t live_ = 0;   // slots_ that are live
  Delta delta_;       // paths added out of order, none of them any slot's
};

}  // namespace tavrel::watcher::detail
