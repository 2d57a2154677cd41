// rules_test.cpp: the shared argument and payload rules, as pure functions
// and through the helper's entry sequence (frame probe) with real stdin bytes
// and real working copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <apr_general.h>
#include <svn_pools.h>

#include "internal/testing/temp_dir.hpp"
#include "native/tavrel-svn/generic_parser.hpp"
#include "native/tavrel-svn/rules.hpp"
#include "native/tavrel-svn/testing/helper_run.hpp"

namespace tavrel::svnhelper {
namespace {

namespace fs = std::filesystem;
using testing::HelperOptions;
using testing::RunProbe;
using testing::UsageDocument;

// Opening of a success document, left without its closing brace so that each test can add its own
// fields and then "}\n". A failure document has "ok":false and cannot start with this text, so
// some tests derive the expected exit code from the prefix.
constexpr const char* kOk = R"({"schema":"tavrel.native-svn/v1","ok":true)";

// The names are matched as whole segments: ".svnx" and ".hidden" pass while ".svn" is refused.
// "..." equals none of the forbidden names and falls to the rule against a trailing dot. "a /b"
// shows that the ending rule applies to inner segments too, not just the last one.
TEST(RelativeDataPath, Rule) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"a", true},
      {"a/b/c.txt", true},
      {".hidden", true},
      {"a/.b/c", true},
      {"a.b", true},
      {"", false},
      {"/a", false},
      {"a//b", false},
      {"a/", false},
      {"a\\b", false},
      {"c:x", false},
      {".", false},
      {"a/./b", false},
      {"..", false},
      {"a/../b", false},
      {".svn", false},
      {"a/.SVN/b", false},
      {".Tavrel", false},
      {"x/.tavrel", false},
      {".tavrel-native-probe", false},
      {".TAVREL-NATIVE-PROBE/x", false},
      {"...", false},
      {"a/b.", false},
      {"a /b", false},
      {"b ", false},
      {".svnx", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRelativeDataPath(c.path), c.ok) << c.path;
}

// Looser than the local rule: ".svn/A:b\\c " breaks four local rules (reserved name, colon,
// backslash, trailing blank) and still passes here. A trailing slash is refused because it leaves
// an empty last segment.
TEST(RepositoryPath, Rule) {
  EXPECT_TRUE(IsRepositoryPath("trunk/a.txt"));
  EXPECT_TRUE(IsRepositoryPath(".svn/A:b\\c "));  // letters and other bytes are not judged
  for (const char* bad : {"", "/trunk", "a//b", "a/", "./a", "a/..", ".."}) EXPECT_FALSE(IsRepositoryPath(bad)) << bad;
}

// The byte rows sit on both sides of the limits. F4 8F BF BF is U+10FFFF, the last code point, and
// F4 90 80 80 would be U+110000. E0 9F BF decodes to U+07FF, which fits in two bytes, so three are
// not the shortest form. ED A0 80 is U+D800, the first surrogate.
TEST(StrictUtf8, Rule) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"tab\there", false},
      {"line\n", false},
      {"\x7f", false},
      {"\xc0\x80", false},          // overlong NUL
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong three-byte form
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xc3", false},  // truncated
      {"\x80", false},  // lone continuation
  };
  for (const Case& c : cases) EXPECT_EQ(IsStrictUtf8(c.text), c.ok) << c.text;
  // Tab and newline are what separates the two checks: the strict one refuses them in the rows
  // above, this one lets them through. The overlong form is refused by both.
  EXPECT_TRUE(IsWellFormedUtf8("tab\tand\nline"));
  EXPECT_FALSE(IsWellFormedUtf8("\xc0\x80"));
}

