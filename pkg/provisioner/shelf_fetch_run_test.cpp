// shelf_fetch_run_test.cpp: the provisioner's shelf downloads over a real
// shelf repository and a real parent working copy: the sparse copy of a new
// shelf, the download of one item and its proof, the import into the parent
// with its hard link, the refusals of changed shelf copies and of bytes that
// do not match the receipt, and a restart after the link was made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/svntest/ssh_server.hpp"
#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/folderdecor/folderdecor.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/provisioner/shelf_fetch.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::provisioner::detail {

using wcidentity::EnsureWorkingCopyIdentity;
using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::ValidateWorkingCopyIdentity;

namespace {

namespace fs = std::filesystem;
namespace lr = localrepo;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

// Shelf and parent are two folders of one test repository, so separate repository ids, together
// with their URLs, keep the identity of one from matching the other.
constexpr char kShelfServer[] = "s1";
constexpr char kShelfRepo[] = "shelf1";
constexpr char kParentRepo[] = "p1";
constexpr char kShelfItem[] = "in/report.txt";
// 21 bytes with the newline. Queue derives its default receipt from this text, so changing it also
// changes the numbers in the mismatch cases.
constexpr char kShelfBytes[] = "the delivered report\n";
// Compared as a whole with the recorded error, so a reworded message in the provisioner has to be
// changed here too.
constexpr char kReceiptMismatch[] = "download does not match shelf receipt; local bytes preserved";

// The adapter the provisioner builds, seen through a wrapper that counts the
// downloads; it offers the sparse fetch exactly when the real one does,
// unless the test takes it away.
class countingSVN : public attachmentSVN, public sparseAttachmentSVN, public depthAttachmentSVN {
 public:
  // The counter is shared rather than owned, because the factory may build several adapters in one
  // test and the total has to outlive each of them.
  countingSVN(std::shared_ptr<attachmentSVN> inner, std::shared_ptr<std::atomic<int>> fetches)
      : inner_(std::move(inner)), fetches_(std::move(fetches)) {}
  base::Result<std::string> Checkout(const base::Context& ctx, const std::string& url,
                                     const std::string& folder) override {
    return inner_->Checkout(ctx, url, folder);
  }
  base::Result<std::string> GetInfo(const base::Context& ctx, const std::string& target) override {
    return inner_->GetInfo(ctx, target);
  }
  base::Result<std::vector<client::StatusEntry>> Status(const base::Context& ctx, const std::string& folder,
                                                        const std::vector<std::string>& paths) override {
    return inner_->Status(ctx, folder, paths);
  }
  base::Result<std::string> CheckoutDepthEmpty(const base::Context& ctx, const std::string& url,
                                               const std::string& folder) override {
    // The reference form of dynamic_cast throws std::bad_cast when the inner adapter lacks the
    // interface, so a wrong setup shows up at once instead of as a null pointer.
    return dynamic_cast<sparseAttachmentSVN&>(*inner_).CheckoutDepthEmpty(ctx, url, folder);
  }
  base::Result<std::string> UpdateSetDepth(const base::Context& ctx, const std::string& folder, const std::string& rel,
                                           const std::string& depth) override {
    return dynamic_cast<depthAttachmentSVN&>(*inner_).UpdateSetDepth(ctx, folder, rel, depth);
  }

