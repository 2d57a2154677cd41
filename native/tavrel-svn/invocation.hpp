// invocation.hpp: what a verb receives from the helper's frame.
//
// A verb is a function svn_error_t* Run<Verb>(Invocation&). It reads its
// words from the Invocation, uses the frame's services below (client context,
// network session, working-copy opening, exact status, payload readers, the
// document writer of document.hpp) and hands its receipt to SetReceipt. The
// frame prints the receipt only when the verb returns no error, otherwise the
// error document; a verb never writes the document to standard output itself.
// Everything is allocated in the root pool, which lives until the process
// ends. Single-threaded.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <apr_pools.h>
#include <svn_client.h>
#include <svn_error.h>
#include <svn_types.h>

#include "native/tavrel-svn/payload.hpp"
#include "native/tavrel-svn/receipt_spool.hpp"

namespace tavrel::svnhelper {

// A working-copy option as written on the command line.
struct WcOption {
  enum class Kind {
    kNone,        // no working copy named
    kWc,          // --wc: a managed working copy, marker directory ".tavrel"
    kDisposable,  // --disposable-wc: marker regular file ".tavrel-native-probe"
    kInspect,     // --inspect-wc (status, info): no marker
  };
  Kind kind = Kind::kNone;
  const char* path = nullptr;
  bool named() const { return kind != Kind::kNone; }
  // A live working copy is one named with --wc.
  bool live() const { return kind == Kind::kWc; }
};

// What the generic working-copy parser collected (add, delete, status,
// propget, propset, propdel, cleanup, unschedule-add, revert, resolve).
// Options a verb does not use are accepted and left here for it to refuse.
struct GenericArgs {
  WcOption wc;                             // always named when a verb runs
  bool inspect = false;                    // status: --inspect-wc
  bool show_updates = false;               // status: --show-updates
  bool conversion_inventory = false;       // status: --conversion-inventory
  bool depth_given = false;                // --depth seen
  svn_depth_t depth = svn_depth_unknown;   // empty or infinity when given
  bool recursive = false;                  // --recursive
  bool keep_local = false;                 // delete: --keep-local
  const char* accept = nullptr;            // --accept value, nullptr when absent
  const char* projection_token = nullptr;  // cleanup: --projection-replay
  const char* prop_name = nullptr;         // propget/propset/propdel: first positional word
  const char* prop_value = nullptr;        // propset: second positional word
  std::vector<const char*> targets;        // the argument target list, as written
};

class Invocation {
 public:
  Invocation(int argc, const char* const* argv, apr_pool_t* pool, FILE* out, FILE* err, int stdin_fd);
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  // The command-line words: argv[0] the program, argv[1] the verb, the verb's
  // arguments from argv[2]. Valid UTF-8 (checked before anything else).
  int argc() const { return argc_; }
  const char* const* argv() const { return argv_; }
  const char* verb() const { return argv_[1]; }
  // The root pool: lives until the process ends.
  apr_pool_t* pool() const { return pool_; }
  // Standard output and error (text streams) and standard input (binary).
  // Only side channels (projection lines, progress lines) write to them
  // directly, each line flushed; documents go through SetReceipt.
  FILE* out() const { return out_; }
  FILE* err() const { return err_; }
  int stdin_fd() const { return stdin_fd_; }
  // Set for the verbs of the generic working-copy parser.
  const GenericArgs* generic() const { return generic_ ? &*generic_ : nullptr; }
  void set_generic(GenericArgs args) { generic_ = std::move(args); }

  // The client context (svn_client_create_context2 without configuration),
  // created on first use and shared by every later call.
  [[nodiscard]] svn_error_t* Client(svn_client_ctx_t** ctx);
  // The network session setup, once per process, for verbs that contact the
  // repository: the pull-pause mailbox becomes the context's cancellation
  // callback and is checked once at once (errors "invalid pull pause
  // mailbox", "pull pause mailbox must be absolute", "invalid pull pause
  // mailbox size", the path chain check, 200015 "Tavrel pull paused"), then
  // the non-interactive authentication set is installed.
  [[nodiscard]] svn_error_t* NetworkSession(svn_client_ctx_t** ctx);

  // The receipt the frame prints when the verb succeeds (ends with LF).
  void SetReceipt(std::string bytes) { receipt_ = ReceiptSpool::Of(std::move(bytes)); }
  // A receipt written entry by entry (see receipt_spool.hpp).
  void SetReceipt(ReceiptSpool spool) { receipt_ = std::move(spool); }
  bool has_receipt() const { return receipt_.has_value(); }
  // Writes the receipt to out; false when there is none or not all of it
  // could be written.
  [[nodiscard]] bool WriteReceipt(FILE* out) const { return receipt_ && receipt_->WriteTo(out); }

 private:
  int argc_;
  const char* const* argv_;
  apr_pool_t* pool_;
  FILE* out_;
  FILE* err_;
  int stdin_fd_;
  std::optional<GenericArgs> generic_;
  svn_client_ctx_t* ctx_ = nullptr;
  bool session_ready_ = false;
  std::optional<ReceiptSpool> receipt_;
};

// Reads a working-copy option at argv[*i] ("--wc" or "--disposable-wc"; with
// allow_inspect also "--inspect-wc"), consuming its word (*i advances to it).
// Refusal: "missing working copy path". Returns false in *matched (and leaves
// *i) when argv[*i] is no such option.
[[nodiscard]] svn_error_t* ParseWcOption(int argc, const char* const* argv, int* i, bool allow_inspect, bool* matched,
                                         WcOption* out);

// The exact working-copy root of wc: not empty and without "://" ("repository
// URLs are not accepted"), internal style, absolute, the path chain check as
// a directory, and svn_client_get_wc_root equal byte for byte ("working copy
// argument must name the exact WC root"). Library errors pass unchanged.
[[nodiscard]] svn_error_t* ExactRoot(Invocation& inv, const char* wc, const char** root_abspath);
// Fails with a helper usage error of message unless Subversion's
// working-copy root of path is root byte for byte.
[[nodiscard]] svn_error_t* RequireWcRoot(Invocation& inv, const char* root, const char* path, const char* message);
// Opens the working copy of option: the exact root, then the marker of the
// option (".tavrel" directory for --wc, ".tavrel-native-probe" regular file
// for --disposable-wc, none for --inspect-wc) by the path chain check.
[[nodiscard]] svn_error_t* OpenWorkingCopy(Invocation& inv, const WcOption& option, const char** root_abspath);

// The exact status of one path: svn_client_status6 at depth empty (working
// revision, all entries, no out-of-date check, local-modification check,
// ignored items, externals ignored); only the entry whose absolute path
// equals abspath byte for byte is kept (a copy in the root pool). No such
// entry: a helper usage error with missing_message (e.g. "SVN did not
// describe the exact requested path").
[[nodiscard]] svn_error_t* ExactStatus(Invocation& inv, const char* abspath, const char* missing_message,
                                       svn_client_status_t** out);

// Reads the commit target payload from standard input (see payload.hpp);
// the entries point into one buffer of the root pool.
[[nodiscard]] svn_error_t* ReadCommitTargets(Invocation& inv, std::vector<const char*>* targets);
// Reads the path-pair manifest from standard input (see payload.hpp).
[[nodiscard]] svn_error_t* ReadManifest(Invocation& inv, std::vector<PathPair>* pairs);

}  // namespace tavrel::svnhelper
