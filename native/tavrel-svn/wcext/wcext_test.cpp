// wcext_test.cpp: the extension library's entry points called in-process on
// real working copies: the tree-move check and flattening, the projection
// hook before the library removes anything, the lease check against a second
// writing process, and the binding rule shared with the project.
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <apr_general.h>
#include <apr_portable.h>
#include <svn_client.h>
#include <svn_cmdline.h>
#include <svn_pools.h>
#include <svn_wc.h>

#include "internal/svntest/repo.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "native/tavrel-svn/entry_points.hpp"
#include "native/tavrel-svn/release_admission.hpp"
#include "native/tavrel-svn/wcext/wcext.hpp"

namespace tavrel::wcext {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

// The message of err's outermost link (err is cleared), "" for none.
std::string Take(svn_error_t* err) {
  if (!err) return "";
  std::string m = err->message ? err->message : "";
  svn_error_clear(err);
  return m;
}

class Wcext : public ::testing::Test {
 protected:
  void SetUp() override {
    // Once per process: the Subversion libraries keep process-wide state in
    // pools that must outlive every test.
    static const bool apr_ready = [] {
      if (apr_initialize() != APR_SUCCESS) return false;
      std::atexit(apr_terminate);
      return true;
    }();
    ASSERT_TRUE(apr_ready);
    pool_ = svn_pool_create(nullptr);
    auto repo = svntest::Repo::Create();
    ASSERT_TRUE(repo.has_value());
    repo_.emplace(std::move(*repo));
    ASSERT_TRUE(repo_->Commit({{"src/f.txt", "f\n"}, {"src/g.txt", "g\n"}, {"gone/h.txt", "h\n"}, {"x.txt", "x\n"}})
                    .has_value());
    wc_ = repo_->dir() / "wc";
    ASSERT_TRUE(repo_->Checkout(wc_).has_value());
    ASSERT_FALSE(svn_wc_context_create(&wc_ctx_, nullptr, pool_, pool_));
  }
  void TearDown() override {
    if (wc_ctx_) svn_error_clear(svn_wc_context_destroy(wc_ctx_));
    svn_pool_destroy(pool_);
  }
  void Svn(const std::vector<std::string>& args) {
    svntest::SvnOptions o;
    o.cwd = wc_;
    auto r = repo_->SvnOk(args, o);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  std::string At(const std::string& rel) const { return (wc_ / rel).string(); }

  apr_pool_t* pool_ = nullptr;
  std::optional<svntest::Repo> repo_;
  fs::path wc_;
  svn_wc_context_t* wc_ctx_ = nullptr;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The tree check under the caller's write lock, as the ack phase runs it.
std::string CheckUnderLock(const std::string& wc, const std::string& src, const std::string& dst, long base, bool lock,
                           apr_pool_t* pool) {
  svn_wc_adm_access_t* access = nullptr;
  svn_error_t* err = svn_wc_adm_open3(&access, nullptr, wc.c_str(), lock, -1, nullptr, nullptr, pool);
  if (err) return Take(err);
  std::string m = Take(svn_wc__tavrel_tree_check_v1(access, src.c_str(), dst.c_str(), base, pool));
  svn_error_clear(svn_wc_adm_close2(access, pool));
  return m;
}
#pragma GCC diagnostic pop

TEST_F(Wcext, TrackedMoveIsAcceptedUnderTheWriteLockOnly) {
  Svn({"move", "src", "dst"});
  EXPECT_EQ(Take(svn_wc__tavrel_tree_flatten_v1(wc_ctx_, At("src").c_str(), At("dst").c_str(), 1, pool_)), "");
  EXPECT_EQ(CheckUnderLock(wc_.string(), At("src"), At("dst"), 1, true, pool_), "");
  EXPECT_EQ(CheckUnderLock(wc_.string(), At("src"), At("dst"), 1, false, pool_),
            "tavrel wc: tree check requires the write-locked working-copy root");
  EXPECT_EQ(CheckUnderLock(wc_.string(), At("src"), At("dst"), 2, true, pool_),
            "tavrel wc: tree pair is not a copy and deletion of the source at BASE");
  EXPECT_EQ(CheckUnderLock(wc_.string(), At("dst"), At("src"), 1, true, pool_),
            "tavrel wc: tree pair is not a copy and deletion of the source at BASE");
  EXPECT_EQ(CheckUnderLock(wc_.string(), At("src"), At("src/f.txt"), 1, true, pool_),
            "tavrel wc: tree pair must be two separate absolute paths");
}

TEST_F(Wcext, UntrackedPairIsFlattenedOnlyWhenItIsOneCopyLayer) {
  Svn({"copy", "src", "dst"});
  Svn({"delete", "src"});
  EXPECT_EQ(Take(svn_wc__tavrel_tree_flatten_v1(wc_ctx_, At("src").c_str(), At("dst").c_str(), 1, pool_)), "");
  EXPECT_EQ(CheckUnderLock(wc_.string(), At("src"), At("dst"), 1, true, pool_), "");
}

TEST_F(Wcext, MixedRevisionCopyIsRefused) {
  // f.txt is committed at revision 2 while src stays at 1: a copy of src then
  // holds f.txt as a layer of its own.
  WriteFile(wc_ / "src" / "f.txt", "f2\n");
  Svn({"commit", "-m", "f2"});
  Svn({"copy", "src", "dst"});
  Svn({"delete", "src"});
  EXPECT_EQ(Take(svn_wc__tavrel_tree_flatten_v1(wc_ctx_, At("src").c_str(), At("dst").c_str(), 1, pool_)),
            "tavrel wc: mixed-revision copy layers below the destination cannot be flattened");
  EXPECT_EQ(CheckUnderLock(wc_.string(), At("src"), At("dst"), 1, true, pool_),
            "tavrel wc: nested copy layers below the destination need flattening first");
}

// What the projection callback saw.
struct Seen {
  std::string root;
  std::vector<std::string> items;  // "<kind> <relative path> <exists>"
  bool handle = false;             // remove the item itself and report it handled
  bool refuse = false;
};

svn_error_t* Record(void* baton, const char* abspath, int kind, int* handled, apr_pool_t*) {
  auto* s = static_cast<Seen*>(baton);
  std::string path = abspath;
  if (path.rfind(s->root + "/", 0) != 0 || path.find("/.svn/") != std::string::npos) return SVN_NO_ERROR;
  std::error_code ec;
  bool exists = fs::exists(fs::symlink_status(path, ec));
  s->items.push_back(std::to_string(kind) + " " + path.substr(s->root.size() + 1) + (exists ? " present" : " absent"));
  if (s->refuse) return svn_error_create(SVN_ERR_CANCELLED, nullptr, "refused by the test");
  if (s->handle && kind == 0) {
    fs::remove(path, ec);
    *handled = 1;
  }
  return SVN_NO_ERROR;
}

// The innermost message of err's chain (err is cleared), "" for none.
std::string Root(svn_error_t* err) {
  if (!err) return "";
  std::string m = svn_error_root_cause(err)->message ? svn_error_root_cause(err)->message : "";
  svn_error_clear(err);
  return m;
}

svn_error_t* Update(const std::string& wc, svn_wc_context_t* wc_ctx, apr_pool_t* pool) {
  svn_client_ctx_t* ctx = nullptr;
  SVN_ERR(ClientOver(wc_ctx, nullptr, nullptr, &ctx, pool));
  SVN_ERR(svn_cmdline_create_auth_baton2(&ctx->auth_baton, TRUE, nullptr, nullptr, nullptr, TRUE, FALSE, FALSE, FALSE,
                                         FALSE, FALSE, nullptr, nullptr, nullptr, pool));
  apr_array_header_t* paths = apr_array_make(pool, 1, sizeof(const char*));
  APR_ARRAY_PUSH(paths, const char*) = wc.c_str();
  svn_opt_revision_t head{};
  head.kind = svn_opt_revision_head;
  return svn_client_update4(nullptr, paths, &head, svn_depth_unknown, FALSE, TRUE, FALSE, FALSE, FALSE, ctx, pool);
}

TEST_F(Wcext, ProjectionHookIsAskedBeforeTheLibraryRemovesAFile) {
  ASSERT_TRUE(repo_->Svn({"delete", "-m", "rm", repo_->UrlOf("x.txt")}).has_value());
  Seen seen{wc_.string()};
  ASSERT_EQ(Take(svnhelper::FindProjectionEntryPoint()(Record, &seen)), "");
  EXPECT_EQ(Take(Update(wc_.string(), wc_ctx_, pool_)), "");
  EXPECT_EQ(seen.items, std::vector<std::string>{"0 x.txt present"});
  EXPECT_FALSE(fs::exists(wc_ / "x.txt"));
  // A handled item is not removed again; a refusal stops the update with the
  // file still in place.
  ASSERT_TRUE(repo_->Svn({"delete", "-m", "rm", repo_->UrlOf("src/g.txt")}).has_value());
  seen.items.clear();
  seen.refuse = true;
  EXPECT_EQ(Root(Update(wc_.string(), wc_ctx_, pool_)), "refused by the test");
  EXPECT_EQ(seen.items, std::vector<std::string>{"0 src/g.txt present"});
  EXPECT_EQ(ReadFile(wc_ / "src" / "g.txt"), "g\n");
  seen.refuse = false;
  seen.handle = true;
  seen.items.clear();
  svn_error_clear(
      svn_wc_cleanup4(wc_ctx_, wc_.c_str(), TRUE, FALSE, FALSE, FALSE, nullptr, nullptr, nullptr, nullptr, pool_));
  EXPECT_EQ(Take(Update(wc_.string(), wc_ctx_, pool_)), "");
  EXPECT_FALSE(fs::exists(wc_ / "src" / "g.txt"));
  ASSERT_EQ(Take(svnhelper::FindProjectionEntryPoint()(nullptr, nullptr)), "");
}

TEST_F(Wcext, ProjectionHookSeesEachFileOfARemovedDirectoryFirst) {
  ASSERT_TRUE(repo_->Svn({"delete", "-m", "rm", repo_->UrlOf("gone")}).has_value());
  Seen seen{wc_.string()};
  seen.refuse = true;
  ASSERT_EQ(Take(svnhelper::FindProjectionEntryPoint()(Record, &seen)), "");
  EXPECT_EQ(Root(Update(wc_.string(), wc_ctx_, pool_)), "refused by the test");
  // The library takes a removed directory apart file by file, so the hook is
  // asked about the file before anything of the directory goes.
  EXPECT_EQ(seen.items, std::vector<std::string>{"0 gone/h.txt present"});
  EXPECT_EQ(ReadFile(wc_ / "gone" / "h.txt"), "h\n");
  ASSERT_EQ(Take(svnhelper::FindProjectionEntryPoint()(nullptr, nullptr)), "");
}

TEST_F(Wcext, AWriterOpeningTheAdmittedFileBreaksTheRelease) {
  const fs::path file = wc_ / "x.txt";
  const fs::path keep = repo_->dir() / "x.keep";
  fs::copy_file(file, keep);
  apr_file_t* admitted = nullptr;
  ASSERT_EQ(Take(svnhelper::AdmitRelease(file.c_str(), false, &admitted, pool_)), "");
  apr_os_file_t fd = -1;
  apr_os_file_get(&fd, admitted);
  EXPECT_EQ(Take(CheckReleasable(fd, file.c_str(), {keep.c_str()}, nullptr, pool_)), "");
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Blocks on the lease until the holder lets go, then writes. The
    // inherited copy of the holder's descriptor would keep the lease alive.
    ::close(fd);
    int w = ::open(file.c_str(), O_WRONLY | O_APPEND);
    bool ok = w >= 0 && ::write(w, "more\n", 5) == 5;
    ::_exit(ok ? 0 : 1);
  }
  for (int i = 0; i < 200 && LeaseIntact(fd); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(LeaseIntact(fd));
  EXPECT_EQ(Take(CheckReleasable(fd, file.c_str(), {keep.c_str()}, nullptr, pool_)),
            "tavrel wc: release file changed before its removal");
  apr_file_close(admitted);
  int status = 0;
  ::waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(file), "x\nmore\n");
}

// Which removals of the working-copy library a release in progress lets
// through: only the released source itself, as its note or its admitted
// descriptor describes it.
TEST_F(Wcext, ReleaseNoteLetsOnlyTheReleasedSourceGo) {
  const std::string file = At("x.txt");
  const fs::path keep = repo_->dir() / "x.keep";
  fs::copy_file(file, keep);
  const std::string root = wc_.string();
  EXPECT_TRUE(RemovalAllowed(file.c_str(), pool_));  // no note
  ASSERT_EQ(Take(WriteReleaseNote(root.c_str(), ReleaseNote{file, BindingOfPath(file.c_str()), keep.string()}, pool_)),
            "");
  EXPECT_TRUE(HasReleaseNote(root.c_str()));
  EXPECT_TRUE(RemovalAllowed(file.c_str(), pool_));
  EXPECT_TRUE(RemovalAllowed(At("src/f.txt").c_str(), pool_));  // another path
  WriteFile(file, "edited\n");
  EXPECT_FALSE(RemovalAllowed(file.c_str(), pool_));
  WriteFile(file, "x\n");
  EXPECT_TRUE(RemovalAllowed(file.c_str(), pool_));
  // Held open for writing: its writer may still add bytes.
  {
    const int w = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    EXPECT_FALSE(RemovalAllowed(file.c_str(), pool_));
    ::close(w);
  }
  // A damaged note keeps everything below the root.
  WriteFile(wc_ / ".svn" / "tavrel-release-v1", "tavrel-release-v1\nno fields");
  EXPECT_FALSE(RemovalAllowed(At("src/f.txt").c_str(), pool_));
  ASSERT_EQ(Take(ClearReleaseNote(root.c_str())), "");
  EXPECT_FALSE(HasReleaseNote(root.c_str()));
  EXPECT_TRUE(RemovalAllowed(At("src/f.txt").c_str(), pool_));

  // The process's own release checks its admitted descriptor: a writer
  // that opens the file breaks the lease and the removal is refused.
  apr_file_t* admitted = nullptr;
  ASSERT_EQ(Take(svnhelper::AdmitRelease(file.c_str(), false, &admitted, pool_)), "");
  apr_os_file_t fd = -1;
  apr_os_file_get(&fd, admitted);
  BeginActiveRelease(file.c_str(), fd);
  EXPECT_TRUE(RemovalAllowed(file.c_str(), pool_));
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(fd);
    int w = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ::_exit(w >= 0 ? 0 : 1);
  }
  for (int i = 0; i < 200 && LeaseIntact(fd); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(RemovalAllowed(file.c_str(), pool_));
  EndActiveRelease();
  apr_file_close(admitted);
  ::waitpid(writer, nullptr, 0);
}

// A long update asks about many removals in one working copy: once no note
// was found, the hook does not look again, until this process writes one.
// Only a process holding the working copy's native writer record removes
// files or starts a release, so no other process can add a note meanwhile;
// the hand-written note below stands in for one that would be missed.
TEST_F(Wcext, NoteIsLookedForOncePerRunUntilThisProcessWritesOne) {
  const std::string file = At("x.txt");
  const fs::path keep = repo_->dir() / "x.keep";
  fs::copy_file(file, keep);
  const std::string root = wc_.string();
  EXPECT_TRUE(RemovalAllowed(At("src/f.txt").c_str(), pool_));  // no note
  WriteFile(wc_ / ".svn" / "tavrel-release-v1", "tavrel-release-v1\nno fields");
  EXPECT_TRUE(RemovalAllowed(At("src/g.txt").c_str(), pool_));  // not read again
  // A release this process starts is seen at once.
  ASSERT_EQ(Take(WriteReleaseNote(root.c_str(), ReleaseNote{file, BindingOfPath(file.c_str()), keep.string()}, pool_)),
            "");
  WriteFile(file, "edited\n");
  EXPECT_FALSE(RemovalAllowed(file.c_str(), pool_));
  EXPECT_TRUE(RemovalAllowed(At("src/f.txt").c_str(), pool_));
  // And once it is cleared, removals go again.
  ASSERT_EQ(Take(ClearReleaseNote(root.c_str())), "");
  EXPECT_TRUE(RemovalAllowed(file.c_str(), pool_));
}

TEST_F(Wcext, BindingFollowsTheProjectRule) {
  const fs::path file = wc_ / "x.txt";
  auto st = winlayer::StatNoFollow(file);
  auto serial = winlayer::VolumeSerial(file);
  ASSERT_TRUE(st.has_value() && serial.has_value());
  const std::string want = std::to_string(*serial) + ":" + std::to_string(st->inode);
  EXPECT_EQ(BindingOfPath(file.c_str()), want);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(BindingOfFd(fd), want);
  ::close(fd);
}

}  // namespace
}  // namespace tavrel::wcext
