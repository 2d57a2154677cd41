/*
 * Feeds JSON text to the two document parsers and compares what comes back, or the failure
 * message, with what is expected. One valid envelope and one valid manifest are built as JSON
 * values; a test edits a fresh copy, encodes it and parses the text, so a refusal can come only
 * from that edit. Faults a JSON value cannot carry, such as a repeated member or text after the
 * object, are made in the encoded text instead. The last tests need no JSON: they call
 * ArtifactPath, and CheckHighWater on an envelope filled in by hand.
 */
#include "pkg/releaseenvelope/envelope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/json.hpp"
#include "pkg/releaseenvelope/rollback.hpp"

namespace tavrel::releaseenvelope {
namespace {

using testing::FailsContaining;
using testing::FailsWith;
using Value = base::json::Value;

// Has the form a digest must have, 64 lower-case hexadecimal characters; no artifact is hashed in
// these tests.
const std::string kHash(64, 'a');

// Returns a new value on each call, so edits never leak between cases. The expiry carries an
// offset on purpose: midnight at +01:00 is 23:00:00Z on the day before, the instant the expiry
// tests count from.
Value EnvelopeValue() {
  return {{"schema_version", 2},
          {"release_id", "tavrel-0.3.0"},
          {"sequence", 7},
          {"security_epoch", 2},
          {"key_id", "tavrel-test-01"},
          {"expires_at", "2030-01-01T00:00:00+01:00"},
          {"components", Value::array({{{"name", "desktop"},
                                        {"platform", "linux-amd64"},
                                        {"manifest", "releases/tavrel-0.3.0/linux-amd64/manifest.json"}}})}};
}

// Carries the same release, key, component and platform as EnvelopeValue. ParseArtifactManifest
// never sees an envelope, so that agreement is not tested here.
Value ManifestValue() {
  return {{"schema_version", 2},
          {"release_id", "tavrel-0.3.0"},
          {"sequence", 7},
          {"security_epoch", 2},
          {"key_id", "tavrel-test-01"},
          {"component", "desktop"},
          {"platform", "linux-amd64"},
          {"version", "0.3.0"},
          {"artifacts",
           Value::array({{{"source", "tavrel-bundle.tar.gz"}, {"sha256", kHash}, {"size", 900}, {"kind", "bundle"}}})}};
}

// The two-space indent matters: OneObjectOnly looks for the indented "key_id" member in this text
// to splice another in front of it.
std::string Text(const Value& v) { return base::json::Encode(v, {.indent = 2, .trailing_newline = true}); }

// Takes only well-formed RFC 3339 text, because the parse result is used without a test.
base::WallTime At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339)->time; }

TEST(ParseEnvelopeTest, Accepted) {
  // One second before the expiry, the last whole second at which this envelope is still valid.
  auto e = ParseEnvelope(Text(EnvelopeValue()), At("2029-12-31T22:59:59Z"));
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->ReleaseID, "tavrel-0.3.0");
  EXPECT_EQ(e->Sequence, 7u);
  EXPECT_EQ(e->SecurityEpoch, 2u);
  EXPECT_EQ(e->KeyID, "tavrel-test-01");
  // Shows that the offset is applied: 00:00:00+01:00 minus one hour is 23:00:00Z.
  EXPECT_EQ(e->Expires, At("2029-12-31T23:00:00Z"));
  ASSERT_EQ(e->Components.size(), 1u);
  EXPECT_EQ(e->Components[0], (Component{"desktop", "linux-amd64", "releases/tavrel-0.3.0/linux-amd64/manifest.json"}));
  EXPECT_EQ(*e->Select("desktop", "linux-amd64"), e->Components[0]);
  EXPECT_THAT(e->Select("desktop", "linux-arm64"), FailsWith("release has no component desktop/linux-arm64"));
  // Select does not trim, so the leading blank makes a different name and shows up as the second
  // space in the message. Trimming is left to Resolve.
  EXPECT_THAT(e->Select(" desktop", "linux-amd64"), FailsWith("release has no component  desktop/linux-amd64"));

  // A byte-order mark in front is skipped; the largest sequence fits.
  Value big = EnvelopeValue();
  // This value fits neither a signed 64-bit integer nor, exactly, a double, so decoding by way of
  // either would change or refuse it.
  big["sequence"] = UINT64_MAX;
  e = ParseEnvelope("\xEF\xBB\xBF" + Text(big), {});
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Sequence, UINT64_MAX);
}