// Leading blanks are accepted but trailing ones are not, because the number must run to the end of
// the word. "0x10" is read in base ten, so it stops at the "x" after the 0. The clamp rows matter
// where long has 64 bits: there 99999999999 would fit, and the 32-bit limit has to be applied on
// purpose.
TEST(RevisionWord, Rule) {
  struct Case {
    const char* word;
    bool ok;
    long value;
  } cases[] = {
      {"7", true, 7},
      {"0", true, 0},
      {"  +12", true, 12},
      {"\t-3", true, -3},
      {"-0", true, 0},
      {"99999999999", true, 2147483647},
      {"-99999999999", true, -2147483648L},
      // No digits at all is no number, so nothing is read as revision 0.
      {"", false, 0},
      {" ", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"x", false, 0},
      {"7x", false, 7},
      {"0x10", false, 0},
      {"12 ", false, 12},
  };
  for (const Case& c : cases) {
    // No row expects -99, so a word that is accepted without a value being written shows up as a
    // mismatch. For refused words the value column is not compared.
    long n = -99;
    EXPECT_EQ(ParseLong32(c.word, &n), c.ok) << '"' << c.word << '"';
    if (c.ok) {
      EXPECT_EQ(n, c.value) << '"' << c.word << '"';
    }
  }
}

// The range check comes on top of the number parse: "-1" is a valid word for ParseLong32 but no
// revision, while "-0" becomes 0 and passes. A number that is too large is clamped to 2147483647
// and accepted, not refused. An option with no word after it has its own message, different from
// the one for an empty word.
TEST(RevisionArgument, ThroughTheHelper) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--revision", "7"}, std::string(kOk) + ",\"revision\":7}\n"},
      {{"--revision", ""}, UsageDocument("--revision must be a non-negative number")},
      {{"--revision", "  +12"}, std::string(kOk) + ",\"revision\":12}\n"},
      {{"--revision", "-0"}, std::string(kOk) + ",\"revision\":0}\n"},
      {{"--revision", "99999999999"}, std::string(kOk) + ",\"revision\":2147483647}\n"},
      {{"--revision", "-1"}, UsageDocument("--revision must be a non-negative number")},
      {{"--revision", "7x"}, UsageDocument("--revision must be a non-negative number")},
      {{"--revision", " "}, UsageDocument("--revision must be a non-negative number")},
      {{"--revision", "0x10"}, UsageDocument("--revision must be a non-negative number")},
      {{"--revision"}, UsageDocument("missing --revision value")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"probe-revision"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunProbe(args);
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.exit_code, c.out.starts_with(kOk) ? 0 : 1);
  }
}

// A date contains colons itself, so the separator cannot simply be the last colon, nor the first
// one when the range starts with a date. "3:{...}" must yield 3 and the whole date. Without a "}"
// the split point is lost and the date message is given, even though ":HEAD" follows. A single
// revision fills both ends: "5" gives start 5 and end 5.
TEST(RevisionRange, ThroughTheHelper) {
  // 2024-01-02T03:04:05.000006Z in microseconds since 1970.
  const std::string date = "1704164645000006";
  struct Case {
    std::string range;
    std::string out;
  } cases[] = {
      {"HEAD", std::string(kOk) + R"(,"start":"HEAD","end":"HEAD"})" + "\n"},
      {"5", std::string(kOk) + R"(,"start":5,"end":5})" + "\n"},
      {"5:HEAD", std::string(kOk) + R"(,"start":5,"end":"HEAD"})" + "\n"},
      {"{2024-01-02T03:04:05.000006Z}:HEAD", std::string(kOk) + ",\"start\":" + date + ",\"end\":\"HEAD\"}\n"},
      {"3:{2024-01-02T03:04:05.000006Z}", std::string(kOk) + ",\"start\":3,\"end\":" + date + "}\n"},
      {"{2024-01-02T03:04:05.000006Z:HEAD", UsageDocument("date revision must be {YYYY-MM-DDTHH:MM:SS.ffffffZ}")},
      {"{}", UsageDocument("date revision must be {YYYY-MM-DDTHH:MM:SS.ffffffZ}")},
      {"{yesterday}", UsageDocument("date revision must be {YYYY-MM-DDTHH:MM:SS.ffffffZ}")},
      {"head", UsageDocument("revision must be HEAD or a non-negative number")},
      {"5:-1", UsageDocument("revision must be HEAD or a non-negative number")},
      {"5:", UsageDocument("revision must be HEAD or a non-negative number")},
      {":5", UsageDocument("revision must be HEAD or a non-negative number")},
      {"", UsageDocument("revision must be HEAD or a non-negative number")},
  };
  // Only the document is compared here; the exit code is left to other tests.
  for (const Case& c : cases) EXPECT_EQ(RunProbe({"probe-range", c.range}).out, c.out) << c.range;
}

