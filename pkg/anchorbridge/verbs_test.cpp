// One-shot verbs through small scripts standing in for the helper: what an
// answer decodes to, when a run fails, and what the child is given.
#include "pkg/anchorbridge/verbs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::anchorbridge {
namespace {

using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Covers both sides of the decoder: one full document whose members must arrive in the right
// fields, then documents that must fail with an exact message.
TEST(CfapiAnswer, DecodesEveryMemberAndIgnoresUnknownOnes) {
  // The top-level members the record knows have values other than their defaults, so one that is
  // not read shows up. "schema" and "later" have no field and must be passed over; "error" and
  // "hresult" are covered by the nested states.
  auto a = decodeCfapiAnswer(
      R"({"schema":"tavrel.cfapi/v1","ok":true,"features":["a","b"],"detail":"d","provider":"P","ours":true,)"
      R"("status":2,"placeholder":true,"directory":true,"on_disk":5,"modified":7,"partial":true,"in_sync":true,)"
      R"("local":true,"usn":"12","identity":"id","file_id":"1:2","size":0,"later":{"x":[1]},)"
      R"("states":[{"ok":false,"error":"e","hresult":"0x80070002"},{"ok":true,"size":9,"states":[]}]})");
  ASSERT_THAT(a, IsOk());
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->features, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a->detail, "d");
  EXPECT_EQ(a->provider, "P");
  EXPECT_TRUE(a->ours && a->placeholder && a->directory && a->partial && a->in_sync && a->local);
  EXPECT_EQ(a->status, 2);
  EXPECT_EQ(a->on_disk, 5);
  EXPECT_EQ(a->modified, 7);
  EXPECT_EQ(a->usn, "12");
  EXPECT_EQ(a->identity, "id");
  EXPECT_EQ(a->file_id, "1:2");
  EXPECT_EQ(a->size, 0);  // a reported zero is not an absent size
  // Asserted, not expected, because the lines below index both elements.
  ASSERT_EQ(a->states.size(), 2u);
  EXPECT_EQ(a->states[0].error, "e");
  EXPECT_EQ(a->states[0].hresult, "0x80070002");
  EXPECT_EQ(a->states[0].size, std::nullopt);
  EXPECT_EQ(a->states[1].size, 9);

  struct Case {
    const char* text;
    const char* want;
  };
  // A fraction is not rounded to an integer, and the fault inside "states" is reported in the same
  // words as one at the top, which shows that nested answers go through the same reader.
  const Case bad[] = {
      {R"({"ok":"yes"})", "cfapi answer: member \"ok\" must be a boolean"},
      {R"({"ok":true,"size":1.5})", "cfapi answer: member \"size\" must be an integer"},
      {R"({"ok":true,"features":[1]})", "cfapi answer: member \"features\" must hold texts"},
      {R"({"ok":true,"states":[{"ok":1}]})", "cfapi answer: member \"ok\" must be a boolean"},
      {R"({"ok":true,"ok":false})", "json: duplicate member \"ok\""},
      {"[]", "cfapi answer: value is not an object"},
  };
  for (const auto& c : bad) EXPECT_THAT(decodeCfapiAnswer(c.text), FailsWith(c.want)) << c.text;
}

// Gives each test its own folder and writes shell scripts there that act as the helper.
class VerbScriptTest : public ::testing::Test {
 protected:
  std::filesystem::path Script(const std::string& body) {
    // The counter gives each script of a test a new name, so a later one does not overwrite one
    // already run.
    auto p = dir_ / ("helper-" + std::to_string(n_++));
    tavrel::testing::WriteFile(p, "#!/bin/sh\n" + body);
    // The execute bits let the script be started by its path, as the real helper is.
    chmod(p.c_str(), 0755);
    return p;
  }
  tavrel::testing::TempDir dir_;
  int n_ = 0;
};

