// The resolver over a real distribution repository served by svnserve, read
// through both roads of the distribution reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testing/releasegen/bundle.hpp"
#include "internal/testing/releasegen/distribution.hpp"
#include "internal/testing/releasegen/release.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/releaseenvelope/resolver.hpp"
#include "pkg/releaseenvelope/rollback.hpp"
#include "pkg/svnfetch/svn.hpp"

namespace tavrel::svnfetch {
namespace {

using releaseenvelope::Resolved;
using releasegen::Hostile;
using releasegen::SigningKey;
using testing::FailsContaining;
using testing::FailsWith;
using testing::IsOk;

constexpr std::string_view kChannel = "channels/stable.v2.json";

// The real reader, with the paths asked for written down: what the resolver
// read before it refused.
struct RecordingFetcher final : releaseenvelope::Fetcher {
  explicit RecordingFetcher(SVN& svn) : inner(svn) {}
  // The path is noted before the read starts, so a read that fails is listed too: the oversize
  // envelope case below expects exactly one path, that of the file whose read was cut off.
  base::Result<std::string> Cat(const base::Context& ctx, std::string_view path, size_t max_bytes) override {
    paths.emplace_back(path);
    return inner.Cat(ctx, path, max_bytes);
  }
  // Held by reference: the SVN must outlive this struct, and changes made to it after
  // construction, such as the RepoURL given in SetUp, apply to the next read.
  SVN& inner;
  std::vector<std::string> paths;
};

enum class ResolverRoad { kCommandLine, kHelper };

// Runs each test once per road, against a repository of its own. key_ signs the generated releases
// as tavrel-test-01; second_ is equally known to the verifier, as tavrel-test-02, but signs only
// where a test mixes keys.
class ResolverSvnTest : public ::testing::TestWithParam<ResolverRoad> {
 protected:
  void SetUp() override {
#ifndef TAVREL_SVN_PATH
    if (GetParam() == ResolverRoad::kHelper) GTEST_SKIP() << "this build has no helper";
#else
    if (GetParam() == ResolverRoad::kHelper) svn_.NativeProgram = TAVREL_SVN_PATH;
#endif
    auto key = SigningKey::BuildTestKey();
    ASSERT_TRUE(key) << key.error().Message();
    key_ = std::make_unique<SigningKey>(std::move(*key));
    auto second = SigningKey::Generate();
    ASSERT_TRUE(second);
    second_ = std::make_unique<SigningKey>(std::move(*second));
    verifier_.Keys["tavrel-test-01"] = *releaseenvelope::CanonicalSignifyPublicKey(key_->PublicKeyFile());
    verifier_.Keys["tavrel-test-02"] = *releaseenvelope::CanonicalSignifyPublicKey(second_->PublicKeyFile());

    auto repo = releasegen::DistributionRepo::Start();
    ASSERT_TRUE(repo) << repo.error().Message();
    repo_ = std::make_unique<releasegen::DistributionRepo>(std::move(*repo));
    svn_.RepoURL = repo_->url();
    // Packed once and kept in spec_, the bundle is the same in every release a test derives by
    // copying spec_, whatever version the copy announces.
    auto entries = releasegen::BundleEntries({.version = "0.3.0"});
    ASSERT_TRUE(entries);
    spec_.bundle = *releasegen::PackTarGz(*entries);
  }

  base::Result<Resolved> Resolve(std::vector<std::string> trusted = {"tavrel-test-01", "tavrel-test-02"}) {
    // Cleared first so that a test comparing fetcher_.paths sees the reads of the last resolve
    // alone.
    fetcher_.paths.clear();
    releaseenvelope::Resolver r;
    r.Fetcher = &fetcher_;
    r.Verifier = &verifier_;
    r.TrustedKeys = std::move(trusted);
    // Both names carry stray blanks, so every resolve that succeeds in these tests also shows that
    // the resolver accepts them.
    return r.Resolve(ctx_, kChannel, " desktop ", "linux-amd64 ");
  }
  // Takes the result unopened, so that a release that could not be built fails here with its
  // message. A failed ASSERT ends this helper only; the calling test goes on.
  void Publish(const base::Result<releasegen::Release>& release) {
    ASSERT_TRUE(release) << release.error().Message();
    ASSERT_THAT(repo_->Publish(*release), IsOk());
  }
  std::string Url(std::string_view path) const { return repo_->url() + "/" + std::string(path); }
  std::string ManifestPath(const releasegen::ReleaseSpec& s) const {
    return "releases/" + s.release_id + "/" + s.platform + "/manifest.json";
  }