// A missing word and an empty one get the same refusal, while a plain local path is told apart
// from both. The last case shows that the canonical form is what comes back: the trailing slash is
// gone.
TEST(RepositoryUrl, ThroughTheHelper) {
  EXPECT_EQ(RunProbe({"probe-url"}).out, UsageDocument("missing repository URL"));
  EXPECT_EQ(RunProbe({"probe-url", ""}).out, UsageDocument("missing repository URL"));
  EXPECT_EQ(RunProbe({"probe-url", "/srv/repo"}).out, UsageDocument("expected a repository URL"));
  EXPECT_EQ(RunProbe({"probe-url", "file:///srv/repo/"}).out,
            std::string(kOk) + R"(,"url":"file:///srv/repo"})" + "\n");
}

// Puts a NUL after every entry, the last one included. The NUL is added as a character because a
// "\0" string literal would append nothing. An empty entry becomes a lone NUL: {"a", ""} gives the
// three bytes a, NUL, NUL.
std::string Entries(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) out += e + '\0';
  return out;
}

TEST(CommitTargetPayload, ThroughTheHelper) {
  // Exactly 16 MiB: 16,384 distinct entries of 1,024 bytes each, NUL included.
  std::string full;
  // Each entry is 6 digits, 1,017 letters and a NUL, which makes 1,024 bytes, and 16,384 of them
  // make 16,777,216. Starting at 100000 keeps the number six digits wide up to the last one,
  // 116383. The entries have to differ because a duplicate is refused.
  for (int i = 0; i < 16384; ++i) {
    std::string e = std::to_string(100000 + i) + std::string(1017, 'a');
    full += e + '\0';
  }
  ASSERT_EQ(full.size(), 16777216u);
  auto ok = RunProbe({"probe-targets-stdin"}, HelperOptions{.stdin_data = full});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, std::string(kOk) + R"(,"count":16384,"first":"100000)" + std::string(1017, 'a') +
                        R"(","last":"116383)" + std::string(1017, 'a') + "\"}\n");

  std::string many;
  // One entry more than kMaxTargets. At no more than 7 bytes each they stay below 460,000 bytes,
  // far from the size limit, so it is the count that gets refused.
  for (int i = 0; i < 65537; ++i) many += "f" + std::to_string(i) + '\0';
  // The first row is one byte over the limit. Its extra NUL would also be an empty entry, so the
  // expected message shows that the size is judged before the entries. "a/b" has no closing NUL
  // and counts as truncated. "a" and "A" are two targets, since duplicates are compared with case.
  struct Case {
    std::string payload;
    std::string out;
  } cases[] = {
      {full + std::string(1, '\0'), UsageDocument("empty, oversized or truncated targets")},
      {"", UsageDocument("empty, oversized or truncated targets")},
      {"a/b", UsageDocument("empty, oversized or truncated targets")},
      {Entries({"a", "A", "b/c"}), std::string(kOk) + R"(,"count":3,"first":"a","last":"b/c"})" + "\n"},
      {Entries({"a", "b", "a"}), UsageDocument("duplicate target")},
      {Entries({"a", ""}), UsageDocument("invalid UTF-8 relative target")},
      {Entries({"a\tb"}), UsageDocument("invalid UTF-8 relative target")},
      {Entries({"a\xc0\x80"}), UsageDocument("invalid UTF-8 relative target")},
      {Entries({"a/../b"}), UsageDocument("invalid UTF-8 relative target")},
      {many, UsageDocument("too many targets")},
  };
  for (const Case& c : cases) {
    auto r = RunProbe({"probe-targets-stdin"}, HelperOptions{.stdin_data = c.payload});
    EXPECT_EQ(r.out, c.out) << c.payload.substr(0, 20);
    EXPECT_EQ(r.exit_code, c.out.starts_with(kOk) ? 0 : 1);
  }
}

