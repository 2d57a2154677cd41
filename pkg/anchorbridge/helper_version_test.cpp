// The helper check: answers judged on their own, then the real built
// tavrel-cfapi, and small scripts standing in for helper builds that answer
// what the real one never does (a missing feature, too much output, a
// failure, no end).
#include "pkg/anchorbridge/helper_version.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::anchorbridge {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// A version answer with the given release and features.
std::string Answer(std::string_view version, const std::vector<std::string>& features, std::string_view extra = {}) {
  // The pieces are joined without JSON escaping, so the arguments must not hold quotes or
  // backslashes of their own. The extra text lands after the features array and has to bring its
  // leading comma.
  std::string out = "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"version\":\"" + std::string(version) +
                    "\",\"verbs\":[\"version\"],\"features\":[";
  for (size_t i = 0; i < features.size(); i++) out += (i ? ",\"" : "\"") + features[i] + "\"";
  return out + "]" + std::string(extra) + "}\n";
}

// Built from the same list the check walks, so a feature added there reaches these answers by
// itself. The additional name goes between required ones, which shows that position in the answer
// does not matter.
std::vector<std::string> AllFeatures() {
  std::vector<std::string> f(requiredAnchorFeatures.begin(), requiredAnchorFeatures.end());
  f.insert(f.begin() + 3, "fetch_timing_v1");  // features beyond the required ones are fine
  return f;
}

// Works on its own copy, so the caller's full list stays whole for the next case.
std::vector<std::string> Without(std::vector<std::string> f, const std::vector<std::string>& gone) {
  std::erase_if(f, [&](const std::string& x) { return std::find(gone.begin(), gone.end(), x) != gone.end(); });
  return f;
}

// Several cases break two rules at once to pin which one is reported. "0.2.0-beta" without
// placeholders_v1 must fail on the version, and a missing feature with daemon "9.9.9" must fail on
// the feature. With two features gone, placeholders_v1 is named because it stands before
// remote_tree_v1 in the required list.
TEST(HelperVersion, AnswersAreJudgedInOrder) {
  const auto all = AllFeatures();
  struct Case {
    std::string raw, daemon, want;  // want empty: accepted
  };
  // "10.20.3+x+y" is cut at its first plus. What is left, "10.20.3", is a prefix of "10.20.30", so
  // a comparison by prefix would wrongly accept that pair.
  const std::vector<Case> cases = {
      {Answer("0.2.0", all), "0.2.0+r2366", ""},
      {Answer("0.2.0", all), " 0.2.0 ", ""},
      {"  \n" + Answer("0.2.0", all) + "\n\t", "0.2.0", ""},
      {Answer("0.2.0", all, ",\"other\":[1,2]"), "0.2.0", ""},
      {Answer("0.2.0", all), "0.3.0", "CFAPI helper release 0.2.0 differs from daemon 0.3.0"},
      {Answer("10.20.30", all), "10.20.3+x+y", "CFAPI helper release 10.20.30 differs from daemon 10.20.3"},
      {Answer("7.0.1", all), "dev", ""},
      {Answer("7.0.1", all), "dev+r5", ""},
      {Answer("0.2.0", all), "0.2", "CFAPI daemon has no valid product version"},
      {Answer("0.2.0", all), "", "CFAPI daemon has no valid product version"},
      {Answer("0.2", all), "0.2.0", "CFAPI helper has no valid product version"},
      {Answer("0.2.0-beta", Without(all, {"placeholders_v1"})), "dev", "CFAPI helper has no valid product version"},
      {Answer("0.2.0.1", all), "dev", "CFAPI helper has no valid product version"},
      {Answer("0..0", all), "dev", "CFAPI helper has no valid product version"},
      {Answer("a.b.c", all), "dev", "CFAPI helper has no valid product version"},
      {R"({"schema":"tavrel.cfapi/v1","ok":true,"version":3,"features":[]})", "dev",
       "CFAPI helper has no valid product version"},
      {Answer("0.2.0", Without(all, {"remote_tree_v1", "placeholders_v1"})), "0.2.0",
       "CFAPI helper lacks feature placeholders_v1"},
      {Answer("0.2.0", Without(all, {"fetch_tree_exclusion_v1"})), "9.9.9",
       "CFAPI helper lacks feature fetch_tree_exclusion_v1"},
      {R"({"schema":"tavrel.cfapi/v1","ok":true,"version":"0.2.0"})", "0.2.0",
       "CFAPI helper lacks feature sync_root_v1"},
      {R"({"schema":"tavrel.cfapi/v1","ok":true,"version":"0.2.0","features":"sync_root_v1"})", "0.2.0",
       "CFAPI helper lacks feature sync_root_v1"},
      {R"({"schema":"tavrel.cfapi/v1","ok":false,"version":"0.2.0","error":"x","hresult":"0x80004005"})", "0.2.0",
       "CFAPI version answer has an unsupported schema or failure status"},
      {R"({"schema":"tavrel.cfapi/v2","ok":true,"version":"0.2.0"})", "0.2.0",
       "CFAPI version answer has an unsupported schema or failure status"},
      {R"({"ok":true,"version":"0.2.0"})", "0.2.0", "CFAPI version answer has an unsupported schema or failure status"},
      {R"({"schema":"tavrel.cfapi/v1","ok":"true"})", "0.2.0",
       "CFAPI version answer has an unsupported schema or failure status"},
      {Answer("0.2.0", all) + Answer("0.2.0", all), "0.2.0", "CFAPI version answer is not one valid JSON object"},
      {"[1]", "0.2.0", "CFAPI version answer is not one valid JSON object"},
      {"", "0.2.0", "CFAPI version answer is not one valid JSON object"},
      {"{\"schema\":", "0.2.0", "CFAPI version answer is not one valid JSON object"},
  };
  for (const auto& c : cases) {
    // The cases have no names, so a failed expectation prints the raw answer and the daemon text
    // to tell which one it was.
    auto st = validateAnchorVersion(c.raw, c.daemon);
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk()) << c.raw << " / " << c.daemon;
    } else {
      EXPECT_THAT(st, FailsWith(c.want)) << c.raw << " / " << c.daemon;
    }
  }
}

