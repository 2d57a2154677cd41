/*
 * Backs tests with a mounted folder and runs of the real program against it. SetUp starts the
 * service on a socket in the temporary folder, then registers the folder as a sync root through
 * that socket. Run hands the child the same runtime folder and collects its output through files.
 * Placeholders go through the platform SetUp made, while ServeFetches connects a second platform
 * that answers reads from memory. TearDown takes these apart in reverse order.
 */
#include "native/tavrel-cfapi/testing/mounted_root.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "internal/cloudfs/service.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/unique_fd.hpp"

extern char** environ;

namespace tavrel::cfapi::testing {

namespace cf = winlayer::cloudfiles;
using namespace std::chrono_literals;

void MountedRootTest::SetUp() {
  if (auto why = cf::testing::FuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::filesystem::create_directories(dir_ / "root");
  std::filesystem::create_directories(dir_ / "run");
  // Replaces the mode with 0700, which the XDG rules require of a runtime directory.
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  root_ = (dir_ / "root").string();
  socket_ = dir_ / "run" / "tavrel" / "cloudfs.sock";
  ASSERT_THAT(service_.Start(TAVREL_CLOUDFS_BIN, dir_ / "state", socket_, {"--fetch-timeout-ms", "20000"}),
              tavrel::testing::IsOk());
  platform_ = std::make_unique<cf::Platform>(socket_);
  cf::HRESULT hr = platform_->RegisterSyncRoot(root_, {"srv\x1frepo", "Tavrel", "1"});
  if (hr == cf::HresultFromErrno(EPERM)) GTEST_SKIP() << "mounting is refused (EPERM)";
  ASSERT_EQ(hr, cf::kS_OK);
  ASSERT_TRUE(cf::testing::MountedAt(root_));
}

void MountedRootTest::TearDown() {
  // Both clients talk through the service's socket, so they go before it stops. TearDown also runs
  // after a skip in SetUp; root_ is still empty if that came before the folders were made, and no
  // mount is cleared.
  provider_.reset();
  platform_.reset();
  service_.Stop();
  if (!root_.empty()) base::IgnoreError(cloudfs::ClearStaleMounts(root_), "the folder goes with the test");
}

CfapiRun MountedRootTest::Run(const std::vector<std::string>& args, const std::string& input,
                              const std::map<std::string, std::optional<std::string>>& env_changes) {
  CfapiRun r;
  tavrel::testing::TempDir tmp;
  // Files instead of pipes let the child write any amount without blocking while nobody reads.
  tavrel::testing::WriteFile(tmp / "in", input);
  base::UniqueFd in(open((tmp / "in").c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd out(open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  base::UniqueFd err(open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  base::ProcessSpec spec;
  spec.program = TAVREL_CFAPI_BIN;
  spec.args = args;
  std::map<std::string, std::optional<std::string>> changes = env_changes;
  // emplace keeps an existing entry, so a caller's own XDG_RUNTIME_DIR, set or removed, wins over
  // the fixture's.
  changes.emplace("XDG_RUNTIME_DIR", runtime_dir().string());
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string_view kv = *e;
    // Inherited variables named in changes are dropped here and the valued ones added below, so no
    // name appears twice. PATH mapped to no value leaves the child without PATH.
    if (!changes.contains(std::string(kv.substr(0, kv.find('='))))) env.emplace_back(kv);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  spec.env = std::move(env);
  auto child =
      base::Child::Start(spec, {base::Stdio::Fd(in.get()), base::Stdio::Fd(out.get()), base::Stdio::Fd(err.get())});
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return r;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
  auto st = child->Wait(ctx);
  cancel();
  if (!st) {
    ADD_FAILURE() << "tavrel-cfapi: " << st.error().Message();
    return r;
  }
  if (st->exited) r.exit_code = st->code;
  out.Reset();
  err.Reset();
  r.out = tavrel::testing::ReadFile(tmp / "out");
  r.err = tavrel::testing::ReadFile(tmp / "err");
  return r;
}

void MountedRootTest::MakePlaceholder(const std::string& parent, const std::string& name, const std::string& identity,
                                      int64_t size, bool directory) {
  std::vector<cf::PlaceholderCreateInfo> items(1);
  items[0].relative_name = name;
  items[0].identity = identity;
  items[0].size = size;
  items[0].mode = directory ? 0755 : 0644;
  items[0].directory = directory;
  items[0].mark_in_sync = true;
  ASSERT_EQ(platform_->CreatePlaceholders(parent, items), cf::kS_OK);
}

void MountedRootTest::ServeFetches(std::string content) {
  // The callback reads content_ and provider_ through this, so both are set before ConnectSyncRoot
  // can bring a fetch.
  content_ = std::move(content);
  provider_ = std::make_unique<cf::Platform>(socket_);
  cf::CallbackTable cb;
  cb.fetch_data = [this](const cf::CallbackInfo& i, const cf::CallbackParameters& p) {
    int64_t off = p.required_offset;
    // Clamps to the content: with 10 bytes, a request for 100 at offset 4 ends at 10 and sends 6.
    int64_t end = std::min<int64_t>(p.required_offset + p.required_length, static_cast<int64_t>(content_.size()));
    while (off < end) {
      // Sends at most 1 MiB at a time: 3000000 bytes go as 1048576, 1048576 and 902848.
      int64_t n = std::min<int64_t>(end - off, 1 << 20);
      EXPECT_EQ(provider_->ExecuteTransferData(
                    i.connection_key, i.transfer_key, cf::kStatusSuccess, off,
                    std::string_view(content_).substr(static_cast<size_t>(off), static_cast<size_t>(n))),
                cf::kS_OK);
      off += n;
    }
  };
  ASSERT_EQ(provider_->ConnectSyncRoot(root_, cb, &key_), cf::kS_OK);
}

}  // namespace tavrel::cfapi::testing
