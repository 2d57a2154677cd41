// helper.cpp: the entry sequence of tavrel-svn.
#include "native/tavrel-svn/helper.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <svn_cmdline.h>
#include <svn_pools.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/entry_points.hpp"
#include "native/tavrel-svn/process_tree.hpp"
#include "native/tavrel-svn/rules.hpp"

namespace tavrel::svnhelper {
namespace {

// The required entry points are linked by name: the helper cannot be
// built, and so cannot start, without them.
[[maybe_unused]] auto* const kTreeCheck = &svn_wc__tavrel_tree_check_v1;
[[maybe_unused]] auto* const kTreeFlatten = &svn_wc__tavrel_tree_flatten_v1;
[[maybe_unused]] auto* const kHeldFolder = &svn_wc__tavrel_held_folder_v1;

void WriteBytes(FILE* out, const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), out); }

void PrintError(svn_error_t* err) {
  err = svn_error_purge_tracing(err);
  WriteBytes(stdout, ErrorDocument(err));
  svn_error_clear(err);
}

}  // namespace

int HelperMain(int argc, const char* const* argv, std::span<const ExtraVerb> extra_verbs) {
  // Linux hands arguments over as bytes; a word that is not UTF-8 is the
  // counterpart of an unconvertible UTF-16 argument.
  for (int i = 0; i < argc; ++i)
    if (!IsWellFormedUtf8(argv[i])) return 1;
  // libsvn refuses every non-ASCII file name under the C locale; messages
  // stay English. svn_cmdline_init reads the locale from the environment, and
  // children (the ssh tunnel) inherit it.
  if (setenv("LC_ALL", "C.UTF-8", 1) != 0) return 1;
  std::setlocale(LC_ALL, "C.UTF-8");
  if (svn_cmdline_init("tavrel-svn", stderr) != EXIT_SUCCESS) return 1;
  apr_pool_t* pool = svn_pool_create(nullptr);

  int code = 1;
  if (svn_error_t* err = OwnProcessTree()) {
    PrintError(err);
  } else {
    Invocation inv(argc, argv, pool, stdout, stderr, STDIN_FILENO);
    if (svn_error_t* verb_err = Dispatch(inv, extra_verbs)) {
      PrintError(verb_err);
    } else {
      code = inv.WriteReceipt(stdout) ? 0 : 1;
    }
  }
  // A receipt that never reached the pipe must not pass for success.
  if (std::fflush(stdout) != 0) code = 1;
  // The verb's work is over, its sessions' tunnels included. The pool's own
  // end would signal a tunnel that is still running and then sleep a fixed
  // 47 ms before looking again (the library's subprocess cleanup): the
  // descendants go first, so the pool finds them gone and the helper exits
  // at once.
  EndProcessTree();
  svn_pool_destroy(pool);
  EndProcessTree();
  return code;
}

}  // namespace tavrel::svnhelper
