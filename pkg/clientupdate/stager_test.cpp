// stager_test.cpp: bundles fetched from a real distribution repository,
// cached, checked and unpacked.
#include "pkg/clientupdate/stager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/nativeruntime/files.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/format.hpp"
#include "pkg/clientupdate/test_support.hpp"

namespace tavrel::clientupdate {
namespace {

using namespace testsupport;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Runs the stager against a published bundle in temporary folders and checks results on disk:
// contents, modes, leftover staging folders and the number of fetches. StagerFixture builds the
// release tree, packs and publishes it, and hands the tests a ready BundleStager whose fields they
// then alter. Most refusals are provoked by changing a copy of the resolved release or the bytes
// in the cache, while EndlessFetcher replaces the real fetcher to exercise the size guard.
// Failures are compared by message, so a change of wording in the stager shows up here.
mode_t StagedMode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Lists what staging left behind; the downloads folder beside it is skipped by the name prefix. An
// empty result after a failure shows that the half-filled folder was removed.
std::vector<fs::path> StagedFolders(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().starts_with("tavrel-client-bundle-")) out.push_back(e.path());
  }
  return out;
}

// Members are destroyed in reverse order, so the stager goes before the repository and the
// temporary folder it works in.
struct StagerFixture {
  TempDir tmp;
  DistributionRepo repo;
  PublishedBundle published;
  // Not owned: points into stager.Fetcher and dangles once a test replaces that, so read it only
  // while the original fetcher is in place.
  SvnFetcher* fetcher = nullptr;
  BundleStager stager;

  explicit StagerFixture(const Files& files = ReleaseFiles("2.0.0"), const std::string& kind = "bundle") {
    Lay(tmp / "tree", files);
    GnuTar(tmp / "tree", tmp / "bundle.tar.gz");
    published = Publish(repo, tmp / "bundle.tar.gz", "desktop/linux-amd64/2.0.0", kind);
    auto f = std::make_unique<SvnFetcher>(repo.URL());
    fetcher = f.get();
    stager.Fetcher = std::move(f);
    stager.Root = (tmp / "stage").string();
    fs::create_directory(tmp / "stage");
    // Narrowed to 0700, since create_directory leaves the mode to the umask.
    fs::permissions(tmp / "stage", fs::perms::owner_all);
  }
  // Repeats the stager's naming rule, so it must change together with the name built in Download.
  fs::path Cached() const { return tmp / "stage/downloads" / (published.release.Artifacts[0].SHA256 + ".tar.gz"); }
};

TEST(BundleStager, StagesAVerifiedPrivateCopy) {
  StagerFixture f;
  const base::Context ctx = base::Context::Background();
  // Nothing has been fetched yet, so neither the cached file nor a partial one exists.
  EXPECT_FALSE(f.stager.DownloadProgress(f.published.release).Done);
  auto staged = f.stager.Stage(ctx, f.published.release);
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(ReadFile(staged->Root() / "bin/tavrel"), "daemon 2.0.0");
  EXPECT_EQ(StagedMode(staged->Root() / "bin/tavrel"), 0755u);
  EXPECT_EQ(StagedMode(staged->Root() / "VERSION"), 0644u);
  EXPECT_EQ(StagedMode(staged->Root()), 0700u);
  EXPECT_EQ(StagedMode(f.tmp / "stage/downloads"), 0700u);
  EXPECT_EQ(StagedMode(f.Cached()), 0600u);
  const int64_t size = static_cast<int64_t>(f.published.bytes.size());
  const DownloadProgressReport p = f.stager.DownloadProgress(f.published.release);
  EXPECT_EQ(p.Have, size);
  EXPECT_EQ(p.Total, size);
  EXPECT_TRUE(p.Done);
  // Copied, because Remove clears the path that Root() refers to.
  const fs::path root = staged->Root();
  ASSERT_THAT(staged->Remove(), IsOk());
  EXPECT_FALSE(fs::exists(root));
}

TEST(BundleStager, ACachedBundleIsNotFetchedAgainAndAFreshOneClearsTheCache) {
  StagerFixture f;
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(f.stager.Download(ctx, f.published.release));
  WriteFile(f.tmp / "stage/downloads/other.tar.gz", "an older release");
  ASSERT_TRUE(f.stager.Download(ctx, f.published.release));
  // Still one fetch after two calls: the second was answered from the cache. That path skips the
  // sweep, which is why the foreign file survives.
  EXPECT_EQ(f.fetcher->fetches.load(), 1);
  EXPECT_TRUE(fs::exists(f.tmp / "stage/downloads/other.tar.gz"));
  // A damaged copy of the same size is fetched anew, and the fresh fetch
  // leaves only itself in the cache.
  std::string damaged = f.published.bytes;
  // Flipping one bit keeps the length, so the size check passes and only the digest can reveal the
  // damage.
  damaged[damaged.size() / 2] ^= 1;
  WriteFile(f.Cached(), damaged);
  ASSERT_TRUE(f.stager.Download(ctx, f.published.release));
  EXPECT_EQ(f.fetcher->fetches.load(), 2);
  EXPECT_FALSE(fs::exists(f.tmp / "stage/downloads/other.tar.gz"));
  EXPECT_EQ(ReadFile(f.Cached()), f.published.bytes);
}