// Walks the limit from 65535 bytes: two more are refused, and the size shows that not even the
// first of them was kept. One more then fits exactly, and the next is refused.
TEST(HelperVersion, TheOutputBufferRefusesAWriteBeyond64KiBWhole) {
  anchorVersionOutput out;
  ASSERT_EQ(out.Write(std::string(65535, 'a')).value_or(0), 65535u);
  EXPECT_THAT(out.Write("bc"), FailsWith("CFAPI version answer exceeds 64 KiB"));
  EXPECT_EQ(out.bytes().size(), 65535u);
  EXPECT_EQ(out.Write("b").value_or(0), 1u);
  EXPECT_THAT(out.Write("c"), FailsWith("CFAPI version answer exceeds 64 KiB"));
  // An empty write still succeeds on a full buffer. The fallback is 1 here, since a fallback of 0
  // would make a refusal look like the expected result.
  EXPECT_EQ(out.Write("").value_or(1), 0u);
}

// The daemon's own release is the project's version, as the daemon's
// version text carries it; the helper built beside it answers the same.
TEST(HelperVersion, TheBuiltHelperServesTheDaemonOfItsRelease) {
  const auto ctx = base::Context::Background();
  EXPECT_THAT(anchorHelperCompatible(ctx, TAVREL_CFAPI_BIN, TAVREL_PROJECT_VERSION), IsOk());
  // The two literals are joined at compile time, so TAVREL_PROJECT_VERSION must expand to a string
  // literal and not to a variable.
  EXPECT_THAT(anchorHelperCompatible(ctx, TAVREL_CFAPI_BIN, TAVREL_PROJECT_VERSION "+r2366"), IsOk());
  EXPECT_THAT(anchorHelperCompatible(ctx, TAVREL_CFAPI_BIN, "dev"), IsOk());
  // Holds as long as the project's own version is not 0.0.1.
  EXPECT_THAT(anchorHelperCompatible(ctx, TAVREL_CFAPI_BIN, "0.0.1"),
              FailsWith("CFAPI helper release " TAVREL_PROJECT_VERSION " differs from daemon 0.0.1"));
}

