// Ordinary programs (cat, cp, rm, mv, stat) on a sync root served by the
// real tavrel-cloudfs, with a provider written with these calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/cloudfs/protocol.hpp"
#include "internal/cloudfs/service.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/run_tool.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::winlayer::cloudfiles {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrel::testing::RunTool;
using RunOut = tavrel::testing::ToolRun;
using testing::MountedAt;

std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

// What a test provider saw.
struct Seen {
  std::string kind;
  CallbackInfo info;
  CallbackParameters params;
};

class Recorder {
 public:
  void Add(std::string kind, const CallbackInfo& i, const CallbackParameters& p) {
    std::lock_guard lock(mu_);
    seen_.push_back({std::move(kind), i, p});
    cv_.notify_all();
  }
  std::vector<Seen> Of(const std::string& kind) {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (auto& s : seen_) {
      if (s.kind == kind) out.push_back(s);
    }
    return out;
  }
  bool WaitFor(const std::string& kind, size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t c = 0;
      for (auto& s : seen_) c += s.kind == kind;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// What the provider serves, by identity: written by the test, read by the
// callbacks on the connection's own threads meanwhile.
class Contents {
 public:
  void Put(const std::string& identity, std::string bytes) {
    std::lock_guard lock(mu_);
    by_identity_[identity] = std::make_shared<const std::string>(std::move(bytes));
  }
  // The bytes of an identity, empty for one never put; they stay whole while
  // the caller holds them, whatever is put meanwhile.
  std::shared_ptr<const std::string> Get(const std::string& identity) const {
    static const auto kNone = std::make_shared<const std::string>();
    std::lock_guard lock(mu_);
    auto it = by_identity_.find(identity);
    return it == by_identity_.end() ? kNone : it->second;
  }
  std::string Bytes(const std::string& identity) const { return *Get(identity); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> by_identity_;
};

class CloudFilesE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::FuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::filesystem::create_directories(dir_ / "root");
    std::filesystem::create_directories(dir_ / "outside");
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    root_ = (dir_ / "root").string();
    socket_ = dir_ / "run" / "tavrel" / "cloudfs.sock";
    StartService();
    platform_ = std::make_unique<Platform>(socket_);
    HRESULT hr = platform_->RegisterSyncRoot(root_, {"srv\x1frepo", "Tavrel", "1"});
    if (hr == HresultFromErrno(EPERM)) GTEST_SKIP() << "mounting is refused (EPERM)";
    ASSERT_EQ(hr, kS_OK);
    ASSERT_TRUE(MountedAt(root_));
  }

  void TearDown() override {
    ResetPlatform();
    StopService();
    if (!root_.empty()) base::IgnoreError(cloudfs::ClearStaleMounts(root_), "the folder goes with the test");
  }

  // The user's program may go on before the provider's acknowledgement or
  // transfer has its answer (a rename ends before the filter answers the
  // acknowledgement, a read before the transfer that fed it): every
  // callback finishes before the provider's connection goes, or its last
  // call fails on the closed connection.
  void ResetPlatform() {
    rec_.WaitFor("fetch-done", rec_.Of("fetch").size(), 5s);
    rec_.WaitFor("delete-acked", rec_.Of("delete").size(), 5s);
    rec_.WaitFor("rename-acked", rec_.Of("rename").size(), 5s);
    platform_.reset();
  }

  // nofile > 0 starts the service under that descriptor limit.
  void StartService(int nofile = 0) {
    std::vector<std::string> wrapper;
    if (nofile > 0) wrapper = {"/usr/bin/prlimit", "--nofile=" + std::to_string(nofile), "--"};
    ASSERT_THAT(service_.Start(TAVREL_CLOUDFS_BIN, dir_ / "state", socket_,
                               {"--fetch-timeout-ms", std::to_string(fetch_timeout_ms_), "--ask-timeout-ms", "5000",
                                "--provider-wait-ms", std::to_string(provider_wait_ms_), "--break-wait-ms",
                                std::to_string(break_wait_ms_)},
                               wrapper),
                tavrel::testing::IsOk());
  }

  void StopService(bool kill = false) { service_.Stop(kill); }

  void MakePlaceholder(const std::string& parent, const std::string& name, const std::string& identity, int64_t size,
                       bool directory = false) {
    std::vector<PlaceholderCreateInfo> items(1);
    items[0].relative_name = name;
    items[0].identity = identity;
    items[0].size = size;
    items[0].mode = directory ? 0755 : 0644;
    items[0].directory = directory;
    ASSERT_EQ(platform_->CreatePlaceholders(parent, items), kS_OK);
  }

  // A provider that serves contents_ by identity and decides by the rules below.
  void ConnectProvider(bool answer_fetches = true) {
    CallbackTable cb;
    cb.fetch_data = [this, answer_fetches](const CallbackInfo& i, const CallbackParameters& p) {
      rec_.Add("fetch", i, p);
      if (answer_fetches) {
        std::string bytes = contents_.Bytes(i.identity);
        int64_t off = p.required_offset, end = p.required_offset + p.required_length;
        while (off < end) {
          int64_t n = std::min<int64_t>(end - off, 1 << 20);
          HRESULT hr = platform_->ExecuteTransferData(i.connection_key, i.transfer_key, kStatusSuccess, off,
                                                      std::string_view(bytes).substr(off, n));
          EXPECT_EQ(hr, kS_OK);
          off += n;
        }
      }
      rec_.Add("fetch-done", i, p);
    };
    cb.cancel_fetch_data = [this](const CallbackInfo& i, const CallbackParameters& p) { rec_.Add("cancel", i, p); };
    cb.notify_delete = [this](const CallbackInfo& i, const CallbackParameters& p) {
      rec_.Add("delete", i, p);
      bool keep = i.identity.find("keep") != std::string::npos;
      EXPECT_EQ(platform_->ExecuteAckDelete(i.connection_key, i.request_key,
                                            keep ? kStatusCloudFileAccessDenied : kStatusSuccess),
                kS_OK);
      rec_.Add("delete-acked", i, p);
    };
    cb.notify_delete_completion = [this](const CallbackInfo& i, const CallbackParameters& p) {
      rec_.Add("delete-complete", i, p);
    };
    cb.notify_rename = [this](const CallbackInfo& i, const CallbackParameters& p) {
      rec_.Add("rename", i, p);
      EXPECT_EQ(platform_->ExecuteAckRename(i.connection_key, i.request_key, kStatusSuccess), kS_OK);
      rec_.Add("rename-acked", i, p);
    };
    cb.notify_rename_completion = [this](const CallbackInfo& i, const CallbackParameters& p) {
      rec_.Add("rename-complete", i, p);
    };
    ASSERT_EQ(platform_->ConnectSyncRoot(root_, cb, &key_), kS_OK);
  }

  std::string Attr(const std::string& path, const char* name) {
    char buf[256];
    ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("<") + std::strerror(errno) + ">" : std::string(buf, static_cast<size_t>(n));
  }

  tavrel::testing::TempDir dir_;
  std::string root_;
  std::filesystem::path socket_;
  int fetch_timeout_ms_ = 60000;
  int provider_wait_ms_ = 60000;
  // A program's open waits this long for a holder only when a test fails.
  int break_wait_ms_ = 120000;
  testing::ServiceProcess service_;
  std::unique_ptr<Platform> platform_;
  ConnectionKey key_ = 0;
  Recorder rec_;
  Contents contents_;
};

// Waits (bounded) until fn holds: releases of opens through the mount
// reach the filter after close returns.
bool Eventually(const std::function<bool()>& fn, std::chrono::milliseconds limit = 5s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (fn()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return fn();
}

const HRESULT kSharingViolation = HresultFromWin32(kErrorSharingViolation);

// Whether the process is inside system call nr now: a call held by the
// filter until its answer can come shows there.
bool InSystemCall(pid_t pid, long nr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long now = -1;
  return static_cast<bool>(in >> now) && now == nr;
}

// An open through the mount (WriteFile, cat) counts against share modes
// until its release reaches the filter, and the kernel sends that release
// after close returns, so a socket open that excludes it first waits until
// the item is open nowhere: a probe that shares nothing is refused exactly
// while any open is held (a refused one holds and breaks nothing).
bool OpenNowhere(Platform& platform, const std::string& path) {
  return Eventually(
      [&] {
        std::unique_ptr<ProtectedHandle> probe;
        return platform.OpenFileShared(path, kAccessRead, 0, &probe) == kS_OK && probe->Close() == kS_OK;
      },
      30s);
}

TEST_F(CloudFilesE2eTest, CatReadsAPlaceholderThroughOneFetchCarryingItsPid) {
  const std::string id = "tavrel.remote/v1:4:3145728:big.bin";
  contents_.Put(id, Content(3 << 20));
  MakePlaceholder(root_, "big.bin", id, 3 << 20);
  ConnectProvider();
  std::string path = root_ + "/big.bin";
  EXPECT_EQ(Attr(path, "user.tavrel.placeholder"), "empty");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // the real mode through the mount
  EXPECT_EQ(st.st_size, 3 << 20);

  pid_t cat_pid = 0;
  RunOut r = RunTool({"/bin/cat", path}, &cat_pid);
  ASSERT_TRUE(r.exit.Success()) << r.exit.ToString();
  EXPECT_TRUE(r.out == contents_.Bytes(id)) << "cat read " << r.out.size() << " bytes, not the placeholder's";
  auto fetches = rec_.Of("fetch");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].info.process_id, static_cast<uint32_t>(cat_pid));
  EXPECT_EQ(fetches[0].info.image_path, std::filesystem::canonical("/bin/cat").string());
  EXPECT_EQ(fetches[0].info.normalized_path, path);
  EXPECT_EQ(fetches[0].info.identity, id);
  EXPECT_EQ(fetches[0].params.required_offset, 0);
  EXPECT_EQ(fetches[0].params.required_length, 3 << 20);
  EXPECT_EQ(Attr(path, "user.tavrel.placeholder"), "full");

  // A second read is local: no further fetch.
  r = RunTool({"/bin/cat", path});
  EXPECT_TRUE(r.out == contents_.Bytes(id));
  EXPECT_EQ(rec_.Of("fetch").size(), 1u);

  // The filter's attributes are read-only through the mount.
  EXPECT_NE(setxattr(path.c_str(), "user.tavrel.placeholder", "empty", 5, 0), 0);
  EXPECT_EQ(errno, EPERM);
}

TEST_F(CloudFilesE2eTest, HydrateDehydrateAndOverwriteThroughTheRoot) {
  const std::string id = "tavrel.remote/v1:2:70000:h.bin";
  contents_.Put(id, Content(70000));
  MakePlaceholder(root_, "h.bin", id, 70000);
  ConnectProvider();
  std::string path = root_ + "/h.bin";
  ASSERT_EQ(platform_->HydratePlaceholder(path, 20s), kS_OK);
  EXPECT_EQ(rec_.Of("fetch").size(), 1u);
  PlaceholderInfo info;
  ASSERT_EQ(platform_->GetPlaceholderInfo(path, &info), kS_OK);
  EXPECT_EQ(info.state, "full");
  EXPECT_EQ(info.on_disk_data_size, 70000);
  EXPECT_TRUE(RunTool({"/bin/cat", path}).out == contents_.Bytes(id));
  EXPECT_EQ(rec_.Of("fetch").size(), 1u);

  // Nor while a program has the item open.
  {
    base::UniqueFd reader(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader);
    EXPECT_EQ(platform_->DehydratePlaceholder(path, 0), HresultFromWin32(kErrorSharingViolation));
    char first = 0;
    EXPECT_EQ(pread(reader.get(), &first, 1, 0), 1);
    EXPECT_EQ(first, (*contents_.Get(id))[0]);
  }
  ASSERT_TRUE(OpenNowhere(*platform_, path));
  // A dehydration that names an older change number changes nothing.
  EXPECT_EQ(platform_->DehydratePlaceholder(path, info.usn - 1), HresultFromWin32(kErrorRetry));
  ASSERT_EQ(platform_->DehydratePlaceholder(path, info.usn), kS_OK);
  ASSERT_EQ(platform_->GetPlaceholderInfo(path, &info), kS_OK);
  EXPECT_EQ(info.state, "empty");
  // No cached page survives: the next read asks again.
  EXPECT_TRUE(RunTool({"/bin/cat", path}).out == contents_.Bytes(id));
  EXPECT_EQ(rec_.Of("fetch").size(), 2u);

  // Overwriting a placeholder without its bytes makes it whole at once.
  ASSERT_TRUE(OpenNowhere(*platform_, path));  // cat's open
  ASSERT_EQ(platform_->DehydratePlaceholder(path, 0), kS_OK);
  tavrel::testing::WriteFile(dir_ / "outside" / "new", "new bytes");
  ASSERT_TRUE(RunTool({"/bin/cp", (dir_ / "outside" / "new").string(), path}).exit.Success());
  EXPECT_EQ(RunTool({"/bin/cat", path}).out, "new bytes");
  EXPECT_EQ(rec_.Of("fetch").size(), 2u);
  EXPECT_EQ(Attr(path, "user.tavrel.placeholder"), "full");
}

// A write into a placeholder without its bytes is the user's content: the
// fetch a later read starts over the whole file fills only the rest.
TEST_F(CloudFilesE2eTest, AWriteIntoAPlaceholderOutlastsTheFetchThatCovers) {
  const std::string id = "tavrel.remote/v1:3:200000:w.bin";
  contents_.Put(id, Content(200000));
  MakePlaceholder(root_, "w.bin", id, 200000);
  ConnectProvider();
  const std::string path = root_ + "/w.bin";
  {
    base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_EQ(pwrite(fd.get(), "USER", 4, 100000), 4) << std::strerror(errno);
  }
  EXPECT_EQ(Attr(path, "user.tavrel.placeholder"), "partial");
  std::string want = contents_.Bytes(id);
  want.replace(100000, 4, "USER");
  RunOut r = RunTool({"/bin/cat", path});
  ASSERT_TRUE(r.exit.Success()) << r.exit.ToString();
  EXPECT_TRUE(r.out == want) << "the fetch laid the server's bytes over the write";
  ASSERT_EQ(rec_.Of("fetch").size(), 1u);
  EXPECT_EQ(Attr(path, "user.tavrel.placeholder"), "full");
  EXPECT_TRUE(RunTool({"/bin/cat", path}).out == want);
}

// A placeholder cut shorter while its fetch is under way waits for the
// whole file, so every piece of the fetch lands, and then keeps its new end.
// (A hydration's fetch: one of a read would hold the kernel's page lock,
// which a truncation waits for.)
TEST_F(CloudFilesE2eTest, ATruncationDuringAFetchWaitsForItAndKeepsItsEnd) {
  const std::string id = "tavrel.remote/v1:3:200000:t.bin";
  contents_.Put(id, Content(200000));
  MakePlaceholder(root_, "t.bin", id, 200000);
  ConnectProvider(/*answer_fetches=*/false);
  const std::string path = root_ + "/t.bin";
  HRESULT hydrated = kS_OK;
  std::thread hydration([&] { hydrated = platform_->HydratePlaceholder(path, 20s); });
  const bool asked = rec_.WaitFor("fetch", 1, 10s);
  base::ProcessSpec cut;
  cut.program = "/usr/bin/truncate";
  cut.args = {"-s", "1000", path};
  auto truncation = base::Child::Start(cut, {base::Stdio::Null(), base::Stdio::Null(), base::Stdio::Null()});
  ASSERT_TRUE(truncation) << truncation.error().Message();
  if (asked) {
    // The cut is held inside its call until the bytes have come.
    ASSERT_TRUE(Eventually([&] { return truncation->Ended() || InSystemCall(truncation->pid(), SYS_ftruncate); }, 10s));
    EXPECT_FALSE(truncation->Ended()) << "the cut did not wait for the fetch";
    const auto fetch = rec_.Of("fetch")[0];
    const auto held = contents_.Get(id);
    const std::string_view bytes = *held;
    const int64_t end = fetch.params.required_offset + fetch.params.required_length;
    for (int64_t off = fetch.params.required_offset; off < end; off += 65536) {
      const int64_t n = std::min<int64_t>(65536, end - off);
      EXPECT_EQ(platform_->ExecuteTransferData(fetch.info.connection_key, fetch.info.transfer_key, kStatusSuccess, off,
                                               bytes.substr(off, n)),
                kS_OK);
    }
  }
  auto [wait, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto truncated = truncation->Wait(wait);
  cancel();
  hydration.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(hydrated, kS_OK);
  ASSERT_TRUE(truncated) << truncated.error().Message();
  EXPECT_TRUE(truncated->Success()) << truncated->ToString();
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 1000);
  EXPECT_TRUE(RunTool({"/bin/cat", path}).out == contents_.Bytes(id).substr(0, 1000));
  EXPECT_EQ(Attr(path, "user.tavrel.placeholder"), "full");
  // The folder underneath says the same once the filter is gone.
  ResetPlatform();
  StopService();
  ASSERT_FALSE(MountedAt(root_));
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 1000);
}

