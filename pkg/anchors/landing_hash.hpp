// landing_hash.hpp: the SHA-256 of a staged file taken while its server read
// writes it.
//
// The server read writes its partial file from the first byte to the last
// and renames it onto the staged file once it is whole; nothing writes the
// file again. Hashed behind the writer, only the bytes that landed last are
// left to hash once the read has ended, where the whole staged file was
// hashed after it, while the reader of the placeholder waited.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/anchorbridge/bridge.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/signal.hpp"

namespace tavrel::anchors {

class landingHash {
 public:
  // Follows the file at landing (which may not be there yet) on a task of
  // its own under a child of ctx.
  landingHash(const base::Context& ctx, std::string landing);
  landingHash(const landingHash&) = delete;
  landingHash& operator=(const landingHash&) = delete;
  // Ends the task if it still runs and waits for it.
  ~landingHash();

  // Once the read that wrote the file has ended, answering size bytes: the
  // digest of the file followed, which holds exactly size bytes. None when
  // no file was there to follow before the read ended, when the file holds
  // other than size bytes (a read begun again writes another file), when
  // reading failed, or when ctx ends first.
  [[nodiscard]] std::optional<anchorbridge::landedDigest> finish(const base::Context& ctx, int64_t size);

 private:
  struct state;
  static void follow(const base::Context& ctx, const std::string& landing, state& s);

  base::CancelFunc cancel_;
  std::shared_ptr<state> state_;
};

}  // namespace tavrel::anchors
