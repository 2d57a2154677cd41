/*
 * Checks the request, identity and path rules one at a time, and also which of them wins when
 * several are broken. Each request or identity case starts from a fresh valid record, applies a
 * small change and compares the exact error text, or expects success when that text is empty. The
 * path and UUID tests pass literal strings directly to the checks, with the limits tried on both
 * sides.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"

namespace tavrel::vozuv::v1 {
namespace {

using testing::IsOk;

constexpr const char* kRepo = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
constexpr const char* kGeneration = "11111111-2222-4333-8444-555555555555";
constexpr const char* kTransfer = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee";
constexpr const char* kToken = "01234567-89ab-4cde-8f01-23456789abcd";
constexpr const char* kRequestID = "fedcba98-7654-4321-8fed-cba987654321";

// The default size of 1000 is what the window cases below calculate with.
Identity fullIdentity(int64_t size = 1000) {
  return {kRepo, "media/video.mkv", kGeneration, size, std::string(64, 'e')};
}

// A valid request of each operation.
Request valid(std::string_view op) {
  // Fields not set here stay zero, which the rules read as not given. Status, commit and unknown
  // operations need no branch: they keep the full identity and nothing else, so "NOPE" gets as far
  // as the operation check.
  Request r;
  r.RequestID = kRequestID;
  r.Operation = std::string(op);
  r.Identity = fullIdentity();
  if (op == kOperationPutWindow) {
    // 100 + 900 is exactly the size of 1000, so one more byte of either breaks a rule.
    r.Offset = 100;
    r.PayloadSize = 900;
  } else if (op == kOperationGetDiscover) {
    // Discovery is the one operation whose identity must leave generation, size and digest blank.
    r.Identity = {kRepo, "media/video.mkv", "", 0, ""};
    r.Revision = 7;
  } else if (op == kOperationGetQuote) {
    r.Revision = 7;
  } else if (op == kOperationGetWindow) {
    r.Revision = 7;
    r.TransferID = kTransfer;
    r.ConfirmationToken = kToken;
    // The offset stays 0, so this window covers the whole generation. Moving the offset to 1 is
    // enough to make it too long.
    r.PayloadSize = 1000;
  } else if (op == kOperationGetRelease) {
    r.Revision = 7;
    r.TransferID = kTransfer;
    r.ConfirmationToken = kToken;
  }
  return r;
}

TEST(RequestRules, EveryOperationHasAValidForm) {
  // The table tests below rely on this: if a starting form were itself invalid, their errors would
  // prove nothing about the change.
  for (auto op : {kOperationPutWindow, kOperationPutStatus, kOperationPutCommit, kOperationGetDiscover,
                  kOperationGetQuote, kOperationGetWindow, kOperationGetRelease}) {
    EXPECT_THAT(Validate(valid(op)), IsOk()) << op;
  }
}

struct RuleCase {
  std::string name;
  std::string_view op;
  // Edits the valid request in place, before Validate sees it.
  std::function<void(Request&)> change;
  std::string error;  // empty: passes
};

// A row normally breaks a single rule; rows with "before" in their name break or combine two and
// show which is reported. The discovery rows with a generation, a size and a bad path share one
// message, because discovery folds its identity checks into one condition.
TEST(RequestRules, FirstBrokenRuleWins) {
  // 1073741824 is 1 GiB. One message serves three faults: an empty window, one above this cap and
  // one running past the end of the generation.
  const std::string windowLimit = "payload_size must fit the generation and be in range 1..1073741824";
  const RuleCase cases[] = {
      {"schema", kOperationPutStatus, [](Request& r) { r.Schema = "tavrel.vozuv/v2"; },
       "unsupported Vozuv schema \"tavrel.vozuv/v2\""},
      {"schema before request id", kOperationPutStatus,
       [](Request& r) {
         // Both fields are wrong, but only the schema may be reported, and it is quoted even when
         // empty.
         r.Schema = "";
         r.RequestID = "x";
       },
       "unsupported Vozuv schema \"\""},
      {"upper-case request id", kOperationPutStatus,
       [](Request& r) { r.RequestID = "FEDCBA98-7654-4321-8FED-CBA987654321"; }, "request_id must be a canonical UUID"},
      {"identity before operation", "NOPE", [](Request& r) { r.Identity.SHA256 = "x"; },
       "sha256 must be 64 lowercase hexadecimal characters"},
      {"unknown operation", "NOPE", [](Request&) {}, "unsupported Vozuv operation \"NOPE\""},
      {"discovery with a generation", kOperationGetDiscover, [](Request& r) { r.Identity.GenerationID = kGeneration; },
       "GET discovery requires only logical repository and path"},
      {"discovery with a size", kOperationGetDiscover, [](Request& r) { r.Identity.ExpectedSize = 1; },
       "GET discovery requires only logical repository and path"},
      {"discovery with a bad path", kOperationGetDiscover, [](Request& r) { r.Identity.LogicalPath = "/a"; },
       "GET discovery requires only logical repository and path"},
      {"discovery without revision", kOperationGetDiscover, [](Request& r) { r.Revision = 0; },
       "GET discovery requires only a positive snapshot revision"},
      {"discovery with an offset", kOperationGetDiscover, [](Request& r) { r.Offset = 1; },
       "GET discovery requires only a positive snapshot revision"},
      {"full identity for quote", kOperationGetQuote, [](Request& r) { r.Identity.GenerationID = ""; },
       "generation_id must be a canonical UUID"},
      {"quote with transfer", kOperationGetQuote, [](Request& r) { r.TransferID = kTransfer; },
       "GET quote requires only a positive revision"},
      {"put window with revision", kOperationPutWindow, [](Request& r) { r.Revision = 3; },
       "PUT window cannot carry GET fields"},
      {"put window with token", kOperationPutWindow, [](Request& r) { r.ConfirmationToken = kToken; },
       "PUT window cannot carry GET fields"},
      {"window fills the rest exactly", kOperationPutWindow, [](Request& r) { r.PayloadSize = 900; }, ""},
      {"window one byte too long", kOperationPutWindow, [](Request& r) { r.PayloadSize = 901; }, windowLimit},
      {"empty window", kOperationPutWindow, [](Request& r) { r.PayloadSize = 0; }, windowLimit},
      {"window at the end", kOperationPutWindow,
       [](Request& r) {
         // An offset of 1000 is itself in range, but 1000 - 1000 leaves no room for even one byte,
         // so the payload rule fails, not the offset rule.
         r.Offset = 1000;
         r.PayloadSize = 1;
       },
       windowLimit},
      {"offset past the end", kOperationPutWindow, [](Request& r) { r.Offset = 1001; },
       "offset must be in range 0..expected_size"},
      {"negative offset", kOperationPutWindow, [](Request& r) { r.Offset = -1; },
       "offset must be in range 0..expected_size"},
      {"window above 1 GiB", kOperationPutWindow,
       [](Request& r) {
         // A generation of 4 GiB leaves room for the window, so that only the 1 GiB cap can refuse
         // the extra byte. The size itself stays below the identity limit of 100 GiB.
         r.Identity.ExpectedSize = 4LL << 30;
         r.Offset = 0;
         r.PayloadSize = kMaxPayloadSize + 1;
       },
       windowLimit},
      {"window of 1 GiB", kOperationPutWindow,
       [](Request& r) {
         // The same 4 GiB generation with one byte less in the window: the cap itself is still
         // allowed.
         r.Identity.ExpectedSize = 4LL << 30;
         r.Offset = 0;
         r.PayloadSize = kMaxPayloadSize;
       },
       ""},
      {"status with offset", kOperationPutStatus, [](Request& r) { r.Offset = 5; },
       "status and commit requests cannot carry offset or payload"},
      {"commit with revision", kOperationPutCommit, [](Request& r) { r.Revision = 5; },
       "status and commit requests cannot carry offset or payload"},
      {"get window without token", kOperationGetWindow, [](Request& r) { r.ConfirmationToken = ""; },
       "GET window requires revision, transfer_id and confirmation_token"},
      {"get window with braced transfer", kOperationGetWindow,
       [](Request& r) { r.TransferID = std::string("{") + kTransfer + "}"; },
       "GET window requires revision, transfer_id and confirmation_token"},
      {"get window too long", kOperationGetWindow, [](Request& r) { r.Offset = 1; }, windowLimit},
      {"release with payload", kOperationGetRelease, [](Request& r) { r.PayloadSize = 1; },
       "GET release requires revision, transfer_id and confirmation_token only"},
      {"release without revision", kOperationGetRelease, [](Request& r) { r.Revision = 0; },
       "GET release requires revision, transfer_id and confirmation_token only"},
  };
  for (const auto& c : cases) {
    // A new request for every row, so that no change leaks into the next one.
    Request r = valid(c.op);
    c.change(r);
    auto st = Validate(r);
    if (c.error.empty()) {
      EXPECT_THAT(st, IsOk()) << c.name;
    } else {
      // Compares the complete text, as several rules have similar messages and a part could match
      // the wrong one.
      EXPECT_EQ(base::ErrorText(st), c.error) << c.name;
    }
  }
}

// Covers the order inside an identity: repository, path, generation, size, digest.
TEST(IdentityRules, InOrder) {
  // 107374182400 is 100 times 1073741824, that is 100 GiB. The rows try the limit itself and the
  // values just outside both ends, limit + 1 and 0.
  const std::string sizeLimit = "expected_size must be in range 1..107374182400";
  const struct {
    std::string name;
    std::function<void(Identity&)> change;
    std::string error;
  } cases[] = {
      {"valid", [](Identity&) {}, ""},
      {"largest size", [](Identity& i) { i.ExpectedSize = kMaxExpectedSize; }, ""},
      {"size above 100 GiB", [](Identity& i) { i.ExpectedSize = kMaxExpectedSize + 1; }, sizeLimit},
      {"size zero", [](Identity& i) { i.ExpectedSize = 0; }, sizeLimit},
      {"repository id", [](Identity& i) { i.LogicalRepoID = "nope"; }, "logical_repo_id must be a canonical UUID"},
      {"path before generation",
       [](Identity& i) {
         // Path and generation are both empty, and the path must be reported since it is checked
         // earlier.
         i.LogicalPath = "";
         i.GenerationID = "";
       },
       "logical_path must be non-empty valid UTF-8 up to 4096 bytes"},
      {"generation id", [](Identity& i) { i.GenerationID = "urn:uuid:11111111-2222-4333-8444-555555555555"; },
       "generation_id must be a canonical UUID"},
      {"upper-case digest", [](Identity& i) { i.SHA256 = std::string(64, 'E'); },
       "sha256 must be 64 lowercase hexadecimal characters"},
      {"short digest", [](Identity& i) { i.SHA256 = std::string(63, 'e'); },
       "sha256 must be 64 lowercase hexadecimal characters"},
  };
  for (const auto& c : cases) {
    // Starts again from the valid identity, so every row shows its own change alone.
    Identity id = fullIdentity();
    c.change(id);
    auto st = Validate(id);
    if (c.error.empty()) {
      EXPECT_THAT(st, IsOk()) << c.name;
    } else {
      EXPECT_EQ(base::ErrorText(st), c.error) << c.name;
    }
  }
}

// The rows are grouped by the check that stops them, in the order in which the checks run. The
// accepted ones sit close to a rule: "..a/b" only begins with two dots, the reserved name stands
// in second place, and the letters outside ASCII have bytes above 0x7f.
TEST(LogicalPathRules, Table) {
  // The limit counts bytes: 4096 of them pass and 4097 fail. A lone 0xff byte is never valid UTF-8
  // and gives the same message.
  const std::string kUTF8 = "logical_path must be non-empty valid UTF-8 up to 4096 bytes";
  const std::string kSlash = "logical_path must be a canonical repository-relative slash path";
  const std::string kControl = "logical_path contains a control character";
  const std::string kReserved = "logical_path targets the reserved Vozuv namespace";
  // Only ".", ".." and "../a" reach this message, because cleaning a path does not change them.
  // "./a" becomes "a" when cleaned and is stopped earlier, by the slash rule.
  const std::string kSegment = "logical_path contains a non-canonical segment";
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"a/b", ""},
      {"file.bin", ""},
      {"zdjęcia/łódź.raw", ""},
      {"a/.tavrel-whales/b", ""},
      {"..a/b", ""},
      {std::string(4096, 'x'), ""},
      {"", kUTF8},
      {std::string(4097, 'x'), kUTF8},
      {"a/\xff", kUTF8},
      {"/a/b", kSlash},
      {"a/b/", kSlash},
      {"a//b", kSlash},
      {"a/./b", kSlash},
      {"a/../b", kSlash},
      {"a\\b", kSlash},
      {"./a", kSlash},
      {"a\tb", kControl},
      {"a\x7f", kControl},
      {".tavrel-whales/x", kReserved},
      {".tavrel-whales", kReserved},
      {".", kSegment},
      {"..", kSegment},
      {"../a", kSegment},
  };
  for (const auto& c : cases) {
    auto st = ValidateLogicalPath(c.path);
    if (c.error.empty()) {
      EXPECT_THAT(st, IsOk()) << c.path;
    } else {
      // The path itself labels a failure, as these rows have no name.
      EXPECT_EQ(base::ErrorText(st), c.error) << c.path;
    }
  }
}

TEST(CanonicalUUID, OnlyTheLowerCaseHyphenatedForm) {
  // The all-zero value is accepted; the check concerns the form, not the meaning.
  EXPECT_TRUE(CanonicalUUID("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(CanonicalUUID(kRequestID));
  // Any version and variant.
  EXPECT_TRUE(CanonicalUUID("12345678-9abc-fdef-c123-456789abcdef"));
  // In order: upper case, braces, URN prefix, no hyphens, 35 characters, 37 characters, a hyphen
  // one place too early, a letter beyond f, and nothing. The one with the shifted hyphen still has
  // 36 characters, so only the position check can catch it.
  for (std::string_view bad : {"FEDCBA98-7654-4321-8FED-CBA987654321", "{fedcba98-7654-4321-8fed-cba987654321}",
                               "urn:uuid:fedcba98-7654-4321-8fed-cba987654321", "fedcba98765443218fedcba987654321",
                               "fedcba98-7654-4321-8fed-cba98765432", "fedcba98-7654-4321-8fed-cba9876543210",
                               "fedcba9-87654-4321-8fed-cba987654321", "fedcba98-7654-4321-8fed-cba98765432g", ""}) {
    EXPECT_FALSE(CanonicalUUID(bad)) << bad;
  }
  // The label goes into the message unchanged.
  EXPECT_EQ(base::ErrorText(detail::validateCanonicalUUID("transfer_id", "x")), "transfer_id must be a canonical UUID");
}

}  // namespace
}  // namespace tavrel::vozuv::v1