  testing::TempDir cache_;
  // Needs cache_ above it for its value. Members are destroyed in reverse order, so the folder
  // outlives this setting.
  testing::ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_.path().string()};
  const base::Context ctx_ = base::Context::Background();
  std::unique_ptr<SigningKey> key_, second_;
  releaseenvelope::Ed25519Verifier verifier_;
  std::unique_ptr<releasegen::DistributionRepo> repo_;
  SVN svn_;
  RecordingFetcher fetcher_{svn_};
  releasegen::ReleaseSpec spec_;
};

INSTANTIATE_TEST_SUITE_P(Roads, ResolverSvnTest, ::testing::Values(ResolverRoad::kCommandLine, ResolverRoad::kHelper),
                         [](const auto& info) {
                           return info.param == ResolverRoad::kHelper ? "Helper" : "CommandLine";
                         });

TEST_P(ResolverSvnTest, NewestReleaseFound) {
  Publish(releasegen::MakeRelease(spec_, *key_));
  auto first = Resolve();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Manifest.Version, "0.3.0");
  EXPECT_EQ(first->SigningKeyID, "tavrel-test-01");
  EXPECT_EQ(first->Component.Manifest, ManifestPath(spec_));
  // Four reads in a fixed order: each document is followed by its signature, and the manifest's
  // path is known only from the envelope, so it cannot come sooner.
  EXPECT_EQ(fetcher_.paths, (std::vector<std::string>{std::string(kChannel), std::string(kChannel) + ".sig",
                                                      ManifestPath(spec_), ManifestPath(spec_) + ".sig"}));

  releasegen::ReleaseSpec next = spec_;
  next.release_id = "tavrel-0.4.0";
  next.version = "0.4.0";
  next.sequence = 2;
  Publish(releasegen::MakeRelease(next, *key_));
  auto newest = Resolve();
  ASSERT_TRUE(newest) << newest.error().Message();
  EXPECT_EQ(newest->Envelope.ReleaseID, "tavrel-0.4.0");
  EXPECT_EQ(newest->Envelope.Sequence, 2u);
  EXPECT_EQ(newest->Manifest.Version, "0.4.0");

  // What the bundle stager needs of the manifest: the bundle beside it, of
  // the size and digest the manifest gives.
  ASSERT_EQ(newest->Manifest.Artifacts.size(), 1u);
  const releaseenvelope::Artifact& bundle = newest->Manifest.Artifacts[0];
  EXPECT_EQ(bundle.Kind, "bundle");
  testing::TempDir dir;
  const std::string bundle_path = releaseenvelope::ArtifactPath(newest->Component.Manifest, bundle.Source);
  EXPECT_EQ(bundle_path, "releases/tavrel-0.4.0/linux-amd64/tavrel-bundle.tar.gz");
  ASSERT_THAT(svn_.CatToFile(ctx_, bundle_path, dir / "bundle"), IsOk());
  const std::string got = testing::ReadFile(dir / "bundle");
  EXPECT_EQ(static_cast<int64_t>(got.size()), bundle.Size);
  EXPECT_EQ(base::Sha256Hex(got), bundle.SHA256);
}

// The resolver answers the older and the forked release without complaint. The refusal comes from
// CheckHighWater, which is given the sequence, epoch and release ID of the installed release, so a
// caller that left out this check would take a rollback.
TEST_P(ResolverSvnTest, RollbackAndForkRefused) {
  releasegen::ReleaseSpec installed = spec_;
  installed.sequence = 5;
  Publish(releasegen::MakeRelease(installed, *key_));
  auto at_five = Resolve();
  ASSERT_TRUE(at_five) << at_five.error().Message();
  const releaseenvelope::HighWater high{at_five->Envelope.Sequence, at_five->Envelope.SecurityEpoch,
                                        at_five->Envelope.ReleaseID};

  releasegen::ReleaseSpec older = spec_;
  older.release_id = "tavrel-0.2.9";
  older.sequence = 4;
  Publish(releasegen::MakeRelease(older, *key_));
  auto rolled_back = Resolve();
  ASSERT_TRUE(rolled_back) << rolled_back.error().Message();
  EXPECT_THAT(releaseenvelope::CheckHighWater(high, rolled_back->Envelope),
              FailsWith("release sequence rollback: 4 < 5"));

  // Sequence 5 again, under another release ID. Nothing is lower than the high water mark here, so
  // the refusal rests on the ID alone.
  releasegen::ReleaseSpec fork = spec_;
  fork.release_id = "tavrel-0.3.0-fork";
  fork.sequence = 5;
  Publish(releasegen::MakeRelease(fork, *key_));
  auto forked = Resolve();
  ASSERT_TRUE(forked) << forked.error().Message();
  EXPECT_THAT(releaseenvelope::CheckHighWater(high, forked->Envelope),
              FailsWith("release sequence fork: tavrel-0.3.0 and tavrel-0.3.0-fork use sequence 5"));

  releasegen::ReleaseSpec epoch = spec_;
  epoch.release_id = "tavrel-0.3.1";
  epoch.sequence = 6;
  epoch.security_epoch = 2;
  Publish(releasegen::MakeRelease(epoch, *key_));
  auto raised = Resolve();
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_THAT(releaseenvelope::CheckHighWater(high, raised->Envelope), IsOk());
  const releaseenvelope::HighWater after{6, 2, "tavrel-0.3.1"};
  // Against the mark {6, 2} the forked release is behind in both sequence (5) and epoch (1); the
  // text shows that the epoch is compared first.
  EXPECT_THAT(releaseenvelope::CheckHighWater(after, forked->Envelope), FailsWith("security epoch rollback: 1 < 2"));
}