// Entries alternate between a repository path and a local path, and each side has its own rule and
// message. Three entries leave a pair half filled and are refused. A local path may appear once
// only, even when the repository paths differ. The control byte in "trunk/\x01" fails the strict
// UTF-8 rule, not the path rule.
TEST(Manifest, ThroughTheHelper) {
  struct Case {
    std::string payload;
    std::string out;
  } cases[] = {
      {Entries({"trunk/a", "a", "trunk/b", "x/b"}),
       std::string(kOk) + R"(,"pairs":2,"last":["trunk/b","x/b"]})" + "\n"},
      {Entries({"trunk/a", "a", "trunk/b"}), UsageDocument("manifest must hold path pairs")},
      {Entries({"/trunk/a", "a"}), UsageDocument("unsafe repository path in manifest")},
      {Entries({"trunk/a", ".svn/a"}), UsageDocument("unsafe local path in manifest")},
      {Entries({"trunk/a", "a", "trunk/b", "a"}), UsageDocument("local path named twice in manifest")},
      {Entries({"trunk/\x01", "a"}), UsageDocument("manifest entry is not valid UTF-8")},
      {"", UsageDocument("empty, oversized or truncated manifest")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RunProbe({"probe-manifest"}, HelperOptions{.stdin_data = c.payload}).out, c.out);
}

TEST(ArgumentTargets, CanonicalAndReportedBack) {
  std::vector<std::string> args = {"probe-targets", "/srv/wc", "--"};
  EXPECT_EQ(RunProbe({"probe-targets", "/srv/wc"}).out, UsageDocument("expected one or more relative paths"));
  EXPECT_EQ(RunProbe({"probe-targets", "/srv/wc", "--", "a", "a//b"}).out,
            UsageDocument("expected canonical relative data paths"));
  // Order and duplicates survive, unlike in the stdin payload, where a second "a" is refused.
  // After "--" a word with a leading dash is a target like any other.
  EXPECT_EQ(RunProbe({"probe-targets", "/srv/wc", "--", "b/c", "a", "b/c", "-x"}).out,
            std::string(kOk) + R"(,"targets":["b/c","a","b/c","-x"]})" + "\n");
  // Fills the list to exactly kMaxArgumentTargets, which still passes; the one word added
  // afterwards makes 513 and is refused.
  for (int i = 0; i < 512; ++i) args.push_back("t" + std::to_string(i));
  EXPECT_EQ(RunProbe(args).exit_code, 0);
  args.push_back("t512");
  EXPECT_EQ(RunProbe(args).out, UsageDocument("too many paths"));
}

// Shared by the suites that call the rules directly. APR has to be initialised before the first
// pool is made, so that happens once per suite, while each test gets a root pool of its own.
// Whatever a call allocates in that pool is gone after TearDown.
class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(apr_initialize(), APR_SUCCESS); }
  void SetUp() override { pool_ = svn_pool_create(nullptr); }
  void TearDown() override { svn_pool_destroy(pool_); }
  // The error's first message and code, then clears it ("" when none).
  std::string Take(svn_error_t* err) {
    if (!err) return "";
    // The text has to be copied before the error is cleared, because clearing frees the message
    // along with the error.
    std::string text = std::to_string(err->apr_err) + " " + (err->message ? err->message : "");
    svn_error_clear(err);
    return text;
  }
  apr_pool_t* pool_ = nullptr;
};