// A change of a placeholder's size while bytes of it are not local would
// make it a file the provider never had: the change first brings every byte
// that is not local, in one fetch for the change's own program, and then
// applies to the whole file.
TEST_F(CloudFilesE2eTest, AChangeOfAPlaceholdersSizeBringsItsBytesFirst) {
  constexpr int64_t kSize = 70000;
  struct Case {
    const char* name;
    std::string local;  // a same-size write made first, at 30000: bytes already local
    std::vector<std::string> change;
    std::function<std::string(std::string)> after;
  };
  const Case cases[] = {
      {"append", "", {"/bin/sh", "-c", "echo x >> \"$0\""}, [](std::string s) { return s + "x\n"; }},
      {"cut shorter", "", {"/usr/bin/truncate", "-s", "1000"}, [](std::string s) { return s.substr(0, 1000); }},
      {"made longer",
       "",
       {"/usr/bin/truncate", "-s", "+3000"},
       [](std::string s) { return s + std::string(3000, '\0'); }},
      {"written past the end",
       "",
       {"/bin/sh", "-c", "printf END | dd of=\"$0\" bs=1 seek=70010 conv=notrunc status=none"},
       [](std::string s) { return s + std::string(10, '\0') + "END"; }},
      {"append to bytes partly local",
       "USER",
       {"/bin/sh", "-c", "echo x >> \"$0\""},
       [](std::string s) { return s.replace(30000, 4, "USER") + "x\n"; }},
  };
  ConnectProvider();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".bin";
    const std::string id = "tavrel.remote/v1:3:70000:" + name;
    contents_.Put(id, Content(kSize));
    MakePlaceholder(root_, name, id, kSize);
    const std::string path = root_ + "/" + name;
    if (!c.local.empty()) {
      base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(fd) << std::strerror(errno);
      ASSERT_EQ(pwrite(fd.get(), c.local.data(), c.local.size(), 30000), static_cast<ssize_t>(c.local.size()));
    }
    ASSERT_EQ(Attr(path, "user.tavrel.placeholder"), c.local.empty() ? "empty" : "partial");
    const size_t fetches = rec_.Of("fetch").size();

    std::vector<std::string> change = c.change;
    change.push_back(path);
    pid_t pid = 0;
    const RunOut r = RunTool(change, &pid);
    ASSERT_TRUE(r.exit.Success()) << r.exit.ToString();
    const auto fetched = rec_.Of("fetch");
    ASSERT_EQ(fetched.size(), fetches + 1);
    EXPECT_EQ(fetched.back().info.identity, id);
    EXPECT_EQ(fetched.back().params.required_offset, 0);
    EXPECT_EQ(fetched.back().params.required_length, kSize);
    EXPECT_EQ(Attr(path, "user.tavrel.placeholder"), "full");
    EXPECT_TRUE(RunTool({"/bin/cat", path}).out == c.after(Content(kSize)));
    EXPECT_EQ(rec_.Of("fetch").size(), fetches + 1);
  }
}

// The root tracks every change: what a program changes through the mount
// leaves sync (a file by its content or attributes, a folder by its
// entries), and what it leaves alone stays in sync.
TEST_F(CloudFilesE2eTest, AChangeThroughTheMountTakesTheItemOutOfSync) {
  ConnectProvider();
  struct Case {
    const char* name;
    const char* command;  // run by /bin/sh in the root, with $I the case's folder
    const char* changed;  // the item (below $I) that must leave sync
  } cases[] = {
      {"append", "printf more >> $I/f", "f"}, {"overwrite", ": > $I/f", "f"},
      {"chmod", "chmod 600 $I/f", "f"},       {"touch", "touch -d 2020-01-01 $I/f", "f"},
      {"create", "printf x > $I/d/new", "d"}, {"mkdir", "mkdir $I/d/sub", "d"},
      {"remove", "rm $I/d/g", "d"},           {"move out", "mv $I/d/g $I/g2", "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("case-") + std::to_string(&c - cases);
    ASSERT_EQ(mkdir((root_ + "/" + dir).c_str(), 0755), 0);
    std::vector<PlaceholderCreateInfo> items(3);
    items[0] = {.relative_name = "f", .identity = "tavrel.remote/v1:1:0:f", .size = 0, .mark_in_sync = true};
    items[1] = {.relative_name = "d", .identity = "tavrel.remote/v1:1:0:d", .directory = true, .mark_in_sync = true};
    items[2] = {.relative_name = "keep", .identity = "tavrel.remote/v1:1:0:k", .size = 0, .mark_in_sync = true};
    items[1].mode = 0755;
    ASSERT_EQ(platform_->CreatePlaceholders(root_ + "/" + dir, items), kS_OK);
    std::vector<PlaceholderCreateInfo> inner(1);
    inner[0] = {.relative_name = "g", .identity = "tavrel.remote/v1:1:0:g", .size = 0, .mark_in_sync = true};
    ASSERT_EQ(platform_->CreatePlaceholders(root_ + "/" + dir + "/d", inner), kS_OK);
    for (const char* item : {"f", "d", "keep"}) {
      PlaceholderInfo info;
      ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/" + dir + "/" + item, &info), kS_OK);
      ASSERT_TRUE(info.in_sync) << item;
    }
    const std::string script = std::string("I=") + root_ + "/" + dir + "; " + c.command;
    ASSERT_TRUE(RunTool({"/bin/sh", "-c", script}).exit.Success()) << c.command;
    for (const char* item : {"f", "d", "keep"}) {
      PlaceholderInfo info;
      ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/" + dir + "/" + item, &info), kS_OK);
      EXPECT_EQ(info.in_sync, std::string_view(item) != c.changed) << item;
    }
  }
}

TEST_F(CloudFilesE2eTest, RmAsksTheProviderWhichMayRefuse) {
  MakePlaceholder(root_, "keep.txt", "tavrel.remote/v1:1:0:keep.txt", 0);
  MakePlaceholder(root_, "go.txt", "tavrel.remote/v1:1:0:go.txt", 0);
  tavrel::testing::WriteFile(root_ + "/plain.txt", "x");
  ConnectProvider();

  RunOut r = RunTool({"/bin/rm", root_ + "/keep.txt"});
  EXPECT_FALSE(r.exit.Success());
  EXPECT_TRUE(std::filesystem::exists(root_ + "/keep.txt"));
  r = RunTool({"/bin/rm", root_ + "/go.txt"});
  EXPECT_TRUE(r.exit.Success()) << r.exit.ToString();
  EXPECT_FALSE(std::filesystem::exists(root_ + "/go.txt"));
  r = RunTool({"/bin/rm", root_ + "/plain.txt"});  // not a placeholder: nobody is asked
  EXPECT_TRUE(r.exit.Success());

  auto asks = rec_.Of("delete");
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].info.normalized_path, root_ + "/keep.txt");
  EXPECT_EQ(asks[0].params.flags, 0u);
  EXPECT_NE(asks[0].info.request_key, 0);
  EXPECT_EQ(asks[1].info.normalized_path, root_ + "/go.txt");
  ASSERT_TRUE(rec_.WaitFor("delete-complete", 1, 5s));
  auto done = rec_.Of("delete-complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].info.normalized_path, root_ + "/go.txt");
}

// With no provider connected a program's delete of a placeholder is refused
// as the provider not running, while the owner's own removal through the
// control socket takes exactly what holds nothing but the server's content,
// and the kernel's kept names follow it.
TEST_F(CloudFilesE2eTest, TheOwnersRemovalTakesOnlyWhatHoldsNoBytesWhileProgramsAreRefused) {
  MakePlaceholder(root_, "empty.txt", "tavrel.remote/v1:1:0:empty.txt", 4);
  MakePlaceholder(root_, "emptydir", "tavrel.remote/v1:2:0:emptydir", 0, true);
  MakePlaceholder(root_, "fulldir", "tavrel.remote/v1:3:0:fulldir", 0, true);
  MakePlaceholder(root_ + "/fulldir", "in.txt", "tavrel.remote/v1:3:0:fulldir/in.txt", 2);
  tavrel::testing::WriteFile(root_ + "/whole.txt", "whole");
  ASSERT_EQ(platform_->ConvertToPlaceholder(root_ + "/whole.txt", "tavrel.remote/v1:4:0:whole.txt", kCfConvertFlagNone),
            kS_OK);
  tavrel::testing::WriteFile(root_ + "/own.txt", "own");
  std::filesystem::create_directories(root_ + "/owndir");
  tavrel::testing::WriteFile(dir_ / "outside" / "out.txt", "out");

  struct removal {
    std::string path;
    HRESULT program;  // the answer to rm/rmdir through the mount (S_OK: not tried)
    HRESULT owner;
  };
  const HRESULT host_down = HresultFromErrno(EHOSTDOWN);
  const HRESULT not_empty = HresultFromWin32(kErrorDirNotEmpty);
  const HRESULT not_cloud = HresultFromWin32(kErrorNotACloudFile);
  const std::vector<removal> cases = {
      {root_ + "/empty.txt", host_down, kS_OK},
      {root_ + "/emptydir", host_down, kS_OK},
      {root_ + "/fulldir", kS_OK, not_empty},
      {root_ + "/whole.txt", kS_OK, not_empty},
      {root_ + "/own.txt", kS_OK, not_cloud},
      {root_ + "/owndir", kS_OK, not_cloud},
      {(dir_ / "outside" / "out.txt").string(), kS_OK, HresultFromWin32(kErrorCloudFileNotUnderSyncRoot)},
  };
  for (const removal& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    // Looked at first, so the kernel keeps the name.
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
    const bool folder = S_ISDIR(st.st_mode);
    if (c.program != kS_OK) {
      const int rc = folder ? rmdir(c.path.c_str()) : unlink(c.path.c_str());
      EXPECT_EQ(rc == 0 ? kS_OK : HresultFromErrno(errno), c.program);
      EXPECT_EQ(lstat(c.path.c_str(), &st), 0);
    }
    EXPECT_EQ(platform_->RemovePlaceholder(c.path), c.owner);
    EXPECT_EQ(lstat(c.path.c_str(), &st) == 0, c.owner != kS_OK);
  }
  // Nothing was asked of anyone, and what stayed is as it was.
  EXPECT_TRUE(rec_.Of("delete").empty());
  EXPECT_EQ(tavrel::testing::ReadFile(root_ + "/whole.txt"), "whole");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/fulldir/in.txt"));
}

TEST_F(CloudFilesE2eTest, MvOfAFolderInsideTheRootAsksAndOutOfItDoesNot) {
  MakePlaceholder(root_, "dir", "tavrel.remote/v1:2:0:dir", 0, true);
  tavrel::testing::WriteFile(root_ + "/dir/local.txt", "local bytes");
  ConnectProvider();

  RunOut r = RunTool({"/bin/mv", root_ + "/dir", root_ + "/moved"});
  ASSERT_TRUE(r.exit.Success()) << r.exit.ToString();
  EXPECT_EQ(tavrel::testing::ReadFile(root_ + "/moved/local.txt"), "local bytes");
  auto asks = rec_.Of("rename");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].info.normalized_path, root_ + "/dir");
  EXPECT_EQ(asks[0].params.target_path, root_ + "/moved");
  EXPECT_EQ(asks[0].params.flags,
            kCallbackRenameFlagIsDirectory | kCallbackRenameFlagSourceInScope | kCallbackRenameFlagTargetInScope);
  ASSERT_TRUE(rec_.WaitFor("rename-complete", 1, 5s));

  std::string outside = (dir_ / "outside").string();
  r = RunTool({"/bin/mv", root_ + "/moved", outside + "/"});
  ASSERT_TRUE(r.exit.Success()) << r.exit.ToString();
  EXPECT_EQ(tavrel::testing::ReadFile(outside + "/moved/local.txt"), "local bytes");
  EXPECT_EQ(rec_.Of("rename").size(), 1u);  // a move across file systems is a copy and a delete
  auto deletes = rec_.Of("delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].params.flags, kCallbackDeleteFlagIsDirectory);
}

