// helper_run.hpp: running the built helper programs in tests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::svnhelper::testing {

struct HelperResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

struct HelperOptions {
  std::optional<std::string> stdin_data;
  // Extra "K=V" environment entries (on top of the test's environment).
  std::vector<std::string> env;
  // Variables removed from the child's environment.
  std::vector<std::string> unset;
  std::filesystem::path cwd;
};

// Runs program with args (argv[1..]) and waits for it.
HelperResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                        const HelperOptions& opts = {});
// The built tavrel-svn.
HelperResult RunHelper(const std::vector<std::string>& args, const HelperOptions& opts = {});
// The frame probe (the helper's entry with probe verbs).
HelperResult RunProbe(const std::vector<std::string>& args, const HelperOptions& opts = {});

// What a helper held while it was writing its receipt: the targets of its
// open descriptors (readlink of /proc/<pid>/fd/*) and its resident memory
// then (VmRSS, in KiB).
struct HeldReceipt {
  HelperResult result;
  std::vector<std::string> open_files;
  long rss_kib = -1;
};
// Runs the built helper with its standard output on a pipe that is not read
// until the first bytes of the receipt have arrived; a receipt larger than
// the pipe keeps the helper in its final write while its descriptors and
// memory are looked at. Then reads everything and waits. opts.stdin_data and
// opts.cwd are not used: standard input is empty.
HeldReceipt RunHelperHeld(const std::vector<std::string>& args, const HelperOptions& opts = {});

// The error document of one helper usage error.
std::string UsageDocument(const std::string& message);
// A success receipt: {"schema":"tavrel.native-svn/v1","ok":true<members>}
// and a line feed.
std::string ReceiptDocument(const std::string& members);

// args with the word at index at replaced by value: one refused variant of a
// valid command line.
std::vector<std::string> WithArg(std::vector<std::string> args, size_t at, const std::string& value);

// Runs a command (svn, svnadmin) and aborts the test when it fails.
void MustRun(const std::vector<std::string>& argv);

// A repository and a working copy checked out from it, with svn itself.
struct Checkout {
  std::filesystem::path repo;
  std::filesystem::path wc;
  std::string url;
};
Checkout MakeCheckout(const std::filesystem::path& base);

}  // namespace tavrel::svnhelper::testing

// Asserts that a Result or Status holds a value, naming the expression and
// the error otherwise.
#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    auto&& r_ = (expr);                                                   \
    ASSERT_TRUE(r_.has_value()) << #expr << ": " << r_.error().Message(); \
  } while (0)