using ReportPathTest = PoolTest;
TEST_F(ReportPathTest, BelowRootOrRefused) {
  const char* out = nullptr;
  EXPECT_EQ(Take(ReportPath("/srv/wc", "/srv/wc", &out, pool_)), "");
  EXPECT_STREQ(out, ".");
  EXPECT_EQ(Take(ReportPath("/srv/wc", "/srv/wc/a/b", &out, pool_)), "");
  EXPECT_STREQ(out, "a/b");
  // "/srv/wcx" begins with the same characters as the root but is a sibling directory. A plain
  // prefix comparison would accept it, so the match must end at a path separator.
  EXPECT_EQ(Take(ReportPath("/srv/wc", "/srv/wcx/a", &out, pool_)),
            "200004 path /srv/wcx/a is outside the working copy /srv/wc");
}

using PathChainTest = PoolTest;
TEST_F(PathChainTest, LinksAreNeitherFileNorDirectory) {
  tavrel::testing::TempDir tmp;
  // The check looks at every ancestor up to the root. If the temporary directory were itself
  // reached through a link, every row with a real path would end in the "symlink" refusal, so the
  // links are resolved first.
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "dir/sub");
  tavrel::testing::WriteFile(base / "dir/file", "x");
  fs::create_directory_symlink(base / "dir", base / "link");
  const std::string inspect_missing = "2 cannot inspect fixture path: No such file or directory";
  const std::string wrong = "200004 non-regular node or symlink in fixture path";
  const std::string present = "200004 source must already be absent from disk";
  // "link/file" does lead to a regular file, yet it is refused because the link is examined as an
  // ancestor. With kAbsent, missing ancestors are skipped until an existing one is found:
  // "dir/none/deeper/still" passes on "dir", while "dir/file/below" meets a file where a directory
  // is needed.
  struct Case {
    fs::path path;
    NodeKind kind;
    std::string result;
  } cases[] = {
      {"", NodeKind::kFile, ""},
      {base / "dir/file", NodeKind::kFile, ""},
      {base / "dir/sub", NodeKind::kDirectory, ""},
      {base / "dir/sub", NodeKind::kFile, wrong},
      {base / "dir/file", NodeKind::kDirectory, wrong},
      {base / "link", NodeKind::kDirectory, wrong},
      {base / "link/file", NodeKind::kFile, wrong},
      {base / "dir/none", NodeKind::kFile, inspect_missing},
      {base / "dir/none", NodeKind::kAbsent, ""},
      {base / "dir/none/deeper/still", NodeKind::kAbsent, ""},
      {base / "dir/file", NodeKind::kAbsent, present},
      {base / "dir/file/below", NodeKind::kAbsent, wrong},
      {base / "link/none", NodeKind::kAbsent, wrong},
  };
  for (const Case& c : cases) EXPECT_EQ(Take(CheckPathChain(c.path.c_str(), c.kind, pool_)), c.result) << c.path;
}

