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
#include "pkg/base/context.hpp"
#include "pkg/base/unique_fd.hpp"

extern char** environ;

namespace tavrel::cfapi::testing {

namespace cf = winlayer::cloudfiles;
using namespace std::chrono_literals;

namespace {

bool MountedAt(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + path + " ") != std::string::npos && line.find("fuse.tavrel-cloudfs") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

void MountedRootTest::SetUp() {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
  close(fd);
  std::filesystem::create_directories(dir_ / "root");
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  root_ = (dir_ / "root").string();
  socket_ = dir_ / "run" / "tavrel" / "cloudfs.sock";
  base::ProcessSpec spec;
  spec.program = TAVREL_CLOUDFS_BIN;
  spec.args = {"--state", (dir_ / "state").string(), "--socket", socket_.string(), "--fetch-timeout-ms", "20000"};
  auto child = base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Null(), base::Stdio::Inherit()});
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  service_.emplace(std::move(*child));
  platform_ = std::make_unique<cf::Platform>(socket_);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  cf::SyncRootInfo info;
  while (platform_->GetSyncRootInfoByPath("/nonexistent-root", &info) ==
         cf::HresultFromWin32(cf::kErrorCloudFileProviderNotRunning)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service did not answer";
    std::this_thread::sleep_for(20ms);
  }
  cf::HRESULT hr = platform_->RegisterSyncRoot(root_, {"srv\x1frepo", "Tavrel", "1"});
  if (hr == cf::HresultFromErrno(EPERM)) GTEST_SKIP() << "mounting is refused (EPERM)";
  ASSERT_EQ(hr, cf::kS_OK);
  ASSERT_TRUE(MountedAt(root_));
}

void MountedRootTest::TearDown() {
  provider_.reset();
  platform_.reset();
  if (service_) {
    ::kill(service_->pid(), SIGTERM);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
    base::IgnoreError(service_->Wait(ctx), "killed at the limit");
    cancel();
    service_.reset();
  }
  if (!root_.empty()) base::IgnoreError(cloudfs::ClearStaleMounts(root_), "the folder goes with the test");
}

CfapiRun MountedRootTest::Run(const std::vector<std::string>& args, const std::string& input) {
  CfapiRun r;
  tavrel::testing::TempDir tmp;
  tavrel::testing::WriteFile(tmp / "in", input);
  base::UniqueFd in(open((tmp / "in").c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd out(open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  base::ProcessSpec spec;
  spec.program = TAVREL_CFAPI_BIN;
  spec.args = args;
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.emplace_back(*e);
  }
  env.push_back("XDG_RUNTIME_DIR=" + runtime_dir().string());
  spec.env = std::move(env);
  auto child =
      base::Child::Start(spec, {base::Stdio::Fd(in.get()), base::Stdio::Fd(out.get()), base::Stdio::Inherit()});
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
  r.out = tavrel::testing::ReadFile(tmp / "out");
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
  content_ = std::move(content);
  provider_ = std::make_unique<cf::Platform>(socket_);
  cf::CallbackTable cb;
  cb.fetch_data = [this](const cf::CallbackInfo& i, const cf::CallbackParameters& p) {
    int64_t off = p.required_offset;
    int64_t end = std::min<int64_t>(p.required_offset + p.required_length, static_cast<int64_t>(content_.size()));
    while (off < end) {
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