 protected:
  // Protected rather than private, because countingFetchSVN casts the same inner adapter and
  // raises the same counter.
  std::shared_ptr<attachmentSVN> inner_;
  std::shared_ptr<std::atomic<int>> fetches_;
};

// The sparse fetch lives in a class of its own because support for it is found by dynamic_cast. An
// object of the base class alone fails that cast, which is how a test takes the ability away.
class countingFetchSVN final : public countingSVN, public sparseFetchAttachmentSVN {
 public:
  using countingSVN::countingSVN;
  base::Status FetchSparsePath(const base::Context& ctx, const std::string& root, const std::string& target) override {
    // Counted before the call is forwarded, so an attempt that fails counts as well. A count of 0
    // therefore means that no fetch was even tried.
    ++*fetches_;
    return dynamic_cast<sparseFetchAttachmentSVN&>(*inner_).FetchSparsePath(ctx, root, target);
  }
};

// The rig is built once for the suite, while each test gets its own temp folder, store and attach
// record. Tests queue a fetch on id_ with Queue, run it with runOne on a fresh Provisioner, and
// read the outcome back through Record.
class ShelfFetchRun : public ::testing::Test {
 protected:
  // One repository served over svn+ssh by the loopback sshd rig: its folder
  // "shelf" is the shelf, with the delivered item and two more the download
  // must not bring in, and its folder "parent" the parent working copy's
  // repository.
  static void SetUpTestSuite() {
    auto repo = svntest::Repo::Create();
    // A failed assertion leaves this function early with ssh_ still null, which SetUp then reports
    // for each test.
    ASSERT_THAT(repo, IsOk());
    repo_ = new svntest::Repo(std::move(*repo));
    ASSERT_THAT(repo_->Commit({{std::string("shelf/") + kShelfItem, kShelfBytes},
                               {"shelf/in/other.txt", "another upload\n"},
                               {"shelf/top.txt", "top\n"},
                               {"parent/docs/readme.txt", "read me\n"}}),
                IsOk());
    auto ssh = svntest::SshServer::Start({.svn_root = repo_->served_root(), .tunnel_users = {"alice"}});
    ASSERT_THAT(ssh, IsOk());
    // Moved to the heap because the statics are plain pointers, created here and freed in
    // TearDownTestSuite.
    ssh_ = new svntest::SshServer(std::move(*ssh));
  }
  static void TearDownTestSuite() {
    // The server goes first because it serves files below the repository's root. Deleting a null
    // pointer does nothing, so a suite that was only half set up is also torn down correctly.
    delete ssh_;
    ssh_ = nullptr;
    delete repo_;
    repo_ = nullptr;
  }

  // Both URLs need the running server, so they can be built only after SetUpTestSuite has
  // succeeded.
  static std::string ShelfURL() { return ssh_->Url(repo_->name() + "/shelf"); }
  static std::string ParentURL() { return ssh_->Url(repo_->name() + "/parent"); }

  void SetUp() override {
    ASSERT_NE(ssh_, nullptr);
    // Links in the temp path are resolved first, since the identity checks want a plain path and
    // would refuse a root reached through a link.
    root_ = fs::canonical(tmp_.path());
    storePath_ = root_ / "state" / lr::kLifecycleFileName;
    store_ = OpenStore();
    fs::create_directory(ShelfFolder());
    // Sets mode 0700, so the folder's access does not depend on the umask of the test run.
    fs::permissions(ShelfFolder(), fs::perms::owner_all);
    // Starts the attach without running it: the record stays in the attaching state until the
    // first fetch makes the working copy. Its operation id is what every later Queue, Record and
    // runOne call uses.
    auto rec = store_->BeginShelfAttach(kShelfServer, kShelfRepo, ShelfURL(), ShelfFolder().string());
    ASSERT_THAT(rec, IsOk());
    id_ = rec->OperationID;
  }

  // The server's profile: the loopback sshd with its pinned key.
  static clientprofile::Profile Profile() {
    clientprofile::Profile p;
    p.ServerID = kShelfServer;
    p.DisplayName = "Files";
    p.Address = "127.0.0.1";
    p.ClientID = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
    // The port and key files belong to the running rig, so the profile is built on demand and not
    // kept as a constant.
    p.SSHPort = ssh_->port();
    p.IdentityFile = ssh_->key("alice").string();
    p.KnownHosts = ssh_->known_hosts().string();
    return p;
  }
  // A client of the helper through the pinned tunnel.
  static std::shared_ptr<client::Client> Client() {
    // Starts from the provisioner's own option builder, so the tests go through its tunnel
    // settings; just the helper's path is replaced.
    client::Options o = lifecycleSVNOptions(Profile(), "svn:shelf-test");
    o.NativeSVNPath = repoinstances::testing::HelperPath();
    return client::New(o);
  }

