// One-shot verbs of the real built helper: its refusals come back as
// answers, not as failures of the run.
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorbridge/verbs.hpp"

namespace tavrel::anchorbridge {
namespace {

using tavrel::testing::IsOk;

// Holds the real helper to the contract runCfapiVerb relies on: a refusal is still printed as a
// decodable answer, so the run succeeds and only the answer's own members tell of the refusal.
TEST(HelperVerbs, RefusalsOfTheRealHelperAreAnswers) {
  tavrel::testing::TempDir dir;
  const auto ctx = base::Context::Background();
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // The cases are refused for different reasons: a root that is not absolute, a verb that does not
  // exist although the root does, and a file-state call without the path it needs.
  const Case cases[] = {
      {{"info", "--root", "relative"}, "root_invalid"},
      {{"no-such-verb", "--root", dir.path().string()}, "verb_unknown"},
      {{"file-state", "--root", dir.path().string()}, "relative_invalid"},
  };
  for (const auto& c : cases) {
    auto a = runCfapiVerb(ctx, TAVREL_CFAPI_BIN, "", c.args);
    ASSERT_THAT(a, IsOk()) << c.args[0];
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->error, c.error);
    EXPECT_EQ(a->hresult, "0x80070057");
  }
  auto version = runCfapiVerb(ctx, TAVREL_CFAPI_BIN, "", {"version"});
  ASSERT_THAT(version, IsOk());
  EXPECT_TRUE(version->ok);
  EXPECT_FALSE(version->features.empty());
}

}  // namespace
}  // namespace tavrel::anchorbridge