using GenericParserTest = PoolTest;
// The first argument of ParseGenericArgs must equal the number of words in argv, program name and
// verb included, since the arrays have no closing null. Each block uses a fresh GenericArgs so
// that nothing carries over from the one before.
TEST_F(GenericParserTest, CollectsWhatTheVerbsUse) {
  {
    // The two words after the options become the property name and value, and the rest are
    // targets. "-b" comes after plain words, so it is kept as a target and not read as an option.
    const char* argv[] = {"tavrel-svn", "propset", "--disposable-wc", "w", "svn:eol-style", "native", "a", "-b"};
    GenericArgs g;
    ASSERT_EQ(Take(ParseGenericArgs(8, argv, &g)), "");
    EXPECT_EQ(g.wc.kind, WcOption::Kind::kDisposable);
    EXPECT_STREQ(g.prop_name, "svn:eol-style");
    EXPECT_STREQ(g.prop_value, "native");
    ASSERT_EQ(g.targets.size(), 2u);
    EXPECT_STREQ(g.targets[1], "-b");
  }
  {
    // --inspect-wc shows up in two places, the inspect flag and the kind of the working copy.
    // depth_given is kept next to depth and records that the option was present at all.
    const char* argv[] = {"tavrel-svn", "status", "--inspect-wc", "w", "--depth", "empty", "--show-updates", "x"};
    GenericArgs g;
    ASSERT_EQ(Take(ParseGenericArgs(8, argv, &g)), "");
    EXPECT_TRUE(g.inspect);
    EXPECT_EQ(g.wc.kind, WcOption::Kind::kInspect);
    EXPECT_TRUE(g.depth_given);
    EXPECT_EQ(g.depth, svn_depth_empty);
    EXPECT_TRUE(g.show_updates);
    ASSERT_EQ(g.targets.size(), 1u);
  }
  {
    const char* argv[] = {"tavrel-svn", "resolve", "--recursive", "--accept", "mine-full", "--wc", "w"};
    GenericArgs g;
    ASSERT_EQ(Take(ParseGenericArgs(7, argv, &g)), "");
    EXPECT_TRUE(g.recursive);
    EXPECT_STREQ(g.accept, "mine-full");
    EXPECT_TRUE(g.wc.live());
  }
}

// Working copies made by svn itself; the probe opens them as a verb would.
class WorkingCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first for two reasons: a link in the temporary path would fail the path chain
    // check, and the root the helper prints is compared with this path byte for byte.
    base_ = fs::canonical(tmp_.path());
    co_ = testing::MakeCheckout(base_);
  }
  std::string Root() const { return std::string(kOk) + ",\"root\":\"" + co_.wc.string() + "\"}\n"; }
  tavrel::testing::TempDir tmp_;
  fs::path base_;
  testing::Checkout co_;
};

// The steps build on each other. At first the working copy has no marker, so --wc and
// --disposable-wc fail on the missing entry while --inspect-wc, which needs none, opens it. The
// markers are then created in wrong forms before the right one.
TEST_F(WorkingCopyTest, ExactRootAndMarkers) {
  const std::string wc = co_.wc.string();
  fs::create_directory(co_.wc / "sub");
  fs::create_directory(base_ / "plain");
  fs::create_directory_symlink(co_.wc, base_ / "wc-link");
  // The line break inside the raw string is the newline that ends the document, so the closing
  // quote has to stay on the next line.
  const std::string missing = R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":2,"message":)"
                              R"("cannot inspect fixture path: No such file or directory"}]}
)";
  const std::string wrong = UsageDocument("non-regular node or symlink in fixture path");
  EXPECT_EQ(RunProbe({"probe-open", "--inspect-wc", wc}).out, Root());
  EXPECT_EQ(RunProbe({"probe-open", "--wc", wc}).out, missing);
  EXPECT_EQ(RunProbe({"probe-open", "--disposable-wc", wc}).out, missing);
  EXPECT_EQ(RunProbe({"probe-open", "--inspect-wc", wc + "/sub"}).out,
            UsageDocument("working copy argument must name the exact WC root"));
  EXPECT_EQ(RunProbe({"probe-open", "--inspect-wc", co_.url}).out, UsageDocument("repository URLs are not accepted"));
  EXPECT_EQ(RunProbe({"probe-open", "--inspect-wc", ""}).out, UsageDocument("repository URLs are not accepted"));
  EXPECT_EQ(RunProbe({"probe-open", "--inspect-wc", (base_ / "wc-link").string()}).out, wrong);
  // A relative argument is resolved against the working directory of the helper, and a trailing
  // slash is dropped; either way the absolute root is reported.
  EXPECT_EQ(RunProbe({"probe-open", "--inspect-wc", "wc"}, HelperOptions{.cwd = base_}).out, Root());
  EXPECT_EQ(RunProbe({"probe-open", "--inspect-wc", "wc/"}, HelperOptions{.cwd = base_}).out, Root());
  // This refusal comes from the Subversion library, so it keeps the library's code 155007 where
  // the helper's own rules give 200004.
  EXPECT_EQ(RunProbe({"probe-open", "--inspect-wc", (base_ / "plain").string()}).out,
            R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":155007,"message":"')" +
                (base_ / "plain").string() + "' is not a working copy\"}]}\n");
  EXPECT_EQ(RunProbe({"probe-open", "--wc"}).out, UsageDocument("missing working copy path"));

  // .tavrel must be a directory, .tavrel-native-probe a regular file; links count as neither.
  tavrel::testing::WriteFile(co_.wc / ".tavrel", "");
  EXPECT_EQ(RunProbe({"probe-open", "--wc", wc}).out, wrong);
  fs::remove(co_.wc / ".tavrel");
  fs::create_directory_symlink(co_.wc / "sub", co_.wc / ".tavrel");
  EXPECT_EQ(RunProbe({"probe-open", "--wc", wc}).out, wrong);
  // Removes the link only, not the "sub" directory it points to, and frees the name for the real
  // directory.
  fs::remove(co_.wc / ".tavrel");
  fs::create_directory(co_.wc / ".tavrel");
  EXPECT_EQ(RunProbe({"probe-open", "--wc", wc}).out, Root());
  fs::create_directory(co_.wc / ".tavrel-native-probe");
  EXPECT_EQ(RunProbe({"probe-open", "--disposable-wc", wc}).out, wrong);
  fs::remove(co_.wc / ".tavrel-native-probe");
  tavrel::testing::WriteFile(co_.wc / ".tavrel-native-probe", "");
  EXPECT_EQ(RunProbe({"probe-open", "--disposable-wc", wc}).out, Root());
}