  std::shared_ptr<lr::Store> OpenStore(lr::Store::Options options = {}) {
    // Every call opens the same file. That is how a restart is played: a second store sees what
    // the first one managed to write.
    auto s = lr::Store::Open(storePath_, std::move(options));
    EXPECT_THAT(s, IsOk());
    // A failed open is recorded by the expectation above and yields null, since a function that
    // returns a value cannot use a fatal assertion.
    return s ? *s : nullptr;
  }

  // A provisioner over store as the daemon builds it, with the shelf
  // download installed.
  std::unique_ptr<DaemonProvisioner> Provisioner(std::shared_ptr<lr::Store> store, bool with_fetch = true) {
    auto p = std::make_unique<DaemonProvisioner>(std::move(store), nullptr, std::vector{Profile()});
    // The counter's shared pointer is copied into the lambda, so the factory keeps it alive by
    // itself. The lambda ignores the profile and name it is given and connects through Client.
    p->SetAttachmentSVNFactory([fetches = fetches_, with_fetch](const clientprofile::Profile&,
                                                                const std::string&) -> std::shared_ptr<attachmentSVN> {
      std::shared_ptr<attachmentSVN> inner = attachmentSVNOver(Client());
      // Asks the real adapter first, so the wrapper never claims a sparse fetch that the inner
      // object could not carry out.
      if (with_fetch && dynamic_cast<sparseFetchAttachmentSVN*>(inner.get()) != nullptr) {
        return std::make_shared<countingFetchSVN>(inner, fetches);
      }
      return std::make_shared<countingSVN>(inner, fetches);
    });
    ProvisionerOperationHooks hooks;
    // The hooks are filled in before they are handed over. Without this step the provisioner would
    // have no shelf download to run.
    InstallShelfFetchHooks(*p, hooks);
    p->SetOperationHooks(hooks);
    return p;
  }

  fs::path ShelfFolder() const { return root_ / "Shelf"; }
  fs::path ParentFolder() const { return root_ / "Parent"; }
  // The docs folder comes from the parent checkout, where readme.txt is versioned, so MakeParent
  // has to run before a file can be placed here.
  fs::path Destination() const { return ParentFolder() / "docs" / "report.txt"; }

  // A checkout of the parent repository with its identity file.
  void MakeParent() {
    ASSERT_THAT(Client()->Checkout(ctx_, ParentURL(), ParentFolder().string()), IsOk());
    // The identity is written after the checkout because it goes into the working copy. The
    // refusal of a foreign parent depends on the URL recorded here.
    ASSERT_THAT(EnsureWorkingCopyIdentity(ParentFolder().string(),
                                          ExpectedWorkingCopyIdentity(kShelfServer, kParentRepo, ParentURL())),
                IsOk());
  }
  lr::ShelfPlacement Placement() const {
    return lr::ShelfPlacement{.ParentRepoID = kParentRepo,
                              .ParentRoot = ParentFolder().string(),
                              .ParentURL = ParentURL(),
                              .RelativePath = "docs/report.txt"};
  }

  // Queues a fetch of the item with the receipt of bytes.
  lr::ShelfFetch Queue(lr::Store& store, const std::optional<lr::ShelfPlacement>& placement = std::nullopt,
                       const std::string& bytes = kShelfBytes, int64_t size_delta = 0) {
    // The receipt is the SHA-256 and length of the given bytes, not of what the server holds. With
    // size_delta 3 the 21 bytes are announced as 24 while the digest stays right.
    auto rec = store.QueueShelfFetch(id_, "u1", kShelfItem, base::Sha256Hex(bytes),
                                     static_cast<int64_t>(bytes.size()) + size_delta, placement);
    EXPECT_THAT(rec, IsOk());
    return rec ? rec->ShelfFetch : lr::ShelfFetch{};
  }

