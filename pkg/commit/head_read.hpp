// head_read.hpp: the repository HEAD of a durable commit, read while the
// publication still prepares its batch.
//
// The durable commit needs the HEAD as its transaction's lowest possible
// revision before it writes its intent. Any HEAD read before the intent is
// written is such a bound, so the read (a connection to the server) can run
// beside the local work that schedules the batch instead of after it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/client/operations.hpp"

namespace tavrel::commit {

class HeadRead {
 public:
  // Starts committer->CommitHead(url) on a task of its own under a child of
  // ctx.
  HeadRead(const base::Context& ctx, std::shared_ptr<client::Client> committer, std::string url);
  HeadRead(const HeadRead&) = delete;
  HeadRead& operator=(const HeadRead&) = delete;
  // Ends the read if it still runs and waits for its task.
  ~HeadRead();

  // Whether this read asks about url.
  bool For(std::string_view url) const { return url_ == url; }
  // The answer, once the read has ended; the caller's context breaking off
  // the wait gives its error (the read itself goes on until destruction).
  [[nodiscard]] base::Result<int64_t> Take(const base::Context& ctx);

 private:
  struct State;
  std::string url_;
  base::CancelFunc cancel_;
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::commit