TEST_F(WorkingCopyTest, LibraryChainIsWrittenOutermostFirst) {
  // Emptying the table leaves .svn and its database in place, so the library gets as far as
  // reading it and then fails with two nested errors. The outer one names the path and must come
  // first in the document.
  testing::MustRun({"/usr/bin/sqlite3", (co_.wc / ".svn/wc.db").string(), "DELETE FROM WCROOT"});
  auto r = RunProbe({"probe-open", "--inspect-wc", co_.wc.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[)"
                   R"({"code":155016,"message":"Missing a row in WCROOT for ')" +
                       co_.wc.string() + R"('."},{"code":155016,"message":"Missing a row in WCROOT."}]})" + "\n");
}

TEST_F(WorkingCopyTest, ExactStatusOfOnePath) {
  EXPECT_EQ(RunProbe({"probe-status", co_.wc.string(), "."}).out,
            std::string(kOk) + R"(,"versioned":true,"revision":0})" + "\n");
  // An unversioned file reports a null revision, not 0, because 0 is a real revision, as the root
  // of the fresh checkout has just shown.
  tavrel::testing::WriteFile(co_.wc / "new.txt", "x");
  EXPECT_EQ(RunProbe({"probe-status", co_.wc.string(), "new.txt"}).out,
            std::string(kOk) + R"(,"versioned":false,"revision":null})" + "\n");
}

TEST_F(WorkingCopyTest, NonAsciiNamesUnderTheHelperLocale) {
  // A hex escape takes in all hex digits that follow it. These names work because "r", "t" and "."
  // are not hex digits; a letter from a to f right after an escape would need a split literal.
  const fs::path wc2 = base_ / "w\xc3\xa9rk";
  testing::MustRun({"/usr/bin/svn", "checkout", "-q", co_.url, wc2.string()});
  tavrel::testing::WriteFile(wc2 / "\xc3\xa9t\xc3\xa9.txt", "x");
  // The test's own locale must not matter: the helper runs under C.UTF-8.
  HelperOptions opts{.env = {"LC_ALL=C", "LANG=C"}};
  EXPECT_EQ(RunProbe({"probe-status", wc2.string(), "\xc3\xa9t\xc3\xa9.txt"}, opts).out,
            std::string(kOk) + R"(,"versioned":false,"revision":null})" + "\n");
}

