// generic_parser.hpp: the working-copy argument parser that ten verbs share.
//
// add, delete, status, propget, propset, propdel, cleanup, unschedule-add,
// revert, resolve and unknown verbs are parsed here before the verb runs;
// each verb then refuses the collected options it does not accept.
#pragma once

#include <svn_error.h>

#include "native/tavrel-svn/invocation.hpp"

namespace tavrel::svnhelper {

// Walks argv from the third word (argv[1] is the verb). Per word, the first
// matching rule: cleanup "--projection-replay" TOKEN (CheckProjectionToken);
// status "--show-updates", "--conversion-inventory", "--inspect-wc" WC (while
// no working copy is named); "--" (the rest are targets); "--wc" /
// "--disposable-wc" ("duplicate working-copy target", "missing working copy
// path"); "--depth" ("missing --depth value", "--depth must be empty or
// infinity"); "--recursive"; "--accept" ("missing --accept value"); another
// word starting with "-" ("unknown flag"); a positional word: the property
// name of propget/propdel/propset (propset also takes the value: "propset
// requires NAME VALUE"), else the start of the target list (at most 512:
// "too many paths"). Afterwards no working copy gives "missing
// --wc|--disposable-wc".
[[nodiscard]] svn_error_t* ParseGenericArgs(int argc, const char* const* argv, GenericArgs* out);

}  // namespace tavrel::svnhelper