TEST(BundleStager, ProgressFromThePartialFile) {
  StagerFixture f;
  Resolved r = f.published.release;
  // Only the size is changed. The digest stays, because it names the files that DownloadProgress
  // looks for.
  r.Artifacts[0].Size = 900;
  fs::create_directories(f.tmp / "stage/downloads");
  // With no .download file beside it, the partial file alone supplies the 300 of 900.
  WriteFile(f.tmp / "stage/downloads" / (r.Artifacts[0].SHA256 + ".download.part"), std::string(300, 'x'));
  const DownloadProgressReport p = f.stager.DownloadProgress(r);
  EXPECT_EQ(p.Have, 300);
  EXPECT_EQ(p.Total, 900);
  EXPECT_FALSE(p.Done);
  // A complete file of the right size counts as done before its digest is read.
  WriteFile(f.tmp / "stage/downloads" / (r.Artifacts[0].SHA256 + ".tar.gz"), std::string(900, 'x'));
  EXPECT_TRUE(f.stager.DownloadProgress(r).Done);
}

// Each case writes its bytes as the cached file and states the error wanted, if any, and whether
// that file may remain. Both digest mismatches delete it, and early damage must report the digest,
// not the unpacking error. The appended byte is caught by the size check before unpacking, which
// leaves the file alone.
TEST(StageCachedBundle, WhatIsUnpackedIsUsedOnlyWhenTheWholeFileIsTheSignedOne) {
  StagerFixture f;
  const Artifact a = f.published.release.Artifacts[0];
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
    bool cached_stays;
  };
  std::string late = f.published.bytes;
  late[late.size() - 3] ^= 1;  // inside the gzip trailer: the archive itself still unpacks
  std::string early = f.published.bytes;
  early[20] ^= 0x40;  // inside the compressed data: the unpacking fails too
  const std::vector<Case> cases = {
      {"intact", f.published.bytes, "", true},
      {"late damage", late, "bundle SHA-256 mismatch", false},
      {"early damage", early, "bundle SHA-256 mismatch", false},
      {"appended byte", f.published.bytes + "x",
       base::Sprintf("bundle size mismatch: got %d, want %d", a.Size + 1, a.Size), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cached = f.tmp / "cached.tar.gz";
    // Written anew for each case, since a digest mismatch in the previous one deleted it.
    WriteFile(cached, c.bytes);
    auto staged = StageCachedBundle(cached, a, f.tmp / "stage", kDefaultMaxFiles, kDefaultMaxBundleSize);
    if (c.want.empty()) {
      ASSERT_TRUE(staged) << staged.error().Message();
      EXPECT_EQ(ReadFile(staged->Root() / "bin/tavrel-gui"), "gui 2.0.0");
    } else {
      EXPECT_THAT(staged.transform([](auto&&) {}), FailsWith(c.want));
      // Also relies on the intact case: its staged folder went when staged left scope at the end
      // of that round.
      EXPECT_TRUE(StagedFolders(f.tmp / "stage").empty());
    }
    EXPECT_EQ(fs::exists(cached), c.cached_stays);
  }
}

