// config_fuzz.cpp: config.json as the user, an installer or an older version
// wrote it, read as the daemon reads it (the repositories and the server
// section), and rewritten as a change of update channel rewrites it. A
// rewritten file names the new channel, comes back unchanged from a second
// rewrite to the same channel, and yields the same repositories.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fuzz_input.hpp"
#include "pkg/config/config.hpp"

namespace {

using namespace tavrel::config;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool SameRepos(const std::vector<Repo>& a, const std::vector<Repo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Repo& x = a[i];
    const Repo& y = b[i];
    if (x.ID != y.ID || x.RepoURL != y.RepoURL || x.LocalPath != y.LocalPath || x.Access != y.Access ||
        x.ServerID != y.ServerID || x.CommitInterval != y.CommitInterval || x.WatchInterval != y.WatchInterval ||
        x.MaxBatchFiles != y.MaxBatchFiles || x.MaxBatchMiB != y.MaxBatchMiB || x.ShoutPatterns != y.ShoutPatterns ||
        x.CommitTiers.size() != y.CommitTiers.size()) {
      return false;
    }
    for (size_t t = 0; t < x.CommitTiers.size(); ++t) {
      if (x.CommitTiers[t].MaxMB != y.CommitTiers[t].MaxMB || x.CommitTiers[t].Interval != y.CommitTiers[t].Interval)
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tavrel::testing::MemoryFile file;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string& path = file.Hold(bytes);
  auto repos = Load(path);
  (void)LoadClientView(path);

  auto beta = WithUpdateChannel(bytes, "beta", std::nullopt);
  if (!beta) return 0;
  auto again = WithUpdateChannel(*beta, "beta", std::nullopt);
  Check(again.has_value() && *again == *beta);
  file.Hold(*beta);
  auto view = LoadClientView(path);
  Check(view.has_value() && view->Update.has_value() && view->Update->Channel == "beta");
  if (repos) {
    auto rewritten = Load(path);
    Check(rewritten.has_value() && SameRepos(*repos, *rewritten));
  }
  return 0;
}
