// The filter mounted in this process, driven through its own calls (no
// program touches the mount), so a provider answer and what the waiter it
// completes reads can be put side by side.
#include "internal/cloudfs/filesystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/cloudfs/usn.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cloudfs {
namespace {

using testing::IsOk;

class RecordingSink : public ProviderSink {
 public:
  void Send(const ProviderEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }
  std::vector<ProviderEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events once there are at least n; the limit only bounds a failure.
  std::vector<ProviderEvent> AwaitEvents(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ProviderEvent> events_;
};

class FilesystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    std::filesystem::create_directories(dir_ / "root");
    auto usn = UsnCounter::Open(dir_ / "usn");
    ASSERT_THAT(usn, IsOk());
    usn_ = std::move(*usn);
    auto m = MountRoot();
    if (!m && base::ErrnoOf(m.error()) == EPERM) GTEST_SKIP() << "mounting is refused (EPERM)";
    ASSERT_THAT(m, IsOk());
    fs_ = std::move(*m);
    ASSERT_THAT(fs_->Connect(sink_), IsOk());
  }

  base::Result<std::unique_ptr<Filesystem>> MountRoot() {
    FilesystemOptions o;
    o.root = dir_ / "root";
    o.usn = usn_.get();
    return Filesystem::Mount(o);
  }

  // A fresh mount: the kernel knows no name or attribute of the root.
  // backing, when given, is set to a descriptor of the folder underneath.
  void Remount(base::UniqueFd* backing = nullptr) {
    fs_->Stop();
    fs_.reset();
    if (backing) {
      backing->Reset(open((dir_ / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(*backing);
    }
    auto m = MountRoot();
    ASSERT_THAT(m, IsOk());
    fs_ = std::move(*m);
    ASSERT_THAT(fs_->Connect(sink_), IsOk());
  }

  void TearDown() override {
    if (fs_) fs_->Stop();
  }

  tavrel::testing::TempDir dir_;
  std::unique_ptr<UsnCounter> usn_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<Filesystem> fs_;
};

// The transfer that makes an item full gives it its new change number
// before the hydration waiting for it is answered: a caller that then
// names the number it reads (a guarded dehydration or update) names the
// item's current one.
TEST_F(FilesystemTest, AHydrationIsAnsweredWithTheItemsFinalChangeNumber) {
  ASSERT_THAT(fs_->CreatePlaceholders("", {{.name = "h.bin", .identity = "remote", .size = 5}}), IsOk());
  auto before = fs_->Info("h.bin");
  ASSERT_THAT(before, IsOk());
  ASSERT_EQ(before->state, State::kEmpty);

  std::optional<int> answered;
  std::optional<PlaceholderInfo> seen;
  fs_->Hydrate("h.bin", ::getpid(), [&](int err) {
    answered = err;
    if (auto i = fs_->Info("h.bin")) seen = *i;
  });
  ASSERT_FALSE(answered.has_value());
  auto events = sink_->Events();  // sent before Hydrate returns
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].kind, ProviderEvent::Kind::kFetchData);
  ASSERT_THAT(fs_->TransferData(sink_.get(), events[0].request, 0, "hello"), IsOk());

  ASSERT_EQ(answered, 0);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->state, State::kFull);
  auto after = fs_->Info("h.bin");
  ASSERT_THAT(after, IsOk());
  EXPECT_GT(after->usn, before->usn);
  EXPECT_EQ(seen->usn, after->usn);
  EXPECT_THAT(fs_->Dehydrate("h.bin", seen->usn), IsOk());
}

// A hydration's fetch names the process that asked for it, not the filter:
// the provider counts and classifies each download by its requester.
TEST_F(FilesystemTest, AHydrationNamesTheProcessThatAskedForIt) {
  ASSERT_THAT(fs_->CreatePlaceholders("", {{.name = "h.bin", .identity = "remote", .size = 5}}), IsOk());
  base::ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"300"};
  auto asker =
      base::Child::Start(spec, {.in = base::Stdio::Null(), .out = base::Stdio::Null(), .err = base::Stdio::Null()});
  ASSERT_THAT(asker, IsOk());
  std::error_code ec;
  const std::filesystem::path image =
      std::filesystem::read_symlink("/proc/" + std::to_string(asker->pid()) + "/exe", ec);
  ASSERT_FALSE(ec) << ec.message();

  std::optional<int> answered;
  fs_->Hydrate("h.bin", asker->pid(), [&](int err) { answered = err; });
  auto events = sink_->Events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].kind, ProviderEvent::Kind::kFetchData);
  EXPECT_EQ(events[0].pid, asker->pid());
  EXPECT_EQ(events[0].image, image.string());
  EXPECT_NE(events[0].pid, ::getpid());
  ASSERT_THAT(fs_->TransferData(sink_.get(), events[0].request, 0, "hello"), IsOk());
  EXPECT_EQ(answered, 0);
}

// A revert rewrites the record beside the bytes, which moves the item's
// change time: a look through the mount after it shows the new time, not
// the one the kernel kept from before.
TEST_F(FilesystemTest, ALookAfterARevertShowsItsChangeTime) {
  ASSERT_THAT(fs_->CreatePlaceholders("", {{.name = "h.bin", .identity = "remote", .size = 5}}), IsOk());
  std::optional<int> answered;
  fs_->Hydrate("h.bin", ::getpid(), [&](int err) { answered = err; });
  auto events = sink_->Events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_THAT(fs_->TransferData(sink_.get(), events[0].request, 0, "hello"), IsOk());
  ASSERT_EQ(answered, 0);
  const std::filesystem::path file = dir_ / "root" / "h.bin";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The change time comes from the coarse clock: once it has passed the
  // time seen, the revert's change time is a later one.
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > before.st_ctim.tv_sec ||
        (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec > before.st_ctim.tv_nsec)) {
      break;
    }
  }
  ASSERT_THAT(fs_->Revert("h.bin"), IsOk());
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_TRUE(after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
      << "the look after the revert shows the change time from before it";
}

