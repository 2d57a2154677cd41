// packed_text.hpp: the digest and identity texts of an index entry, kept in
// a fixed-size form when they have their usual shape.
//
// An index holds one entry per file of the tree, and each entry's digest (32
// hex digits) and identity ("windows:SERIAL:INDEX:BIRTH") would otherwise be
// a heap text of their own. A text of the usual shape is kept as the numbers
// it spells; any other text (a manifest written by someone else may hold
// anything) is kept as it is. The form is internal: every reader sees the text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace tavrel::watcher::detail {

// 32 lowercase hex digits, as 16 bytes.
struct DigestShape {
  using Packed = std::array<unsigned char, 16>;
  static bool Pack(std::string_view s, Packed& out);
  static std::string Unpack(const Packed& p);
};

// "windows:" and three decimal numbers without leading zeros.
struct IdentityShape {
  struct Packed {
    uint64_t index = 0;
    uint64_t birth = 0;
    uint32_t serial = 0;
    friend bool operator==(const Packed&, const Packed&) = default;
  };
  static bool Pack(std::string_view s, Packed& out);
  static std::string Unpack(const Packed& p);
};

// A text in Shape's fixed form when Shape::Pack takes it (and Unpack gives
// it back byte for byte), else as itself.
template <class Shape>
class PackedText {
 public:
  using FixedShape = Shape;
  PackedText() = default;
  PackedText(std::string_view s) { Set(s); }
  PackedText(const std::string& s) { Set(s); }
  PackedText(const char* s) { Set(s); }
  PackedText(const PackedText& o) : packed_(o.packed_), kind_(o.kind_) {
    if (o.text_) text_ = std::make_unique<std::string>(*o.text_);
  }
  PackedText(PackedText&& o) noexcept : packed_(o.packed_), kind_(o.kind_), text_(std::move(o.text_)) {
    o.kind_ = Kind::kEmpty;
  }
  PackedText& operator=(const PackedText& o) {
    if (this != &o) *this = PackedText(o);
    return *this;
  }
  PackedText& operator=(PackedText&& o) noexcept {
    if (this != &o) {
      packed_ = o.packed_;
      kind_ = o.kind_;
      text_ = std::move(o.text_);
      o.kind_ = Kind::kEmpty;
    }
    return *this;
  }

  // The text Shape::Unpack(p) spells, taken in its fixed form without
  // spelling it; p must be one that Shape::Pack gives back.
  static PackedText FromFixed(const typename Shape::Packed& p) {
    PackedText t;
    t.packed_ = p;
    t.kind_ = Kind::kPacked;
    return t;
  }

  bool empty() const { return kind_ == Kind::kEmpty; }
  void clear() { *this = PackedText(); }
  std::string str() const {
    switch (kind_) {
      case Kind::kEmpty: return {};
      case Kind::kPacked: return Shape::Unpack(packed_);
      case Kind::kText: break;
    }
    return *text_;
  }

  // Packing is one to one, so equal texts have equal forms.
  friend bool operator==(const PackedText& a, const PackedText& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case Kind::kEmpty: return true;
      case Kind::kPacked: return a.packed_ == b.packed_;
      case Kind::kText: break;
    }
    return *a.text_ == *b.text_;
  }
  friend std::ostream& operator<<(std::ostream& os, const PackedText& t) { return os << t.str(); }

 private:
  enum class Kind : unsigned char { kEmpty, kPacked, kText };
  void Set(std::string_view s) {
    if (s.empty()) return;
    if (Shape::Pack(s, packed_)) {
      kind_ = Kind::kPacked;
      return;
    }
    packed_ = {};
    kind_ = Kind::kText;
    text_ = std::make_unique<std::string>(s);
  }

  typename Shape::Packed packed_{};
  Kind kind_ = Kind::kEmpty;
  std::unique_ptr<std::string> text_;
};

using PackedDigest = PackedText<DigestShape>;
using PackedIdentity = PackedText<IdentityShape>;

}  // namespace tavrel::watcher::detail
