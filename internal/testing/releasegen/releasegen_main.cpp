// releasegen_main.cpp: tavrel-releasegen, which writes one signed release of this build tree's programs.
//
//   tavrel-releasegen -out DIR -version 0.3.0 -release-id tavrel-0.3.0 -sequence 2
//       [-channel stable] [-epoch 1] [-key-id ID] [-secret signify.sec] [-bin DIR]
//
// DIR receives the files in the distribution repository's layout (the
// envelope and its signature under channels/, the manifest, its signature
// and the bundle under releases/), ready for `svn import` or svnmucc. The
// key is the build's test key unless -secret names another unencrypted
// signify secret key; -bin takes the programs and native folder of another
// build folder (such as the programs linked one version up).
#include <cstdio>
#include <string>
#include <vector>

#include "internal/testing/releasegen/bundle.hpp"
#include "internal/testing/releasegen/release.hpp"
#include "internal/testing/releasegen/signing.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/flags.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::releasegen {
namespace {

struct Args {
  std::string out, version, release_id, channel = "stable", key_id, secret, bin;
  int sequence = 0, epoch = 1;
};

base::Status Write(const Args& a) {
  const base::Result<SigningKey> key =
      a.secret.empty() ? SigningKey::BuildTestKey() : SigningKey::LoadSignifySecret(a.secret);
  if (!key) return base::Fail(key.error());
  const BundleSources sources = a.bin.empty() ? BuildTreeSources(a.version) : BuildTreeSources(a.version, a.bin);
  const std::vector<TarEntry> entries = TAVREL_TRY(BundleEntries(sources));
  ReleaseSpec r{.channel = a.channel,
                .release_id = a.release_id,
                .sequence = static_cast<uint64_t>(a.sequence),
                .security_epoch = static_cast<uint64_t>(a.epoch),
                .key_id = a.key_id,
                .version = a.version,
                .bundle = TAVREL_TRY(PackTarGz(entries))};
  const Release release = TAVREL_TRY(MakeRelease(r, *key));
  for (const auto& [path, bytes] : release.files) {
    const std::filesystem::path file = std::filesystem::path(a.out) / path;
    TAVREL_TRY(base::MakeDirs(file.parent_path(), 0755));
    base::AtomicWriteOptions opts = base::StateFileStyle(".releasegen-");
    opts.mode = 0644;
    TAVREL_TRY(base::WriteFileAtomic(file, bytes, opts));
    std::printf("%s\n", path.c_str());
  }
  return base::Ok();
}

int Main(const std::vector<std::string>& argv) {
  Args a;
  base::FlagSet flags("tavrel-releasegen");
  flags.String("out", &a.out, "folder that receives the release files");
  flags.String("version", &a.version, "the version the release installs");
  flags.String("release-id", &a.release_id, "the release identifier");
  flags.String("channel", &a.channel, "the channel of the envelope");
  flags.String("key-id", &a.key_id, "the key identifier the documents name (default: the build test key's)");
  flags.String("secret", &a.secret, "an unencrypted signify secret key (default: the build test key)");
  flags.String("bin", &a.bin, "a build folder of programs (default: this build tree's)");
  flags.Int("sequence", &a.sequence, "the release sequence (above 0)");
  flags.Int("epoch", &a.epoch, "the security epoch (above 0)");
  const base::FlagSet::Outcome o = flags.Parse(argv);
  if (!o.ok || o.next != argv.size() || a.out.empty() || a.version.empty() || a.release_id.empty() || a.sequence <= 0 ||
      a.epoch <= 0) {
    std::fputs(
        (o.ok ? "-out, -version, -release-id and a positive -sequence are required\n" + flags.Usage() : flags.Report(o))
            .c_str(),
        stderr);
    return o.help ? 0 : 2;
  }
  if (base::Status st = Write(a); !st) {
    std::fprintf(stderr, "tavrel-releasegen: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tavrel::releasegen

int main(int argc, char** argv) { return tavrel::releasegen::Main(std::vector<std::string>(argv + 1, argv + argc)); }