std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The placeholders the provider adds come in beside the mount, not through
// it: a folder listed before them must show them in its next listing (this
// process lists its own mount; a listing needs no provider answer).
TEST_F(FilesystemTest, AListingMadeBeforeNewPlaceholdersShowsThem) {
  const std::filesystem::path root = dir_ / "root";
  std::filesystem::create_directory(root / "sub");
  EXPECT_EQ(Names(root), std::vector<std::string>{"sub"});
  EXPECT_TRUE(Names(root / "sub").empty());
  ASSERT_THAT(fs_->CreatePlaceholders("", {{.name = "a.bin", .identity = "ra", .size = 3}}), IsOk());
  ASSERT_THAT(fs_->CreatePlaceholders("sub", {{.name = "b.bin", .identity = "rb", .size = 4}}), IsOk());
  EXPECT_EQ(Names(root), (std::vector<std::string>{"a.bin", "sub"}));
  EXPECT_EQ(Names(root / "sub"), std::vector<std::string>{"b.bin"});
  // A change through the mount shows in the next listing too.
  std::filesystem::create_directory(root / "sub" / "c");
  EXPECT_EQ(Names(root / "sub"), (std::vector<std::string>{"b.bin", "c"}));
  std::filesystem::remove(root / "sub" / "c");
  EXPECT_EQ(Names(root / "sub"), std::vector<std::string>{"b.bin"});
}

// Waits until the clock's second is past second. The clock is looked at
// every 20 ms, not spun on: the filter serving this process needs the
// processor. The limit only bounds a failure (a clock set back).
void WaitForClockPast(time_t second) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    timespec now{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    if (now.tv_sec > second) return;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the clock did not pass second " << second;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits until the clock's second is past the last change of every folder
// given: the kernel keeps only the listings of such folders.
void WaitUntilSettled(const std::vector<std::filesystem::path>& dirs) {
  time_t newest = 0;
  for (const auto& d : dirs) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    newest = std::max({newest, st.st_ctim.tv_sec, st.st_mtim.tv_sec});
  }
  ASSERT_NO_FATAL_FAILURE(WaitForClockPast(newest));
}

