// secret.cpp: wiping byte strings of one-time codes.
#include "pkg/contract/v1/secret.hpp"

#include <string.h>

namespace tavrel::contract::v1 {

void WipeText(std::string& text) {
  // explicit_bzero is not removed by the optimiser although nothing reads
  // the bytes afterwards; the whole capacity is zeroed, not just the size.
  text.resize(text.capacity());
  explicit_bzero(text.data(), text.size());
  text.clear();
}

Secret::Secret(std::string_view bytes) { Assign(bytes); }

Secret::Secret(const Secret& o) { Assign(o.bytes_); }

Secret::Secret(Secret&& o) noexcept {
  bytes_.swap(o.bytes_);
  o.Wipe();
}

Secret& Secret::operator=(const Secret& o) {
  if (this != &o) Assign(o.bytes_);
  return *this;
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    Wipe();
    bytes_.swap(o.bytes_);
    o.Wipe();
  }
  return *this;
}

Secret::~Secret() { Wipe(); }

void Secret::Wipe() { WipeText(bytes_); }

void Secret::Assign(std::string_view bytes) {
  explicit_bzero(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.append(bytes);
}

base::Status Secret::UnmarshalJSON(const base::json::Value& v) {
  if (!v.is_string()) return base::Fail("secret: value must be a string");
  Assign(v.get_ref<const std::string&>());
  return base::Ok();
}

base::json::Value Secret::MarshalJSON() const { return base::json::Value(bytes_); }

}  // namespace tavrel::contract::v1
