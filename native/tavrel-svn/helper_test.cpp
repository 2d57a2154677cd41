// helper_test.cpp: entry, dispatch, version document and generic parser of
// the built tavrel-svn, observed byte for byte on its standard output.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <svn_client.h>
#include <svn_version.h>

#include "internal/testing/temp_dir.hpp"
#include "native/tavrel-svn/helper.hpp"
#include "native/tavrel-svn/testing/helper_run.hpp"

namespace tavrel::svnhelper {
namespace {

using testing::HelperOptions;
using testing::RunHelper;
using testing::UsageDocument;

const char* const kVerbs[] = {
    "record-move",
    "unschedule-move",
    "unschedule-add",
    "checkout",
    "update",
    "commit",
    "lock",
    "unlock",
    "cat",
    "log",
    "status",
    "info",
    "add",
    "delete",
    "propget",
    "propset",
    "propdel",
    "cleanup",
    "revert",
    "resolve",
    "recover-commit",
    "writer-release",
    "writer-inspect",
    "list",
    "fetch-file",
    "list-tree",
    "fetch-tree",
    "exclude-retained",
    "exclude-bound",
    "resume-bound",
    "inspect-excluded",
    "remote-tree-move",
    "remote-file-delete",
    "local-tree",
    "local-file-delete",
};
const char* const kGenericVerbs[] = {"add",     "delete",  "status",         "propget", "propset",
                                     "propdel", "cleanup", "unschedule-add", "revert",  "resolve"};

bool IsGeneric(const std::string& verb) {
  for (const char* g : kGenericVerbs)
    if (verb == g) return true;
  return false;
}

// The fixed feature words the verb families announce as working, in the
// version document's order, each quoted and followed by a comma.
std::string WorkingFixedWords() {
  std::string words;
  for (std::string_view word : FixedFeatureOrder())
    for (std::span<const FeatureWord> table : FamilyFeatureTables())
      for (const FeatureWord& f : table)
        if (f.word == word && f.works) words += "\"" + std::string(word) + "\",";
  return words;
}

// A verb of the generic parser that got past the parser fails at opening
// the working copy "w", which does not exist.
std::string ReachedTheVerb() {
  return R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":2,"message":")"
         R"(cannot inspect fixture path: No such file or directory"}]})"
         "\n";
}

std::string VersionDocument(std::string features) {
  if (!features.empty() && features.back() == ',') features.pop_back();
  const svn_version_t* runtime = svn_client_version();
  std::string doc = R"({"schema":"tavrel.native-svn/v1","ok":true,"svn_runtime":")" + std::to_string(runtime->major) +
                    "." + std::to_string(runtime->minor) + "." + std::to_string(runtime->patch) +
                    R"(","svn_headers":")" + std::to_string(SVN_VER_MAJOR) + "." + std::to_string(SVN_VER_MINOR) + "." +
                    std::to_string(SVN_VER_PATCH) + R"(","verbs":[)";
  bool first = true;
  for (const char* v : kVerbs) {
    doc += (first ? "\"" : ",\"") + std::string(v) + "\"";
    first = false;
  }
  return doc + "],\"features\":[" + features + "]}\n";
}

TEST(HelperEntry, NoVerbIsTheUsageError) {
  auto r = RunHelper({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, UsageDocument("usage: tavrel-svn VERB --wc WC [args]"));
}

TEST(HelperEntry, VersionDocumentWhateverFollows) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"verbs"}, {"verbs", "--wc", "/nowhere"}, {"--version", "--bogus", "x"}}) {
    auto r = RunHelper(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    // The helper links the extension library, which carries all five
    // optional entry points: the fixed words of working families, then the
    // five conditional words.
    EXPECT_EQ(r.out,
              VersionDocument(WorkingFixedWords() +
                              R"("workqueue_projection_v1","sparse_exclude_conditional_v1",)"
                              R"("sparse_exclude_bound_v1","sparse_exclude_idle_bound_v1","sparse_resume_bound_v1")"))
        << args[0];
  }
}

TEST(HelperEntry, ConditionalFeaturesFollowTheLoadedEntryPoints) {
  auto r = RunHelper({"verbs"}, HelperOptions{.env = {std::string("LD_PRELOAD=") + TAVREL_SVN_FAKE_ENTRY_POINTS}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            VersionDocument(WorkingFixedWords() +
                            R"("workqueue_projection_v1","sparse_exclude_conditional_v1",)"
                            R"("sparse_exclude_bound_v1","sparse_exclude_idle_bound_v1","sparse_resume_bound_v1")"));
}

TEST(HelperEntry, UnknownVerb) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"frobnicate"}, "missing --wc|--disposable-wc"},
      {{"frobnicate", "--wc", "/no/such/wc"}, "unknown verb"},
      {{"frobnicate", "--disposable-wc", "/no/such/wc", "a/b"}, "unknown verb"},
      {{"frobnicate", "--wc"}, "missing working copy path"},
      {{"frobnicate", "--bogus"}, "unknown flag"},
  };
  for (const Case& c : cases) {
    auto r = RunHelper(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, UsageDocument(c.message));
  }
}