TEST_F(VerbScriptTest, AnAnswerIsReturnedWhateverTheExitAndOtherwiseTheFailureIsNamed) {
  const auto ctx = base::Context::Background();
  // A refusal with exit code 1 is an answer for the caller to judge.
  auto refused = runCfapiVerb(
      ctx, Script("echo '{\"schema\":\"tavrel.cfapi/v1\",\"ok\":false,\"error\":\"x\",\"hresult\":\"0x1\"}'\nexit 1\n"),
      "", {"info", "--root", "/r"});
  ASSERT_THAT(refused, IsOk());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "x");

  struct Case {
    const char* body;
    const char* want;
  };
  // In the first two cases the script exits with 0, so the decoder's complaint is reported; in the
  // third, empty output and exit code 3 give the process error. The last prints 9000000 spaces,
  // more than the 8388609 bytes kept. Trimmed, they would be empty text, so the message proves
  // that the size is judged before decoding.
  const Case cases[] = {
      {"echo '{\"ok\":true}'; echo '{\"ok\":true}'\n",
       "tavrel-cfapi info: unreadable answer: json: trailing data after value"},
      {"echo 'note'; echo '{\"ok\":true}'\n",
       "tavrel-cfapi info: unreadable answer: json: invalid character 'o' in literal null (expecting 'u')"},
      {"echo nothing >&2; exit 3\n", "tavrel-cfapi info: exit status 3"},
      {"head -c 9000000 /dev/zero | tr '\\0' ' '\n", "tavrel-cfapi info: unreadable answer: answer exceeds 8 MiB"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(runCfapiVerb(ctx, Script(c.body), "", {"info", "--root", "/r"}), FailsWith(c.want)) << c.body;
  }
  // Only the prefix is checked, since the rest of the text tells why the program could not be
  // started and comes from the process layer.
  EXPECT_THAT(runCfapiVerb(ctx, dir_ / "absent", "", {"version"}), FailsContaining("tavrel-cfapi version: "));
}

TEST_F(VerbScriptTest, TheChildGetsItsInputEnvironmentAndArgumentsAndItsErrorsGoWhereAsked) {
  // One variable must reach the child untouched, while the other differs from the changed name
  // only in letter case and must disappear.
  tavrel::testing::ScopedEnv keep("TAVREL_VERBS_TEST_KEEP", "kept");
  tavrel::testing::ScopedEnv drop("tavrel_verbs_test_drop", "old");
  // The script sends its input line back as the detail and writes what it sees of its environment
  // and arguments to standard error. There $1 is the verb and $3 the value after --root, and
  // ":-gone" prints "gone" for a variable that is not set.
  const auto helper = Script(
      "read line\n"
      "echo \"trace:$TAVREL_VERBS_TEST_DROP:${tavrel_verbs_test_drop:-gone}:$TAVREL_VERBS_TEST_KEEP:$1:$3\" >&2\n"
      "printf '{\"ok\":true,\"detail\":\"%s\"}\\n' \"$line\"\n");
  std::string err;
  auto a = runCfapiVerb(base::Context::Background(), helper, "paths\n", {"file-states", "--root", "/r"},
                        {.environment = {{"TAVREL_VERBS_TEST_DROP", "new"}}, .standard_error = &err});
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->detail, "paths");
  // The changed name goes in every letter case before the new value is set.
  EXPECT_EQ(err, "trace:new:gone:kept:file-states:/r\n");
}

TEST_F(VerbScriptTest, TheEndOfTheContextStopsTheHelper) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  const auto from = std::chrono::steady_clock::now();
  // With exec the shell becomes the sleep, so ending the process ends the sleep too and no child
  // is left holding the output pipe.
  EXPECT_THAT(runCfapiVerb(ctx, Script("exec sleep 600\n"), "", {"info"}), FailsContaining("tavrel-cfapi info: "));
  // The bound is loose for slow machines yet far below the 600 seconds the script would run; the
  // context ends after 200 milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(30));
  cancel();
}

}  // namespace
}  // namespace tavrel::anchorbridge
