/*
 * Checks the command line rules, the version answer, the path length rule and the UTF-16 counting
 * through the public functions. Command lines run through a table: Outcome turns the result of
 * ParseInvocation into one short text, so accepted and refused lines are compared in the same way.
 * Limits are tested with the longest text that passes and the shortest that fails. The tests share
 * no state and can run in any order.
 */
#include "native/tavrel-cfapi/invocation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::cfapi {
namespace {

using Args = std::vector<std::string>;

// Gives "ok:" and the verb's name for an accepted line, such as "ok:info". A refusal becomes its
// code, HRESULT and exit code joined by slashes, such as "root_invalid/0x80070057/2", so one
// comparison covers all three.
std::string Outcome(const Args& args) {
  auto r = ParseInvocation(args);
  // The name is looked up from the parsed enum value and not copied from args, so these cases also
  // check that VerbByName and VerbName agree.
  if (r) return "ok:" + std::string(VerbName(r->verb));
  return r.error().code + "/" + HexResult(r.error().hr) + "/" + std::to_string(r.error().exit_code);
}

// An absolute path of exactly the given number of UTF-16 units, the leading slash included:
// Long(519) is a slash and 518 letters. The argument must be at least 1, as units - 1 would wrap
// around at 0.
std::string Long(size_t units) { return "/" + std::string(units - 1, 'r'); }

// Many cases break more than one rule on purpose, because the order of the checks decides which
// code is reported. A shell-register line without an icon but with an identity gives icon_invalid;
// without the identity it gives identity_invalid, as that is checked first.
TEST(Invocation, CommandLineRules) {
  // The HRESULT and exit code shared by all refusals but one. Malformed UTF-8 ends in 0x80070459
  // instead, which is Win32 error 1113 in HRESULT form.
  const std::string ok_usage = "/0x80070057/2";
  struct Case {
    Args args;
    std::string want;
  };
  // Parentheses are needed here: with braces, 64 and 'a' would be taken as two characters of the
  // text. The content does not matter to the parser, which only asks whether the option is
  // present.
  const std::string sha(64, 'a');
  // The limits include a terminator, so each is tested one unit apart: a root of 519 units passes
  // and 520 fails, and the same holds for identities at 511 and 512, relative paths at 1023 and
  // 1024, and placeholders at 259 and 260. The emoji cases show that units count and not bytes:
  // the slash, 2 units for the emoji and 516 letters make 519 units and pass, though they take 521
  // bytes. With one more letter the root reaches 520 units and is refused.
  const Case cases[] = {
      {{}, "verb_missing" + ok_usage},
      {{"version"}, "ok:version"},
      {{"version", "--root", "relative", "--x"}, "ok:version"},
      {{"info"}, "root_invalid" + ok_usage},
      {{"bogus", "--root", "/r"}, "verb_unknown" + ok_usage},
      {{"bogus"}, "root_invalid" + ok_usage},  // the root is checked first
      {{"info", "--root", "/r"}, "ok:info"},
      {{"info", "--root", "/"}, "ok:info"},
      // The pair rule: "--identity" stands in the value position of --root.
      {{"register", "--root", "--identity", "x"}, "root_invalid" + ok_usage},
      {{"info", "--root", "/r", "--root", "relative"}, "ok:info"},  // the first pair wins
      {{"info", "--other", "1", "--root", "/r"}, "ok:info"},        // unknown options are ignored
      {{"info", "x", "--root", "/r"}, "root_invalid" + ok_usage},   // "--root" is a value here
      // Root forms.
      {{"info", "--root", Long(519)}, "ok:info"},
      {{"info", "--root", Long(520)}, "root_invalid" + ok_usage},
      {{"info", "--root", "/" + std::string(258, '\xe2') /* invalid */}, "arguments_invalid/0x80070459/2"},
      {{"info", "--root", "/\xf0\x9f\x98\x80" + std::string(516, 'r')}, "ok:info"},  // 2 + 517 units
      {{"info", "--root", "/\xf0\x9f\x98\x80" + std::string(517, 'r')}, "root_invalid" + ok_usage},
      {{"info", "--root", "C:\\x"}, "root_invalid" + ok_usage},
      {{"info", "--root", "C:/x"}, "root_invalid" + ok_usage},
      {{"info", "--root", "\\\\server\\share"}, "root_invalid" + ok_usage},
      {{"info", "--root", "relative/path"}, "root_invalid" + ok_usage},
      {{"info", "--root", "/a/"}, "root_invalid" + ok_usage},
      {{"info", "--root", "/a//b"}, "root_invalid" + ok_usage},
      {{"info", "--root", "/a/./b"}, "root_invalid" + ok_usage},
      {{"info", "--root", "/a/.."}, "root_invalid" + ok_usage},
      {{"info", "--root", "/a/..b"}, "ok:info"},
      {{"info", "--root", ""}, "root_invalid" + ok_usage},
      // register / shell-register.
      {{"register", "--root", "/r", "--identity", ""}, "identity_invalid" + ok_usage},
      {{"register", "--root", "/r"}, "identity_invalid" + ok_usage},
      {{"register", "--root", "/r", "--identity", std::string(511, 'i')}, "ok:register"},
      {{"register", "--root", "/r", "--identity", std::string(512, 'i')}, "identity_invalid" + ok_usage},
      {{"shell-register", "--root", "/r", "--identity", "i"}, "icon_invalid" + ok_usage},
      {{"shell-register", "--root", "/r", "--icon", "/i.ico"}, "identity_invalid" + ok_usage},
      {{"shell-register", "--root", "/r", "--identity", "i", "--icon", "i.ico"}, "icon_invalid" + ok_usage},
      {{"shell-register", "--root", "/r", "--identity", "i", "--icon", "/i.ico"}, "ok:shell-register"},
      {{"shell-register", "--root", "/r", "--identity", "i", "--icon", "/i.ico", "--visible", "2"},
       "shell_visibility_invalid" + ok_usage},
      {{"shell-register", "--root", "/r", "--identity", "i", "--icon", "/i.ico", "--visible", "1"},
       "ok:shell-register"},
      {{"shell-visibility", "--root", "/r"}, "shell_visibility_invalid" + ok_usage},
      {{"shell-visibility", "--root", "/r", "--visible", "0"}, "ok:shell-visibility"},
      {{"shell-hide-obsolete", "--root", "/r", "--registration-id", ""}, "shell_registration_id_invalid" + ok_usage},
      {{"registration-snapshot", "--root", "/r", "--phase", "move_after"}, "ok:registration-snapshot"},
      {{"registration-snapshot", "--root", "/r", "--phase", "Move_after"}, "diagnostic_phase_invalid" + ok_usage},
      // Relative paths.
      {{"file-state", "--root", "/r", "--rel", ""}, "relative_invalid" + ok_usage},
      {{"hydrate", "--root", "/r"}, "ok:hydrate"},  // the paths on standard input
      {{"hydrate", "--root", "/r", "--rel", ""}, "relative_invalid" + ok_usage},
      {{"hydrate", "--root", "/r", "--rel", std::string(1023, 'p')}, "ok:hydrate"},
      {{"hydrate", "--root", "/r", "--rel", std::string(1024, 'p')}, "relative_invalid" + ok_usage},
      {{"placeholders", "--root", "/r"}, "ok:placeholders"},
      {{"placeholders", "--root", "/r", "--rel", ""}, "ok:placeholders"},
      {{"placeholders", "--root", "/r", "--rel", "a/b"}, "ok:placeholders"},
      {{"placeholders", "--root", "/r", "--rel", "a..b"}, "relative_invalid" + ok_usage},
      {{"placeholders", "--root", "/r", "--rel", "/a"}, "relative_invalid" + ok_usage},
      {{"placeholders", "--root", "/r", "--rel", "\\a"}, "relative_invalid" + ok_usage},
      {{"placeholders", "--root", "/r", "--rel", "a:b"}, "relative_invalid" + ok_usage},
      {{"placeholders", "--root", "/r", "--rel", std::string(259, 'p')}, "ok:placeholders"},
      {{"placeholders", "--root", "/r", "--rel", std::string(260, 'p')}, "relative_invalid" + ok_usage},
      // verify-download: empty texts proceed, numbers are strict.
      {{"verify-download", "--root", "/r", "--rel", "", "--identity", "", "--file-id", "", "--sha256", "", "--size",
        "0", "--usn", "1"},
       "ok:verify-download"},
      {{"verify-download", "--root", "/r", "--identity", "", "--file-id", "1:2", "--sha256", sha, "--size", "0",
        "--usn", "1"},
       "verify_download_invalid" + ok_usage},
      {{"verify-download", "--root", "/r", "--rel", "f", "--identity", "", "--file-id", "1:2", "--sha256", sha,
        "--size", "-1", "--usn", "1"},
       "verify_download_invalid" + ok_usage},
      {{"verify-download", "--root", "/r", "--rel", "f", "--identity", "", "--file-id", "1:2", "--sha256", sha,
        "--size", "9223372036854775808", "--usn", "1"},
       "verify_download_invalid" + ok_usage},
      {{"verify-download", "--root", "/r", "--rel", "f", "--identity", "", "--file-id", "1:2", "--sha256", sha,
        "--size", "9223372036854775807", "--usn", "0"},
       "verify_download_invalid" + ok_usage},
      {{"verify-download", "--root", "/r", "--rel", "f", "--identity", "", "--file-id", "1:2", "--sha256", sha,
        "--size", "+1", "--usn", "1"},
       "verify_download_invalid" + ok_usage},
      {{"verify-download", "--root", "/r", "--rel", "f", "--identity", "", "--file-id", "1:2", "--sha256", sha,
        "--size", "", "--usn", "1"},
       "verify_download_invalid" + ok_usage},
      {{"verify-download", "--root", "/r", "--rel", "f", "--identity", "", "--file-id", "1:2", "--size", "1", "--usn",
        "1"},
       "verify_download_invalid" + ok_usage},
      // Verbs without options of their own.
      {{"connect", "--root", "/r"}, "ok:connect"},
      {{"tree-states", "--root", "/r"}, "ok:tree-states"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Arguments of more than 40 bytes are cut for the failure message, since some cases carry over
    // a thousand characters. The parser still gets the full text.
    for (const auto& a : c.args) shown += (a.size() > 40 ? a.substr(0, 40) + "..." : a) + " ";
    EXPECT_EQ(Outcome(c.args), c.want) << shown;
  }
}

// Pins the whole answer, including member order, the absence of blanks and the final newline. A
// new verb or feature, a changed order or another product version makes this test fail until the
// text is updated.
TEST(Invocation, VersionDocumentByteForByte) {
  // Written out in full and not assembled from kVerbNames, so that a slip in the table cannot hide
  // in the expected text as well. The adjacent literals join into one string, so each comma
  // between names has to stand inside the quotes.
  const std::string want =
      "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"version\":\"0.2.0\",\"verbs\":[\"version\",\"register\","
      "\"shell-register\",\"shell-visibility\",\"shell-hide-obsolete\",\"unregister\",\"info\","
      "\"registration-snapshot\",\"file-state\",\"file-states\",\"tree-states\",\"hydrate\",\"verify-download\","
      "\"placeholders\",\"connect\",\"revert\"],\"features\":[\"sync_root_v1\",\"shell_sync_root_v1\","
      "\"placeholders_v1\",\"refuse_delete_rename_v1\",\"fetch_bridge_v1\",\"revert_placeholder_v1\","
      "\"local_state_usn_v1\",\"local_states_batch_v1\",\"batch_release_observation_v1\",\"explicit_hydrate_v1\","
      "\"hydrate_batch_v1\",\"prepare_release_usn_v1\",\"restore_release_v1\",\"release_observation_v1\",\"prepare_release_bound_v1\","
      "\"prepare_release_verified_v1\",\"remote_tree_v1\",\"bound_tree_move_v1\",\"directory_state_bound_v1\","
      "\"workqueue_projection_bound_v1\",\"workqueue_projection_retain_v1\","
      "\"workqueue_projection_local_retain_v1\",\"fetch_tree_exclusion_v1\",\"fetch_timing_v1\","
      "\"file_delete_bound_v1\",\"explorer_tree_move_v1\",\"shell_hide_obsolete_v1\",\"shell_visibility_v1\","
      "\"shell_namespace_visibility_v1\",\"registration_evidence_v1\",\"remote_stream_state_usn_v1\","
      "\"fetch_range_receipt_v1\",\"download_integrity_v1\"]}\n";
  EXPECT_EQ(VersionDocument(), want);
}

// The rule checks length before form, and its limit of 1024 units is larger than the 520 of a
// root, because it also covers paths below the root.
TEST(Invocation, LongPathRule) {
  // 206 is the Win32 code ERROR_FILENAME_EXCED_RANGE; an empty path shares it with one that is too
  // long.
  EXPECT_EQ(CheckLongPath(""), 206u);
  EXPECT_EQ(CheckLongPath(Long(259)), 0u);
  EXPECT_EQ(CheckLongPath(Long(260)), 0u);  // no prefix form: used unchanged
  // The longest path that passes: 1023 units and the terminator fill the limit of 1024. One more
  // unit, on the next line, is refused.
  EXPECT_EQ(CheckLongPath(Long(1023)), 0u);
  EXPECT_EQ(CheckLongPath(Long(1024)), 206u);
  EXPECT_EQ(CheckLongPath("relative"), kErrorInvalidName);
  // A drive path does not start with a slash, so it is treated like a relative one.
  EXPECT_EQ(CheckLongPath("C:\\x"), kErrorInvalidName);
}

// Covers UTF-8 sequences of one to four bytes. The first three lengths give one unit per
// character, and the four-byte one needs a surrogate pair.
TEST(Invocation, Utf16Units) {
  EXPECT_EQ(Utf16Units(""), 0u);
  EXPECT_EQ(Utf16Units("abc"), 3u);
  EXPECT_EQ(Utf16Units("\xc3\xa9"), 1u);
  EXPECT_EQ(Utf16Units("\xe2\x82\xac"), 1u);
  EXPECT_EQ(Utf16Units("\xf0\x9f\x98\x80"), 2u);
  // Two units need a limit of at least 3, as the count must stay below it. With the limit of 2 on
  // the next line there is no room for the terminator.
  EXPECT_TRUE(ConvertsWithin("\xf0\x9f\x98\x80", 3));
  EXPECT_FALSE(ConvertsWithin("\xf0\x9f\x98\x80", 2));
  // These three bytes would be the surrogate U+D800, which strict UTF-8 forbids. The limit of 10
  // is wide enough that only the encoding can cause the refusal.
  EXPECT_FALSE(ConvertsWithin("\xed\xa0\x80", 10));  // a surrogate in UTF-8
}

}  // namespace
}  // namespace tavrel::cfapi