TEST(ParseEnvelopeTest, Expiry) {
  const std::string text = Text(EnvelopeValue());
  // The boundary case: a now equal to the expiry already counts as expired.
  EXPECT_THAT(ParseEnvelope(text, At("2029-12-31T23:00:00Z")),
              FailsWith("release envelope expired at 2029-12-31T23:00:00Z"));
  // The message gives the expiry in UTC, neither as written in the document nor the current time.
  EXPECT_THAT(ParseEnvelope(text, At("2031-05-01T10:00:00.5Z")),
              FailsWith("release envelope expired at 2029-12-31T23:00:00Z"));
  EXPECT_TRUE(ParseEnvelope(text, At("2029-12-31T22:59:59Z")));
  // The zero time turns the expiry test off. The other tests pass it as {} so that their outcome
  // does not depend on a date.
  EXPECT_TRUE(ParseEnvelope(text, base::WallTime{}));
}

TEST(ParseEnvelopeTest, Refused) {
  // A missing schema_version reads as 0 and fails the version check, not the decoding. For
  // sequence, 0 decodes and is refused by the later rule, while -1 and 1.5 already fail as not
  // being unsigned integers.
  const struct {
    const char* name;
    std::function<void(Value&)> edit;
    const char* want;
  } cases[] = {
      {"schema", [](Value& v) { v["schema_version"] = 3; }, "unsupported envelope schema_version 3"},
      {"no schema", [](Value& v) { v.erase("schema_version"); }, "unsupported envelope schema_version 0"},
      {"release id", [](Value& v) { v["release_id"] = ".r"; }, "release_id is invalid"},
      {"zero sequence", [](Value& v) { v["sequence"] = 0; }, "sequence and security_epoch must be positive"},
      {"zero epoch", [](Value& v) { v["security_epoch"] = 0; }, "sequence and security_epoch must be positive"},
      {"negative sequence", [](Value& v) { v["sequence"] = -1; },
       "release envelope: member \"sequence\" must be an unsigned integer"},
      {"fractional sequence", [](Value& v) { v["sequence"] = 1.5; },
       "release envelope: member \"sequence\" must be an unsigned integer"},
      {"key id", [](Value& v) { v["key_id"] = std::string(129, 'k'); }, "key_id is invalid"},
      {"expiry", [](Value& v) { v["expires_at"] = "2030-01-01"; },
       "expires_at must be RFC3339: parse time \"2030-01-01\": not in the form 2006-01-02T15:04:05Z07:00"},
      {"no components", [](Value& v) { v["components"] = Value::array(); }, "release envelope has no components"},
      {"unknown member", [](Value& v) { v["extra"] = 1; }, "release envelope: unknown member \"extra\""},
      {"component name", [](Value& v) { v["components"][0]["name"] = "-d"; }, "component 0: component name is invalid"},
      {"component platform", [](Value& v) { v["components"][0]["platform"] = ""; },
       "component 0: component platform is invalid"},
      {"component member", [](Value& v) { v["components"][0]["url"] = "x"; }, "component 0: unknown member \"url\""},
      {"duplicate component", [](Value& v) { v["components"].push_back(v["components"][0]); },
       "duplicate component desktop/linux-amd64"},
  };
  for (const auto& c : cases) {
    Value v = EnvelopeValue();
    c.edit(v);
    EXPECT_THAT(ParseEnvelope(Text(v), {}), FailsWith(c.want)) << c.name;
  }
}

// Only the start of the message is held fixed, up to the quoted input; what the time parser adds
// after it may change.
TEST(ParseEnvelopeTest, ExpiresAtMessageNamesTheParser) {
  Value v = EnvelopeValue();
  v["expires_at"] = "tomorrow";
  EXPECT_THAT(ParseEnvelope(Text(v), {}), FailsContaining("expires_at must be RFC3339: parse time \"tomorrow\""));
}