TEST(BundleStager, SizeAndChoiceRefusals) {
  StagerFixture f;
  const base::Context ctx = base::Context::Background();
  const Artifact good = f.published.release.Artifacts[0];
  // Swaps in another artifact list, keeps the manifest path, and drops the returned path so that
  // the matchers see only success or failure.
  auto with = [&](std::vector<Artifact> artifacts) {
    Resolved r = f.published.release;
    r.Artifacts = std::move(artifacts);
    return f.stager.Download(ctx, r).transform([](auto&&) {});
  };
  Artifact native = good;
  native.Kind = "bundle-native-files";
  Artifact other = good;
  other.Kind = "notes";
  Artifact upper = good;
  for (char& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Artifact over = good;
  // One byte past the default limit, refused before anything is fetched.
  over.Size = kDefaultMaxBundleSize + 1;
  Artifact wrong_size = good;
  // Ten bytes more than the real bundle: the fetch stays below the signed size, so the guard does
  // not trip and the check after the download reports the mismatch.
  wrong_size.Size = good.Size + 10;
  EXPECT_THAT(with({good, native}), FailsWith("artifact manifest contains more than one bundle"));
  EXPECT_THAT(with({other}), FailsWith("artifact manifest contains no bundle"));
  EXPECT_THAT(with({upper}), FailsWith("bundle SHA-256 \"" + upper.SHA256 + "\" is malformed"));
  EXPECT_THAT(with({over}),
              FailsWith(base::Sprintf("bundle size %d exceeds limit %d", over.Size, kDefaultMaxBundleSize)));
  EXPECT_THAT(with({wrong_size}),
              FailsWith(base::Sprintf("bundle size mismatch: got %d, want %d", good.Size, wrong_size.Size)));
  // The refused download was discarded, not left in the cache.
  EXPECT_FALSE(fs::exists(f.tmp / "stage/downloads" / (good.SHA256 + ".download")));
  BundleStager incomplete;
  EXPECT_THAT(incomplete.Download(ctx, f.published.release).transform([](auto&&) {}),
              FailsWith("bundle stager is incomplete"));
  // A bundle of exactly the limit passes the limit (and fails only the fetch's size).
  Artifact at_limit = good;
  at_limit.Size = good.Size;
  // The limit equals the bundle's size; the comparison refuses only larger ones.
  f.stager.MaxBundleSize = good.Size;
  EXPECT_THAT(with({at_limit}), IsOk());
}

// A distribution server that never stops sending: no real repository
// streams past its file's end on demand, so this fetcher stands in for a
// hostile one. It writes until its context ends.
class EndlessFetcher final : public ArtifactFetcher {
 public:
  base::Result<std::string> Cat(const base::Context&, std::string_view) override { return base::Fail("unused"); }
  bool OffersCatToFile() const override { return true; }
  base::Status CatToFile(const base::Context& ctx, std::string_view, const fs::path& destination) override {
    // Opened without O_CREAT, so it works only because Fetch has already created the file.
    base::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    const std::string chunk(4096, 'z');
    while (!ctx.IsDone()) {
      if (::write(out.get(), chunk.data(), chunk.size()) < 0) return base::Fail("write");
      written += chunk.size();
      if (written > (int64_t{64} << 20)) return base::Ok();  // the guard missed: the test fails below
    }
    return ctx.Err();
  }
  // Read by the test after Download has returned, when the fetch no longer writes.
  int64_t written = 0;
};

TEST(BundleStager, AFetchIsStoppedPastTheSignedSize) {
  StagerFixture f;
  auto endless = std::make_unique<EndlessFetcher>();
  EndlessFetcher* raw = endless.get();
  f.stager.Fetcher = std::move(endless);
  Resolved r = f.published.release;
  // The signed size falls between two chunks: 24 chunks of 4096 make 98304 bytes, the 25th makes
  // 102400 and is the first the guard can object to.
  r.Artifacts[0].Size = 100000;
  EXPECT_THAT(f.stager.Download(base::Context::Background(), r).transform([](auto&&) {}),
              FailsWith("fetch bundle: bundle download exceeds its signed size 100000"));
  // Only an upper bound, because the guard runs beside the fetcher and a varying number of chunks
  // is written before the cancel is seen.
  EXPECT_LT(raw->written, int64_t{64} << 20);
  EXPECT_FALSE(fs::exists(f.tmp / "stage/downloads" / (r.Artifacts[0].SHA256 + ".download")));
}

// Three bundles of the native kind: one without an inventory, one complete, and one with a file
// altered after the native files were laid out. Both failures must leave no staging folder behind.
TEST(BundleStager, NativeFilesBundles) {
  const base::Context ctx = base::Context::Background();
  {
    StagerFixture f(ReleaseFiles("2.0.0"), "bundle-native-files");
    EXPECT_THAT(f.stager.Stage(ctx, f.published.release).transform([](auto&&) {}),
                FailsContaining("native-files bundle has no inventory: stat "));
    EXPECT_TRUE(StagedFolders(f.tmp / "stage").empty());
  }
  Files files = ReleaseFiles("2.0.0");
  const std::string id = LayNative(files);
  {
    StagerFixture f(files, "bundle-native-files");
    auto staged = f.stager.Stage(ctx, f.published.release);
    ASSERT_TRUE(staged) << staged.error().Message();
    // The install folder need not exist: it only forms the targets, while the checks read the
    // staged files.
    auto native = NativeBundleFiles(staged->Root(), "/opt/tavrel");
    ASSERT_TRUE(native) << native.error().Message();
    ASSERT_EQ(native->size(), 6u);
    EXPECT_EQ((*native)[0].Source, "bin/native-svn/" + id + "/libsvn_client-1.so.1");
    EXPECT_EQ((*native)[0].Target, fs::path("/opt/tavrel/native-svn/" + id + "/libsvn_client-1.so.1"));
    EXPECT_EQ((*native)[0].Detail, "natywny runtime SVN");
  }
  // Replaced after LayNative has run, so this content is not what LayNative laid down, and Stage
  // must refuse the bundle.
  files["bin/native-svn/" + id + "/tavrel-svn"] = "#!/bin/sh\nexit 1\n";
  {
    StagerFixture f(files, "bundle-native-files");
    EXPECT_THAT(f.stager.Stage(ctx, f.published.release).transform([](auto&&) {}), FailsContaining("native "));
    EXPECT_TRUE(StagedFolders(f.tmp / "stage").empty());
  }
}

}  // namespace
}  // namespace tavrel::clientupdate
