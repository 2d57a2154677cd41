// secret.hpp: the byte string that carries one-time codes.
//
// A Secret travels as an ordinary JSON string. Its bytes are overwritten with
// zeros whenever they are replaced and when the value is destroyed, and it
// has no printed form: nothing streams, formats or logs it by accident. The
// bytes are read only through Reveal, at the one place that uses them.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::contract::v1 {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes);
  Secret(const Secret& o);
  // The source is wiped: a moved-from short string would keep its bytes.
  Secret(Secret&& o) noexcept;
  Secret& operator=(const Secret& o);
  Secret& operator=(Secret&& o) noexcept;
  ~Secret();

  std::string_view Reveal() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }

  // Zeroes every byte and empties the value; the storage is kept.
  void Wipe();

  // Decodes a JSON string into this value: a value that is not a string
  // fails with "secret: value must be a string" and leaves the old bytes in
  // place; otherwise the old bytes are zeroed and the new ones written into
  // the same storage (which grows only when too small).
  [[nodiscard]] base::Status UnmarshalJSON(const base::json::Value& v);
  // The bytes as one JSON string value.
  base::json::Value MarshalJSON() const;

  friend bool operator==(const Secret& a, const Secret& b) { return a.bytes_ == b.bytes_; }

 private:
  void Assign(std::string_view bytes);
  std::string bytes_;
};

// Wipes a text that held secret bytes (for example a decoded JSON member).
void WipeText(std::string& text);

}  // namespace tavrel::contract::v1