TEST(ParseEnvelopeTest, ManifestPaths) {
  const struct {
    const char* given;
    // For accepted paths this is the clean form, which can differ from the one given: backslashes
    // turned, outer blanks gone.
    const char* want;  // the stored path; nullptr: refused
  } cases[] = {
      {"releases\\r1\\linux-amd64\\manifest.json", "releases/r1/linux-amd64/manifest.json"},
      {" a/manifest.json ", "a/manifest.json"},
      {"manifest.json", nullptr},
      {"./a/manifest.json", nullptr},
      {"a/./manifest.json", nullptr},
      {"a//manifest.json", nullptr},
      {"/a/manifest.json", nullptr},
      {"../a/manifest.json", nullptr},
      {"a/../b/manifest.json", nullptr},
      {"a/manifest.json.sig", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    Value v = EnvelopeValue();
    v["components"][0]["manifest"] = c.given;
    auto e = ParseEnvelope(Text(v), {});
    if (c.want == nullptr) {
      // One message covers both reasons. "a//manifest.json" is not canonical;
      // "a/manifest.json.sig" is canonical but ends wrongly, and a bare "manifest.json" lacks the
      // slash, so a manifest must lie in a folder.
      EXPECT_THAT(e, FailsWith("component 0 manifest must be a safe path ending in /manifest.json")) << c.given;
    } else {
      ASSERT_TRUE(e) << c.given << ": " << e.error().Message();
      EXPECT_EQ(e->Components[0].Manifest, c.want);
    }
  }
  // One name on two platforms is two components.
  Value two = EnvelopeValue();
  two["components"].push_back(two["components"][0]);
  two["components"][1]["platform"] = "windows-amd64";
  EXPECT_TRUE(ParseEnvelope(Text(two), {}));
}

TEST(StrictDecodingTest, OneObjectOnly) {
  const std::string text = Text(EnvelopeValue());
  // A second complete JSON value and text that is not JSON get different messages; only the latter
  // carries the decoder's own error. White space after the object is accepted.
  EXPECT_THAT(ParseEnvelope(text + "{}", {}), FailsWith("document contains trailing JSON value"));
  EXPECT_THAT(ParseEnvelope(text + " 7 ", {}), FailsWith("document contains trailing JSON value"));
  EXPECT_THAT(ParseEnvelope(text + "x", {}), FailsContaining("document contains trailing data: json: "));
  EXPECT_THAT(ParseEnvelope(text + "\n \t", {}), testing::IsOk());
  EXPECT_THAT(ParseEnvelope("[1]", {}), FailsWith("document is not a JSON object"));
  EXPECT_THAT(ParseEnvelope("", {}), FailsContaining("json: "));
  std::string twice = text;
  // Spliced into the text, since assigning v["sequence"] again would just replace the 7. The
  // parser must refuse the pair 7 and 8, not pick one of them.
  twice.insert(twice.find("  \"key_id\""), "  \"sequence\": 8,\n");
  EXPECT_THAT(ParseEnvelope(twice, {}), FailsWith("json: duplicate member \"sequence\""));
  // The manifest parser keeps the same rule about trailing values.
  EXPECT_THAT(ParseArtifactManifest(Text(ManifestValue()) + "[]"), FailsWith("document contains trailing JSON value"));
}

TEST(ParseArtifactManifestTest, Accepted) {
  Value v = ManifestValue();
  // One backslash in the JSON value; the parsed source below has a forward slash.
  v["artifacts"][0]["source"] = "bundles\\tavrel.tar.gz";
  auto m = ParseArtifactManifest(Text(v));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, "0.3.0");
  EXPECT_EQ(m->Component, "desktop");
  ASSERT_EQ(m->Artifacts.size(), 1u);
  EXPECT_EQ(m->Artifacts[0], (Artifact{"bundles/tavrel.tar.gz", kHash, 900, "bundle"}));
}

