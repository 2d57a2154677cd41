// generic_parser.cpp: the shared working-copy argument parser.
#include "native/tavrel-svn/generic_parser.hpp"

#include <cstring>

#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/rules.hpp"

namespace tavrel::svnhelper {
namespace {

// Turns the words after the verb into a GenericArgs in one left-to-right pass, where the first
// matching branch decides. Branches tied to a verb test the verb as well as the word, so their
// flags fall through to the unknown-flag refusal under other verbs. The pass ends once the targets
// start. A missing working copy is checked last, so a bad word is reported before it.
bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace

svn_error_t* ParseGenericArgs(int argc, const char* const* argv, GenericArgs* out) {
  const char* verb = argc > 1 ? argv[1] : "";
  const bool cleanup = Is(verb, "cleanup");
  const bool status = Is(verb, "status");
  const bool propset = Is(verb, "propset");
  const bool deletion = Is(verb, "delete");
  const bool named_prop = propset || Is(verb, "propget") || Is(verb, "propdel");
  for (int i = 2; i < argc; ++i) {
    const char* word = argv[i];
    const bool has_next = i + 1 < argc;
    if (cleanup && Is(word, "--projection-replay") && has_next) {
      // The token stored so far goes in as well, which lets a repeated option be refused, so the
      // check must come before the assignment.
      SVN_ERR(CheckProjectionToken(out->projection_token, argv[i + 1]));
      out->projection_token = argv[++i];
    } else if (status && Is(word, "--show-updates")) {
      out->show_updates = true;
    } else if (status && Is(word, "--conversion-inventory")) {
      out->conversion_inventory = true;
    } else if (status && Is(word, "--inspect-wc") && has_next && !out->wc.named()) {
      out->wc.kind = WcOption::Kind::kInspect;
      out->wc.path = argv[++i];
      out->inspect = true;
    } else if (Is(word, "--")) {
      SVN_ERR(CollectArgumentTargets(argc, argv, i + 1, &out->targets));
      break;
    } else if (Is(word, "--wc") || Is(word, "--disposable-wc")) {
      // An earlier --inspect-wc counts here too, because it names the working copy in the same
      // option.
      if (out->wc.named()) return UsageError("duplicate working-copy target");
      bool matched = false;
      SVN_ERR(ParseWcOption(argc, argv, &i, /*allow_inspect=*/false, &matched, &out->wc));
    } else if (Is(word, "--depth")) {
      if (!has_next) return UsageError("missing --depth value");
      const char* value = argv[++i];
      if (Is(value, "empty")) {
        out->depth = svn_depth_empty;
      } else if (Is(value, "infinity")) {
        out->depth = svn_depth_infinity;
      } else {
        return UsageError("--depth must be empty or infinity");
      }
      out->depth_given = true;
    } else if (Is(word, "--recursive")) {
      out->recursive = true;
    } else if (deletion && Is(word, "--keep-local")) {
      out->keep_local = true;
    } else if (Is(word, "--accept")) {
      if (!has_next) return UsageError("missing --accept value");
      out->accept = argv[++i];
    } else if (word[0] == '-') {
      return UsageError("unknown flag");
    } else if (propset && !out->prop_name) {
      if (!has_next) return UsageError("propset requires NAME VALUE");
      out->prop_name = word;
      // The value is taken without looking at its first character, so "propset p -x" stores "-x"
      // rather than refusing it as a flag.
      out->prop_value = argv[++i];
    } else if (named_prop && !out->prop_name) {
      out->prop_name = word;
    } else {
      // Collection starts at i, not i + 1 as after "--", because this word is itself the first
      // target.
      SVN_ERR(CollectArgumentTargets(argc, argv, i, &out->targets));
      break;
    }
  }
  if (!out->wc.named()) return UsageError("missing --wc|--disposable-wc");
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