// The user attributes listed at path ("user." names only: the kernel may
// add its own classes).
std::vector<std::string> UserAttrNames(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = listxattr(path.c_str(), buf.data(), buf.size());
  if (n < 0) return {"<" + std::string(std::strerror(errno)) + ">"};
  std::vector<std::string> out;
  for (size_t at = 0; at < static_cast<size_t>(n);) {
    std::string name(buf.data() + at);
    at += name.size() + 1;
    if (name.starts_with("user.")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The filter's own attributes are read by name through the mount but never
// listed, so the ordinary ways of copying a file with its attributes out of
// a root give a plain file, while the user's own attributes travel.
TEST_F(CloudFilesE2eTest, CopiesOutOfTheRootCarryNoPlaceholderAttributes) {
  const std::string outside = (dir_ / "outside").string();
  struct stat in_root {
  }, out_of_root{};
  ASSERT_EQ(stat(root_.c_str(), &in_root), 0);
  ASSERT_EQ(stat(outside.c_str(), &out_of_root), 0);
  ASSERT_NE(in_root.st_dev, out_of_root.st_dev);  // so mv has to copy (EXDEV)
  struct Case {
    std::string name;
    std::vector<std::string> command;
  };
  std::vector<Case> cases = {
      {"cp.txt", {"/bin/cp", "-a", root_ + "/cp.txt", outside + "/cp.txt"}},
      {"mv.txt", {"/bin/mv", root_ + "/mv.txt", outside + "/mv.txt"}},
  };
  if (access("/usr/bin/rsync", X_OK) == 0) {
    cases.push_back({"rsync.txt", {"/usr/bin/rsync", "-aX", root_ + "/rsync.txt", outside + "/rsync.txt"}});
  } else {
    ADD_FAILURE() << "rsync is not installed (scripts/install-deps)";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0]);
    const std::string path = root_ + "/" + c.name;
    tavrel::testing::WriteFile(path, "bytes of " + c.name);
    ASSERT_EQ(setxattr(path.c_str(), "user.mine", "kept", 4, 0), 0) << std::strerror(errno);
    ASSERT_EQ(platform_->ConvertToPlaceholder(path, "tavrel.local/v1", kCfConvertFlagMarkInSync), kS_OK);
    EXPECT_EQ(ReadPlaceholderState(path), PlaceholderState::kFull);
    EXPECT_EQ(Attr(path, "user.tavrel.placeholder"), "full");
    EXPECT_EQ(UserAttrNames(path), std::vector<std::string>{"user.mine"});

    RunOut r = RunTool(c.command);
    ASSERT_TRUE(r.exit.Success()) << r.exit.ToString();
    const std::string copy = outside + "/" + c.name;
    EXPECT_EQ(tavrel::testing::ReadFile(copy), "bytes of " + c.name);
    EXPECT_EQ(ReadPlaceholderState(copy), PlaceholderState::kNone);
    EXPECT_EQ(UserAttrNames(copy), std::vector<std::string>{"user.mine"});
    EXPECT_EQ(Attr(copy, "user.mine"), "kept");
  }
}

class CloudFilesTimeoutTest : public CloudFilesE2eTest {
 protected:
  CloudFilesTimeoutTest() {
    fetch_timeout_ms_ = 1500;
    provider_wait_ms_ = 1500;
  }
};

TEST_F(CloudFilesTimeoutTest, ReadFailsAfterTheLimitWithoutProviderOrWithoutData) {
  const std::string id = "tavrel.remote/v1:1:100:a.bin";
  MakePlaceholder(root_, "a.bin", id, 100);
  RunOut r = RunTool({"/bin/cat", root_ + "/a.bin"});
  EXPECT_FALSE(r.exit.Success());
  EXPECT_GE(r.took, 1400ms);
  EXPECT_EQ(Attr(root_ + "/a.bin", "user.tavrel.placeholder"), "empty");

  ConnectProvider(/*answer_fetches=*/false);
  r = RunTool({"/bin/cat", root_ + "/a.bin"});
  EXPECT_FALSE(r.exit.Success());
  EXPECT_GE(r.took, 1400ms);
  EXPECT_LT(r.took, 15000ms);
  // The kernel tries a failed read once more by itself: at most two asks,
  // each failing at the limit.
  auto fetches = rec_.Of("fetch");
  EXPECT_GE(fetches.size(), 1u);
  EXPECT_LE(fetches.size(), 2u);
  EXPECT_LT(r.took, std::chrono::milliseconds(fetches.size() * 1500 + 2000));
  EXPECT_TRUE(rec_.WaitFor("cancel", 1, 5s));  // the provider hears that the fetch ended
  EXPECT_EQ(Attr(root_ + "/a.bin", "user.tavrel.placeholder"), "empty");
}

// Without a provider no byte can come: once no provider connected in time
// the change fails, and the placeholder stays as it was.
TEST_F(CloudFilesTimeoutTest, AChangeOfAPlaceholdersSizeWithoutAProviderFailsAndChangesNothing) {
  constexpr int64_t kSize = 70000;
  MakePlaceholder(root_, "away.bin", "tavrel.remote/v1:3:70000:away.bin", kSize);
  const std::string away = root_ + "/away.bin";
  for (const std::vector<std::string>& change : {std::vector<std::string>{"/bin/sh", "-c", "echo x >> \"$0\"", away},
                                                 std::vector<std::string>{"/usr/bin/truncate", "-s", "10", away}}) {
    SCOPED_TRACE(change[0]);
    EXPECT_FALSE(RunTool(change).exit.Success());
    struct stat st {};
    ASSERT_EQ(stat(away.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_EQ(Attr(away, "user.tavrel.placeholder"), "empty");
  }
}

// Whether the process is blocked in read(2): a reader of a placeholder
// waits there for the filter's answer. False once it is gone.
bool BlockedInRead(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  return static_cast<bool>(in >> nr) && nr == SYS_read;
}

// A provider is away for a moment when it starts or restarts (the daemon
// behind it restarting). A read whose provider went away before it answered
// is asked again of the next provider to connect, and a read begun while
// none is connected is asked of the first: neither fails, and each ends
// with the placeholder's bytes.
TEST_F(CloudFilesE2eTest, AReadWaitsForTheNextProviderInsteadOfFailing) {
  const std::string a = "tavrel.remote/v1:1:5000:a.bin", b = "tavrel.remote/v1:1:6000:b.bin";
  contents_.Put(a, Content(5000));
  contents_.Put(b, Content(6000).replace(0, 1, "B"));
  MakePlaceholder(root_, "a.bin", a, 5000);
  MakePlaceholder(root_, "b.bin", b, 6000);

  ConnectProvider(/*answer_fetches=*/false);
  std::optional<RunOut> read_a, read_b;
  std::thread reader_a([&] { read_a = RunTool({"/bin/cat", root_ + "/a.bin"}); });
  const bool asked = rec_.WaitFor("fetch", 1, 30s);
  EXPECT_TRUE(asked) << "the first provider was never asked";
  EXPECT_EQ(platform_->DisconnectSyncRoot(key_), kS_OK);

  std::thread reader_b([&] { read_b = RunTool({"/bin/cat", root_ + "/b.bin"}); });
  EXPECT_TRUE(
      Eventually([&] { return BlockedInRead(testing::ProcessWithCommandLine("/bin/cat " + root_ + "/b.bin")); }, 30s))
      << "the reader of b never waited in read";
  ConnectProvider();
  reader_a.join();
  reader_b.join();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(read_a.has_value() && read_b.has_value());
  EXPECT_TRUE(read_a->exit.Success()) << read_a->exit.ToString();
  EXPECT_TRUE(read_a->out == Content(5000)) << "cat read " << read_a->out.size() << " bytes of a";
  EXPECT_TRUE(read_b->exit.Success()) << read_b->exit.ToString();
  EXPECT_TRUE(read_b->out == contents_.Bytes(b)) << "cat read " << read_b->out.size() << " bytes of b";
  EXPECT_EQ(Attr(root_ + "/a.bin", "user.tavrel.placeholder"), "full");
  EXPECT_EQ(Attr(root_ + "/b.bin", "user.tavrel.placeholder"), "full");
  // The next provider was asked for a from the start of its range again.
  int asked_a = 0, asked_b = 0;
  for (const auto& f : rec_.Of("fetch")) {
    asked_a += f.info.identity == a;
    asked_b += f.info.identity == b;
    EXPECT_EQ(f.params.required_offset, 0);
  }
  EXPECT_EQ(asked_a, 2);
  EXPECT_GE(asked_b, 1);
}

TEST_F(CloudFilesE2eTest, ChangeNumbersGrowAcrossARestartAndUntouchedItemsKeepTheirs) {
  MakePlaceholder(root_, "p.txt", "tavrel.remote/v1:1:0:p.txt", 0);
  PlaceholderInfo p1;
  ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/p.txt", &p1), kS_OK);
  tavrel::testing::WriteFile(dir_ / "outside" / "src", "abc");
  ASSERT_TRUE(RunTool({"/bin/cp", (dir_ / "outside" / "src").string(), root_ + "/copied"}).exit.Success());
  PlaceholderInfo c1;
  EXPECT_EQ(platform_->GetPlaceholderInfo(root_ + "/copied", &c1), HresultFromWin32(kErrorNotACloudFile));
  EXPECT_GT(c1.usn, p1.usn);

  ResetPlatform();
  StopService();
  EXPECT_FALSE(MountedAt(root_));
  StartService();
  platform_ = std::make_unique<Platform>(socket_);
  ASSERT_TRUE(MountedAt(root_));  // registered roots are mounted again at start

  ASSERT_TRUE(RunTool({"/bin/cp", (dir_ / "outside" / "src").string(), root_ + "/copied2"}).exit.Success());
  PlaceholderInfo c2, p2;
  platform_->GetPlaceholderInfo(root_ + "/copied2", &c2);
  EXPECT_GT(c2.usn, c1.usn);
  ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/p.txt", &p2), kS_OK);
  EXPECT_EQ(p2.usn, p1.usn);
}

// Change numbers come from one counter of the service: a tree that is
// unregistered, moved and registered again keeps the numbers it holds and
// only gets higher ones, and so does a new tree registered where it was.
TEST_F(CloudFilesE2eTest, ChangeNumbersGrowAcrossUnregisterMoveAndRegisterAgain) {
  const std::string src = (dir_ / "outside" / "src").string();
  tavrel::testing::WriteFile(src, "abc");
  // Copies a file to path and answers the change number it got.
  auto change = [&](const std::string& path) {
    EXPECT_TRUE(RunTool({"/bin/cp", src, path}).exit.Success()) << path;
    PlaceholderInfo info;
    EXPECT_EQ(platform_->GetPlaceholderInfo(path, &info), HresultFromWin32(kErrorNotACloudFile)) << path;
    return info.usn;
  };
  MakePlaceholder(root_, "p.txt", "tavrel.remote/v1:1:0:p.txt", 0);
  PlaceholderInfo p;
  ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/p.txt", &p), kS_OK);
  int64_t highest = p.usn;
  for (const char* name : {"a1", "a2", "a3"}) {
    const int64_t n = change(root_ + "/" + name);
    EXPECT_GT(n, highest) << name;
    highest = std::max(highest, n);
  }

  ASSERT_EQ(platform_->UnregisterSyncRoot(root_), kS_OK);
  ASSERT_FALSE(MountedAt(root_));
  const std::string moved = (dir_ / "moved").string();
  std::filesystem::rename(root_, moved);
  ASSERT_EQ(platform_->RegisterSyncRoot(moved, {"srv\x1frepo", "Tavrel", "1"}), kS_OK);
  ASSERT_TRUE(MountedAt(moved));
  PlaceholderInfo kept;
  ASSERT_EQ(platform_->GetPlaceholderInfo(moved + "/p.txt", &kept), kS_OK);
  EXPECT_EQ(kept.usn, p.usn);
  const int64_t after_move = change(moved + "/b");
  EXPECT_GT(after_move, highest);

  std::filesystem::create_directories(root_);
  ASSERT_EQ(platform_->RegisterSyncRoot(root_, {"srv\x1frepo", "Tavrel", "1"}), kS_OK);
  ASSERT_TRUE(MountedAt(root_));
  EXPECT_GT(change(root_ + "/c"), after_move);
}

// A state folder that still holds one counter per root (as earlier versions
// kept them) starts the service's counter above all of them.
TEST_F(CloudFilesE2eTest, TheServiceCounterStartsAboveTheCountersOfSingleRoots) {
  ResetPlatform();
  StopService();
  const auto folder = dir_ / "state" / "usn";
  std::error_code ec;
  std::filesystem::remove(folder / "counter", ec);
  tavrel::testing::WriteFile(folder / std::string(64, 'a'), "7000\n");
  tavrel::testing::WriteFile(folder / std::string(64, 'b'), "90\n");
  StartService();
  platform_ = std::make_unique<Platform>(socket_);
  ASSERT_TRUE(MountedAt(root_));
  tavrel::testing::WriteFile(dir_ / "outside" / "src", "abc");
  ASSERT_TRUE(RunTool({"/bin/cp", (dir_ / "outside" / "src").string(), root_ + "/copied"}).exit.Success());
  PlaceholderInfo info;
  EXPECT_EQ(platform_->GetPlaceholderInfo(root_ + "/copied", &info), HresultFromWin32(kErrorNotACloudFile));
  EXPECT_GE(info.usn, 7000);
}

TEST_F(CloudFilesE2eTest, AKilledReaderCancelsItsFetch) {
  MakePlaceholder(root_, "wait.bin", "tavrel.remote/v1:1:10:wait.bin", 10);
  ConnectProvider(/*answer_fetches=*/false);
  base::ProcessSpec spec;
  spec.program = "/bin/cat";
  spec.args = {root_ + "/wait.bin"};
  auto child = base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Null(), base::Stdio::Null()});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(rec_.WaitFor("fetch", 1, 10s));
  auto start = Clock::now();
  child->Kill();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto st = child->Wait(ctx);
  cancel();
  ASSERT_TRUE(st.has_value());
  // Far below the fetch limit of a minute: the interrupted read ends at once
  // and the provider hears of it.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(rec_.WaitFor("cancel", 1, 5s));
  auto cancels = rec_.Of("cancel");
  ASSERT_FALSE(cancels.empty());
  EXPECT_EQ(cancels[0].info.transfer_key, rec_.Of("fetch")[0].info.transfer_key);
}

TEST_F(CloudFilesE2eTest, AKilledFilterLeavesNoHungReaderAndMountsAgain) {
  MakePlaceholder(root_, "slow.bin", "tavrel.remote/v1:1:10:slow.bin", 10);
  tavrel::testing::WriteFile(root_ + "/plain.txt", "still here");
  ConnectProvider(/*answer_fetches=*/false);

  std::optional<RunOut> r;
  std::thread reader([&] { r = RunTool({"/bin/cat", root_ + "/slow.bin"}, nullptr, 30s); });
  bool asked = rec_.WaitFor("fetch", 1, 10s);
  StopService(/*kill=*/true);
  reader.join();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->exit.Success());
  EXPECT_LT(r->took, 20000ms);

  ResetPlatform();
  StartService();
  platform_ = std::make_unique<Platform>(socket_);
  ASSERT_TRUE(MountedAt(root_));
  EXPECT_EQ(RunTool({"/bin/cat", root_ + "/plain.txt"}).out, "still here");
  RunOut s = RunTool({"/usr/bin/stat", "-c", "%a %s", root_ + "/slow.bin"});
  EXPECT_EQ(s.out, "644 10\n");
}