TEST(HelperEntry, EveryVerbIsDispatched) {
  for (const char* verb : kVerbs) {
    std::vector<std::string> args = {verb};
    if (IsGeneric(verb)) {
      // The generic parser runs before the verb.
      auto bare = RunHelper(args);
      EXPECT_EQ(bare.out, UsageDocument("missing --wc|--disposable-wc")) << verb;
      args = {verb, "--wc", "/no/such/wc", "--", "a"};
    }
    // Every verb refuses these arguments its own way, none as unknown.
    auto r = RunHelper(args);
    EXPECT_EQ(r.exit_code, 1) << verb;
    EXPECT_EQ(r.out.rfind(R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[)", 0), 0u) << verb;
    EXPECT_EQ(r.out.find("unknown verb"), std::string::npos) << verb;
  }
}

TEST(HelperEntry, GenericParserRefusals) {
  const std::string token = "0123456789abcdef-0123456789abcdef-ab";
  ASSERT_EQ(token.size(), 36u);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"status", "--wc", "w", "--depth"}, "missing --depth value"},
      {{"status", "--wc", "w", "--depth", "files"}, "--depth must be empty or infinity"},
      {{"add", "--wc", "w", "--disposable-wc", "v"}, "duplicate working-copy target"},
      {{"status", "--inspect-wc", "w", "--wc", "v"}, "duplicate working-copy target"},
      // --inspect-wc is a status option, and only while no working copy is named.
      {{"add", "--inspect-wc", "w"}, "unknown flag"},
      {{"status", "--wc", "w", "--inspect-wc", "v"}, "unknown flag"},
      {{"add", "--wc", "w", "--show-updates"}, "unknown flag"},
      {{"resolve", "--wc", "w", "--accept"}, "missing --accept value"},
      {{"propset", "--wc", "w", "svn:eol-style"}, "propset requires NAME VALUE"},
      {{"cleanup", "--wc", "w", "--projection-replay", "short"}, "projection requires one operation token"},
      {{"cleanup", "--wc", "w", "--projection-replay", "0123456789ABCDEF-0123456789abcdef-ab"},
       "invalid projection token"},
      // The helper links the projection hook, so a valid token passes the
      // parser ("projection runtime unavailable" cannot happen here).
      {{"cleanup", "--wc", "w", "--projection-replay"}, "unknown flag"},
      // Only cleanup takes a projection token.
      {{"status", "--wc", "w", "--projection-replay", token}, "unknown flag"},
      // status checks its own combinations once the parser took them all.
      {{"status", "--show-updates", "--conversion-inventory", "--inspect-wc", "w", "--depth", "infinity"},
       "conversion inventory requires offline whole-WC inspection"},
  };
  for (const Case& c : cases) {
    auto r = RunHelper(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, UsageDocument(c.message)) << c.args.back();
  }
  // Targets end the options: what follows is a target, flags included.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"add", "--wc", "w", "a", "--bogus"}, {"propget", "--wc", "w", "svn:keywords", "--", "-x"}}) {
    auto r = RunHelper(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, ReachedTheVerb()) << args[0];
  }
}

TEST(HelperEntry, ProjectionTokenWithTheHookPresent) {
  // An accepted token goes on to the working copy, which "w" is not.
  auto r = RunHelper({"cleanup", "--wc", "w", "--projection-replay", "0123456789abcdef-0123456789abcdef-ab"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.find("projection"), std::string::npos) << r.out;
  auto twice = RunHelper({"cleanup", "--wc", "w", "--projection-replay", "0123456789abcdef-0123456789abcdef-ab",
                          "--projection-replay", "0123456789abcdef-0123456789abcdef-ab"});
  EXPECT_EQ(twice.out, UsageDocument("projection requires one operation token"));
}

TEST(HelperEntry, ArgumentTargetLimit) {
  for (const std::string& sep : std::vector<std::string>{"--", ""}) {
    std::vector<std::string> args = {"add", "--wc", "w"};
    if (!sep.empty()) args.push_back(sep);
    for (int i = 0; i < 512; ++i) args.push_back("t" + std::to_string(i));
    EXPECT_EQ(RunHelper(args).out, ReachedTheVerb());
    args.push_back("one-more");
    auto r = RunHelper(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, UsageDocument("too many paths"));
  }
}

TEST(HelperEntry, ArgumentsMustBeUtf8) {
  for (const std::string& bad : {std::string("\xff"), std::string("\xc0\x80"), std::string("\xed\xa0\x80"),
                                 std::string("ok\xe2\x82"), std::string("\xf4\x90\x80\x80")}) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"verbs", bad}, {bad}, {"add", "--wc", bad}}) {
      auto r = RunHelper(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
    }
  }
  // Well-formed non-ASCII words (and control characters) pass on.
  auto r = RunHelper({"frobnicate", "--wc", "/tmp/\xc3\xa9t\xc3\xa9\t\xf0\x9f\x98\x80"});
  EXPECT_EQ(r.out, UsageDocument("unknown verb"));
}

TEST(HelperEntry, OutputLinesEndInLineFeedOnly) {
  auto r = RunHelper({"status"});
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
}

}  // namespace
}  // namespace tavrel::svnhelper