// Each hostile release is refused with its text, having read no more than
// the files named: a signature is checked over the raw bytes before they are
// parsed, and a read past its cap stops there.
TEST_P(ResolverSvnTest, HostileReleasesRefused) {
  const std::string env = std::string(kChannel), sig = env + ".sig";
  const std::string manifest = ManifestPath(spec_), manifest_sig = manifest + ".sig";
  const std::vector<std::string> envelope_only = {env, sig}, all = {env, sig, manifest, manifest_sig};
  // The read lists hold the paths in the order asked for, the failing one included, and grow with
  // how far the resolver gets: an oversize envelope stops it at one path, an oversize envelope
  // signature at two, an oversize manifest at three, and a manifest read in full but refused at
  // four.
  const struct {
    Hostile fault;
    std::string want;
    std::vector<std::string> read;
  } cases[] = {
      {Hostile::kOtherKey, "verify release envelope: signature does not match any trusted release key", envelope_only},
      {Hostile::kKeyNumberOff, "verify release envelope: signature does not match any trusted release key",
       envelope_only},
      {Hostile::kCRLFSignature, "verify release envelope: signature does not match any trusted release key",
       envelope_only},
      {Hostile::kEnvelopeTampered, "verify release envelope: signature does not match any trusted release key",
       envelope_only},
      {Hostile::kEnvelopeNamesOtherKey,
       "release envelope key_id \"tavrel-other-key\" does not match signing key \"tavrel-test-01\"", envelope_only},
      {Hostile::kTrailingValue, "parse release envelope: document contains trailing JSON value", envelope_only},
      {Hostile::kDuplicateMember, "parse release envelope: json: duplicate member \"sequence\"", envelope_only},
      {Hostile::kOversizeEnvelope, "fetch release envelope: " + Url(env) + ": file exceeds 1048576 bytes", {env}},
      {Hostile::kOversizeEnvelopeSignature,
       "fetch release envelope signature: " + Url(sig) + ": file exceeds 2048 bytes", envelope_only},
      {Hostile::kManifestOtherKey,
       "verify artifact manifest: release key \"tavrel-test-01\": release signature was made with a different key",
       all},
      {Hostile::kManifestSequenceOff, "artifact manifest identity does not match release envelope", all},
      {Hostile::kOversizeManifest,
       "fetch artifact manifest: " + Url(manifest) + ": file exceeds 1048576 bytes",
       {env, sig, manifest}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Publish(releasegen::MakeHostileRelease(spec_, *key_, c.fault));
    EXPECT_THAT(Resolve(), FailsWith(c.want));
    EXPECT_EQ(fetcher_.paths, c.read);
  }

  // Stands outside the table, whose texts are matched in full, since this message goes on after
  // "expired at ". The two paths show that expiry is found before the manifest is asked for.
  Publish(releasegen::MakeHostileRelease(spec_, *key_, Hostile::kExpired));
  EXPECT_THAT(Resolve(), FailsContaining("parse release envelope: release envelope expired at "));
  EXPECT_EQ(fetcher_.paths, envelope_only);
}

// Faults of the artifacts are signed into a sound manifest: the resolver
// answers them, and the bundle stager finds them against the bundle.
TEST_P(ResolverSvnTest, ArtifactFaultsPassToTheStager) {
  Publish(releasegen::MakeHostileRelease(spec_, *key_, Hostile::kWrongBundleDigest));
  auto wrong = Resolve();
  ASSERT_TRUE(wrong) << wrong.error().Message();
  testing::TempDir dir;
  const releaseenvelope::Artifact& a = wrong->Manifest.Artifacts.at(0);
  ASSERT_THAT(svn_.CatToFile(ctx_, releaseenvelope::ArtifactPath(wrong->Component.Manifest, a.Source), dir / "b"),
              IsOk());
  // The size agrees and only the digest differs, so a stager that compared sizes alone would take
  // this bundle.
  EXPECT_EQ(static_cast<int64_t>(testing::ReadFile(dir / "b").size()), a.Size);
  EXPECT_NE(base::Sha256Hex(testing::ReadFile(dir / "b")), a.SHA256);

  Publish(releasegen::MakeHostileRelease(spec_, *key_, Hostile::kTwoBundles));
  auto two = Resolve();
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_EQ(two->Manifest.Artifacts.size(), 2u);
  EXPECT_EQ(two->Manifest.Artifacts[1].Kind, "bundle-native-files");
}

// Signed by a trusted key, the manifest still counts only under its
// envelope's; what an untrusted key signed is never parsed.
TEST_P(ResolverSvnTest, KeysAreNotMixed) {
  auto release = releasegen::MakeRelease(spec_, *key_);
  ASSERT_TRUE(release);
  // The new signature is valid and its key is trusted, as tavrel-test-02. It is refused because
  // the envelope was signed as tavrel-test-01, and the manifest is checked against that one key
  // rather than the whole list.
  release->files[release->manifest_path + ".sig"] = second_->Sign(release->files[release->manifest_path]);
  Publish(release);
  EXPECT_THAT(Resolve(),
              FailsWith("verify artifact manifest: release key \"tavrel-test-01\": release signature was made "
                        "with a different key"));

  const std::string garbage = "not a release envelope";
  // A release of two files only. The key that signs it is generated on the spot and never given to
  // the verifier, so the garbage is refused by its signature, with no JSON error.
  Publish(releasegen::Release{.files = {{std::string(kChannel), garbage},
                                        {std::string(kChannel) + ".sig", SigningKey::Generate()->Sign(garbage)}}});
  EXPECT_THAT(Resolve(), FailsWith("verify release envelope: signature does not match any trusted release key"));
  // The same bytes under a trusted key only then meet the parser.
  Publish(releasegen::Release{.files = {{std::string(kChannel) + ".sig", key_->Sign(garbage)}}});
  // The publish before this replaced the signature alone, so the channel file still holds the
  // garbage from earlier. The change from a signature error to a JSON error shows the order of the
  // two checks.
  EXPECT_THAT(Resolve(), FailsContaining("parse release envelope: json: invalid character"));

  EXPECT_THAT(Resolve({" bad id"}), FailsWith("verify release envelope: trusted key ID \"bad id\" is invalid"));
  // The envelope now in the repository is signed by key_, which the verifier holds but this list
  // leaves out. The repeated ID draws no error of its own.
  EXPECT_THAT(Resolve({"tavrel-test-02", "tavrel-test-02"}),
              FailsWith("verify release envelope: signature does not match any trusted release key"));
}

// Needs no repository: the resolver checks its own fields and the channel path before it uses the
// fetcher, so the URL is never contacted.
TEST(ResolverTest, RefusedBeforeAnyRead) {
  SVN svn;
  svn.RepoURL = "svn://127.0.0.1:9/none";
  RecordingFetcher fetcher(svn);
  releaseenvelope::Ed25519Verifier verifier;
  const base::Context ctx = base::Context::Background();
  releaseenvelope::Resolver none;
  none.Fetcher = &fetcher;
  none.Verifier = &verifier;
  EXPECT_THAT(none.Resolve(ctx, kChannel, "desktop", "linux-amd64"),
              FailsWith("release resolver requires fetcher, verifier and trusted keyring"));
  // The copy shares the fetcher and verifier pointers, so a read by either resolver would land in
  // the same list. The verifier holds no keys, which does not matter because the path is refused
  // first.
  releaseenvelope::Resolver r = none;
  r.TrustedKeys = {"tavrel-test-01"};
  // One way each of not being canonical: a leading slash, a step to the parent folder, an empty
  // segment, and no path at all.
  for (const char* path : {"/channels/stable.v2.json", "../stable.v2.json", "channels//stable.v2.json", ""}) {
    EXPECT_THAT(r.Resolve(ctx, path, "desktop", "linux-amd64"),
                FailsWith("channel path: must be a canonical relative path"))
        << path;
  }
  EXPECT_TRUE(fetcher.paths.empty());
}

}  // namespace
}  // namespace tavrel::svnfetch