std::vector<std::string> NamesRead(DIR* d) {
  std::vector<std::string> out;
  while (const dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The change mark moves with every change of what the mount shows, a
// program's or the provider's, and stays through reads: a walker that finds
// it as it was knows that nothing it could see changed. A descriptor of the
// folder underneath held for writing makes every read a new mark, and a new
// mount never gives an earlier one's.
//
// A change moves the mark once more after its answer (and the kernel sends
// a written file's release after close returns), so reads are tried on a
// fresh mount before any change, and a change is only asked to move it.
TEST_F(FilesystemTest, TheChangeMarkMovesWithEveryChangeAndStaysThroughReads) {
  namespace fs = std::filesystem;
  const fs::path root = dir_ / "root";
  { std::ofstream(root / "a.txt") << "abc"; }
  fs::create_directory(root / "d");
  fs::create_symlink("a.txt", root / "link");
  ASSERT_THAT(fs_->CreatePlaceholders("", {{.name = "p.bin", .identity = "rp", .size = 4}}), IsOk());
  ASSERT_NO_FATAL_FAILURE(Remount());
  auto mark = [&] {
    std::optional<std::string> m = winlayer::ReadChangeMark(root);
    EXPECT_TRUE(m.has_value());
    return m.value_or("");
  };
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const std::vector<Case> reads = {
      {"a stat", [&] { EXPECT_TRUE(fs::exists(root / "a.txt")); }},
      {"a listing", [&] { EXPECT_FALSE(Names(root).empty()); }},
      {"a read",
       [&] {
         std::string text;
         std::getline(std::ifstream(root / "a.txt"), text);
         EXPECT_EQ(text, "abc");
       }},
      {"an attribute read", [&] { EXPECT_LT(::getxattr((root / "a.txt").c_str(), "user.none", nullptr, 0), 0); }},
      {"a link read", [&] { EXPECT_EQ(fs::read_symlink(root / "link"), "a.txt"); }},
      {"the provider's look", [&] { EXPECT_THAT(fs_->Info("p.bin"), IsOk()); }},
  };
  for (const Case& c : reads) {
    const std::string before = mark();
    ASSERT_NO_FATAL_FAILURE(c.act());
    EXPECT_EQ(mark(), before) << c.what;
  }

  auto reader = fs_->OpenShared("a.txt", false, kAccessRead, kShareAll, false, false, nullptr);
  ASSERT_THAT(reader, IsOk());
  const std::string unchanged = mark();
  EXPECT_EQ(mark(), unchanged) << "a descriptor held for reading";
  fs_->CloseShared(reader->handle);
  auto writer = fs_->OpenShared("a.txt", false, kAccessWrite, kShareAll, false, false, nullptr);
  ASSERT_THAT(writer, IsOk());
  const std::string held = mark();
  EXPECT_NE(mark(), held) << "a descriptor held for writing";
  fs_->CloseShared(writer->handle);
  const std::string closed = mark();
  EXPECT_EQ(mark(), closed) << "once it is closed";

  auto syscall_ok = [](int r, const char* what) { ASSERT_EQ(r, 0) << what << ": " << std::strerror(errno); };
  auto write_file = [&](const char* name, int flags) {
    base::UniqueFd fd(::open((root / name).c_str(), flags | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd) << name;
    if ((flags & O_ACCMODE) != O_RDONLY) {
      ASSERT_EQ(::write(fd.get(), "x", 1), 1);
    }
  };
  // Opened before any mark is read: the write alone is what moves it.
  base::UniqueFd open_file(::open((root / "a.txt").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(open_file);
  const std::vector<Case> changes = {
      {"a write through an open file", [&] { ASSERT_EQ(::pwrite(open_file.get(), "x", 1, 0), 1); }},
      {"a truncating open", [&] { write_file("a.txt", O_RDONLY | O_TRUNC); }},
      {"a new file", [&] { write_file("new.txt", O_WRONLY | O_CREAT | O_EXCL); }},
      {"a size set", [&] { syscall_ok(::truncate((root / "a.txt").c_str(), 10), "truncate"); }},
      {"a mode set", [&] { syscall_ok(::chmod((root / "a.txt").c_str(), 0600), "chmod"); }},
      {"a time set", [&] { syscall_ok(::utimensat(AT_FDCWD, (root / "a.txt").c_str(), nullptr, 0), "utimensat"); }},
      {"an attribute set",
       [&] { syscall_ok(::setxattr((root / "a.txt").c_str(), "user.note", "1", 1, 0), "setxattr"); }},
      {"an attribute removed",
       [&] { syscall_ok(::removexattr((root / "a.txt").c_str(), "user.note"), "removexattr"); }},
      {"a folder made", [&] { fs::create_directory(root / "e"); }},
      {"a rename", [&] { fs::rename(root / "new.txt", root / "d" / "new.txt"); }},
      {"a link made", [&] { fs::create_symlink("d", root / "link2"); }},
      {"a hard link made", [&] { fs::create_hard_link(root / "d" / "new.txt", root / "hard.txt"); }},
      {"a delete", [&] { fs::remove(root / "hard.txt"); }},
      {"a folder removed", [&] { fs::remove(root / "e"); }},
      {"the provider's state set", [&] { ASSERT_THAT(fs_->SetInSync("p.bin", true, 0), IsOk()); }},
      {"the provider's new placeholder",
       [&] { ASSERT_THAT(fs_->CreatePlaceholders("d", {{.name = "q.bin", .identity = "rq", .size = 1}}), IsOk()); }},
      {"the provider's pin", [&] { ASSERT_THAT(fs_->SetPinState("p.bin", kPinPinned), IsOk()); }},
      {"the provider's times",
       [&] { ASSERT_THAT(fs_->SetBasicInfo("a.txt", BasicInfo{.last_write_time = 133000000000000000}), IsOk()); }},
      {"the provider's removal", [&] { ASSERT_THAT(fs_->RemovePlaceholder("d/q.bin"), IsOk()); }},
  };
  for (const Case& c : changes) {
    const std::string before = mark();
    ASSERT_NO_FATAL_FAILURE(c.act());
    EXPECT_NE(mark(), before) << c.what;
  }
  open_file.Reset();

  ASSERT_NO_FATAL_FAILURE(Remount());
  const std::string fresh = mark();
  EXPECT_NE(fresh.substr(0, fresh.find(':')), closed.substr(0, closed.find(':'))) << "a new mount";
  EXPECT_FALSE(winlayer::ReadChangeMark(dir_.path()).has_value()) << "outside a mount";
}

// A folder settled long enough for the kernel to keep its listing, read to
// its end and rewound after the provider added names beside the mount,
// shows them: a rewind must read the folder's current state, the kernel's
// kept listing included.
TEST_F(FilesystemTest, AKeptListingShowsPlaceholdersAddedBesideTheMount) {
  const std::filesystem::path root = dir_ / "root";
  std::filesystem::create_directory(root / "kept");
  tavrel::testing::WriteFile(root / "kept" / "old.txt", "old");
  ASSERT_NO_FATAL_FAILURE(Remount());
  ASSERT_NO_FATAL_FAILURE(WaitUntilSettled({root / "kept"}));
  // Twice: the first listing is the one the kernel keeps, the second is
  // answered from it.
  EXPECT_EQ(Names(root / "kept"), std::vector<std::string>{"old.txt"});
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir((root / "kept").c_str()), closedir);
  ASSERT_TRUE(d) << std::strerror(errno);
  EXPECT_EQ(NamesRead(d.get()), std::vector<std::string>{"old.txt"});
  ASSERT_THAT(fs_->CreatePlaceholders("kept", {{.name = "new.bin", .identity = "n", .size = 7}}), IsOk());
  rewinddir(d.get());
  EXPECT_EQ(NamesRead(d.get()), (std::vector<std::string>{"new.bin", "old.txt"}));
  EXPECT_EQ(Names(root / "kept"), (std::vector<std::string>{"new.bin", "old.txt"}));
}

struct stat Lstat(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p << ": " << std::strerror(errno);
  return st;
}

void ExpectSameStat(const struct stat& a, const struct stat& b, const std::string& what) {
  EXPECT_EQ(a.st_ino, b.st_ino) << what;
  EXPECT_EQ(a.st_mode, b.st_mode) << what;
  EXPECT_EQ(a.st_nlink, b.st_nlink) << what;
  EXPECT_EQ(a.st_uid, b.st_uid) << what;
  EXPECT_EQ(a.st_gid, b.st_gid) << what;
  EXPECT_EQ(a.st_size, b.st_size) << what;
  EXPECT_EQ(a.st_blocks, b.st_blocks) << what;
  EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << what;
  EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << what;
  EXPECT_EQ(a.st_ctim.tv_sec, b.st_ctim.tv_sec) << what;
  EXPECT_EQ(a.st_ctim.tv_nsec, b.st_ctim.tv_nsec) << what;
}

// A listing answers each entry with what a lookup of its name would give,
// so a walk needs no lookup after it. Shown by taking every name away from
// underneath once the listing is made: a name then stats only from what
// the listing carried.
TEST_F(FilesystemTest, AListingCarriesWhatALookupShowsForEveryKindOfItem) {
  const std::filesystem::path root = dir_ / "root";
  // Items the filter never touched are made in the bare folder.
  fs_->Stop();
  tavrel::testing::WriteFile(root / "plain.txt", "plain bytes");
  tavrel::testing::WriteFile(root / "foreign.txt", "tagged");
  ASSERT_EQ(setxattr((root / "foreign.txt").c_str(), "user.mime_type", "text/plain", 10, 0), 0);
  std::filesystem::create_directory(root / "folder");
  std::filesystem::create_symlink("plain.txt", root / "link");
  tavrel::testing::WriteFile(root / "pinned.txt", "pinned bytes");
  ASSERT_NO_FATAL_FAILURE(Remount());
  ASSERT_THAT(fs_->SetPinState("pinned.txt", kPinPinned), IsOk());
  ASSERT_THAT(fs_->CreatePlaceholders("", {{.name = "remote.bin", .identity = "r1", .size = 4096, .mode = 0640},
                                           {.name = "remote-folder", .identity = "r2", .directory = true}}),
              IsOk());
  const std::vector<std::string> kinds = {"plain.txt",  "foreign.txt", "folder",       "link",
                                          "pinned.txt", "remote.bin",  "remote-folder"};

  ASSERT_NO_FATAL_FAILURE(Remount());
  std::vector<struct stat> looked_up;
  for (const auto& name : kinds) looked_up.push_back(Lstat(root / name));
  EXPECT_EQ(looked_up[5].st_mode & 07777, 0640u) << "a placeholder shows its own mode, not the backing 000";

  base::UniqueFd backing;
  ASSERT_NO_FATAL_FAILURE(Remount(&backing));
  EXPECT_EQ(Names(root), (std::vector<std::string>{"folder", "foreign.txt", "link", "pinned.txt", "plain.txt",
                                                   "remote-folder", "remote.bin"}));
  for (const auto& name : kinds) {
    ASSERT_EQ(renameat(backing.get(), name.c_str(), backing.get(), (name + ".away").c_str()), 0) << name;
  }
  for (size_t i = 0; i < kinds.size(); i++) {
    struct stat st {};
    ASSERT_EQ(lstat((root / kinds[i]).c_str(), &st), 0) << kinds[i] << " was looked up, not taken from the listing";
    ExpectSameStat(st, looked_up[i], kinds[i]);
  }
}

// The kernel keeps what a listing carried for as long as it keeps a
// lookup's answer, and the listing itself of a folder that has settled, so
// every change made after a listing, through the mount or the control
// socket, must show at once.
// A file system gives the number of a removed item to the next one made
// (ext4 does at once). The filter still has the node of a placeholder the
// kernel has not forgotten; a new ordinary file under that number is
// another item, read as it is and never fetched as the gone placeholder.
TEST_F(FilesystemTest, AFileMadeUnderTheNumberOfAGonePlaceholderIsReadAsItself) {
  base::UniqueFd backing;
  ASSERT_NO_FATAL_FAILURE(Remount(&backing));
  ASSERT_THAT(fs_->CreatePlaceholders("", {{.name = "gone.bin", .identity = "remote", .size = 5}}), IsOk());
  const std::filesystem::path mount = dir_ / "root";
  struct stat seen;
  ASSERT_EQ(stat((mount / "gone.bin").c_str(), &seen), 0) << std::strerror(errno);
  struct stat gone;
  ASSERT_EQ(fstatat(backing.get(), "gone.bin", &gone, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(unlinkat(backing.get(), "gone.bin", 0), 0) << std::strerror(errno);
  std::string reused;
  for (int i = 0; i < 256 && reused.empty(); i++) {
    const std::string name = "new" + std::to_string(i) + ".txt";
    base::UniqueFd fd(openat(backing.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_EQ(write(fd.get(), "fresh", 5), 5);
    struct stat st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    if (st.st_ino == gone.st_ino) reused = name;
  }
  if (reused.empty()) GTEST_SKIP() << "this file system gave no removed item's number again";

  // A program reads it whole: either it ends, or the filter asks the
  // provider for the gone placeholder's bytes. The limit only bounds a
  // failure.
  const size_t before = sink_->Events().size();
  base::ProcessSpec spec;
  spec.program = "/bin/cp";
  spec.args = {(mount / reused).string(), (dir_ / "copy").string()};
  auto reader =
      base::Child::Start(spec, {.in = base::Stdio::Null(), .out = base::Stdio::Null(), .err = base::Stdio::Null()});
  ASSERT_THAT(reader, IsOk());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!reader->Ended() && sink_->Events().size() == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::vector<ProviderEvent> events = sink_->Events();
  const bool fetched = events.size() > before;
  if (fetched) base::IgnoreError(fs_->TransferError(sink_.get(), events.back().request, EIO), "releases the reader");
  if (!reader->Ended()) reader->Kill();
  auto status = reader->Wait();
  ASSERT_THAT(status, IsOk());
  EXPECT_FALSE(fetched);
  EXPECT_TRUE(status->exited && status->code == 0);
  std::ifstream in(dir_ / "copy", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "fresh");
}

TEST_F(FilesystemTest, AChangeIsSeenAtOnceAfterAListing) {
  const std::filesystem::path root = dir_ / "root";
  struct Case {
    const char* what;
    std::function<void(Filesystem&, const std::filesystem::path&)> make;
    std::function<void(Filesystem&, const std::filesystem::path&)> change;
    std::function<void(const std::filesystem::path&)> check;
  };
  const Case cases[] = {
      {"a placeholder made through the socket", [](Filesystem&, const std::filesystem::path&) {},
       [](Filesystem& fs, const std::filesystem::path& dir) {
         ASSERT_THAT(fs.CreatePlaceholders(dir.filename(), {{.name = "new.bin", .identity = "n", .size = 7}}), IsOk());
       },
       [](const std::filesystem::path& dir) {
         EXPECT_EQ(Names(dir), std::vector<std::string>{"new.bin"});
         EXPECT_EQ(Lstat(dir / "new.bin").st_size, 7);
       }},
      {"a placeholder resized through the socket",
       [](Filesystem& fs, const std::filesystem::path& dir) {
         ASSERT_THAT(fs.CreatePlaceholders(dir.filename(), {{.name = "p.bin", .identity = "p", .size = 5}}), IsOk());
       },
       [](Filesystem& fs, const std::filesystem::path& dir) {
         ASSERT_THAT(fs.Update((dir.filename() / "p.bin").string(), {.size = 9000}), IsOk());
       },
       [](const std::filesystem::path& dir) { EXPECT_EQ(Lstat(dir / "p.bin").st_size, 9000); }},
      {"a write time set through the socket",
       [](Filesystem&, const std::filesystem::path& dir) { tavrel::testing::WriteFile(dir / "t.txt", "t"); },
       [](Filesystem& fs, const std::filesystem::path& dir) {
         ASSERT_THAT(
             fs.SetBasicInfo((dir.filename() / "t.txt").string(), {.last_write_time = FileTimeFromUnix(1600000000, 0)}),
             IsOk());
       },
       [](const std::filesystem::path& dir) { EXPECT_EQ(Lstat(dir / "t.txt").st_mtim.tv_sec, 1600000000); }},
      {"a file grown through the mount",
       [](Filesystem&, const std::filesystem::path& dir) { tavrel::testing::WriteFile(dir / "g.txt", "g"); },
       [](Filesystem&, const std::filesystem::path& dir) { tavrel::testing::WriteFile(dir / "g.txt", "grown"); },
       [](const std::filesystem::path& dir) { EXPECT_EQ(Lstat(dir / "g.txt").st_size, 5); }},
      {"a mode changed through the mount",
       [](Filesystem&, const std::filesystem::path& dir) { tavrel::testing::WriteFile(dir / "m.txt", "m"); },
       [](Filesystem&, const std::filesystem::path& dir) { ASSERT_EQ(chmod((dir / "m.txt").c_str(), 0600), 0); },
       [](const std::filesystem::path& dir) { EXPECT_EQ(Lstat(dir / "m.txt").st_mode & 07777, 0600u); }},
      {"a rename through the mount",
       [](Filesystem&, const std::filesystem::path& dir) { tavrel::testing::WriteFile(dir / "r.txt", "r"); },
       [](Filesystem&, const std::filesystem::path& dir) { std::filesystem::rename(dir / "r.txt", dir / "s.txt"); },
       [](const std::filesystem::path& dir) {
         EXPECT_EQ(Names(dir), std::vector<std::string>{"s.txt"});
         struct stat st {};
         EXPECT_NE(lstat((dir / "r.txt").c_str(), &st), 0);
         EXPECT_EQ(Lstat(dir / "s.txt").st_size, 1);
       }},
      {"a removal through the mount",
       [](Filesystem&, const std::filesystem::path& dir) { tavrel::testing::WriteFile(dir / "d.txt", "d"); },
       [](Filesystem&, const std::filesystem::path& dir) { std::filesystem::remove(dir / "d.txt"); },
       [](const std::filesystem::path& dir) {
         struct stat st {};
         EXPECT_NE(lstat((dir / "d.txt").c_str(), &st), 0);
         EXPECT_EQ(errno, ENOENT);
         EXPECT_TRUE(Names(dir).empty());
       }},
  };
  std::vector<std::filesystem::path> dirs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dirs.push_back(root / ("case" + std::to_string(dirs.size())));
    std::filesystem::create_directory(dirs.back());
    ASSERT_NO_FATAL_FAILURE(c.make(*fs_, dirs.back()));
  }
  ASSERT_NO_FATAL_FAILURE(Remount());
  ASSERT_NO_FATAL_FAILURE(WaitUntilSettled(dirs));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].what);
    // The listing, with every entry's attributes, and once more from what
    // the kernel kept of it.
    (void)Names(dirs[i]);
    (void)Names(dirs[i]);
    ASSERT_NO_FATAL_FAILURE(cases[i].change(*fs_, dirs[i]));
    cases[i].check(dirs[i]);
  }
}

// Only the provider can say what the delete of a placeholder folder, or of
// a placeholder whose bytes are not all here, means: with none connected it
// is refused as the provider not running and the item stays, while a whole
// placeholder file and items of the user's own go at once; once a provider
// is back, it is asked.
TEST_F(FilesystemTest, APlaceholderDeleteWithoutAProviderIsRefusedAndTheItemStays) {
  const std::filesystem::path root = dir_ / "root";
  ASSERT_THAT(fs_->CreatePlaceholders("", {{.name = "p.txt", .identity = "remote", .size = 4},
                                           {.name = "pd", .identity = "folder", .directory = true}}),
              IsOk());
  tavrel::testing::WriteFile(root / "own.txt", "own");
  tavrel::testing::WriteFile(root / "whole.txt", "whole");
  ASSERT_THAT(fs_->Convert("whole.txt", "local", true), IsOk());
  ASSERT_EQ(fs_->Info("whole.txt")->state, State::kFull);
  ASSERT_EQ(mkdir((root / "owndir").c_str(), 0755), 0);
  fs_->Disconnect(sink_.get());
  ASSERT_FALSE(fs_->Connected());
  struct removal {
    const char* name;
    bool directory;
    int err;  // 0: removed
  };
  const std::vector<removal> cases = {{"p.txt", false, EHOSTDOWN},
                                      {"pd", true, EHOSTDOWN},
                                      {"whole.txt", false, 0},
                                      {"own.txt", false, 0},
                                      {"owndir", true, 0}};
  for (const removal& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (root / c.name).string();
    const int rc = c.directory ? rmdir(path.c_str()) : unlink(path.c_str());
    const int err = rc == 0 ? 0 : errno;
    EXPECT_EQ(err, c.err) << std::strerror(err);
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st) == 0, c.err != 0);
  }
  auto kept = fs_->Info("p.txt");
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(kept->identity, "remote");
  EXPECT_TRUE(sink_->Events().empty());

  ASSERT_THAT(fs_->Connect(sink_), IsOk());
  // The unlink waits for its answer, so it runs in a child of its own.
  const std::string path = (root / "p.txt").string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(unlink(path.c_str()) == 0 ? 0 : errno);
  const std::vector<ProviderEvent> events = sink_->AwaitEvents(1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, ProviderEvent::Kind::kNotifyDelete);
  EXPECT_THAT(fs_->AckDelete(sink_.get(), events.front().request, 0), IsOk());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << std::strerror(WEXITSTATUS(status));
  struct stat st {};
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

// A provider looking at the item's names as its completion comes, as the
// daemon does to prove the delete before it deletes on the server, sees
// what the program's unlink or rename made of them, though the kernel ends
// that call only after the filter's answer.
class LookingSink : public ProviderSink {
 public:
  std::function<void(const ProviderEvent&)> look;
  RecordingSink events;
  void Send(const ProviderEvent& event) override {
    if (event.kind == ProviderEvent::Kind::kNotifyDeleteCompletion ||
        event.kind == ProviderEvent::Kind::kNotifyRenameCompletion) {
      look(event);
    }
    events.Send(event);
  }
};

TEST_F(FilesystemTest, AtItsCompletionTheOldNameIsGoneAndTheNewOneShowsTheItem) {
  const std::filesystem::path root = dir_ / "root";
  auto looking = std::make_shared<LookingSink>();
  fs_->Disconnect(sink_.get());
  ASSERT_THAT(fs_->Connect(looking), IsOk());
  // The window is the kernel's, so each change is made several times.
  constexpr int kRounds = 20;
  for (const bool rename : {false, true}) {
    for (int i = 0; i < kRounds; ++i) {
      SCOPED_TRACE(std::string(rename ? "rename " : "delete ") + std::to_string(i));
      const std::string name = (rename ? "r" : "d") + std::to_string(i) + ".txt";
      ASSERT_THAT(fs_->CreatePlaceholders("", {{.name = name, .identity = "remote", .size = 4}}), IsOk());
      const std::string from = (root / name).string();
      const std::string to = (root / ("moved-" + name)).string();
      struct stat before {};
      ASSERT_EQ(lstat(from.c_str(), &before), 0) << std::strerror(errno);
      int old_err = 0;
      int new_err = -1;
      ino_t new_ino = 0;
      looking->look = [&](const ProviderEvent&) {
        struct stat st {};
        old_err = lstat(from.c_str(), &st) == 0 ? 0 : errno;
        if (rename) {
          new_err = lstat(to.c_str(), &st) == 0 ? 0 : errno;
          new_ino = st.st_ino;
        }
      };
      const size_t seen = looking->events.Events().size();
      // The change waits for its answer, so it runs in a child of its own.
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const int rc = rename ? ::rename(from.c_str(), to.c_str()) : unlink(from.c_str());
        _exit(rc == 0 ? 0 : errno);
      }
      const std::vector<ProviderEvent> asked = looking->events.AwaitEvents(seen + 1);
      ASSERT_GT(asked.size(), seen);
      const ProviderEvent& ask = asked[seen];
      ASSERT_EQ(ask.kind, rename ? ProviderEvent::Kind::kNotifyRename : ProviderEvent::Kind::kNotifyDelete);
      EXPECT_THAT(
          rename ? fs_->AckRename(looking.get(), ask.request, 0) : fs_->AckDelete(looking.get(), ask.request, 0),
          IsOk());
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0) << std::strerror(WEXITSTATUS(status));
      EXPECT_EQ(old_err, ENOENT) << std::strerror(old_err);
      if (rename) {
        EXPECT_EQ(new_err, 0) << std::strerror(new_err);
        EXPECT_EQ(new_ino, before.st_ino);
      }
    }
  }
}

// A handle's release reaches the filter only after its close returns, so a
// stop can come first: the filter closes what the kernel still held (the
// sanitizer build finds anything left), and a write through such a handle
// is in the backing file.
TEST_F(FilesystemTest, HandlesStillOpenAtTheStopAreClosed) {
  const std::filesystem::path root = dir_ / "root";
  int fd = open((root / "w.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  DIR* dp = opendir(root.c_str());
  ASSERT_NE(dp, nullptr);
  ASSERT_NE(readdir(dp), nullptr);
  fs_->Stop();
  close(fd);
  closedir(dp);
  std::ifstream in(root / "w.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "abc");
}

// Waits until every item named in the backing folder changed last more than
// a second before the clock's present second: only such an item's record
// is kept by the filter, so a read after this is answered from what it kept.
void WaitUntilAged(int backing, const std::vector<std::string>& names) {
  time_t newest = 0;
  for (const auto& name : names) {
    struct stat st {};
    ASSERT_EQ(fstatat(backing, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << name;
    newest = std::max(newest, st.st_ctim.tv_sec);
  }
  ASSERT_NO_FATAL_FAILURE(WaitForClockPast(newest + 1));
}

// The filter keeps what it read of a record while the item's change time
// stays: an attribute changed beside the filter while it serves (as a repair
// of a spoilt record, or the spoiling itself, does) shows at once through
// every road that reads a record, whether that road read it before or not,
// and so does a change made right after another, within one tick of the
// clock.
TEST_F(FilesystemTest, ARecordChangedBesideTheFilterShowsAtOnceOnEveryRoad) {
  const std::filesystem::path root = dir_ / "root";
  struct Road {
    const char* what;
    const char* attr;  // what is changed beside the filter
    const char* kept;  // its value before and after the change (nullptr: absent)
    const char* changed;
    // What the road answers: "kept" or "changed"; anything else fails.
    std::function<std::string(Filesystem&, const std::string&)> read;
    // The read before the change, when it is another road's (the same
    // record kept for both): the road's own read then comes only after.
    std::function<std::string(Filesystem&, const std::string&)> before = nullptr;
  };
  auto spoilt = [](const base::Status& st) -> std::string {
    if (st) return "kept";
    return base::ErrnoOf(st.error()) == EUCLEAN ? "changed" : st.error().Message();
  };
  auto info_read = [](Filesystem& fs, const std::string& name) -> std::string {
    auto info = fs.Info(name);
    if (!info) return info.error().Message();
    return info->corrupt ? "changed" : "kept";
  };
  const Road roads[] = {
      {"placeholder info", kAttrState, "full", "spoilt", info_read},
      {"placeholder info of the attribute word", kAttrAttributes, nullptr, "2",
       [](Filesystem& fs, const std::string& name) -> std::string {
         auto info = fs.Info(name);
         if (!info) return info.error().Message();
         return info->attributes == 2 ? "changed" : info->attributes == 0 ? "kept" : "?";
       }},
      {"basic info", kAttrAttributes, nullptr, "2",
       [](Filesystem& fs, const std::string& name) -> std::string {
         auto info = fs.GetBasicInfo(name);
         if (!info) return info.error().Message();
         return (info->attributes & 2) ? "changed" : "kept";
       }},
      {"range info", kAttrState, "full", "spoilt",
       [spoilt](Filesystem& fs, const std::string& name) {
         auto r = fs.GetOnDiskRanges(name, 0, 1, 4);
         return spoilt(r ? base::Ok() : base::Status(base::Fail(r.error())));
       }},
      {"a backing open", kAttrState, "full", "spoilt",
       [spoilt](Filesystem& fs, const std::string& name) {
         auto fd = fs.OpenBacking(name, O_RDONLY);
         return spoilt(fd ? base::Ok() : base::Status(base::Fail(fd.error())));
       }},
      {"a shared open", kAttrState, "full", "spoilt",
       [spoilt](Filesystem& fs, const std::string& name) {
         auto open = fs.OpenShared(name, false, kAccessRead, kShareAll, false, false, nullptr);
         if (open) fs.CloseShared(open->handle);
         return spoilt(open ? base::Ok() : base::Status(base::Fail(open.error())));
       }},
      {"a hydration", kAttrState, "full", "spoilt",
       [](Filesystem& fs, const std::string& name) -> std::string {
         std::optional<int> answered;
         fs.Hydrate(name, ::getpid(), [&](int err) { answered = err; });  // a full item is answered at once
         if (!answered) return "unanswered";
         return *answered == 0 ? "kept" : *answered == EUCLEAN ? "changed" : std::strerror(*answered);
       }},
      // The mount reads the record of a name the kernel looks up for the
      // first time; the road before it has read the same record.
      {"the first lookup through the mount", kAttrState, "full", "spoilt",
       [&root](Filesystem&, const std::string& name) -> std::string {
         base::UniqueFd fd(::open((root / name).c_str(), O_RDONLY | O_CLOEXEC));
         return fd ? "kept" : errno == EUCLEAN ? "changed" : std::strerror(errno);
       },
       info_read},
  };
  std::vector<PlaceholderItem> items;
  std::vector<std::string> names;
  for (size_t i = 0; i < std::size(roads); i++) {
    names.push_back("item" + std::to_string(i));
    items.push_back({.name = names.back(), .identity = "r" + std::to_string(i)});
  }
  ASSERT_THAT(fs_->CreatePlaceholders("", items), IsOk());
  base::UniqueFd backing;
  ASSERT_NO_FATAL_FAILURE(Remount(&backing));
  ASSERT_NO_FATAL_FAILURE(WaitUntilAged(backing.get(), names));
  auto set = [&](size_t i, const char* value) {
    const std::string path = FdPath(backing.get()) + "/" + names[i];
    const int r = value ? ::setxattr(path.c_str(), roads[i].attr, value, std::strlen(value), 0)
                        : ::removexattr(path.c_str(), roads[i].attr);
    ASSERT_EQ(r, 0) << path << ": " << std::strerror(errno);
  };
  for (size_t i = 0; i < std::size(roads); i++) {
    SCOPED_TRACE(roads[i].what);
    // Read once before the change, so that the filter keeps the record.
    EXPECT_EQ((roads[i].before ? roads[i].before : roads[i].read)(*fs_, names[i]), "kept");
    ASSERT_NO_FATAL_FAILURE(set(i, roads[i].changed));
    EXPECT_EQ(roads[i].read(*fs_, names[i]), "changed");
    // The kernel keeps the node it looked up, with what the filter read.
    if (roads[i].before) continue;
    // Undone at once: the item's change time may be the one of the change.
    ASSERT_NO_FATAL_FAILURE(set(i, roads[i].kept));
    EXPECT_EQ(roads[i].read(*fs_, names[i]), "kept");
  }
}

// A large file's pieces are made durable together, at syncs that grow
// apart, not one sync each: a piece counts as local once it is durable, so
// between the syncs the record shows only what the last one covered. The
// first piece goes at once, for the reader waiting for the first bytes, and
// the last one makes the item whole with every byte the provider sent.
class TransferTest : public FilesystemTest {
 protected:
  static constexpr int64_t kPiece = int64_t{1} << 20;
  static constexpr int kPieces = 6;

  // Piece i of the placeholder's bytes: each piece of its own pattern.
  static std::string Piece(int i) { return std::string(static_cast<size_t>(kPiece), static_cast<char>('a' + i)); }

  // A placeholder of kPieces pieces and the fetch a hydration of it asks for.
  void Start(const std::string& name) {
    ASSERT_THAT(fs_->CreatePlaceholders("", {{.name = name, .identity = "remote", .size = kPieces * kPiece}}), IsOk());
    fs_->Hydrate(name, ::getpid(), [this](int err) { hydrated_ = err; });
    auto events = sink_->Events();  // sent before Hydrate returns
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].kind, ProviderEvent::Kind::kFetchData);
    request_ = events[0].request;
  }
  void Transfer(int i) { ASSERT_THAT(fs_->TransferData(sink_.get(), request_, i * kPiece, Piece(i)), IsOk()); }
  int64_t Local(const std::string& name) {
    auto info = fs_->Info(name);
    EXPECT_THAT(info, IsOk());
    return info ? info->on_disk : -1;
  }
  std::string Backing(const std::string& name) {
    std::ifstream in(dir_ / "root" / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string AllPieces() const {
    std::string all;
    for (int i = 0; i < kPieces; ++i) all += Piece(i);
    return all;
  }
  // The fetch ended whole and the item holds want.
  void ExpectWhole(const std::string& name, const std::string& want) {
    EXPECT_EQ(hydrated_, 0);
    auto info = fs_->Info(name);
    ASSERT_THAT(info, IsOk());
    EXPECT_EQ(info->state, State::kFull);
    EXPECT_TRUE(Backing(name) == want) << "the item does not hold the bytes sent";
  }

  uint64_t request_ = 0;
  std::optional<int> hydrated_;
};

TEST_F(TransferTest, PiecesCountAsLocalAtSyncsThatGrowApart) {
  ASSERT_NO_FATAL_FAILURE(Start("big.bin"));
  // After each piece: what the record counts as local.
  const int64_t counted[kPieces] = {1, 2, 2, 4, 4, 6};
  for (int i = 0; i < kPieces; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(Transfer(i));
    if (i + 1 < kPieces) {
      EXPECT_EQ(Local("big.bin"), counted[i] * kPiece);
      EXPECT_FALSE(hydrated_.has_value());
    }
  }
  ExpectWhole("big.bin", AllPieces());
}

// Any other change of an item between two syncs first counts the pieces
// written since the last one, as a sync per piece would have: a write
// through the mount keeps them local beside its own bytes, and the fetch
// still ends whole.
TEST_F(TransferTest, AWriteBetweenTwoSyncsKeepsThePiecesWrittenBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(Start("w.bin"));
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(Transfer(i));
  ASSERT_EQ(Local("w.bin"), 2 * kPiece) << "the third piece is counted at once";

  // Bytes of the user's own in the fifth piece, not sent yet.
  const off_t at = 4 * kPiece + 10;
  {
    base::UniqueFd fd(::open((dir_ / "root" / "w.bin").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd.get(), "USER!", 5, at), 5) << std::strerror(errno);
  }
  EXPECT_EQ(Local("w.bin"), 3 * kPiece + 5);

  for (int i = 3; i < kPieces; ++i) ASSERT_NO_FATAL_FAILURE(Transfer(i));
  std::string all = AllPieces();
  all.replace(static_cast<size_t>(at), 5, "USER!");
  ExpectWhole("w.bin", all);
}

// Pieces written since the last sync are the provider's bytes as much as
// the synced ones: a reader gets them at once, not at the next sync, which
// may come only with the last piece, while the record still counts only
// what a sync made durable.
TEST_F(TransferTest, AReaderGetsThePiecesWrittenSinceTheLastSyncAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start("r.bin"));
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(Transfer(i));
  ASSERT_EQ(Local("r.bin"), 2 * kPiece) << "the third piece waits for the next sync";

  base::UniqueFd fd(::open((dir_ / "root" / "r.bin").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd) << std::strerror(errno);
  // A small read: the kernel's read-ahead behind it, which runs in the
  // reader's context, stays inside the third piece.
  std::string got(4096, '\0');
  auto reading = std::async(std::launch::async, [&] { return ::pread(fd.get(), got.data(), got.size(), 2 * kPiece); });
  if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The rest lets the read go before the test ends.
    for (int i = 3; i < kPieces; ++i) Transfer(i);
    FAIL() << "the read of the third piece waited for the next sync";
  }
  EXPECT_EQ(reading.get(), static_cast<ssize_t>(got.size()));
  EXPECT_TRUE(got == Piece(2).substr(0, got.size())) << "the read did not get the third piece's bytes";
  EXPECT_EQ(Local("r.bin"), 2 * kPiece);

  for (int i = 3; i < kPieces; ++i) ASSERT_NO_FATAL_FAILURE(Transfer(i));
  ExpectWhole("r.bin", AllPieces());
}

}  // namespace
}  // namespace tavrel::cloudfs