// googletest builds a new fixture for each test, so every test gets its own directory, and script
// names need to be unique only within one test.
class HelperScriptTest : public ::testing::Test {
 protected:
  // A stand-in for a helper build: a shell script run as the helper.
  std::filesystem::path Script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    tavrel::testing::WriteFile(p, "#!/bin/sh\n" + body);
    // The script is started as a program by its path, so it needs the execute bit.
    chmod(p.c_str(), 0755);
    return p;
  }
  tavrel::testing::TempDir dir_;
};

TEST_F(HelperScriptTest, RunsThatFailOrAnswerTooMuchAreFailedQueries) {
  const auto ctx = base::Context::Background();
  // A build of this release without one feature: only a stand-in answers so.
  tavrel::testing::WriteFile(dir_ / "answer",
                             Answer(TAVREL_PROJECT_VERSION, Without(AllFeatures(), {"remote_tree_v1"})));
  // The script exits with 2 unless its first argument is "version", so reaching the feature error
  // also proves that the verb was passed. The answer is read from a file, which keeps its JSON
  // quotes out of the shell text.
  auto lacking = Script("lacking", "[ \"$1\" = version ] || exit 2\ncat '" + (dir_ / "answer").string() + "'\n");
  EXPECT_THAT(anchorHelperCompatible(ctx, lacking, TAVREL_PROJECT_VERSION),
              FailsWith("CFAPI helper lacks feature remote_tree_v1"));

  // Its answer on standard error is not read.
  auto noisy = Script("noisy", "echo nonsense >&2\ncat '" + (dir_ / "answer").string() + "'\n");
  EXPECT_THAT(anchorHelperCompatible(ctx, noisy, TAVREL_PROJECT_VERSION),
              FailsWith("CFAPI helper lacks feature remote_tree_v1"));

  struct Case {
    std::string name, body, want;
  };
  // "exits" prints a readable answer that lacks a feature, yet the exit status is what must be
  // reported. "big" is one byte over the limit, with tr turning the zero bytes into blanks.
  const std::vector<Case> cases = {
      {"exits", "cat '" + (dir_ / "answer").string() + "'\nexit 1\n", "CFAPI version query failed: exit status 1"},
      {"big", "head -c 65537 /dev/zero | tr '\\0' ' '\n",
       "CFAPI version query failed: CFAPI version answer exceeds 64 KiB"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(anchorHelperCompatible(ctx, Script(c.name, c.body), TAVREL_PROJECT_VERSION), FailsWith(c.want))
        << c.name;
  }
  // Exactly 64 KiB of blanks is read to its end and judged as an answer.
  auto full = Script("full", "head -c 65536 /dev/zero | tr '\\0' ' '\n");
  // The error comes from the JSON check and has no "query failed" prefix, so the run itself
  // succeeded and the limit is inclusive.
  EXPECT_THAT(anchorHelperCompatible(ctx, full, TAVREL_PROJECT_VERSION),
              FailsWith("CFAPI version answer is not one valid JSON object"));
  // Only the start of the message is compared, as the rest depends on the path and on the system's
  // error text.
  EXPECT_THAT(anchorHelperCompatible(ctx, dir_ / "missing", TAVREL_PROJECT_VERSION),
              tavrel::testing::FailsContaining("CFAPI version query failed: start "));
}

TEST_F(HelperScriptTest, AHelperThatDoesNotEndIsStoppedWithTheCaller) {
  // With exec the shell becomes the sleep itself, so the process that gets stopped is the one that
  // hangs. Otherwise a child sleep could outlive its shell and hold the output open.
  auto hangs = Script("hangs", "exec sleep 600\n");
  // Far shorter than the 10 seconds the query allows itself, so the caller's deadline is the one
  // that ends the run.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(anchorHelperCompatible(ctx, hangs, TAVREL_PROJECT_VERSION),
              FailsWith("CFAPI version query failed: context deadline exceeded"));
  cancel();
  // Bounds a failure only: the run ends with the caller, long before the
  // sleep would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

}  // namespace
}  // namespace tavrel::anchorbridge