TEST_F(CloudFilesE2eTest, CorruptPlaceholderMetadataFailsTheOpen) {
  MakePlaceholder(root_, "bad.bin", "tavrel.remote/v1:1:5:bad.bin", 5);
  tavrel::testing::WriteFile(root_ + "/good.txt", "fine");
  // Damage the backing attributes while the filter is away.
  ResetPlatform();
  StopService();
  ASSERT_EQ(setxattr((root_ + "/bad.bin").c_str(), "user.tavrel.ranges", "9-1", 3, 0), 0);
  ASSERT_EQ(setxattr((root_ + "/bad.bin").c_str(), "user.tavrel.placeholder", "partial", 7, 0), 0);
  StartService();
  platform_ = std::make_unique<Platform>(socket_);
  ConnectProvider();
  RunOut r = RunTool({"/bin/cat", root_ + "/bad.bin"});
  EXPECT_FALSE(r.exit.Success());
  EXPECT_TRUE(rec_.Of("fetch").empty());
  PlaceholderInfo p;
  EXPECT_EQ(platform_->GetPlaceholderInfo(root_ + "/bad.bin", &p), HresultFromWin32(kErrorCloudFileMetadataCorrupt));
  EXPECT_EQ(RunTool({"/bin/cat", root_ + "/good.txt"}).out, "fine");

  // Attached, the protected open refuses the item; detached (raw) it is
  // open only to the users of the admin list.
  base::UniqueFd fd;
  std::unique_ptr<ProtectedHandle> held;
  EXPECT_EQ(platform_->OpenFileWithOplock(root_ + "/bad.bin", kCfOpenFileFlagNone, &held),
            HresultFromWin32(kErrorCloudFileMetadataCorrupt));
  EXPECT_EQ(platform_->OpenFileRaw(root_ + "/bad.bin", false, &fd), kE_ACCESSDENIED);
  ResetPlatform();
  StopService();
  tavrel::testing::WriteFile(
      dir_ / "state" / "settings.json",
      R"({"schema":"tavrel.cloudfs-settings/v1","admin_uids":[)" + std::to_string(geteuid()) + "]}\n");
  StartService();
  platform_ = std::make_unique<Platform>(socket_);
  ASSERT_EQ(platform_->OpenFileRaw(root_ + "/bad.bin", false, &fd), kS_OK);
  struct stat st;
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  ASSERT_EQ(platform_->OpenFileWithOplock(root_ + "/good.txt", kCfOpenFileFlagNone, &held), kS_OK);
  char buf[8] = {};
  EXPECT_EQ(read(held->fd(), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "fine");
}

TEST_F(CloudFilesE2eTest, OnlyAdminsDetachAndAttachTheFilterOfARoot) {
  MakePlaceholder(root_, "p.bin", "tavrel.remote/v1:1:5:p.bin", 5);
  tavrel::testing::WriteFile(root_ + "/good.txt", "fine");
  ConnectProvider();
  EXPECT_EQ(platform_->FilterDetach(root_), kE_ACCESSDENIED);
  EXPECT_EQ(platform_->FilterAttach(root_), kE_ACCESSDENIED);
  EXPECT_TRUE(MountedAt(root_));
  ResetPlatform();
  StopService();
  tavrel::testing::WriteFile(
      dir_ / "state" / "settings.json",
      R"({"schema":"tavrel.cloudfs-settings/v1","admin_uids":[)" + std::to_string(geteuid()) + "]}\n");
  StartService();
  platform_ = std::make_unique<Platform>(socket_);
  ConnectProvider();

  // Detached: the backing folder at the root's path, a placeholder with
  // its backing mode and attributes, and nothing served for the root.
  ASSERT_EQ(platform_->FilterDetach(root_), kS_OK);
  EXPECT_FALSE(MountedAt(root_));
  EXPECT_EQ(platform_->FilterDetach(root_), kS_OK);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/p.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  EXPECT_EQ(Attr(root_ + "/p.bin", "user.tavrel.placeholder"), "empty");
  PlaceholderInfo info;
  EXPECT_EQ(platform_->GetPlaceholderInfo(root_ + "/good.txt", &info), HresultFromErrno(EHOSTDOWN));
  SyncRootInfo root_info;
  ASSERT_EQ(platform_->GetSyncRootInfoByPath(root_, &root_info), kS_OK);
  EXPECT_FALSE(root_info.connected);
  EXPECT_EQ(platform_->FilterDetach(root_ + "/p.bin"), HresultFromWin32(kErrorNotACloudSyncRoot));
  EXPECT_EQ(platform_->FilterAttach((dir_ / "outside").string()), HresultFromWin32(kErrorNotACloudSyncRoot));

  // Attached again: served through the filter, a provider may connect.
  ASSERT_EQ(platform_->FilterAttach(root_), kS_OK);
  EXPECT_TRUE(MountedAt(root_));
  EXPECT_EQ(platform_->FilterAttach(root_), kS_OK);
  ASSERT_EQ(stat((root_ + "/p.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(RunTool({"/bin/cat", root_ + "/good.txt"}).out, "fine");
  ConnectProvider();
  contents_.Put("tavrel.remote/v1:1:5:p.bin", "hello");
  EXPECT_EQ(RunTool({"/bin/cat", root_ + "/p.bin"}).out, "hello");

  // A detached root is mounted again when the service starts again.
  ASSERT_EQ(platform_->FilterDetach(root_), kS_OK);
  ResetPlatform();
  StopService();
  StartService();
  platform_ = std::make_unique<Platform>(socket_);
  EXPECT_TRUE(MountedAt(root_));
}

TEST_F(CloudFilesE2eTest, AProtectedHandleIsBrokenByAnotherOpenWhichProceeds) {
  tavrel::testing::WriteFile(root_ + "/a.txt", "hello");
  ASSERT_TRUE(OpenNowhere(*platform_, root_ + "/a.txt"));
  std::unique_ptr<ProtectedHandle> h;
  ASSERT_EQ(platform_->OpenFileWithOplock(root_ + "/a.txt", kCfOpenFileFlagExclusive | kCfOpenFileFlagWriteAccess, &h),
            kS_OK);
  ASSERT_TRUE(ReferenceProtectedHandle(h.get()));
  h->Release();
  EXPECT_FALSE(h->Broken());

  // cat through the mount breaks the share-nothing handle and reads.
  RunOut r = RunTool({"/bin/cat", root_ + "/a.txt"});
  EXPECT_TRUE(r.exit.Success());
  EXPECT_EQ(r.out, "hello");
  EXPECT_TRUE(Eventually([&] { return h->Broken(); }));
  EXPECT_FALSE(ReferenceProtectedHandle(h.get()));
  EXPECT_FALSE(ReferenceProtectedHandle(nullptr));
  EXPECT_EQ(h->Close(), kS_OK);

  // A protected open through the socket breaks one held before it, and
  // holds itself.
  ASSERT_TRUE(OpenNowhere(*platform_, root_ + "/a.txt"));  // cat's open
  std::unique_ptr<ProtectedHandle> first, second;
  ASSERT_EQ(platform_->OpenFileWithOplock(root_ + "/a.txt", kCfOpenFileFlagNone, &first), kS_OK);
  ASSERT_EQ(platform_->OpenFileWithOplock(root_ + "/a.txt", kCfOpenFileFlagExclusive, &second), kS_OK);
  EXPECT_FALSE(first->Reference());
  EXPECT_TRUE(second->Reference());
  second->Release();
  char buf[8] = {};
  EXPECT_EQ(pread(second->fd(), buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "hello");

  // An open refused by a held share mode breaks nothing.
  std::unique_ptr<ProtectedHandle> plain, refused;
  ASSERT_EQ(platform_->OpenFileShared(root_ + "/b.txt", kAccessRead, kFileShareRead | kFileShareWrite, &plain),
            HresultFromErrno(ENOENT));
  tavrel::testing::WriteFile(root_ + "/b.txt", "bee");
  ASSERT_TRUE(OpenNowhere(*platform_, root_ + "/b.txt"));
  ASSERT_EQ(platform_->OpenFileWithOplock(root_ + "/b.txt", kCfOpenFileFlagNone, &first), kS_OK);
  ASSERT_EQ(platform_->OpenFileShared(root_ + "/b.txt", kAccessRead, kFileShareRead, &plain), kS_OK);
  EXPECT_FALSE(first->Reference());  // broken by the plain open
  ASSERT_EQ(platform_->OpenFileWithOplock(root_ + "/b.txt", kCfOpenFileFlagNone, &second), kS_OK);
  EXPECT_EQ(platform_->OpenFileShared(root_ + "/b.txt", kAccessWrite, kFileShareRead | kFileShareWrite, &refused),
            kSharingViolation);
  EXPECT_TRUE(second->Reference());
  second->Release();
}

// Everything a program wrote on fd until it closed it.
std::string Drain(int fd) {
  std::string out;
  char buf[8192];
  for (ssize_t got; (got = read(fd, buf, sizeof buf)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

base::Result<base::Child> StartProgram(std::vector<std::string> argv) {
  base::ProcessSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  return base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Pipe(), base::Stdio::Null()});
}

// A program's open that breaks a protected handle while its holder has it
// referenced waits until the holder lets go, and then sees the holder's
// change whole: here a placeholder given another identity and size.
TEST_F(CloudFilesE2eTest, AnOpenThatBreaksAReferencedHandleWaitsForItsRelease) {
  ConnectProvider();
  enum class LetGo { kRelease, kClose, kConnectionEnds };
  const struct {
    const char* name;
    LetGo how;
  } cases[] = {{"release", LetGo::kRelease}, {"close", LetGo::kClose}, {"connection ends", LetGo::kConnectionEnds}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "w" + std::to_string(n++) + ".bin";
    const std::string path = root_ + "/" + name;
    const std::string before = "tavrel.remote/v1:1:3000:" + name, after = "tavrel.remote/v1:2:5000:" + name;
    contents_.Put(before, Content(3000));
    contents_.Put(after, std::string(5000, 'n'));
    MakePlaceholder(root_, name, before, 3000);
    ASSERT_TRUE(OpenNowhere(*platform_, path));
    std::unique_ptr<ProtectedHandle> h;
    ASSERT_EQ(platform_->OpenFileWithOplock(path, kCfOpenFileFlagExclusive, &h), kS_OK);
    ASSERT_TRUE(ReferenceProtectedHandle(h.get()));

    base::ProcessSpec spec;
    spec.program = "/bin/cat";
    spec.args = {path};
    auto cat = base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Pipe(), base::Stdio::Null()});
    ASSERT_TRUE(cat) << cat.error().Message();
    // The break reaches the holder while cat is held inside its open.
    ASSERT_TRUE(Eventually([&] { return h->Broken(); }, 60s));
    ASSERT_TRUE(Eventually([&] { return cat->Ended() || InSystemCall(cat->pid(), SYS_openat); }, 60s));
    EXPECT_FALSE(cat->Ended()) << "the open did not wait for the holder";

    PlaceholderUpdate u;
    u.identity = after;
    u.size = 5000;
    ASSERT_EQ(platform_->UpdatePlaceholder(path, u), kS_OK);
    switch (c.how) {
      case LetGo::kRelease: h->Release(); break;
      case LetGo::kClose: EXPECT_EQ(h->Close(), kS_OK); break;
      case LetGo::kConnectionEnds: h.reset(); break;
    }
    const std::string out = Drain(cat->stdout_pipe().get());
    auto ended = cat->Wait();
    ASSERT_TRUE(ended && ended->Success());
    EXPECT_TRUE(out == std::string(5000, 'n')) << "cat read " << out.size() << " bytes, not the changed entry's";
    if (h) {
      EXPECT_EQ(h->Close(), kS_OK);
    }
  }
  // An unlink, an open for delete alone, does not wait: the holder removes
  // its own item that way.
  const std::string path = root_ + "/gone.txt";
  tavrel::testing::WriteFile(path, "gone");
  ASSERT_TRUE(OpenNowhere(*platform_, path));
  std::unique_ptr<ProtectedHandle> h;
  ASSERT_EQ(platform_->OpenFileWithOplock(path, kCfOpenFileFlagExclusive | kCfOpenFileFlagDeleteAccess, &h), kS_OK);
  ASSERT_TRUE(ReferenceProtectedHandle(h.get()));
  ASSERT_EQ(unlink(path.c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(Eventually([&] { return h->Broken(); }, 60s));
  h->Release();
  EXPECT_EQ(h->Close(), kS_OK);
}

// Opens held back for a holder wait aside, not on the mount's threads: with
// more of them than the mount has threads, other items are still looked
// up, listed and read, and every held open is answered once the holder lets
// go.
TEST_F(CloudFilesE2eTest, HeldBackOpensLeaveTheMountServingEverythingElse) {
  ConnectProvider();
  const std::string path = root_ + "/held.bin";
  const std::string before = "tavrel.remote/v1:1:3000:held.bin", after = "tavrel.remote/v1:2:6000:held.bin";
  contents_.Put(before, Content(3000));
  contents_.Put(after, std::string(6000, 'h'));
  MakePlaceholder(root_, "held.bin", before, 3000);
  const std::string other = "tavrel.remote/v1:1:7000:other.bin";
  contents_.Put(other, Content(7000));
  MakePlaceholder(root_, "other.bin", other, 7000);
  tavrel::testing::WriteFile(root_ + "/local.txt", "local bytes");
  ASSERT_TRUE(OpenNowhere(*platform_, path));
  std::unique_ptr<ProtectedHandle> h;
  ASSERT_EQ(platform_->OpenFileWithOplock(path, kCfOpenFileFlagExclusive, &h), kS_OK);
  ASSERT_TRUE(ReferenceProtectedHandle(h.get()));

  constexpr int kPrograms = 12;  // three times the mount's threads
  std::vector<base::Child> cats;
  for (int i = 0; i < kPrograms; i++) {
    auto cat = StartProgram({"/bin/cat", path});
    ASSERT_TRUE(cat) << cat.error().Message();
    cats.push_back(std::move(*cat));
  }
  for (auto& cat : cats) {
    ASSERT_TRUE(Eventually([&] { return cat.Ended() || InSystemCall(cat.pid(), SYS_openat); }, 60s));
    ASSERT_FALSE(cat.Ended()) << "an open did not wait for the holder";
  }

  // Each answers well before the held opens' limit (two minutes here).
  const struct {
    std::vector<std::string> argv;
    std::string out;
  } others[] = {
      {{"/usr/bin/stat", "-c", "%s", root_ + "/local.txt"}, "11\n"},
      {{"/bin/cat", root_ + "/local.txt"}, "local bytes"},
      {{"/bin/cat", root_ + "/other.bin"}, contents_.Bytes(other)},
      {{"/bin/ls", root_}, "held.bin\nlocal.txt\nother.bin\n"},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.argv.front());
    auto p = StartProgram(o.argv);
    ASSERT_TRUE(p) << p.error().Message();
    const bool ended = Eventually([&] { return p->Ended(); }, 60s);
    if (!ended) p->Kill();
    ASSERT_TRUE(ended) << "the mount stopped serving while opens were held back";
    EXPECT_TRUE(Drain(p->stdout_pipe().get()) == o.out);
    auto st = p->Wait();
    EXPECT_TRUE(st && st->Success());
  }
  for (auto& cat : cats) EXPECT_FALSE(cat.Ended()) << "an open went on before the holder let go";

  PlaceholderUpdate u;
  u.identity = after;
  u.size = 6000;
  ASSERT_EQ(platform_->UpdatePlaceholder(path, u), kS_OK);
  h->Release();
  for (auto& cat : cats) {
    const std::string out = Drain(cat.stdout_pipe().get());
    auto ended = cat.Wait();
    ASSERT_TRUE(ended && ended->Success());
    EXPECT_TRUE(out == std::string(6000, 'h')) << "cat read " << out.size() << " bytes, not the changed entry's";
  }
  EXPECT_EQ(h->Close(), kS_OK);
}

class CloudFilesBreakLimitTest : public CloudFilesE2eTest {
 protected:
  CloudFilesBreakLimitTest() { break_wait_ms_ = 300; }
};

// A holder that never lets go (hung, or its change lasting too long) holds
// a program's open only up to the limit: the open then succeeds, as a break
// that is never acknowledged lets the open go on, and never fails for it.
// The holder, which looks at its handle before it changes anything, sees it
// broken.
TEST_F(CloudFilesBreakLimitTest, AnOpenWhoseHolderNeverLetsGoGoesOnAtTheLimit) {
  ConnectProvider();
  const std::string id = "tavrel.remote/v1:1:4000:held.bin";
  contents_.Put(id, Content(4000));
  MakePlaceholder(root_, "held.bin", id, 4000);
  const std::string path = root_ + "/held.bin";
  ASSERT_TRUE(OpenNowhere(*platform_, path));
  std::unique_ptr<ProtectedHandle> h;
  ASSERT_EQ(platform_->OpenFileWithOplock(path, kCfOpenFileFlagExclusive, &h), kS_OK);
  ASSERT_TRUE(ReferenceProtectedHandle(h.get()));
  const auto from = Clock::now();
  RunOut r = RunTool({"/bin/cat", path});
  ASSERT_TRUE(r.exit.Success()) << r.exit.ToString();
  EXPECT_TRUE(r.out == contents_.Bytes(id));
  EXPECT_GE(Clock::now() - from, 300ms) << "the open did not wait for the holder";
  EXPECT_TRUE(Eventually([&] { return h->Broken(); }, 60s));
  h->Release();
  EXPECT_EQ(h->Close(), kS_OK);
}

TEST_F(CloudFilesE2eTest, ShareModesOfHeldOpensRefuseWhatTheyExclude) {
  tavrel::testing::WriteFile(root_ + "/s.txt", "shared");
  const std::string path = root_ + "/s.txt";
  ASSERT_TRUE(OpenNowhere(*platform_, path));
  constexpr uint32_t R = kAccessRead, W = kAccessWrite, D = kAccessDelete;
  constexpr uint32_t SR = kFileShareRead, SW = kFileShareWrite, SD = kFileShareDelete;
  struct Case {
    uint32_t held_access, held_share, access, share;
    bool ok;
  };
  const Case cases[] = {
      {R, SR | SW | SD, R | W | D, SR | SW | SD, true},
      {R, 0, R, SR | SW | SD, false},   // the held open shares nothing
      {R, SR, W, SR | SW | SD, false},  // writing is not shared
      {R, SR, R, SR | SW | SD, true},
      {R, SR | SW, D, SR | SW | SD, false},  // deleting is not shared
      {W, SR | SW | SD, R, SR, false},       // the new open does not share the held write
      {R | W, SR | SW | SD, R, SR | SW, true},
      {D, SR | SW | SD, R, SR | SW, false},  // nor the held delete
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.held_access << "/" << c.held_share << " then " << c.access << "/"
                                      << c.share);
    std::unique_ptr<ProtectedHandle> held, next;
    ASSERT_EQ(platform_->OpenFileShared(path, c.held_access, c.held_share, &held), kS_OK);
    EXPECT_EQ(platform_->OpenFileShared(path, c.access, c.share, &next), c.ok ? kS_OK : kSharingViolation);
    if (next) {
      EXPECT_EQ(next->Close(), kS_OK);
    }
    EXPECT_EQ(held->Close(), kS_OK);
  }

  // Opens through the mount read, write and delete shared: a socket open
  // that shares nothing shuts out cat, and a truncating open changes
  // nothing.
  std::unique_ptr<ProtectedHandle> held;
  ASSERT_EQ(platform_->OpenFileShared(path, R, 0, &held), kS_OK);
  EXPECT_FALSE(RunTool({"/bin/cat", path}).exit.Success());
  EXPECT_FALSE(RunTool({"/bin/sh", "-c", ": > \"$0\"", path}).exit.Success());
  ASSERT_EQ(held->Close(), kS_OK);
  EXPECT_EQ(RunTool({"/bin/cat", path}).out, "shared");  // not truncated

  // And an open through the mount refuses a share-nothing socket open
  // until its release comes.
  base::UniqueFd through(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(through);
  EXPECT_EQ(platform_->OpenFileWithOplock(path, kCfOpenFileFlagExclusive, &held), kSharingViolation);
  EXPECT_EQ(platform_->OpenFileShared(path, R, SR, &held), kS_OK);
  ASSERT_EQ(held->Close(), kS_OK);
  through.Reset();
  EXPECT_TRUE(Eventually([&] { return platform_->OpenFileShared(path, R | W, 0, &held) == kS_OK; }));
  // While that share-nothing open lasts, writing through the mount fails,
  // and so do rm and mv.
  EXPECT_EQ(open(path.c_str(), O_WRONLY | O_CLOEXEC), -1);
  EXPECT_EQ(Win32FromErrno(errno), kErrorSharingViolation);
  EXPECT_FALSE(RunTool({"/bin/rm", "-f", path}).exit.Success());
  EXPECT_FALSE(RunTool({"/bin/mv", path, root_ + "/moved.txt"}).exit.Success());
  ASSERT_EQ(held->Close(), kS_OK);
  // Shared for delete, they go on.
  ASSERT_EQ(platform_->OpenFileShared(path, R, SR | SD, &held), kS_OK);
  EXPECT_TRUE(RunTool({"/bin/mv", path, root_ + "/moved.txt"}).exit.Success());
  EXPECT_EQ(RunTool({"/bin/cat", root_ + "/moved.txt"}).out, "shared");
  // A protected handle is broken by the delete.
  std::unique_ptr<ProtectedHandle> protected_handle;
  ASSERT_EQ(platform_->OpenFileWithOplock(root_ + "/moved.txt", kCfOpenFileFlagExclusive, &protected_handle),
            kSharingViolation);
  ASSERT_EQ(held->Close(), kS_OK);
  ASSERT_TRUE(OpenNowhere(*platform_, root_ + "/moved.txt"));  // cat's open
  ASSERT_EQ(platform_->OpenFileWithOplock(root_ + "/moved.txt", kCfOpenFileFlagExclusive, &protected_handle), kS_OK);
  EXPECT_TRUE(RunTool({"/bin/rm", root_ + "/moved.txt"}).exit.Success());
  EXPECT_FALSE(protected_handle->Reference());
}

TEST_F(CloudFilesE2eTest, ListingsAndReplacingRenamesMeetHeldOpens) {
  const std::string dir = root_ + "/folder";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  tavrel::testing::WriteFile(dir + "/inside.txt", "inside");
  // A folder held open sharing no reading cannot be listed through the
  // mount until the open goes.
  std::unique_ptr<ProtectedHandle> held;
  ASSERT_EQ(platform_->OpenFileShared(dir, kAccessRead, 0, &held), kS_OK);
  EXPECT_FALSE(RunTool({"/bin/ls", dir}).exit.Success());
  ASSERT_EQ(held->Close(), kS_OK);
  EXPECT_EQ(RunTool({"/bin/ls", dir}).out, "inside.txt\n");
  // A listing breaks the folder's protected handle.
  ASSERT_EQ(platform_->OpenFileWithOplock(dir, kCfOpenFileFlagNone, &held), kS_OK);
  ASSERT_TRUE(held->Reference());
  held->Release();
  EXPECT_EQ(RunTool({"/bin/ls", dir}).out, "inside.txt\n");
  EXPECT_TRUE(Eventually([&] { return held->Broken(); }));
  EXPECT_FALSE(held->Reference());
  ASSERT_EQ(held->Close(), kS_OK);

  // A rename that would replace an item held without delete sharing is
  // refused and changes neither; shared for delete, it replaces.
  const std::string src = root_ + "/new.txt", dst = root_ + "/old.txt";
  tavrel::testing::WriteFile(src, "new");
  tavrel::testing::WriteFile(dst, "old");
  ASSERT_TRUE(OpenNowhere(*platform_, dst));
  ASSERT_EQ(platform_->OpenFileShared(dst, kAccessRead, kFileShareRead | kFileShareWrite, &held), kS_OK);
  EXPECT_FALSE(RunTool({"/bin/mv", src, dst}).exit.Success());
  EXPECT_EQ(RunTool({"/bin/cat", src}).out, "new");
  EXPECT_EQ(RunTool({"/bin/cat", dst}).out, "old");
  ASSERT_EQ(held->Close(), kS_OK);
  ASSERT_EQ(platform_->OpenFileShared(dst, kAccessRead, kFileShareRead | kFileShareDelete, &held), kS_OK);
  EXPECT_TRUE(RunTool({"/bin/mv", src, dst}).exit.Success());
  EXPECT_EQ(RunTool({"/bin/cat", dst}).out, "new");
  ASSERT_EQ(held->Close(), kS_OK);
}

// An item held open without delete sharing keeps every folder above it in
// its place, as long as any such open of it lasts; folders beside them
// still move, and an open that shares delete holds nothing.
TEST_F(CloudFilesE2eTest, AHeldItemKeepsTheFoldersAboveItInPlace) {
  for (const char* d : {"/a", "/a/b", "/a/side"}) ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0) << d;
  const std::string path = root_ + "/a/b/f.txt";
  tavrel::testing::WriteFile(path, "held");
  ASSERT_TRUE(OpenNowhere(*platform_, path));
  std::unique_ptr<ProtectedHandle> first, second;
  ASSERT_EQ(platform_->OpenFileShared(path, kAccessRead, kFileShareRead | kFileShareWrite, &first), kS_OK);
  ASSERT_EQ(platform_->OpenFileShared(path, kAccessRead, kFileShareRead | kFileShareWrite, &second), kS_OK);
  EXPECT_FALSE(RunTool({"/bin/mv", root_ + "/a", root_ + "/moved"}).exit.Success());  // the grandparent
  EXPECT_FALSE(RunTool({"/bin/mv", root_ + "/a/b", root_ + "/b"}).exit.Success());    // the parent
  EXPECT_TRUE(RunTool({"/bin/mv", root_ + "/a/side", root_ + "/side"}).exit.Success());
  EXPECT_FALSE(RunTool({"/bin/rm", "-r", root_ + "/a"}).exit.Success());
  EXPECT_EQ(RunTool({"/bin/cat", path}).out, "held");
  ASSERT_EQ(first->Close(), kS_OK);
  EXPECT_FALSE(RunTool({"/bin/mv", root_ + "/a", root_ + "/moved"}).exit.Success());  // the second still holds
  ASSERT_EQ(second->Close(), kS_OK);
  ASSERT_TRUE(RunTool({"/bin/mv", root_ + "/a", root_ + "/moved"}).exit.Success());
  EXPECT_EQ(RunTool({"/bin/cat", root_ + "/moved/b/f.txt"}).out, "held");

  ASSERT_EQ(platform_->OpenFileShared(root_ + "/moved/b/f.txt", kAccessRead,
                                      kFileShareRead | kFileShareWrite | kFileShareDelete, &first),
            kS_OK);
  EXPECT_TRUE(RunTool({"/bin/mv", root_ + "/moved", root_ + "/a"}).exit.Success());
  EXPECT_TRUE(RunTool({"/bin/mv", root_ + "/a/b", root_ + "/b"}).exit.Success());
  ASSERT_EQ(first->Close(), kS_OK);
  EXPECT_EQ(RunTool({"/bin/cat", root_ + "/b/f.txt"}).out, "held");
}

TEST_F(CloudFilesE2eTest, ADroppedConnectionReleasesItsOpens) {
  tavrel::testing::WriteFile(root_ + "/d.txt", "drop");
  const std::string path = root_ + "/d.txt";
  ASSERT_TRUE(OpenNowhere(*platform_, path));
  std::unique_ptr<ProtectedHandle> a, b;
  ASSERT_EQ(platform_->OpenFileShared(path, kAccessRead | kAccessWrite, 0, &a), kS_OK);
  ASSERT_EQ(platform_->OpenFileShared(path, kAccessRead, kFileShareRead, &b), kSharingViolation);
  a.reset();  // no close: the connection just ends
  EXPECT_TRUE(Eventually([&] { return platform_->OpenFileShared(path, kAccessRead, 0, &b) == kS_OK; }));
  EXPECT_EQ(b->Close(), kS_OK);
  EXPECT_EQ(b->Close(), kS_OK);  // closing twice is harmless
  ASSERT_EQ(platform_->OpenFileShared(path, kAccessRead, 0, &a), kS_OK);
  EXPECT_EQ(RunTool({"/bin/cat", path}).out, "");
  a.reset();
  EXPECT_TRUE(Eventually([&] { return RunTool({"/bin/cat", path}).out == "drop"; }));
}

TEST_F(CloudFilesE2eTest, ATreeLargerThanTheServiceDescriptorLimitIsListedWhole) {
  constexpr int kLimit = 128;
  constexpr int kFolders = 60;
  constexpr int kFiles = 10;
  ResetPlatform();
  StopService();
  StartService(kLimit);
  platform_ = std::make_unique<Platform>(socket_);
  for (int d = 0; d < kFolders; d++) {
    std::filesystem::create_directories(root_ + "/d" + std::to_string(d) + "/sub");
    for (int i = 0; i < kFiles; i++) {
      tavrel::testing::WriteFile(root_ + "/d" + std::to_string(d) + "/sub/f" + std::to_string(i),
                                 std::to_string(d) + ":" + std::to_string(i));
    }
  }
  // Every item looked up and stat'ed: the folders, "sub" in each, and the files.
  RunOut r = RunTool({"/usr/bin/find", root_, "-ls"});
  ASSERT_TRUE(r.exit.Success());
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + kFolders * (2 + kFiles));
  r = RunTool({"/usr/bin/find", root_, "-type", "f", "-exec", "/bin/cat", "{}", "+"});
  ASSERT_TRUE(r.exit.Success());
  EXPECT_EQ(r.out.size(), [] {
    size_t n = 0;
    for (int d = 0; d < kFolders; d++) {
      for (int i = 0; i < kFiles; i++) n += (std::to_string(d) + ":" + std::to_string(i)).size();
    }
    return n;
  }());

  // Items found again through a renamed folder, and through a folder
  // swapped for another of the same name.
  ASSERT_TRUE(RunTool({"/bin/mv", root_ + "/d59", root_ + "/moved"}).exit.Success());
  EXPECT_EQ(RunTool({"/bin/cat", root_ + "/moved/sub/f3"}).out, "59:3");
  ASSERT_TRUE(RunTool({"/bin/mv", root_ + "/d58/sub", root_ + "/d57/sub2"}).exit.Success());
  ASSERT_TRUE(RunTool({"/bin/mv", root_ + "/d57/sub", root_ + "/d58/sub"}).exit.Success());
  EXPECT_EQ(RunTool({"/bin/cat", root_ + "/d58/sub/f1"}).out, "57:1");
  EXPECT_EQ(RunTool({"/bin/cat", root_ + "/d57/sub2/f1"}).out, "58:1");
  struct stat st;
  EXPECT_EQ(stat((root_ + "/d57/sub").c_str(), &st), -1);
}

TEST_F(CloudFilesE2eTest, EnsureServiceAnswersFromARunningServiceOrStartsOne) {
  auto ctx = base::Context::Background();
  // Running: nothing is started.
  ASSERT_THAT(EnsureService(ctx, TAVREL_CLOUDFS_BIN, {}, socket_, 5s), tavrel::testing::IsOk());
  EXPECT_TRUE(service_.pid() > 0 && !service_.Ended());

  // A second socket nobody listens on: the program is started and answers.
  auto other = dir_ / "run" / "tavrel" / "other.sock";
  std::vector<std::string> args = {"--state", (dir_ / "state2").string(), "--socket", other.string()};
  ASSERT_THAT(EnsureService(ctx, TAVREL_CLOUDFS_BIN, args, other, 20s), tavrel::testing::IsOk());
  Platform p(other);
  SyncRootInfo info;
  EXPECT_EQ(p.GetSyncRootInfoByPath(root_, &info), HresultFromWin32(kErrorCloudFileNotUnderSyncRoot));
  // Stop it through its peer credentials.
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, other.c_str());
  ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ucred cred{};
  socklen_t len = sizeof cred;
  ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  ASSERT_GT(cred.pid, 0);
  ::kill(cred.pid, SIGTERM);
  auto deadline = Clock::now() + 20s;
  while (::kill(cred.pid, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(cred.pid, 0), 0);
}

// The error of a read-only open of path by a process of uid (0: opened).
int OpenErrorAs(uid_t uid, const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (uid != geteuid() && setresuid(uid, uid, uid) != 0) _exit(127);
    // A changed user leaves the process undumpable, which would bar it from
    // its own descriptors under /proc.
    if (prctl(PR_SET_DUMPABLE, 1) != 0) _exit(126);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(CloudFilesE2eTest, RootInfoAndTheBareFolderUnderneath) {
  SyncRootInfo info;
  ASSERT_EQ(platform_->GetSyncRootInfoByPath(root_ + "/anything", &info), kS_OK);
  EXPECT_EQ(info.root, root_);
  EXPECT_EQ(info.identity, "srv\x1frepo");
  EXPECT_EQ(info.provider_name, "Tavrel");
  EXPECT_FALSE(info.connected);
  EXPECT_EQ(platform_->GetSyncRootInfoByPath((dir_ / "outside").string(), &info),
            HresultFromWin32(kErrorCloudFileNotUnderSyncRoot));

  MakePlaceholder(root_, "e.bin", "tavrel.remote/v1:1:5:e.bin", 5);
  PlaceholderInfo p;
  ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/e.bin", &p), kS_OK);
  EXPECT_EQ(p.state, "empty");
  EXPECT_EQ(p.on_disk_data_size, 0);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/e.bin").c_str(), &st), 0);
  EXPECT_EQ(p.file_index, st.st_ino);
  // The binding seen through the mount is the backing one.
  auto backing_serial = VolumeSerial(dir_.path());
  ASSERT_TRUE(backing_serial.has_value());
  EXPECT_EQ(p.volume_serial, *backing_serial);
  base::UniqueFd through(open((root_ + "/e.bin").c_str(), O_PATH | O_CLOEXEC));
  auto binding = FileBinding(through.get());
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(*binding, std::to_string(*backing_serial) + ":" + std::to_string(st.st_ino));
  through.Reset();

  // Unmounted, the placeholder is a sparse file with mode 000.
  ASSERT_EQ(platform_->UnregisterSyncRoot(root_), kS_OK);
  EXPECT_FALSE(MountedAt(root_));
  ASSERT_EQ(stat((root_ + "/e.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(Attr(root_ + "/e.bin", "user.tavrel.placeholder"), "empty");
  // Mode 000 turns away its owner and every other user, but not root, who
  // reads past mode bits. The file is reached through a descriptor of it, so
  // only its own mode decides, not the folders above it.
  base::UniqueFd held(open((root_ + "/e.bin").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);
  const std::string via = "/proc/self/fd/" + std::to_string(held.get());
  if (geteuid() == 0) {
    EXPECT_EQ(OpenErrorAs(65534, via), EACCES);
    EXPECT_EQ(OpenErrorAs(0, via), 0);
    // The same road to a file anyone may read opens: the mode refused.
    { std::ofstream(root_ + "/open.txt") << "x"; }
    ASSERT_EQ(chmod((root_ + "/open.txt").c_str(), 0644), 0);
    base::UniqueFd readable(open((root_ + "/open.txt").c_str(), O_PATH | O_CLOEXEC));
    EXPECT_EQ(OpenErrorAs(65534, "/proc/self/fd/" + std::to_string(readable.get())), 0);
  } else {
    EXPECT_EQ(OpenErrorAs(geteuid(), via), EACCES);
  }
  EXPECT_EQ(platform_->UnregisterSyncRoot(root_), HresultFromWin32(kErrorNotACloudSyncRoot));
}

// A folder that is no sync root any more is made the user's own again:
// every attribute of the filter goes from it and from each item below it (a
// placeholder folder, a placeholder with all its bytes, a file written
// there, one pinned), read in the backing folder itself. A placeholder
// without its bytes keeps its record, which still says that its holes are
// no content. While the folder is a root, or lies in one, nothing is taken.
TEST_F(CloudFilesE2eTest, AFolderNoLongerARootIsClearedOfTheFiltersAttributesButThoseOfMissingBytes) {
  const std::string whole = "tavrel.remote/v1:1:5:d/whole.txt";
  contents_.Put(whole, "whole");
  MakePlaceholder(root_, "d", "tavrel.remote/v1:1:0:d", 0, true);
  MakePlaceholder(root_ + "/d", "whole.txt", whole, 5);
  MakePlaceholder(root_ + "/d", "remote.txt", "tavrel.remote/v1:1:6:d/remote.txt", 6);
  ConnectProvider();
  ASSERT_EQ(platform_->HydratePlaceholder(root_ + "/d/whole.txt", 20s), kS_OK);
  tavrel::testing::WriteFile(root_ + "/d/mine.txt", "mine");
  tavrel::testing::WriteFile(root_ + "/pinned.txt", "pinned");
  ASSERT_EQ(platform_->SetPinState(root_ + "/pinned.txt", kCfPinStatePinned), kS_OK);

  for (const std::string& served : {root_, root_ + "/d"}) {
    EXPECT_EQ(platform_->ForgetFolder(served), HresultFromWin32(kErrorBusy)) << served;
  }
  ASSERT_EQ(Attr(root_ + "/d/whole.txt", "user.tavrel.placeholder"), "full");

  ASSERT_EQ(platform_->UnregisterSyncRoot(root_), kS_OK);
  ASSERT_FALSE(MountedAt(root_));
  ASSERT_EQ(platform_->ForgetFolder(root_), kS_OK);
  const auto ours = [](const std::string& path) {
    std::vector<std::string> found;
    char names[4096];
    const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    EXPECT_GE(n, 0) << path;
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
      if (std::string_view(names + at).starts_with("user.tavrel.")) found.emplace_back(names + at);
    }
    return found;
  };
  for (const std::string rel : {"", "/d", "/d/whole.txt", "/d/mine.txt", "/pinned.txt"}) {
    EXPECT_EQ(ours(root_ + rel), std::vector<std::string>{}) << rel;
  }
  EXPECT_EQ(tavrel::testing::ReadFile(root_ + "/d/whole.txt"), "whole");
  EXPECT_EQ(Attr(root_ + "/d/remote.txt", "user.tavrel.placeholder"), "empty");
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/d/remote.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
}

const HRESULT kNotInSync = HresultFromWin32(kErrorCloudFileNotInSync);
const HRESULT kDehydrationDisallowed = HresultFromWin32(kErrorCloudFileDehydrationDisallowed);

// Updates of a dehydrated placeholder of 5 bytes, one case per fresh item.
TEST_F(CloudFilesE2eTest, UpdatePlaceholderFlagsDecideWhatChanges) {
  const std::string old_id = "tavrel.remote/v1:1:5:u.bin";
  const std::string new_id = "tavrel.remote/v1:2:9:u.bin";
  struct Case {
    const char* name;
    bool in_sync_before;
    std::optional<std::string> identity;
    std::optional<int64_t> size;
    uint32_t flags;
    bool stale_usn;
    HRESULT want;
    // What the item holds afterwards.
    std::string identity_after;
    int64_t size_after;
    bool in_sync_after;
  } cases[] = {
      {"verified in sync, new identity and size", true, new_id, 9, kCfUpdateFlagVerifyInSync | kCfUpdateFlagMarkInSync,
       false, kS_OK, new_id, 9, true},
      {"verified while not in sync", false, new_id, 9, kCfUpdateFlagVerifyInSync | kCfUpdateFlagMarkInSync, false,
       kNotInSync, old_id, 5, false},
      {"no metadata keeps the size", true, new_id, std::nullopt, kCfUpdateFlagClearInSync | kCfUpdateFlagAlwaysFull,
       false, kS_OK, new_id, 5, false},
      {"marked without verification", false, std::nullopt, 3, kCfUpdateFlagMarkInSync, false, kS_OK, old_id, 3, true},
      {"mark and clear at once", true, new_id, std::nullopt, kCfUpdateFlagMarkInSync | kCfUpdateFlagClearInSync, false,
       kE_INVALIDARG, old_id, 5, true},
      {"a flag the layer does not serve", true, new_id, std::nullopt, 0x4, false, kE_INVALIDARG, old_id, 5, true},
      {"an older change number", true, new_id, std::nullopt, kCfUpdateFlagNone, true, HresultFromWin32(kErrorRetry),
       old_id, 5, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "u" + std::to_string(n++) + ".bin";
    std::string path = root_ + "/" + name;
    MakePlaceholder(root_, name, old_id, 5);
    ASSERT_EQ(platform_->SetInSyncState(path, c.in_sync_before, 0), kS_OK);
    PlaceholderInfo before;
    ASSERT_EQ(platform_->GetPlaceholderInfo(path, &before), kS_OK);
    PlaceholderUpdate u;
    u.identity = c.identity;
    u.size = c.size;
    u.flags = c.flags;
    u.usn = c.stale_usn ? before.usn - 1 : before.usn;
    int64_t new_usn = 0;
    EXPECT_EQ(platform_->UpdatePlaceholder(path, u, &new_usn), c.want);
    PlaceholderInfo after;
    ASSERT_EQ(platform_->GetPlaceholderInfo(path, &after), kS_OK);
    EXPECT_EQ(after.identity, c.identity_after);
    EXPECT_EQ(after.size, c.size_after);
    EXPECT_EQ(after.in_sync, c.in_sync_after);
    EXPECT_EQ(after.state, "empty");
    if (c.want == kS_OK) {
      EXPECT_GT(new_usn, before.usn);
      EXPECT_EQ(after.usn, new_usn);
    } else {
      EXPECT_EQ(after.usn, before.usn);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size_after);  // the mount shows the new size at once
  }
  // The form with a change-number guard only.
  MakePlaceholder(root_, "g.bin", old_id, 5);
  PlaceholderInfo g;
  ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/g.bin", &g), kS_OK);
  EXPECT_EQ(platform_->UpdatePlaceholder(root_ + "/g.bin", new_id, g.usn + 1), HresultFromWin32(kErrorRetry));
  EXPECT_EQ(platform_->UpdatePlaceholder(root_ + "/g.bin", new_id, g.usn), kS_OK);
  ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/g.bin", &g), kS_OK);
  EXPECT_EQ(g.identity, new_id);
  tavrel::testing::WriteFile(root_ + "/plain.txt", "plain");
  EXPECT_EQ(platform_->UpdatePlaceholder(root_ + "/plain.txt", PlaceholderUpdate{}),
            HresultFromWin32(kErrorNotACloudFile));
}

// A write through the mount between the provider's look and its update is
// kept: the verified update fails and the user's bytes stay.
TEST_F(CloudFilesE2eTest, AVerifiedUpdateLosesNoChangeMadeMeanwhile) {
  const std::string id = "tavrel.remote/v1:1:5:v.txt";
  contents_.Put(id, "hello");
  MakePlaceholder(root_, "v.txt", id, 5);
  ConnectProvider();
  std::string path = root_ + "/v.txt";
  ASSERT_EQ(platform_->HydratePlaceholder(path, 20s), kS_OK);
  ASSERT_EQ(platform_->SetInSyncState(path, true, 0), kS_OK);
  tavrel::testing::WriteFile(dir_ / "outside" / "mine", "mine!");
  ASSERT_TRUE(RunTool({"/bin/cp", (dir_ / "outside" / "mine").string(), path}).exit.Success());

  PlaceholderUpdate u;
  u.identity = "tavrel.remote/v1:2:5:v.txt";
  u.size = 5;
  u.flags = kCfUpdateFlagVerifyInSync | kCfUpdateFlagMarkInSync;
  EXPECT_EQ(platform_->UpdatePlaceholder(path, u), kNotInSync);
  EXPECT_EQ(RunTool({"/bin/cat", path}).out, "mine!");
  PlaceholderInfo info;
  ASSERT_EQ(platform_->GetPlaceholderInfo(path, &info), kS_OK);
  EXPECT_EQ(info.identity, id);
  EXPECT_FALSE(info.in_sync);
}

// A size on an update of a full file: bytes past it go; a larger size adds
// bytes that are not local, which a read then fetches.
TEST_F(CloudFilesE2eTest, AnUpdatedSizeCutsOrAddsBytesThatAreNotLocal) {
  const std::string id = "tavrel.remote/v1:1:11:s.txt";
  contents_.Put(id, "hello world");
  MakePlaceholder(root_, "s.txt", id, 11);
  ConnectProvider();
  std::string path = root_ + "/s.txt";
  ASSERT_EQ(platform_->HydratePlaceholder(path, 20s), kS_OK);
  EXPECT_EQ(RunTool({"/bin/cat", path}).out, "hello world");

  PlaceholderUpdate cut;
  cut.size = 5;
  ASSERT_EQ(platform_->UpdatePlaceholder(path, cut), kS_OK);
  PlaceholderInfo info;
  ASSERT_EQ(platform_->GetPlaceholderInfo(path, &info), kS_OK);
  EXPECT_EQ(info.state, "full");
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(RunTool({"/bin/cat", path}).out, "hello");

  const std::string grown = "tavrel.remote/v1:2:8:s.txt";
  contents_.Put(grown, "HELLOabc");
  PlaceholderUpdate grow;
  grow.identity = grown;
  grow.size = 8;
  ASSERT_EQ(platform_->UpdatePlaceholder(path, grow), kS_OK);
  ASSERT_EQ(platform_->GetPlaceholderInfo(path, &info), kS_OK);
  EXPECT_EQ(info.state, "partial");
  EXPECT_EQ(info.size, 8);
  EXPECT_EQ(info.on_disk_data_size, 5);
  size_t fetches = rec_.Of("fetch").size();
  // The local bytes stay; only the added ones come from the provider.
  EXPECT_EQ(RunTool({"/bin/cat", path}).out, "helloabc");
  EXPECT_EQ(rec_.Of("fetch").size(), fetches + 1);
  ASSERT_EQ(platform_->GetPlaceholderInfo(path, &info), kS_OK);
  EXPECT_EQ(info.state, "full");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(CloudFilesE2eTest, AnAlwaysFullItemRefusesDehydration) {
  tavrel::testing::WriteFile(root_ + "/plain.txt", "local");
  tavrel::testing::WriteFile(root_ + "/other.txt", "other");
  ASSERT_EQ(platform_->ConvertToPlaceholder(root_ + "/plain.txt", "tavrel.local/v1",
                                            kCfConvertFlagMarkInSync | kCfConvertFlagAlwaysFull),
            kS_OK);
  ASSERT_EQ(platform_->ConvertToPlaceholder(root_ + "/other.txt", "tavrel.local/v1", kCfConvertFlagMarkInSync), kS_OK);
  EXPECT_EQ(platform_->ConvertToPlaceholder(root_ + "/other.txt", "x", 0x2), kE_INVALIDARG);
  PlaceholderInfo info;
  ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/plain.txt", &info), kS_OK);
  EXPECT_TRUE(info.in_sync);
  EXPECT_EQ(info.state, "full");
  EXPECT_EQ(platform_->DehydratePlaceholder(root_ + "/plain.txt", 0), kDehydrationDisallowed);
  EXPECT_EQ(RunTool({"/bin/cat", root_ + "/plain.txt"}).out, "local");
  ASSERT_TRUE(OpenNowhere(*platform_, root_ + "/other.txt"));  // the write's open
  EXPECT_EQ(platform_->DehydratePlaceholder(root_ + "/other.txt", 0), kS_OK);

  // An update that asks for it does the same for a remote placeholder.
  const std::string id = "tavrel.remote/v1:1:4:r.bin";
  contents_.Put(id, "data");
  MakePlaceholder(root_, "r.bin", id, 4);
  ConnectProvider();
  ASSERT_EQ(platform_->HydratePlaceholder(root_ + "/r.bin", 20s), kS_OK);
  PlaceholderUpdate u;
  u.identity = "tavrel.local/v1";
  u.flags = kCfUpdateFlagClearInSync | kCfUpdateFlagAlwaysFull;
  ASSERT_EQ(platform_->UpdatePlaceholder(root_ + "/r.bin", u), kS_OK);
  EXPECT_EQ(platform_->DehydratePlaceholder(root_ + "/r.bin", 0), kDehydrationDisallowed);
  // Turned back into a plain file and converted again, it may go.
  ASSERT_EQ(platform_->RevertPlaceholder(root_ + "/r.bin"), kS_OK);
  ASSERT_EQ(platform_->ConvertToPlaceholder(root_ + "/r.bin", id, kCfConvertFlagNone), kS_OK);
  EXPECT_EQ(platform_->DehydratePlaceholder(root_ + "/r.bin", 0), kS_OK);
}

TEST_F(CloudFilesE2eTest, SyncRootInfoByHandleShowsTheProviderStatus) {
  tavrel::testing::WriteFile(root_ + "/in.txt", "in");
  tavrel::testing::WriteFile(dir_ / "outside" / "out.txt", "out");
  base::UniqueFd root_fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  base::UniqueFd item_fd(open((root_ + "/in.txt").c_str(), O_PATH | O_CLOEXEC));
  base::UniqueFd out_fd(open((dir_ / "outside" / "out.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(root_fd && item_fd && out_fd);
  struct stat root_st;
  ASSERT_EQ(fstat(root_fd.get(), &root_st), 0);

  SyncRootInfo info;
  EXPECT_EQ(platform_->GetSyncRootInfoByHandle(out_fd.get(), &info), HresultFromWin32(kErrorCloudFileNotUnderSyncRoot));
  EXPECT_EQ(platform_->GetSyncRootInfoByHandle(-1, &info), HresultFromErrno(EBADF));
  ASSERT_EQ(platform_->GetSyncRootInfoByHandle(item_fd.get(), &info), kS_OK);
  EXPECT_EQ(info.root, root_);
  EXPECT_EQ(info.sync_root_file_index, root_st.st_ino);
  EXPECT_EQ(info.provider_name, "Tavrel");
  EXPECT_EQ(info.provider_version, "1");
  EXPECT_EQ(info.identity, "srv\x1frepo");
  EXPECT_EQ(info.provider_status, kCfProviderStatusDisconnected);
  EXPECT_EQ(SyncRootInfoSize(SyncRootInfoClass::kBasic, info), 8u);
  EXPECT_EQ(SyncRootInfoSize(SyncRootInfoClass::kProvider, info), 1028u);
  EXPECT_EQ(SyncRootInfoSize(SyncRootInfoClass::kStandard, info), 1056u + 8u);  // "srv", 0x1f, "repo"

  ConnectProvider();
  ASSERT_EQ(platform_->GetSyncRootInfoByHandle(root_fd.get(), &info), kS_OK);
  EXPECT_EQ(info.sync_root_file_index, root_st.st_ino);
  EXPECT_TRUE(info.connected);
  EXPECT_EQ(info.provider_status, kCfProviderStatusDisconnected);  // not said yet
  ASSERT_EQ(platform_->UpdateSyncProviderStatus(key_, kCfProviderStatusIdle), kS_OK);
  EXPECT_EQ(platform_->UpdateSyncProviderStatus(key_, 0x3), kE_INVALIDARG);
  ASSERT_EQ(platform_->GetSyncRootInfoByHandle(item_fd.get(), &info), kS_OK);
  EXPECT_EQ(info.provider_status, kCfProviderStatusIdle);
  ASSERT_EQ(platform_->GetSyncRootInfoByPath(root_, &info), kS_OK);
  EXPECT_EQ(info.provider_status, kCfProviderStatusIdle);

  // A renamed item is found under its new name.
  base::UniqueFd moved(open((root_ + "/in.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(moved);
  ASSERT_EQ(rename((root_ + "/in.txt").c_str(), (root_ + "/in2.txt").c_str()), 0);
  ASSERT_EQ(platform_->GetSyncRootInfoByHandle(moved.get(), &info), kS_OK);  // found by its new name
  // So is a descriptor the service handed over (of the folder underneath).
  std::unique_ptr<ProtectedHandle> held;
  ASSERT_EQ(platform_->OpenFileWithOplock(root_ + "/in2.txt", kCfOpenFileFlagNone, &held), kS_OK);
  ASSERT_EQ(platform_->GetSyncRootInfoByHandle(held->fd(), &info), kS_OK);
  EXPECT_EQ(info.root, root_);
  EXPECT_EQ(held->Close(), kS_OK);

  ASSERT_EQ(platform_->DisconnectSyncRoot(key_), kS_OK);
  EXPECT_EQ(platform_->UpdateSyncProviderStatus(key_, kCfProviderStatusIdle), kE_INVALIDARG);
  ASSERT_EQ(platform_->GetSyncRootInfoByHandle(item_fd.get(), &info), kS_OK);
  EXPECT_EQ(info.provider_status, kCfProviderStatusDisconnected);

  PlatformInfo pi;
  ASSERT_EQ(GetPlatformInfo(&pi), kS_OK);
  EXPECT_EQ(pi.build_number, kPlatformInfo.build_number);
  EXPECT_EQ(pi.revision_number, kPlatformInfo.revision_number);
  EXPECT_EQ(GetPlatformInfo(nullptr), kE_INVALIDARG);
}

TEST_F(CloudFilesE2eTest, PlaceholderStateBitsComeWithoutAFetch) {
  MakePlaceholder(root_, "empty.bin", "tavrel.remote/v1:1:10:empty.bin", 10);
  MakePlaceholder(root_, "zero.bin", "tavrel.remote/v1:1:0:zero.bin", 0);
  MakePlaceholder(root_, "dir", "tavrel.remote/v1:1:0:dir", 0, true);
  tavrel::testing::WriteFile(root_ + "/plain.txt", "plain");
  tavrel::testing::WriteFile(dir_ / "outside" / "out.txt", "out");
  ASSERT_EQ(symlink("empty.bin", (root_ + "/link").c_str()), 0);
  ConnectProvider();
  struct Case {
    std::string path;
    uint32_t want;
  } cases[] = {
      {root_, kCfPlaceholderStatePlaceholder | kCfPlaceholderStateSyncRoot},
      {root_ + "/empty.bin", kCfPlaceholderStatePlaceholder | kCfPlaceholderStatePartiallyOnDisk},
      {root_ + "/zero.bin", kCfPlaceholderStatePlaceholder},
      {root_ + "/dir", kCfPlaceholderStatePlaceholder},
      {root_ + "/plain.txt", kCfPlaceholderStateNoStates},
      {root_ + "/link", kCfPlaceholderStateNoStates},  // the link itself, not its target
      {(dir_ / "outside" / "out.txt").string(), kCfPlaceholderStateNoStates},
      {root_ + "/missing", kCfPlaceholderStateInvalid},
      {(dir_ / "outside" / "missing").string(), kCfPlaceholderStateInvalid},
      {root_ + "/../root/plain.txt", kCfPlaceholderStateInvalid},  // only clean paths are named
  };
  for (const auto& c : cases) EXPECT_EQ(platform_->GetPlaceholderState(c.path), c.want) << c.path;
  EXPECT_TRUE(rec_.Of("fetch").empty());
  EXPECT_EQ(Attr(root_ + "/empty.bin", "user.tavrel.placeholder"), "empty");
}

// A file time of a whole second, and that second as the mount shows it.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;
int64_t FileTimeOfSecond(int64_t unix_sec) { return kFileTimeUnixEpoch + unix_sec * 10000000; }

// The creation time, the kept attribute bits and the pin state live in the
// filter for every kind of item: they read back as set, move with a rename
// inside the root and outlast a restart of the platform. Read-only is the
// word's bit only: the mode and writes through the mount stay as they were.
TEST_F(CloudFilesE2eTest, BasicInfoAndPinStateOutlastARenameAndARestart) {
  ConnectProvider();
  std::vector<PlaceholderCreateInfo> items(2);
  items[0] = {.relative_name = "p.bin", .identity = "tavrel.remote/v1:1:10:p.bin", .size = 10, .mark_in_sync = true};
  items[1] = {.relative_name = "d", .identity = "tavrel.remote/v1:1:0:d", .directory = true, .mark_in_sync = true};
  items[1].mode = 0755;
  ASSERT_EQ(platform_->CreatePlaceholders(root_, items), kS_OK);
  tavrel::testing::WriteFile(root_ + "/plain.txt", "plain");
  tavrel::testing::WriteFile(root_ + "/untouched.txt", "u");
  ASSERT_EQ(mkdir((root_ + "/pd").c_str(), 0755), 0);
  constexpr uint32_t kRHS = kFileAttributeReadonly | kFileAttributeHidden | kFileAttributeSystem;
  struct Case {
    std::string name;     // below the root; "" is the root itself
    std::string renamed;  // where mv takes it inside the root ("" stays)
    uint32_t set_attributes;
    uint32_t pin;
    uint32_t want_attributes;  // read back, pin bits included
    bool placeholder;
  } cases[] = {
      {"p.bin", "pd/p2.bin", kRHS | kFileAttributeNormal, kCfPinStatePinned,
       kRHS | kFileAttributeReparsePoint | kFileAttributeRecallOnDataAccess | kFileAttributePinned, true},
      {"plain.txt", "pd/plain2.txt", kFileAttributeReadonly | kFileAttributeArchive, kCfPinStateUnpinned,
       kFileAttributeReadonly | kFileAttributeArchive | kFileAttributeUnpinned, false},
      {"d", "d2", kFileAttributeDirectory | kFileAttributeReadonly, kCfPinStateInherit,
       kFileAttributeDirectory | kFileAttributeReadonly | kFileAttributeReparsePoint, true},
      {"", "", kFileAttributeHidden, kCfPinStateExcluded,
       kFileAttributeDirectory | kFileAttributeHidden | kFileAttributeReparsePoint, false},
  };
  auto at = [&](const std::string& rel) { return rel.empty() ? root_ : root_ + "/" + rel; };
  std::map<std::string, FileBasicInfo> want;
  for (const Case& c : cases) {
    SCOPED_TRACE("item '" + c.name + "'");
    const int64_t second = 1500000000 + static_cast<int64_t>(&c - cases) * 1000;
    PlaceholderInfo before;
    platform_->GetPlaceholderInfo(at(c.name), &before);
    FileBasicInfo set{.creation_time = FileTimeOfSecond(second) + 1234567,
                      .last_access_time = FileTimeOfSecond(second + 1),
                      .last_write_time = FileTimeOfSecond(second + 2),
                      .change_time = 0,
                      .file_attributes = c.set_attributes};
    ASSERT_EQ(platform_->SetFileBasicInfo(at(c.name), set), kS_OK);
    ASSERT_EQ(platform_->SetPinState(at(c.name), c.pin), kS_OK);
    PlaceholderInfo after;
    platform_->GetPlaceholderInfo(at(c.name), &after);
    EXPECT_GT(after.usn, before.usn);
    EXPECT_EQ(after.pin_state, c.pin);
    EXPECT_EQ(after.kept_attributes, c.set_attributes & kFileAttributesKept);
    if (c.placeholder) {
      EXPECT_TRUE(before.in_sync);
      EXPECT_FALSE(after.in_sync) << "a change of the basic information leaves sync";
    }
    // The mount shows the new write time at once, and the mode as it was.
    struct stat st;
    ASSERT_EQ(stat(at(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, second + 2);
    EXPECT_EQ(st.st_mode & 0222, 0200u);
    want[c.renamed.empty() ? c.name : c.renamed] = {set.creation_time, set.last_access_time, set.last_write_time, 0,
                                                    c.want_attributes};
  }
  // Read-only does not refuse a write through the mount.
  ASSERT_TRUE(RunTool({"/bin/sh", "-c", "printf more >> " + root_ + "/plain.txt"}).exit.Success());
  want["pd/plain2.txt"].last_write_time = 0;  // the write moved it
  want[""].last_write_time = 0;               // and so do the renames inside the root
  // A change of nothing changes nothing, not even the change number.
  PlaceholderInfo u1, u2;
  platform_->GetPlaceholderInfo(root_ + "/untouched.txt", &u1);
  EXPECT_EQ(platform_->SetFileBasicInfo(root_ + "/untouched.txt", FileBasicInfo{}), kS_OK);
  platform_->GetPlaceholderInfo(root_ + "/untouched.txt", &u2);
  EXPECT_EQ(u2.usn, u1.usn);
  FileBasicInfo fresh;
  ASSERT_EQ(platform_->GetFileBasicInfo(root_ + "/untouched.txt", &fresh), kS_OK);
  EXPECT_GT(fresh.creation_time, kFileTimeUnixEpoch);
  EXPECT_EQ(fresh.file_attributes, kFileAttributeNormal);
  want["untouched.txt"] = fresh;
  // The kept values are the filter's: nobody sets them through the mount.
  EXPECT_NE(setxattr((root_ + "/plain.txt").c_str(), "user.tavrel.pin", "1", 1, 0), 0);
  EXPECT_EQ(errno, EPERM);

  for (const Case& c : cases) {
    if (c.renamed.empty()) continue;
    ASSERT_TRUE(RunTool({"/bin/mv", at(c.name), at(c.renamed)}).exit.Success()) << c.name;
  }
  auto check = [&](const char* when) {
    for (const auto& [rel, w] : want) {
      SCOPED_TRACE(std::string(when) + ": '" + rel + "'");
      FileBasicInfo got;
      ASSERT_EQ(platform_->GetFileBasicInfo(at(rel), &got), kS_OK);
      EXPECT_EQ(got.creation_time, w.creation_time);
      EXPECT_EQ(got.file_attributes, w.file_attributes);
      if (w.last_write_time != 0) {
        EXPECT_EQ(got.last_write_time, w.last_write_time);
        EXPECT_EQ(got.last_access_time, w.last_access_time);
      }
    }
  };
  check("renamed");
  ResetPlatform();
  StopService();
  StartService();
  platform_ = std::make_unique<Platform>(socket_);
  ASSERT_TRUE(MountedAt(root_));
  check("restarted");
}

// A placeholder read in its middle holds on disk only the bytes its
// provider sent for that read, and the range listing names exactly them.
TEST_F(CloudFilesE2eTest, RangeInfoListsTheBytesAPartialReadBrought) {
  constexpr int64_t kSize = 8 << 20, kChunk = 2 << 20;
  const std::string id = "tavrel.remote/v1:1:8388608:r.bin";
  contents_.Put(id, Content(kSize));
  MakePlaceholder(root_, "r.bin", id, kSize);
  // Sends only one chunk from where a read starts, then fails the rest.
  CallbackTable cb;
  cb.fetch_data = [this](const CallbackInfo& i, const CallbackParameters& p) {
    rec_.Add("fetch", i, p);
    const int64_t end = std::min(p.required_offset + kChunk, p.required_offset + p.required_length);
    EXPECT_EQ(platform_->ExecuteTransferData(
                  i.connection_key, i.transfer_key, kStatusSuccess, p.required_offset,
                  std::string_view(*contents_.Get(i.identity)).substr(p.required_offset, end - p.required_offset)),
              kS_OK);
    if (end < p.required_offset + p.required_length) {
      platform_->ExecuteTransferData(i.connection_key, i.transfer_key, kStatusUnsuccessful, end, "");
    }
    rec_.Add("fetch-done", i, p);
  };
  ASSERT_EQ(platform_->ConnectSyncRoot(root_, cb, &key_), kS_OK);
  const std::string path = root_ + "/r.bin";
  std::vector<FileRange> ranges;
  ASSERT_EQ(platform_->GetPlaceholderRangeInfo(path, kCfPlaceholderRangeInfoOnDisk, 0, kCfEof, 2, &ranges), kS_OK);
  EXPECT_TRUE(ranges.empty());

  constexpr int64_t kFirst = 1 << 20, kSecond = 5 << 20;
  {
    base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_EQ(posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM), 0);  // no read ahead of what is asked
    for (int64_t at : {kFirst, kSecond}) {
      char buf[4096];
      ASSERT_EQ(pread(fd.get(), buf, sizeof buf, at), static_cast<ssize_t>(sizeof buf)) << std::strerror(errno);
      EXPECT_EQ(std::string(buf, sizeof buf), contents_.Get(id)->substr(at, sizeof buf));
    }
  }
  ASSERT_EQ(platform_->GetPlaceholderRangeInfo(path, kCfPlaceholderRangeInfoOnDisk, 0, kCfEof, 2, &ranges), kS_OK);
  ASSERT_EQ(ranges.size(), 2u);
  PlaceholderInfo info;
  ASSERT_EQ(platform_->GetPlaceholderInfo(path, &info), kS_OK);
  EXPECT_EQ(info.state, "partial");
  EXPECT_EQ(info.on_disk_data_size, ranges[0].length + ranges[1].length);
  int64_t read_at[] = {kFirst, kSecond};
  for (size_t n = 0; n < 2; n++) {
    // Each begins at or before its read, covers it, and is what the provider sent.
    EXPECT_GT(ranges[n].offset, n == 0 ? 0 : ranges[0].offset + ranges[0].length);
    EXPECT_LE(ranges[n].offset, read_at[n]);
    EXPECT_GE(ranges[n].offset + ranges[n].length, read_at[n] + 4096);
    EXPECT_EQ(ranges[n].length, kChunk);
  }
  // A window cuts the ranges; a buffer with room for one says there is more.
  struct Case {
    int64_t offset, length;
    size_t capacity;
    HRESULT hr;
    std::vector<FileRange> want;
  } cases[] = {
      {ranges[0].offset + 100, 50, 2, kS_OK, {{ranges[0].offset + 100, 50}}},
      {0, ranges[0].offset, 2, kS_OK, {}},
      {ranges[1].offset + 10, kCfEof, 2, kS_OK, {{ranges[1].offset + 10, kChunk - 10}}},
      {0, kCfEof, 1, HresultFromWin32(kErrorMoreData), {ranges[0]}},
      {kSize, kCfEof, 2, kS_OK, {}},
  };
  for (const auto& c : cases) {
    std::vector<FileRange> got;
    EXPECT_EQ(
        platform_->GetPlaceholderRangeInfo(path, kCfPlaceholderRangeInfoOnDisk, c.offset, c.length, c.capacity, &got),
        c.hr)
        << c.offset << "+" << c.length;
    EXPECT_EQ(got, c.want) << c.offset << "+" << c.length;
  }
  // A placeholder with all its bytes is one range.
  tavrel::testing::WriteFile(root_ + "/whole.txt", "0123456789");
  ASSERT_EQ(platform_->ConvertToPlaceholder(root_ + "/whole.txt", "tavrel.remote/v1:1:10:w", kCfConvertFlagNone),
            kS_OK);
  ASSERT_EQ(
      platform_->GetPlaceholderRangeInfo(root_ + "/whole.txt", kCfPlaceholderRangeInfoOnDisk, 0, kCfEof, 2, &ranges),
      kS_OK);
  EXPECT_EQ(ranges, (std::vector<FileRange>{{0, 10}}));
}

TEST_F(CloudFilesE2eTest, ItemStateCallsRefuseItemsOutsideARootAndBadArguments) {
  MakePlaceholder(root_, "dir", "tavrel.remote/v1:1:0:dir", 0, true);
  tavrel::testing::WriteFile(root_ + "/plain.txt", "plain");
  tavrel::testing::WriteFile(dir_ / "outside" / "out.txt", "out");
  ASSERT_EQ(symlink("plain.txt", (root_ + "/link").c_str()), 0);
  const std::string outside = (dir_ / "outside" / "out.txt").string();
  const HRESULT kNotUnderRoot = HresultFromWin32(kErrorCloudFileNotUnderSyncRoot);
  const HRESULT kNotFound = HresultFromWin32(kErrorFileNotFound);
  std::vector<FileRange> ranges;
  FileBasicInfo basic;
  auto pin = [&](const std::string& p, uint32_t state, uint32_t flags = 0) {
    return platform_->SetPinState(p, state, flags);
  };
  auto range = [&](const std::string& p, uint32_t info_class = kCfPlaceholderRangeInfoOnDisk, int64_t offset = 0) {
    return platform_->GetPlaceholderRangeInfo(p, info_class, offset, kCfEof, 2, &ranges);
  };
  auto set = [&](const std::string& p, FileBasicInfo info) { return platform_->SetFileBasicInfo(p, info); };
  const FileBasicInfo hidden{.file_attributes = kFileAttributeHidden};
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT want;
  } cases[] = {
      {"pin outside", [&] { return pin(outside, kCfPinStatePinned); }, kNotUnderRoot},
      {"range outside", [&] { return range(outside); }, kNotUnderRoot},
      {"get basic outside", [&] { return platform_->GetFileBasicInfo(outside, &basic); }, kNotUnderRoot},
      {"set basic outside", [&] { return set(outside, hidden); }, kNotUnderRoot},
      {"pin missing", [&] { return pin(root_ + "/missing", kCfPinStatePinned); }, kNotFound},
      {"get basic missing", [&] { return platform_->GetFileBasicInfo(root_ + "/missing", &basic); }, kNotFound},
      {"unclean path", [&] { return set(root_ + "/../root/plain.txt", hidden); }, kE_INVALIDARG},
      {"pin state 5", [&] { return pin(root_ + "/plain.txt", 5); }, kE_INVALIDARG},
      {"recursive pin", [&] { return pin(root_ + "/dir", kCfPinStatePinned, 1); }, kE_INVALIDARG},
      {"pin a link", [&] { return pin(root_ + "/link", kCfPinStatePinned); }, HresultFromWin32(kErrorNotSupported)},
      {"negative time", [&] { return set(root_ + "/plain.txt", {.creation_time = -1}); }, kE_INVALIDARG},
      {"validated ranges", [&] { return range(root_ + "/plain.txt", kCfPlaceholderRangeInfoValidated); },
       kE_INVALIDARG},
      {"negative offset", [&] { return range(root_ + "/plain.txt", kCfPlaceholderRangeInfoOnDisk, -1); },
       kE_INVALIDARG},
      {"ranges of a folder", [&] { return range(root_ + "/dir"); }, kE_INVALIDARG},
      {"ranges of a plain file", [&] { return range(root_ + "/plain.txt"); }, HresultFromWin32(kErrorNotACloudFile)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
  // Nothing was kept for the items the refused calls named.
  PlaceholderInfo info;
  platform_->GetPlaceholderInfo(root_ + "/plain.txt", &info);
  EXPECT_EQ(info.pin_state, kCfPinStateUnspecified);
  EXPECT_EQ(info.kept_attributes, 0u);
  EXPECT_EQ(Attr(outside, "user.tavrel.attributes"), "<" + std::string(std::strerror(ENODATA)) + ">");
}

// The sockets this process holds open.
size_t OwnSockets() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) n++;
  }
  return n;
}

// The calls that are not a provider's share one kept connection; a service
// that went away and came back is reached again on the next call, and one
// that is away answers as before.
TEST_F(CloudFilesE2eTest, CallsShareOneConnectionWhichIsMadeAgainAfterTheServiceRestarts) {
  platform_ = std::make_unique<Platform>(socket_);
  const size_t before = OwnSockets();
  for (int i = 0; i < 20; i++) {
    SyncRootInfo info;
    ASSERT_EQ(platform_->GetSyncRootInfoByPath(root_, &info), kS_OK);
    EXPECT_EQ(platform_->GetPlaceholderState(root_), kCfPlaceholderStatePlaceholder | kCfPlaceholderStateSyncRoot);
  }
  EXPECT_EQ(OwnSockets(), before + 1);

  StopService(/*kill=*/true);
  SyncRootInfo info;
  EXPECT_EQ(platform_->GetSyncRootInfoByPath(root_, &info), HresultFromWin32(kErrorCloudFileProviderNotRunning));
  StartService();
  ASSERT_TRUE(MountedAt(root_));
  MakePlaceholder(root_, "after.txt", "tavrel.remote/v1:1:3:after.txt", 3);
  PlaceholderInfo p;
  EXPECT_EQ(platform_->GetPlaceholderInfo(root_ + "/after.txt", &p), kS_OK);
  EXPECT_EQ(p.identity, "tavrel.remote/v1:1:3:after.txt");
  ResetPlatform();
  EXPECT_EQ(OwnSockets(), before);
}

PlaceholderCreateInfo FileItem(const std::string& name, int64_t size, bool directory = false) {
  PlaceholderCreateInfo item;
  item.relative_name = name;
  item.identity = "id:" + name;
  item.size = size;
  item.mode = directory ? 0755 : 0640;
  item.directory = directory;
  return item;
}

// Every field of the two answers, for comparing readings whole.
std::string Whole(HRESULT root_result, const SyncRootInfo& r, HRESULT info_result, const PlaceholderInfo& i) {
  std::string out = "root " + std::to_string(root_result);
  if (root_result == kS_OK) {
    out += " " + r.root + "|" + r.identity + "|" + r.provider_name + "|" + r.provider_version + "|" +
           std::to_string(r.volume_serial) + "|" + std::to_string(r.sync_root_file_index) + "|" +
           std::to_string(r.connected) + "|" + std::to_string(r.provider_status);
  }
  out += "; info " + std::to_string(info_result);
  // A plain item's answer still carries its size, change number and index.
  if (info_result == kS_OK || info_result == HresultFromWin32(kErrorNotACloudFile)) {
    out += " " + std::to_string(i.directory) + "|" + i.state + "|" + i.identity + "|" + std::to_string(i.in_sync) +
           "|" + std::to_string(i.size) + "|" + std::to_string(i.on_disk_data_size) + "|" + std::to_string(i.usn) +
           "|" + std::to_string(i.volume_serial) + "|" + std::to_string(i.file_index) + "|" +
           std::to_string(i.pin_state) + "|" + std::to_string(i.kept_attributes);
  }
  return out;
}

// Readings of many open items are each what the root's and the
// placeholder's single calls answer, whatever the item, across requests.
TEST_F(CloudFilesE2eTest, ReadingsOfManyItemsAreEachWhatTheSingleCallsAnswer) {
  ConnectProvider();
  MakePlaceholder(root_, "remote.txt", "tavrel.remote/v1:1:5:remote.txt", 5);
  MakePlaceholder(root_, "folder", "tavrel.remote/v1:1:0:folder", 0, true);
  tavrel::testing::WriteFile(root_ + "/plain.txt", "plain");
  ASSERT_EQ(platform_->SetPinState(root_ + "/plain.txt", kCfPinStatePinned), kS_OK);
  tavrel::testing::WriteFile(root_ + "/converted.txt", "mine");
  ASSERT_EQ(platform_->ConvertToPlaceholder(root_ + "/converted.txt", "local", kCfConvertFlagMarkInSync), kS_OK);
  tavrel::testing::WriteFile(dir_ / "outside" / "out.txt", "out");
  tavrel::testing::WriteFile(root_ + "/gone.txt", "opened, then deleted");
  std::vector<std::string> paths = {root_,
                                    root_ + "/remote.txt",
                                    root_ + "/folder",
                                    root_ + "/plain.txt",
                                    root_ + "/converted.txt",
                                    (dir_ / "outside" / "out.txt").string(),
                                    root_ + "/gone.txt"};
  std::vector<PlaceholderCreateInfo> many;
  for (size_t i = 0; i < kItemReadingsPerRequest + 3; i++) many.push_back(FileItem("many-" + std::to_string(i), 3));
  ASSERT_EQ(platform_->CreatePlaceholders(root_, many), kS_OK);
  for (const auto& item : many) paths.push_back(root_ + "/" + item.relative_name);
  std::vector<base::UniqueFd> held;
  std::vector<int> fds;
  for (const std::string& p : paths) {
    held.emplace_back(open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(held.back()) << p;
    fds.push_back(held.back().get());
  }
  ASSERT_EQ(unlink((root_ + "/gone.txt").c_str()), 0);
  fds.push_back(-1);  // a descriptor that is not open

  std::vector<ItemReading> readings;
  ASSERT_EQ(platform_->GetItemReadings(fds, &readings), kS_OK);
  ASSERT_EQ(readings.size(), fds.size());
  for (size_t i = 0; i < fds.size(); i++) {
    SyncRootInfo root;
    PlaceholderInfo info;
    const HRESULT root_result = platform_->GetSyncRootInfoByHandle(fds[i], &root);
    std::string path;
    HRESULT info_result = GetFinalPathName(fds[i], &path);
    if (info_result == kS_OK) info_result = platform_->GetPlaceholderInfo(path, &info);
    const ItemReading& r = readings[i];
    EXPECT_EQ(Whole(r.root_result, r.root, r.info_result, r.info), Whole(root_result, root, info_result, info))
        << (i < paths.size() ? paths[i] : "closed");
  }
  // The table holds the kinds it names.
  EXPECT_EQ(readings[0].root_result, kS_OK);
  EXPECT_TRUE(readings[0].root.connected);
  EXPECT_EQ(readings[1].info_result, kS_OK);
  EXPECT_EQ(readings[1].info.identity, "tavrel.remote/v1:1:5:remote.txt");
  EXPECT_TRUE(readings[2].info.directory);
  EXPECT_EQ(readings[3].info_result, HresultFromWin32(kErrorNotACloudFile));
  EXPECT_EQ(readings[3].info.pin_state, kCfPinStatePinned);
  EXPECT_EQ(readings[4].info.identity, "local");
  EXPECT_EQ(readings[5].root_result, HresultFromWin32(kErrorCloudFileNotUnderSyncRoot));
  EXPECT_NE(readings[6].info_result, kS_OK);
  EXPECT_EQ(readings.back().root_result, HresultFromErrno(EBADF));
  EXPECT_EQ(readings[paths.size() - 1].info.identity, "id:" + many.back().relative_name);
  EXPECT_EQ(platform_->GetItemReadings(fds, nullptr), kE_INVALIDARG);
}

// One request of item readings on a connection of its own: the answer's
// errno and payload.
std::pair<int, std::string> AskReadings(const std::filesystem::path& socket, const std::string& payload) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {-1, "connect"};
  cloudfs::Frame req;
  req.head["op"] = "item_readings";
  req.head["id"] = 1;
  req.payload = payload;
  if (!cloudfs::WriteFrame(fd.get(), req)) return {-1, "write"};
  auto answer = cloudfs::ReadFrame(fd.get());
  if (!answer || !*answer) return {-1, "read"};
  return {(*answer)->head.value("errno", -1), (*answer)->payload};
}

// The service refuses a request of readings that is not a list of at most
// its cap of items, each exactly a clean path and an index; a path it
// cannot take or an index of another item fails that item alone.
TEST_F(CloudFilesE2eTest, ItemReadingsRefuseRequestsNotAListOfPathsAndIndexes) {
  tavrel::testing::WriteFile(root_ + "/plain.txt", "plain");
  struct stat st;
  ASSERT_EQ(stat((root_ + "/plain.txt").c_str(), &st), 0);
  const std::string plain = root_ + "/plain.txt";
  auto item = [](const std::string& path, const std::string& index) {
    return "{\"path\":\"" + path + "\",\"file_index\":" + index + "}";
  };
  std::string too_many = "[";
  for (size_t i = 0; i <= kItemReadingsPerRequest; i++) too_many += (i ? "," : "") + item(plain, "1");
  too_many += "]";
  const std::string refused[] = {
      "",
      "not json",
      "{}",
      "[" + item(plain, "1") + "] []",
      too_many,
      "[1]",
      "[{\"path\":\"" + plain + "\"}]",
      "[{\"path\":\"" + plain + "\",\"file_index\":1,\"more\":1}]",
      "[{\"path\":\"" + plain + "\",\"path\":\"" + plain + "\"}]",
      "[{\"path\":1,\"file_index\":1}]",
      "[" + item(plain, "\"1\"") + "]",
  };
  for (const std::string& payload : refused) {
    EXPECT_EQ(AskReadings(socket_, payload).first, EINVAL) << payload.substr(0, 80);
  }
  EXPECT_EQ(AskReadings(socket_, "[]"), (std::pair<int, std::string>{0, "{\"roots\":[],\"items\":[]}"}));

  const std::string index = std::to_string(st.st_ino);
  auto [err, payload] =
      AskReadings(socket_, "[" + item(plain, index) + "," + item(plain, index + "1") + "," +
                               item(root_ + "/../root/plain.txt", index) + "," + item("relative.txt", index) + "]");
  ASSERT_EQ(err, 0);
  auto doc = base::json::Decode(payload);
  ASSERT_TRUE(doc) << payload;
  const auto& items = (*doc)["items"];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["root"]["errno"], 0);
  EXPECT_EQ(items[0]["info"]["errno"], 0);
  EXPECT_EQ(items[1]["root"]["errno"], ESTALE) << "the path names another item than the one held";
  EXPECT_EQ(items[1]["info"]["errno"], 0);
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(items[i]["root"]["errno"], EINVAL) << i;
    EXPECT_EQ(items[i]["info"]["errno"], EINVAL) << i;
  }
  EXPECT_EQ((*doc)["roots"].size(), 1u);
}

// One call makes many items: more than one request holds, each item with
// its own result, a failed item leaving the others made.
TEST_F(CloudFilesE2eTest, ABatchOfPlaceholdersGivesEachItemItsResult) {
  MakePlaceholder(root_, "taken", "tavrel.remote/v1:1:1:taken", 1);
  std::vector<PlaceholderCreateInfo> items;
  struct Case {
    std::string name;
    bool directory;
    int64_t size;
    HRESULT want;
  };
  const std::vector<Case> cases = {
      {"file.bin", false, 7, kS_OK},
      {"taken", false, 2, HresultFromErrno(EEXIST)},
      {"a/b", false, 2, HresultFromErrno(EINVAL)},
      {"folder", true, 0, kS_OK},
      {"empty.txt", false, 0, kS_OK},
      {"..", true, 0, HresultFromErrno(EINVAL)},
  };
  for (const auto& c : cases) items.push_back(FileItem(c.name, c.size, c.directory));
  // Enough items that their request heads take several requests.
  for (int i = 0; i < 1500; i++) items.push_back(FileItem("many-" + std::to_string(i), i % 5));
  EXPECT_EQ(platform_->CreatePlaceholders(root_, items), HresultFromErrno(EEXIST));
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(items[i].result, cases[i].want) << cases[i].name;
  for (size_t i = cases.size(); i < items.size(); i++) ASSERT_EQ(items[i].result, kS_OK) << items[i].relative_name;

  for (const auto& item : items) {
    if (item.result != kS_OK) continue;
    const std::string path = root_ + "/" + item.relative_name;
    PlaceholderInfo info;
    ASSERT_EQ(platform_->GetPlaceholderInfo(path, &info), kS_OK) << path;
    EXPECT_EQ(info.identity, item.identity) << path;
    EXPECT_EQ(info.directory, item.directory) << path;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, item.mode) << path;
    if (!item.directory) {
      EXPECT_EQ(st.st_size, item.size) << path;
    }
  }
  PlaceholderInfo taken;
  ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/taken", &taken), kS_OK);
  EXPECT_EQ(taken.identity, "tavrel.remote/v1:1:1:taken");
}

// A stopping call ends at its first failure, also when that lies in a later
// request of the call: what came before is made, nothing after is tried.
TEST_F(CloudFilesE2eTest, ABatchThatStopsOnErrorMakesNothingAfterTheFailedItem) {
  MakePlaceholder(root_, "many-1200", "tavrel.remote/v1:1:1:taken", 1);
  std::vector<PlaceholderCreateInfo> items;
  for (int i = 0; i < 1500; i++) items.push_back(FileItem("many-" + std::to_string(i), i % 5));
  for (auto& item : items) item.result = kE_FAIL;  // untried items keep it
  size_t tried = 0;
  EXPECT_EQ(platform_->CreatePlaceholders(root_, items, kCfCreateFlagStopOnError, &tried), HresultFromErrno(EEXIST));
  EXPECT_EQ(tried, 1201u);
  for (size_t i = 0; i < 1200; i++) ASSERT_EQ(items[i].result, kS_OK) << i;
  EXPECT_EQ(items[1200].result, HresultFromErrno(EEXIST));
  for (size_t i = 1201; i < items.size(); i++) {
    ASSERT_EQ(items[i].result, kE_FAIL) << i;
    ASSERT_FALSE(std::filesystem::exists(root_ + "/" + items[i].relative_name)) << i;
  }
  PlaceholderInfo info;
  ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/many-1199", &info), kS_OK);
  EXPECT_EQ(info.identity, "id:many-1199");

  // Every item made: all of them tried. An unknown flag tries none.
  std::vector<PlaceholderCreateInfo> rest(items.begin() + 1201, items.end());
  EXPECT_EQ(platform_->CreatePlaceholders(root_, rest, kCfCreateFlagStopOnError, &tried), kS_OK);
  EXPECT_EQ(tried, rest.size());
  std::vector<PlaceholderCreateInfo> one{FileItem("other", 1)};
  EXPECT_EQ(platform_->CreatePlaceholders(root_, one, 0x10, &tried), kE_INVALIDARG);
  EXPECT_EQ(tried, 0u);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/other"));
}

// Batches sent at the same time into different folders share the service's
// syncs; each still gets the results of its own items.
TEST_F(CloudFilesE2eTest, BatchesMadeSideBySideEachGetTheirOwnResults) {
  constexpr int kBatches = 8;
  std::vector<std::vector<PlaceholderCreateInfo>> batches(kBatches);
  for (int b = 0; b < kBatches; b++) {
    const std::string folder = "folder-" + std::to_string(b);
    std::vector<PlaceholderCreateInfo> top{FileItem(folder, 0, true)};
    ASSERT_EQ(platform_->CreatePlaceholders(root_, top), kS_OK);
    // Every odd batch meets an item already there at its own place.
    if (b % 2) MakePlaceholder(root_ + "/" + folder, "item-" + std::to_string(10 * b), "taken", 1);
    for (int i = 0; i < 200; i++) batches[b].push_back(FileItem("item-" + std::to_string(i), b + 1));
    for (auto& item : batches[b]) item.result = kE_FAIL;  // untried items keep it
  }
  std::vector<HRESULT> answers(kBatches);
  std::vector<size_t> tried(kBatches);
  {
    std::vector<std::jthread> senders;
    for (int b = 0; b < kBatches; b++) {
      senders.emplace_back([&, b] {
        answers[b] =
            platform_->CreatePlaceholders(root_ + "/folder-" + std::to_string(b), batches[b],
                                          b % 4 == 1 ? kCfCreateFlagStopOnError : kCfCreateFlagNone, &tried[b]);
      });
    }
  }
  for (int b = 0; b < kBatches; b++) {
    const std::string folder = root_ + "/folder-" + std::to_string(b);
    const size_t taken = b % 2 ? static_cast<size_t>(10 * b) : batches[b].size();
    EXPECT_EQ(answers[b], b % 2 ? HresultFromErrno(EEXIST) : kS_OK) << b;
    EXPECT_EQ(tried[b], b % 4 == 1 ? taken + 1 : batches[b].size()) << b;
    for (size_t i = 0; i < batches[b].size(); i++) {
      const bool made = i != taken && (b % 4 != 1 || i < taken);
      ASSERT_EQ(batches[b][i].result == kS_OK, i != taken && i < tried[b]) << b << " " << i;
      struct stat st;
      const bool there = lstat((folder + "/item-" + std::to_string(i)).c_str(), &st) == 0;
      ASSERT_EQ(there, made || i == taken) << b << " " << i;
      if (made) {
        ASSERT_EQ(st.st_size, b + 1) << b << " " << i;
      }
    }
  }
}

// Checks every item under the root's folder: each is a whole placeholder
// made from FileItem (or the folder), and none is left half-made under a
// name of its own. Returns how many there are.
size_t ExpectWholeItems(Platform& platform, const std::string& root) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.starts_with("item-")) << name;
    PlaceholderInfo info;
    EXPECT_EQ(platform.GetPlaceholderInfo(e.path().string(), &info), kS_OK) << name;
    EXPECT_EQ(info.identity, "id:" + name);
    EXPECT_EQ(info.state, "empty") << name;
    struct stat st;
    EXPECT_EQ(lstat(e.path().c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_size, 4096) << name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    n++;
  }
  return n;
}

// What a call made outlasts a kill of the service right after it; a kill
// in the middle of a call leaves each item whole or absent.
TEST_F(CloudFilesE2eTest, AKilledServiceKeepsEveryPlaceholderWholeOrAbsent) {
  std::vector<PlaceholderCreateInfo> first;
  for (int i = 0; i < 300; i++) first.push_back(FileItem("item-a" + std::to_string(i), 4096));
  ASSERT_EQ(platform_->CreatePlaceholders(root_, first), kS_OK);
  StopService(/*kill=*/true);
  StartService();
  ASSERT_TRUE(MountedAt(root_));
  EXPECT_EQ(ExpectWholeItems(*platform_, root_), first.size());

  std::vector<PlaceholderCreateInfo> second;
  for (int i = 0; i < 20000; i++) second.push_back(FileItem("item-b" + std::to_string(i), 4096));
  std::thread seeding([&] { platform_->CreatePlaceholders(root_, second); });
  // The kill lands once the batch has made its first items.
  bool started = Eventually(
      [&] {
        std::error_code ec;
        return std::filesystem::exists(root_ + "/item-b0", ec);
      },
      60s);
  StopService(/*kill=*/true);
  seeding.join();
  ASSERT_TRUE(started);
  StartService();
  ASSERT_TRUE(MountedAt(root_));
  size_t made = 0;
  for (const auto& item : second) made += item.result == kS_OK;
  size_t there = ExpectWholeItems(*platform_, root_);
  EXPECT_GE(there, first.size() + made);
  EXPECT_LE(there, first.size() + second.size());
}

}  // namespace
}  // namespace tavrel::winlayer::cloudfiles