  // A missing record turns into an empty one, so a test fails on a state comparison instead of
  // reading an empty result.
  lr::Record Record(lr::Store& store) const { return store.Get(id_).value_or(lr::Record{}); }
  // The stage lies inside the parent working copy, which keeps it on the destination's side for
  // the hard link: a link cannot cross file systems.
  fs::path Stage(const lr::ShelfFetch& f) const { return ParentFolder() / shelfStageRelative(f); }

  // Equal device and inode numbers mean two names of one file, which equal contents would not
  // prove. lstat does not follow links, so a symbolic link to the file does not pass as the same
  // file.
  static bool SameFile(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  }
  static struct stat Stat(const fs::path& p) {
    struct stat st {};
    // A failed lstat is reported but does not stop the test; the caller then gets a zeroed struct.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  // A plain download into the shelf copy, run to its end.
  void Download() {
    // No placement is given, so nothing is imported. The first call also creates the working copy,
    // and later calls work on the copy that is already there.
    Queue(*store_);
    Provisioner(store_)->runOne(ctx_, id_);
    ASSERT_EQ(Record(*store_).ShelfFetch.State, "complete") << Record(*store_).ShelfFetch.Error;
  }

  static svntest::Repo* repo_;
  static svntest::SshServer* ssh_;
  base::Context ctx_ = base::Context::Background();
  ::tavrel::testing::TempDir tmp_;
  // The shelf icon, the shell's notifications and the cloud-files service
  // are the test's own.
  ::tavrel::testing::ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
  ::tavrel::testing::ScopedEnv notify_{"TAVREL_SHELL_NOTIFY_LOG", (tmp_.path() / "notify.log").string()};
  ::tavrel::testing::ScopedEnv run_{"XDG_RUNTIME_DIR", (tmp_.path() / "run").string()};
  ::tavrel::testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  fs::path root_;
  fs::path storePath_;
  std::shared_ptr<lr::Store> store_;
  std::string id_;
  // Shared by all adapters of one test. Tests that loop over runs set it back to 0 where they need
  // a count for each case.
  std::shared_ptr<std::atomic<int>> fetches_ = std::make_shared<std::atomic<int>>(0);
};

svntest::Repo* ShelfFetchRun::repo_ = nullptr;
svntest::SshServer* ShelfFetchRun::ssh_ = nullptr;

TEST_F(ShelfFetchRun, AFetchIntoANewShelfMakesTheSparseCopyAndDownloadsOnlyTheItem) {
  // Pins the starting point: SetUp has only begun the attach, so the fetch itself has to bring the
  // shelf to attached.
  ASSERT_EQ(Record(*store_).State, lr::kStateAttaching);
  Download();
  const lr::Record r = Record(*store_);
  EXPECT_EQ(r.State, lr::kStateAttached);
  EXPECT_EQ(r.ShelfFetch.Error, "");
  EXPECT_EQ(*fetches_, 1);
  EXPECT_EQ(ReadFile(ShelfFolder() / kShelfItem), kShelfBytes);
  // Both neighbours exist in the repository, so a full checkout, or one that took the whole in
  // folder, would fail these two checks.
  EXPECT_FALSE(fs::exists(ShelfFolder() / "in" / "other.txt"));
  EXPECT_FALSE(fs::exists(ShelfFolder() / "top.txt"));
  // The new copy must carry the identity of this server, shelf and URL, not just the right files.
  EXPECT_THAT(ValidateWorkingCopyIdentity(ShelfFolder().string(),
                                          ExpectedWorkingCopyIdentity(kShelfServer, kShelfRepo, ShelfURL())),
              IsOk());
}

TEST_F(ShelfFetchRun, TheFetchedShelfFolderCarriesTheShelfIcon) {
  Download();
  const fs::path icon = tmp_.path() / "data" / "tavrel" / "tavrel-shelf.ico";
  EXPECT_EQ(ReadFile(icon), *folderdecor::ShelfFolderIconBytes());
  // The folder's desktop.ini has to name the icon file just checked, so the two are compared
  // against the same path.
  EXPECT_EQ(ReadFile(ShelfFolder() / "desktop.ini"), folderdecor::DesktopIniContent(icon.string()));

  // A desktop.ini of the user's stays, and the download still completes.
  const std::string mine = "[.ShellClassInfo]\r\nIconResource=mine.ico,0\r\n";
  // Overwrites the decoration from the first download, so the next one meets a desktop.ini it did
  // not write.
  WriteFile(ShelfFolder() / "desktop.ini", mine);
  tavrel::testing::LogToFile log(root_ / "log");
  Download();
  // Byte for byte the user's text: the decoration is skipped and only logged, and Download has
  // already asserted that the fetch completed.
  EXPECT_EQ(ReadFile(ShelfFolder() / "desktop.ini"), mine);
  EXPECT_NE(log.Text().find("decorate shelf: " + std::string(folderdecor::kForeignDecoration)), std::string::npos)
      << log.Text();

  // Nor does an icon that cannot be written fail it.
  fs::remove(ShelfFolder() / "desktop.ini");
  fs::remove_all(tmp_.path() / "data" / "tavrel");
  // A regular file now stands where the icon's folder belongs, so the folder cannot be created and
  // writing the icon fails.
  WriteFile(tmp_.path() / "data" / "tavrel", "in the way");
  Download();
  // Without an icon no desktop.ini is written either, so the folder does not point at a file that
  // is missing.
  EXPECT_FALSE(fs::exists(ShelfFolder() / "desktop.ini"));
  EXPECT_NE(log.Text().find("prepare shelf icon: "), std::string::npos) << log.Text();
}

TEST_F(ShelfFetchRun, AnImportIsPublishedAsTheStageAndARestartCompletesItWithoutDownloading) {
  struct Case {
    const char* name;
    bool user_edit;  // the user changes the placed file before the restart
    std::string state, error;
  };
  const Case cases[] = {
      {"untouched", false, "complete", ""},
      {"changed by the user", true, "failed", "placed file changed; manual review required"},
  };
  MakeParent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file placed by the case before, since an import refuses a destination that
    // exists. In the first case there is nothing to remove, and that is no error.
    fs::remove(Destination());
    *fetches_ = 0;
    // The first run stops after the link: the write of its completion fails
    // as a crash would leave it.
    auto crashing = OpenStore({.replace = [](const fs::path& temp, const fs::path& target) -> base::Status {
      // The check reads the new contents before they replace the old ones. Earlier states pass
      // through the rename below; the one that says complete is refused, so the file on disk keeps
      // the state before it.
      if (ReadFile(temp).find("\"complete\"") != std::string::npos) return base::Fail("power lost");
      if (::rename(temp.c_str(), target.c_str()) != 0) return base::Fail(base::ErrnoError("rename", errno));
      return base::Ok();
    }});
    const lr::ShelfFetch fetch = Queue(*crashing, Placement());
    Provisioner(crashing)->runOne(ctx_, id_);
    // The bytes are in place but the record still says running, which is exactly the gap a restart
    // has to close.
    EXPECT_EQ(Record(*crashing).ShelfFetch.State, "running");
    EXPECT_EQ(*fetches_, 1);
    EXPECT_EQ(ReadFile(Destination()), kShelfBytes);
    // One inode under two names shows that the import was a link and not a second copy. The
    // restart relies on this to recognise its own file.
    EXPECT_TRUE(SameFile(Stage(fetch), Destination()));
    // The mask keeps the permission and special bits and drops the file type, so 0600 means the
    // owner alone can read and write.
    EXPECT_EQ(Stat(Destination()).st_mode & 07777, 0600u);
    // Lets go of the failing store before the same file is opened again without the hook.
    crashing.reset();
    if (c.user_edit) {
      // Appending writes into the same inode, so the stage and the placed file both grow from 21
      // to 37 bytes. They are still one file, and only the receipt can reveal the edit.
      std::ofstream(Destination(), std::ios::app) << "the user's note\n";
    }

    tavrel::testing::LogToFile log(root_ / "log");
    auto restarted = OpenStore();
    auto p = Provisioner(restarted);
    // Must come before the loop: it brings the interrupted operation back, and the loop then runs
    // whatever is queued until nothing is left.
    ASSERT_TRUE(p->restoreOperations(ctx_));
    while (std::optional<std::string> next = p->nextQueued()) p->runOne(ctx_, *next);
    const lr::Record r = Record(*restarted);
    EXPECT_EQ(r.ShelfFetch.State, c.state);
    EXPECT_EQ(r.ShelfFetch.Error, c.error);
    // A failed import does not detach the shelf; the fetch has its own state beside the record's.
    EXPECT_EQ(r.State, lr::kStateAttached);
    EXPECT_EQ(*fetches_, 1) << "the restart downloaded again";
    // symlink_status looks at the name itself, so even a dangling link left at the stage would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Stage(fetch))));
    // A link count of 1 shows that the stage's name is really gone, whether the fetch completed or
    // failed.
    EXPECT_EQ(Stat(Destination()).st_nlink, 1u);
    // In the failed case the user's note survives: the placed file is neither restored nor
    // removed.
    EXPECT_EQ(ReadFile(Destination()), c.user_edit ? std::string(kShelfBytes) + "the user's note\n" : kShelfBytes);
    if (!c.error.empty()) {
      EXPECT_NE(log.Text().find("selected download failed: " + c.error), std::string::npos) << log.Text();
      EXPECT_NE(log.Text().find("shelf:" + id_), std::string::npos) << log.Text();
    }
    // Hands the fixture the store that wrote last, in place of the one opened before this run.
    store_ = restarted;
  }
}

TEST_F(ShelfFetchRun, BytesThatDoNotMatchTheReceiptFailAndPlaceNothing) {
  struct Case {
    const char* name;
    // The wrong digest case needs text of the same length: both strings have 21 bytes, so the size
    // agrees and only the hash can tell them apart.
    std::string receipt_of;
    int64_t size_delta;
  };
  const Case cases[] = {
      {"size", kShelfBytes, 3},
      {"digest", "the delivered repor!\n", 0},
  };
  MakeParent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lr::ShelfFetch fetch = Queue(*store_, Placement(), c.receipt_of, c.size_delta);
    Provisioner(store_)->runOne(ctx_, id_);
    const lr::Record r = Record(*store_);
    EXPECT_EQ(r.ShelfFetch.State, "failed");
    EXPECT_EQ(r.ShelfFetch.Error, kReceiptMismatch);
    EXPECT_EQ(r.State, lr::kStateAttached);
    // The download itself took place, and its bytes stay in the shelf copy, as the error text
    // promises.
    EXPECT_EQ(ReadFile(ShelfFolder() / kShelfItem), kShelfBytes);
    // Neither the final name nor the stage may exist, so the proof has to come before anything is
    // left in the parent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Destination())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Stage(fetch))));
  }
}

