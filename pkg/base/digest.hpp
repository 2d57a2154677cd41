// digest.hpp: the SHA-256 of a byte string, as the lower-case hex text that
// receipts, file names and proofs carry.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tavrel::base {

// 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

// The same over bytes that arrive in pieces (a file streamed through), so
// a large file is never held whole.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view bytes);
  // The 64 hex digits of everything given so far; the stream starts afresh.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::base