class MailboxTest : public ::testing::Test {
 protected:
  // 36 characters long, so a mailbox file is 37 bytes: one state character, then the token.
  const std::string token_ = "0123456789abcdef-0123456789abcdef-ab";
  HelperOptions With(const std::string& path, const std::string& token) {
    return HelperOptions{.env = {"TAVREL_SVN_PULL_PAUSE=" + path, "TAVREL_SVN_PULL_TOKEN=" + token}};
  }
  tavrel::testing::TempDir tmp_;
};

TEST_F(MailboxTest, NetworkSessionChecksTheMailboxOnce) {
  const std::string box = (fs::canonical(tmp_.path()) / "mailbox").string();
  const std::string paused = R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[)"
                             R"({"code":200015,"message":"Tavrel pull paused"}]})"
                             "\n";
  const std::string plain = std::string(kOk) + "}\n";
  // Both variables are removed so that values from the environment of the test run cannot decide
  // the result. With neither set, the session goes ahead without a mailbox.
  auto none = RunProbe({"probe-session"}, HelperOptions{.unset = {"TAVREL_SVN_PULL_PAUSE", "TAVREL_SVN_PULL_TOKEN"}});
  EXPECT_EQ(none.out, plain);
  EXPECT_EQ(RunProbe({"probe-session"},
                     HelperOptions{.env = {"TAVREL_SVN_PULL_TOKEN=" + token_}, .unset = {"TAVREL_SVN_PULL_PAUSE"}})
                .out,
            UsageDocument("invalid pull pause mailbox"));
  // The mailbox file does not exist yet, so this refusal and the next one can only come from the
  // two variables.
  EXPECT_EQ(RunProbe({"probe-session"}, With(box, "short")).out, UsageDocument("invalid pull pause mailbox"));
  EXPECT_EQ(RunProbe({"probe-session"}, With("mailbox", token_)).out,
            UsageDocument("pull pause mailbox must be absolute"));
  // 38 bytes, one too many. The size is refused although the state and the token in front are
  // right.
  tavrel::testing::WriteFile(box, "0" + token_ + "x");
  EXPECT_EQ(RunProbe({"probe-session"}, With(box, token_)).out, UsageDocument("invalid pull pause mailbox size"));
  tavrel::testing::WriteFile(box, "0" + token_);
  EXPECT_EQ(RunProbe({"probe-session"}, With(box, token_)).out, plain);
  // The file still says "0" for the first token. A session that holds a different token is paused
  // just as if the state were "1".
  std::string other = token_;
  other[0] = '9';
  EXPECT_EQ(RunProbe({"probe-session"}, With(box, other)).out, paused);
  tavrel::testing::WriteFile(box, "1" + token_);
  auto r = RunProbe({"probe-session"}, With(box, token_));
  EXPECT_EQ(r.out, paused);
  EXPECT_EQ(r.exit_code, 1);
}

// The daemon pauses a pull that is already running: the file is read again
// at a later check, though not sooner than 50 ms after the last one.
TEST_F(MailboxTest, PauseWrittenWhileRunningStopsAtALaterCheck) {
  const std::string box = (fs::canonical(tmp_.path()) / "mailbox").string();
  // The test writes only the "0" state. The "1" read back at the end was therefore put there while
  // the probe ran, which shows that the pause was not already in place at the start.
  tavrel::testing::WriteFile(box, "0" + token_);
  auto r = RunProbe({"probe-pause-flip"}, With(box, token_));
  EXPECT_EQ(r.out, R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[)"
                   R"({"code":200015,"message":"Tavrel pull paused"}]})"
                   "\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(tavrel::testing::ReadFile(box), "1" + token_);
}

}  // namespace
}  // namespace tavrel::svnhelper