TEST_F(ShelfFetchRun, LocalChangesOfTheShelfCopyRefuseTheDownload) {
  // Makes a clean working copy first, since there must be a base against which files count as
  // modified, added or unversioned.
  Download();
  const std::string root = ShelfFolder().string();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;  // empty: the download goes ahead
    // Puts the copy back for the next case. The desktop.ini at the root stays on purpose, as it
    // blocks nothing, and the added file is the last case, so nothing follows it.
    std::function<void()> undo;
  };
  const Case cases[] = {
      {"unversioned desktop.ini at the root", [&] { WriteFile(ShelfFolder() / "desktop.ini", "[.ShellClassInfo]\n"); },
       "", [] {}},
      {"unversioned desktop.ini below the root", [&] { WriteFile(ShelfFolder() / "in" / "desktop.ini", "x"); },
       "local shelf changes must be resolved before download: in/desktop.ini (unversioned)",
       [&] { fs::remove(ShelfFolder() / "in" / "desktop.ini"); }},
      {"unversioned file", [&] { WriteFile(ShelfFolder() / "notes.txt", "mine\n"); },
       "local shelf changes must be resolved before download: notes.txt (unversioned)",
       [&] { fs::remove(ShelfFolder() / "notes.txt"); }},
      {"modified item", [&] { WriteFile(ShelfFolder() / kShelfItem, "edited\n"); },
       "local shelf changes must be resolved before download: in/report.txt (modified)",
       [&] { WriteFile(ShelfFolder() / kShelfItem, kShelfBytes); }},
      {"added file",
       [&] {
         WriteFile(ShelfFolder() / "in" / "added.txt", "new\n");
         // The file must be scheduled with svn, or it would be reported as unversioned like
         // notes.txt. The fatal assertion leaves only this lambda, not the test.
         ASSERT_THAT(Client()->Add(ctx_, root, {"in/added.txt"}), IsOk());
       },
       "local shelf changes must be resolved before download: in/added.txt (added)", [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    *fetches_ = 0;
    Queue(*store_);
    Provisioner(store_)->runOne(ctx_, id_);
    const lr::Record r = Record(*store_);
    EXPECT_EQ(r.ShelfFetch.State, c.error.empty() ? "complete" : "failed");
    EXPECT_EQ(r.ShelfFetch.Error, c.error);
    // A refused run shows 0 fetches, so the local changes are found before the server is asked for
    // the item.
    EXPECT_EQ(*fetches_, c.error.empty() ? 1 : 0);
    c.undo();
  }
}

TEST_F(ShelfFetchRun, RefusalsBeforeAnythingIsDownloaded) {
  MakeParent();
  struct Case {
    const char* name;
    bool with_fetch;
    std::optional<lr::ShelfPlacement> placement;
    std::string error;
  };
  lr::ShelfPlacement foreign = Placement();
  // The folder is the real parent, but the URL is the shelf's, so the request contradicts the
  // identity that MakeParent stored.
  foreign.ParentURL = ShelfURL();
  lr::ShelfPlacement taken = Placement();
  // readme.txt is versioned in the parent and therefore already on disk after the checkout.
  taken.RelativePath = "docs/readme.txt";
  const Case cases[] = {
      {"adapter without the sparse fetch", false, std::nullopt, "SVN adapter does not support selected shelf download"},
      {"parent of another repository", true, foreign, "working copy URL does not match lifecycle authority"},
      {"destination taken", true, taken, "destination already exists; nothing overwritten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue(*store_, c.placement);
    Provisioner(store_, c.with_fetch)->runOne(ctx_, id_);
    const lr::Record r = Record(*store_);
    EXPECT_EQ(r.ShelfFetch.State, "failed");
    EXPECT_EQ(r.ShelfFetch.Error, c.error);
    // The counter is not reset between the cases, so a fetch in any of them would also fail the
    // ones after it.
    EXPECT_EQ(*fetches_, 0);
    EXPECT_FALSE(fs::exists(ShelfFolder() / kShelfItem));
    // Checked after every case, not just the taken destination, to show that no refusal touches
    // the parent's file.
    EXPECT_EQ(ReadFile(ParentFolder() / "docs" / "readme.txt"), "read me\n");
  }
}

}  // namespace
}  // namespace tavrel::provisioner::detail
