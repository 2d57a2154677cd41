// gate.hpp: what a public share mutation needs of the daemon's
// share listing cache, and the flag through which it tells its caller that
// the cache took the change from the server's state receipt.
//
// The realm service sends the mutation; the cache serialises the mutations
// of one server and takes their receipts. Keeping the boundary this narrow
// lets either side be tested without the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/control/v1/records.hpp"

namespace tavrel::publicshares {

// Ends an admitted mutation when it goes out of scope (exactly once, on
// every path): a mutation that ended without an applied receipt marks the
// server's listing for refetching.
class PublicShareMutation {
 public:
  PublicShareMutation() = default;
  PublicShareMutation(uint64_t epoch, std::function<void()> release) : epoch_(epoch), release_(std::move(release)) {}
  PublicShareMutation(PublicShareMutation&& o) noexcept
      : epoch_(o.epoch_), release_(std::exchange(o.release_, nullptr)) {}
  PublicShareMutation& operator=(PublicShareMutation&& o) noexcept {
    if (this != &o) {
      end();
      epoch_ = o.epoch_;
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  PublicShareMutation(const PublicShareMutation&) = delete;
  PublicShareMutation& operator=(const PublicShareMutation&) = delete;
  ~PublicShareMutation() { end(); }

  uint64_t epoch() const { return epoch_; }
  // Releases now; later calls and the destructor do nothing.
  void end() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }

 private:
  uint64_t epoch_ = 0;
  std::function<void()> release_;
};

// Admits one share mutation of a server at a time and takes its receipt.
class PublicShareMutationGate {
 public:
  virtual ~PublicShareMutationGate() = default;
  // Waits, without holding the cache's lock, until no other mutation of the
  // server runs, or fails with the context's error holding nothing.
  [[nodiscard]] virtual base::Result<PublicShareMutation> beginMutation(const base::Context& ctx,
                                                                        const std::string& server_id) = 0;
  // Puts the share of the result's state receipt into the listing at once;
  // false when the receipt is refused (nothing changes then).
  virtual bool applyReceipt(const std::string& server_id, const std::string& client_id, uint64_t epoch,
                            const control::v1::PublicShareResult& result) = 0;
};

namespace detail {

// The receipt flag a share mutation's context carries: false at first, set
// by the realm service once the cache applied the mutation's receipt.
using publicShareReceiptFlag = std::shared_ptr<std::atomic<bool>>;

// The key under which the flag is stored (base::Context::WithValue).
inline const void* publicShareReceiptKey() {
  static const char key = 0;
  return &key;
}

}  // namespace detail

// A context derived from ctx carrying a fresh flag, and the flag.
inline std::pair<base::Context, detail::publicShareReceiptFlag> WithPublicShareReceipt(const base::Context& ctx) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return {base::Context::WithValue(ctx, detail::publicShareReceiptKey(), flag), flag};
}

// Sets the flag ctx carries, if it carries one.
inline void MarkPublicShareReceiptApplied(const base::Context& ctx) {
  if (const auto* flag = ctx.Value<detail::publicShareReceiptFlag>(detail::publicShareReceiptKey()); flag && *flag) {
    (*flag)->store(true);
  }
}

}  // namespace tavrel::publicshares
