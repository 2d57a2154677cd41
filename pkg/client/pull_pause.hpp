// pull_pause.hpp: stopping a running helper pull when its working copy pauses.
//
// A pull registered with the synchronisation pause carries a pause signal in
// its context. While such a pull runs, a small mailbox file tells the helper
// to stop; two seconds later the daemon cancels the command itself. Either
// way the caller sees ErrPullPaused.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::client {

// "pull paused; resume requires working-copy reconciliation"
const base::Error& ErrPullPaused();

// The verbs a pause stops: update, checkout and fetch-file.
bool IsPullVerb(std::string_view verb);

// The helper's own pause in its standard output: an error document (ok
// false) with an entry of code 200015.
bool NativePullCancelled(std::string_view stdout_text);

// The environment without TAVREL_SVN_PULL_PAUSE and TAVREL_SVN_PULL_TOKEN
// (names in any letter case).
std::vector<std::string> WithoutPullEnvironment(std::vector<std::string> env);

// The mailbox of one pull command: a 37-byte file in the temporary folder
// ("0" or "1", then the token), and the watcher that writes "1" when the
// signal fires and cancels the command after the grace period. The file is
// removed and the watcher joined by Stop or by destruction.
class PullMailbox {
 public:
  // How long the helper may take to stop by itself.
  static constexpr std::chrono::seconds kGrace{2};

  // Creates the mailbox for a command whose context is cmd_ctx and whose
  // cancel function is cancel. The grace period runs on cmd_ctx's clock.
  // Fails with ErrPullPaused when the signal has already fired, or with the
  // error of creating, writing or flushing the file (which then does not
  // remain).
  [[nodiscard]] static base::Result<std::unique_ptr<PullMailbox>> Open(const base::Context& cmd_ctx,
                                                                       base::Signal signal, base::CancelFunc cancel);
  ~PullMailbox();
  PullMailbox(const PullMailbox&) = delete;
  PullMailbox& operator=(const PullMailbox&) = delete;

  // "TAVREL_SVN_PULL_PAUSE=<path>" and "TAVREL_SVN_PULL_TOKEN=<token>".
  std::vector<std::string> Environment() const;
  const std::filesystem::path& path() const { return path_; }
  const std::string& token() const { return token_; }

  // Stops the watcher, waits for it, closes and removes the file. Later
  // calls do nothing.
  void Stop();

  // Set once the signal fired while the command ran; read after Stop.
  bool Requested() const { return requested_.load(); }
  // Set when the grace period ran out and the command was cancelled.
  bool Forced() const { return forced_.load(); }

 private:
  PullMailbox() = default;
  void Watch(base::Context cmd_ctx, base::Signal signal, base::CancelFunc cancel);

  std::filesystem::path path_;
  std::string token_;
  base::UniqueFd fd_;
  base::Signal stop_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> forced_{false};
  std::thread watcher_;
  bool stopped_ = false;
};

}  // namespace tavrel::client