TEST(ParseArtifactManifestTest, Refused) {
  // The version must be an identifier too, which rules out "+". An absent artifacts list is
  // refused like an empty one, and the index in a message counts from 0.
  const struct {
    const char* name;
    std::function<void(Value&)> edit;
    const char* want;
  } cases[] = {
      {"schema", [](Value& v) { v["schema_version"] = 1; }, "unsupported artifact manifest schema_version 1"},
      {"version with +", [](Value& v) { v["version"] = "0.2.0+r2366"; }, "version is invalid"},
      {"component", [](Value& v) { v["component"] = ""; }, "component is invalid"},
      {"zero epoch", [](Value& v) { v["security_epoch"] = 0; }, "sequence and security_epoch must be positive"},
      {"no artifacts", [](Value& v) { v.erase("artifacts"); }, "artifact manifest has no artifacts"},
      {"unsafe source", [](Value& v) { v["artifacts"][0]["source"] = "../x.tar.gz"; },
       "artifact 0 source: must be a canonical relative path"},
      {"upper-case digest", [](Value& v) { v["artifacts"][0]["sha256"] = std::string(64, 'A'); },
       "artifact 0 sha256 must be 64 lowercase hexadecimal characters"},
      {"short digest", [](Value& v) { v["artifacts"][0]["sha256"] = std::string(63, 'a'); },
       "artifact 0 sha256 must be 64 lowercase hexadecimal characters"},
      {"zero size", [](Value& v) { v["artifacts"][0]["size"] = 0; }, "artifact 0 size must be positive"},
      {"size as text", [](Value& v) { v["artifacts"][0]["size"] = "9"; },
       "artifact 0: member \"size\" must be an integer"},
      {"kind", [](Value& v) { v["artifacts"][0]["kind"] = "bundle native"; }, "artifact 0: artifact kind is invalid"},
      {"duplicate source",
       [](Value& v) {
         v["artifacts"].push_back(v["artifacts"][0]);
         // The copy differs only by a leading blank. Sources are compared after cleaning, so both
         // become "tavrel-bundle.tar.gz" and collide.
         v["artifacts"][1]["source"] = " tavrel-bundle.tar.gz";
       },
       "duplicate artifact source \"tavrel-bundle.tar.gz\""},
  };
  for (const auto& c : cases) {
    Value v = ManifestValue();
    c.edit(v);
    EXPECT_THAT(ParseArtifactManifest(Text(v)), FailsWith(c.want)) << c.name;
  }
}

TEST(ArtifactPathTest, BesideTheManifest) {
  EXPECT_EQ(ArtifactPath("a/b/manifest.json", "x.tar.gz"), "a/b/x.tar.gz");
  // A source may name a subfolder; only the last part of the manifest path is replaced.
  EXPECT_EQ(ArtifactPath("releases/r1/linux-amd64/manifest.json", "bundles/x.tar.gz"),
            "releases/r1/linux-amd64/bundles/x.tar.gz");
}

TEST(CheckHighWaterTest, RollbackAndFork) {
  // Only the release ID, sequence and epoch are set; the expected results follow from these three.
  Envelope e;
  e.ReleaseID = "r5";
  e.Sequence = 5;
  e.SecurityEpoch = 2;
  // The envelope stands at sequence 5, epoch 2. An empty mark accepts it, as does the same release
  // again, or sequence 5 with no recorded ID. Another ID at sequence 5 is a fork. Epoch 3 refuses
  // it although its sequence rose from 4 to 5, so both numbers must hold on their own.
  const struct {
    HighWater installed;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {{}, nullptr},
      {{5, 2, "r5"}, nullptr},
      {{5, 2, ""}, nullptr},
      {{4, 1, "r4"}, nullptr},
      {{6, 2, "r6"}, "release sequence rollback: 5 < 6"},
      {{5, 2, "r5-other"}, "release sequence fork: r5-other and r5 use sequence 5"},
      {{4, 3, "r4"}, "security epoch rollback: 2 < 3"},
  };
  for (const auto& c : cases) {
    if (c.want == nullptr) {
      EXPECT_THAT(CheckHighWater(c.installed, e), testing::IsOk()) << c.installed.HighestSequence;
    } else {
      EXPECT_THAT(CheckHighWater(c.installed, e), FailsWith(c.want));
    }
  }
}

}  // namespace
}  // namespace tavrel::releaseenvelope
