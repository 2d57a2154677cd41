// helper.hpp: entry, verb table and version document of tavrel-svn.
//
// tavrel-svn runs one Subversion operation per process: VERB and its words
// in, exactly one JSON document out (a receipt, or the error document with
// exit code 1). HelperMain is the whole program; main.cpp only calls it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <svn_error.h>

#include "native/tavrel-svn/invocation.hpp"
#include "native/tavrel-svn/verbs.hpp"

namespace tavrel::svnhelper {

using VerbFn = svn_error_t* (*)(Invocation& inv);

// A verb outside the product table, for test programs that drive the frame
// through the real entry sequence. Never listed in the version document.
struct ExtraVerb {
  std::string_view name;
  VerbFn run;
};

// The entry sequence: strict UTF-8 arguments (else exit 1, no output),
// LC_ALL=C.UTF-8 and svn_cmdline_init (else exit 1), the root pool, the
// process tree, the verb dispatch, the document on standard output, and the
// end of the process tree. Answers the exit code (0 success, 1 failure).
int HelperMain(int argc, const char* const* argv, std::span<const ExtraVerb> extra_verbs = {});

// Runs the verb of inv: fewer than two words is "usage: tavrel-svn VERB --wc
// WC [args]"; "--version" or "verbs" gives the version document; verbs with
// their own parser run directly, the others after the generic working-copy
// parser ("unknown verb" for a word no table knows). On success the verb's
// receipt is held by inv (see Invocation::WriteReceipt).
[[nodiscard]] svn_error_t* Dispatch(Invocation& inv, std::span<const ExtraVerb> extra_verbs = {});

// The 35 verbs, in the order of the version document.
std::vector<std::string_view> VerbNames();
// The 32 fixed feature words, in the version document's order.
std::span<const std::string_view> FixedFeatureOrder();
// The feature tables of all verb families.
std::vector<std::span<const FeatureWord>> FamilyFeatureTables();
// The feature words the version document lists: the working fixed words in
// their order, then the conditional words of the present entry points.
std::vector<std::string> FeatureWords();
// The version document (with its final line feed).
std::string VersionDocument();

}  // namespace tavrel::svnhelper
