/*
 * Runs the connect session's commands against a mounted test root and checks both the answered
 * code and the state left on disk. The tests up to the last build command lines by hand and pass
 * them through parser and handler in process; the last one starts the built helper and speaks to
 * it over pipes. The case tables run top to bottom on the same files, so an accepted case is often
 * the setup of a later one. A change number goes stale as soon as its item changes, so where a
 * line reads it decides which answer the line gets.
 */
#include "native/tavrel-cfapi/connected_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "native/tavrel-cfapi/protocol.hpp"
#include "native/tavrel-cfapi/testing/mounted_root.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unique_fd.hpp"

extern char** environ;

namespace tavrel::cfapi {
namespace {

namespace cf = winlayer::cloudfiles;
using namespace std::chrono_literals;

constexpr HRESULT kOk = 0;
// The answer of a tree-set that leaves the item as it is: another kind or identity, local bytes,
// or a file out of sync.
constexpr HRESULT kFalse = 1;
constexpr HRESULT kInvalid = 0x80070057;
constexpr HRESULT kDenied = 0x80070005;
// The "observe again" answer: a number, size, identity or listing no longer fits the item.
constexpr HRESULT kChanged = 0x800704d5;
constexpr HRESULT kBusy = 0x800700aa;
// Wanted where the content does not match the given digest; Command also returns it for a line
// that is not recognized.
constexpr HRESULT kFail = 0x80004005;

// Builds the identity of a remote item: Remote(2, 9, "p.txt") gives "tavrel.remote/v1:2:9:p.txt".
// Placeholder writes revision 1 with the item's own size and path, so a test can rebuild the
// current identity without reading it back.
std::string Remote(int rev, int64_t size, const std::string& rel) {
  return "tavrel.remote/v1:" + std::to_string(rev) + ":" + std::to_string(size) + ":" + rel;
}

// Gives each test a mounted root, one session state and one handler. The state lives across all
// Command calls of a test, so an entry put in its fetch list affects later commands until it is
// removed; googletest builds a new fixture for the next test.
class ConnectedCommandsTest : public testing::MountedRootTest {
 protected:
  void SetUp() override {
    MountedRootTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that call, so it has to be
    // checked here before root() and platform() are used.
    if (IsSkipped() || HasFatalFailure()) return;
    state_.root = root();
    state_.platform = &platform();
  }

  std::string Full(const std::string& rel) const { return root() + "/" + rel; }

  // Runs one command line (with its body lines) through the parser and the
  // handler, as the session does.
  HRESULT Command(const std::string& line, std::vector<std::string> body = {}) {
    auto kind = RecognizeCommand(line);
    EXPECT_TRUE(kind) << line;
    if (!kind) return kFail;
    ParsedCommand parsed = ParseCommand(*kind, line, std::move(body));
    // A line the parser refuses fails the test here, even where the table wants kInvalid. The
    // kInvalid cases therefore have to get past the parser and be refused after it.
    EXPECT_TRUE(parsed.command) << "refused by the parser: " << line;
    if (!parsed.command) return kInvalid;
    return DispatchCommand(handler_, state_, *parsed.command);
  }

  // Reads the item anew on each call, so the change number is the one of that moment; "." stands
  // for the root. A failed open or read marks the test failed but still returns, so the values
  // after such a failure mean nothing.
  PlaceholderState State(const std::string& rel) {
    base::UniqueFd fd;
    EXPECT_EQ(OpenAttributes(rel == "." ? root() : Full(rel), &fd), kOk) << rel;
    PlaceholderState s;
    EXPECT_EQ(ReadState(platform(), fd.get(), root(), &s), kOk) << rel;
    return s;
  }
  // Looks at the name itself without following a link, and needs no placeholder behind it, so it
  // can also prove that an item is gone.
  bool Exists(const std::string& rel) {
    struct stat st;
    return ::lstat(Full(rel).c_str(), &st) == 0;
  }
  // The change number as the text a command line takes. Called before a change, it yields the
  // stale number that many cases need.
  std::string Usn(const std::string& rel) { return std::to_string(State(rel).usn); }

  // Truncates a file that is already there. The stream is closed before it is tested because a
  // failed flush may show only then. An ASSERT here returns from this helper alone; the caller
  // runs on with the failure recorded.
  void Write(const std::string& rel, const std::string& bytes) {
    std::ofstream out(Full(rel), std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    ASSERT_TRUE(out.good()) << rel;
  }
  // Changes the size and the change number but keeps the same file, unlike putting a new file
  // under the name.
  void Append(const std::string& rel, const std::string& bytes) {
    std::ofstream out(Full(rel), std::ios::binary | std::ios::app);
    out << bytes;
    out.close();
    ASSERT_TRUE(out.good()) << rel;
  }
  void Mkdir(const std::string& rel) { ASSERT_EQ(::mkdir(Full(rel).c_str(), 0755), 0) << rel; }

  // A remote placeholder under the root (parent "" for the root itself),
  // marked in sync, holding none of its bytes.
  void Placeholder(const std::string& rel, int64_t size, bool directory = false) {
    // Splits at the last slash: "d/sub/b.txt" is made as "b.txt" in the folder "d/sub", while its
    // identity keeps the whole relative path. Callers make the parent folder first.
    const size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? root() : Full(rel.substr(0, slash));
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    MakePlaceholder(parent, name, IdentityBytes(Remote(1, size, rel)), size, directory);
  }
  // A remote placeholder whose bytes were fetched (content served by the
  // fixture's provider).
  void Hydrated(const std::string& rel, const std::string& content) {
    // The content only supplies the size here. The bytes come from the provider, so callers run
    // ServeFetches with the same bytes first.
    Placeholder(rel, static_cast<int64_t>(content.size()));
    ASSERT_EQ(platform().HydratePlaceholder(Full(rel), 20s), kOk);
  }
  // A local file converted by state-set, in sync.
  void Local(const std::string& rel, const std::string& bytes) {
    // Goes through the command under test with the number just read and flag 1, so a broken
    // state-set also shows up as failed setup in the recovery, tree and release tests.
    Write(rel, bytes);
    ASSERT_EQ(Command("state-set\tc\t" + rel + "\t" + Usn(rel) + "\t1"), kOk);
  }

  SessionState state_;
  ConnectedCommands handler_;
};

// ---- state commands ----

TEST_F(ConnectedCommandsTest, StateSetMarksLocalBytesAndRefusesAChangedFile) {
  ServeFetches("remote bytes");
  Write("plain.txt", "local");
  Write("grown.txt", "local");
  Mkdir("folder");
  Placeholder("remote.txt", 12);
  Hydrated("hydrated.txt", "remote bytes");

  Write("swapped.txt", "local");
  const std::string swapped_usn = Usn("swapped.txt");
  // The observed file lives on as away.txt. The new swapped.txt has the same name, size and bytes
  // but is another file, so only its identity as a file and its change number can give it away.
  ASSERT_EQ(::rename(Full("swapped.txt").c_str(), Full("away.txt").c_str()), 0);
  Write("swapped.txt", "local");
  const std::string plain_usn = Usn("plain.txt");
  const std::string grown_usn = Usn("grown.txt");
  // The number was read one line earlier, so this byte makes grown_usn stale.
  Append("grown.txt", "!");
  // The lines are built before any command runs. Both plain.txt cases thus carry the same number:
  // the first one uses it up and the second one must be refused.
  struct Case {
    std::string line;
    HRESULT want;
  } cases[] = {
      {"state-set\ta\tplain.txt\t" + plain_usn + "\t1", kOk},
      // The first one took a new change number.
      {"state-set\ta\tplain.txt\t" + plain_usn + "\t1", kChanged},
      {"state-set\tb\tgrown.txt\t" + grown_usn + "\t1", kChanged},
      // Another file took the name of the one observed.
      {"state-set\tb\tswapped.txt\t" + swapped_usn + "\t1", kChanged},
      {"state-set\tc\tfolder\t" + Usn("folder") + "\t1", kInvalid},
      // No bytes local: nothing to mark.
      {"state-set\td\tremote.txt\t" + Usn("remote.txt") + "\t1", kChanged},
      {"state-set\te\thydrated.txt\t" + Usn("hydrated.txt") + "\t0", kOk},
      {"state-set\tf\tmissing.txt\t5\t1", 0x80070002},
      {"state-set\tg\t.svn/x\t5\t1", kInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(Command(c.line), c.want) << c.line;

  // Marking turned the ordinary file into a placeholder that holds all its bytes and carries the
  // local marker; the refused grown.txt must not have been converted.
  PlaceholderState p = State("plain.txt");
  EXPECT_TRUE(p.placeholder && p.local && p.in_sync && !p.partial);
  EXPECT_EQ(p.identity, "tavrel.local/v1");
  EXPECT_FALSE(State("grown.txt").placeholder);
  // The remote identity gave way to the local marker, then the flag held.
  PlaceholderState h = State("hydrated.txt");
  EXPECT_TRUE(h.local);
  EXPECT_FALSE(h.in_sync);
  EXPECT_EQ(tavrel::testing::ReadFile(Full("hydrated.txt")), "remote bytes");
  // The bytes exist nowhere else, so they can no longer be given away.
  EXPECT_NE(platform().DehydratePlaceholder(Full("plain.txt"), 0), kOk);
}

TEST_F(ConnectedCommandsTest, StreamSetProvesARemotePlaceholderBeforeMarkingIt) {
  ServeFetches("0123456789");
  Placeholder("r.txt", 10);
  Placeholder("other.txt", 10);
  Hydrated("h.txt", "0123456789");
  // Out of sync first, so that the flag seen at the end can only come from the command. The
  // snapshots below have to follow this call, because it moves the change number.
  ASSERT_EQ(platform().SetInSyncState(Full("r.txt"), false, 0), kOk);
  const PlaceholderState r = State("r.txt");
  const PlaceholderState h = State("h.txt");
  const std::string other = State("other.txt").binding;
  // Takes binding, identity and size apart from the snapshot, so that a case can spoil one of them
  // and leave the change number right.
  auto line = [](const std::string& rel, const PlaceholderState& s, const std::string& binding,
                 const std::string& identity, int64_t size) {
    return "stream-set\ts\t" + rel + "\t" + std::to_string(s.usn) + "\t" + binding + "\t" + identity + "\t" +
           std::to_string(size);
  };
  struct Case {
    std::string line;
    HRESULT want;
  } cases[] = {
      {line("r.txt", r, other, r.identity, 10), kDenied},  // the path names another file
      {line("r.txt", r, r.binding, r.identity, 11), kChanged},
      {line("r.txt", r, r.binding, Remote(2, 10, "r.txt"), 10), kChanged},
      {line("h.txt", h, h.binding, h.identity, 10), kChanged},  // bytes are local
      {line("r.txt", r, r.binding, "", 10), kInvalid},
      {line("r.txt", r, r.binding, r.identity, 10), kOk},
  };
  // The accepted line comes last and uses the same snapshot as the refused ones for r.txt. It
  // would answer kChanged if one of the refusals had touched the file's change number.
  for (const Case& c : cases) EXPECT_EQ(Command(c.line), c.want) << c.line;
  EXPECT_TRUE(State("r.txt").in_sync);
}

TEST_F(ConnectedCommandsTest, DirectorySetProvesTheListingTwice) {
  Placeholder("d", 0, true);
  Placeholder("d/a.txt", 3);
  Placeholder("d/sub", 0, true);
  Placeholder("d/sub/b.txt", 4);
  // One listing line, read at the time of the call. The name is relative to d, so "sub/b.txt" is
  // listed that way although its identity holds "d/sub/b.txt".
  auto body_line = [&](const std::string& name) {
    const PlaceholderState s = State("d/" + name);
    return name + "\t" + std::to_string(s.usn) + "\t" + s.identity + "\n";
  };
  // Reads the folder anew for each command, since each change of its flag moves its change number.
  auto header = [&](bool flag, size_t count) {
    const PlaceholderState s = State("d");
    return "directory-set\tds\td\t" + std::to_string(s.usn) + "\t" + s.identity + "\t" + (flag ? "1" : "0") + "\t" +
           std::to_string(count);
  };
  ASSERT_EQ(platform().SetInSyncState(Full("d"), false, 0), kOk);
  // The listing covers the whole tree below d, not just its direct children: a.txt, sub and
  // sub/b.txt make the count of 3.
  const std::vector<std::string> body = {body_line("a.txt"), body_line("sub"), body_line("sub/b.txt")};
  EXPECT_EQ(Command(header(true, 3), body), kOk);
  EXPECT_TRUE(State("d").in_sync);

  // Flag 0 takes the folder out of sync.
  EXPECT_EQ(Command(header(false, 0)), kOk);
  EXPECT_FALSE(State("d").in_sync);

  // Preparation and body are functions because change numbers have to be read after the case's own
  // preparation, not when the table is built. The order counts too: new.txt, made by the third
  // case, is removed by the fourth.
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::function<std::vector<std::string>()> body;
    HRESULT want;
  } cases[] = {
      {"a listed name twice in other case", [] {},
       [&] {
         // The number and identity of "A.TXT" fit no item, yet the wanted answer is kInvalid and
         // not kChanged: a name given twice is a malformed listing, whatever the items look like.
         // Names are compared without regard to case.
         return std::vector<std::string>{body_line("a.txt"), "A.TXT\t5\tx\n", body_line("sub"), body_line("sub/b.txt")};
       },
       kInvalid},
      {"a listed item missing from the listing", [] {},
       [&] {
         return std::vector<std::string>{body_line("a.txt"), body_line("sub")};
       },
       kChanged},
      {"a child that is not listed",
       [&] {
         Write("d/sub/new.txt", "x");
         // The new entry took the folder out of sync; the daemon saw it again.
         ASSERT_EQ(platform().SetInSyncState(Full("d/sub"), true, 0), kOk);
       },
       [&] {
         return std::vector<std::string>{body_line("a.txt"), body_line("sub"), body_line("sub/b.txt")};
       },
       kChanged},
      {"an item that changed since its observation",
       [&] {
         ASSERT_EQ(::unlink(Full("d/sub/new.txt").c_str()), 0);
         ASSERT_EQ(platform().SetInSyncState(Full("d/sub"), true, 0), kOk);
       },
       [&] {
         // The lines are read first and a.txt is touched after that, so its listed number is one
         // change behind while everything else fits.
         auto lines = std::vector<std::string>{body_line("a.txt"), body_line("sub"), body_line("sub/b.txt")};
         EXPECT_EQ(platform().SetInSyncState(Full("d/a.txt"), true, 0), kOk);  // a new change number
         return lines;
       },
       kChanged},
  };
  for (const Case& c : cases) {
    c.prepare();
    // An ASSERT inside a preparation only leaves that lambda, so the loop has to stop the test
    // itself.
    if (HasFatalFailure()) return;
    // The body is made first because the header needs its line count, and the header then reads
    // the folder as it stands just before the command.
    std::vector<std::string> b = c.body();
    EXPECT_EQ(Command(header(true, b.size()), b), c.want) << c.name;
    // d was taken out of sync before the loop, so a refused listing must not put it back in sync.
    EXPECT_FALSE(State("d").in_sync) << c.name;
  }
  // The root is proven like any folder, its working-copy folders apart.
  Mkdir(".svn");
  auto root_header = [&] {
    // Each answer that examined the folder took it out of sync anew.
    const PlaceholderState r = State(".");
    return "directory-set\tdr\t.\t" + std::to_string(r.usn) + "\t" + r.identity + "\t1\t";
  };
  // An empty listing claims that the root has no children. The .svn folder made above would be
  // passed over, but d is a real child and makes the claim false.
  EXPECT_EQ(Command(root_header() + "0"), kChanged);  // d is not listed
  // A folder whose change number moved on is left as it was.
  const std::string stale = header(false, 0);
  // The flag is already off; setting it again still moves the change number, which is what makes
  // the stored header stale.
  ASSERT_EQ(platform().SetInSyncState(Full("d"), false, 0), kOk);
  EXPECT_EQ(Command(stale), kChanged);
}

// ---- tree commands ----

TEST_F(ConnectedCommandsTest, TreeSetCreatesUpdatesAndRemovesOnlyRemotePlaceholders) {
  ServeFetches("hello");
  Placeholder("p.txt", 5);
  Placeholder("gone.txt", 5);
  Hydrated("h.txt", "hello");
  Local("local.txt", "mine");
  // An empty prev means that no item is expected under the name. The last field asks for removal
  // instead of an update.
  auto set = [](const std::string& rel, const std::string& kind, int64_t size, const std::string& prev,
                const std::string& next, bool remove) {
    return "tree-set\tt\t" + rel + "\t" + kind + "\t" + std::to_string(size) + "\t" + prev + "\t" + next + "\t" +
           (remove ? "1" : "0");
  };
  // The p.txt cases build on each other. Revision 1 with 5 bytes becomes revision 2 with 9; the
  // same line again is still accepted, since the item already has the next identity although prev
  // no longer fits. Likewise removing absent.txt succeeds because there is nothing to remove, and
  // h.txt with local bytes is accepted only where prev and next are the same.
  struct Case {
    std::string line;
    HRESULT want;
  } cases[] = {
      {set("new.txt", "f", 7, "", Remote(3, 7, "new.txt"), false), kOk},
      {set("newdir", "d", 0, "", Remote(3, 0, "newdir"), false), kOk},
      {set("absent.txt", "f", 7, "", Remote(3, 7, "absent.txt"), true), kOk},
      {set("nodir/x.txt", "f", 1, "", Remote(3, 1, "nodir/x.txt"), false), 0x80070002},
      {set("p.txt", "f", 9, Remote(1, 5, "p.txt"), Remote(2, 9, "p.txt"), false), kOk},
      {set("p.txt", "f", 9, Remote(1, 5, "p.txt"), Remote(2, 9, "p.txt"), false), kOk},  // already so
      {set("p.txt", "d", 0, Remote(2, 9, "p.txt"), Remote(3, 0, "p.txt"), false), kFalse},
      {set("p.txt", "f", 9, Remote(7, 9, "x"), Remote(8, 9, "x"), false), kFalse},          // another identity
      {set("h.txt", "f", 6, Remote(1, 5, "h.txt"), Remote(2, 6, "h.txt"), false), kFalse},  // bytes local
      {set("h.txt", "f", 5, Remote(1, 5, "h.txt"), Remote(1, 5, "h.txt"), false), kOk},
      {set("local.txt", "f", 4, "tavrel.local/v1", Remote(2, 4, "local.txt"), false), kFalse},
      {set("gone.txt", "f", 5, Remote(1, 5, "gone.txt"), Remote(1, 5, "gone.txt"), true), kOk},
      {set("p.txt", "f", 9, "", "", false), kInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(Command(c.line), c.want) << c.line;

  // A new file is created empty of content: its size reads 7 while none of its bytes are on disk.
  PlaceholderState n = State("new.txt");
  EXPECT_TRUE(n.placeholder && n.in_sync && n.partial);
  EXPECT_EQ(n.on_disk, 0);
  EXPECT_EQ(n.size, 7);
  EXPECT_EQ(n.identity, Remote(3, 7, "new.txt"));
  EXPECT_TRUE(State("newdir").directory);
  PlaceholderState p = State("p.txt");
  EXPECT_EQ(p.identity, Remote(2, 9, "p.txt"));
  EXPECT_EQ(p.size, 9);
  EXPECT_TRUE(p.in_sync);
  EXPECT_FALSE(Exists("gone.txt"));
  EXPECT_EQ(tavrel::testing::ReadFile(Full("local.txt")), "mine");

  // A folder out of sync (something below it changed) still takes its new
  // identity, and stays out of sync; a file out of sync is left as it is.
  ASSERT_EQ(platform().SetInSyncState(Full("newdir"), false, 0), kOk);
  EXPECT_EQ(Command(set("newdir", "d", 0, Remote(3, 0, "newdir"), Remote(4, 0, "newdir"), false)), kOk);
  PlaceholderState d = State("newdir");
  EXPECT_EQ(d.identity, Remote(4, 0, "newdir"));
  EXPECT_FALSE(d.in_sync);
  ASSERT_EQ(platform().SetInSyncState(Full("p.txt"), false, 0), kOk);
  EXPECT_EQ(Command(set("p.txt", "f", 9, Remote(2, 9, "p.txt"), Remote(3, 9, "p.txt"), false)), kFalse);
  // The refused update left the old revision in place, not a half-made change.
  EXPECT_EQ(State("p.txt").identity, Remote(2, 9, "p.txt"));
}

TEST_F(ConnectedCommandsTest, TreeSetWaitsForNoFetchOfTheItem) {
  Placeholder("f.txt", 5);
  // The same line is sent four times. Its prev identity stays right throughout, so each refusal
  // comes from what the test holds at that moment, and the last try succeeds once nothing is held.
  const std::string line = "tree-set\tt\tf.txt\tf\t6\t" + Remote(1, 5, "f.txt") + "\t" + Remote(2, 6, "f.txt") + "\t0";
  struct stat st;
  ASSERT_EQ(::stat(Full("f.txt").c_str(), &st), 0);
  // The fetch list is keyed by the inode number, which the command has to find for the path by
  // itself.
  state_.fetch_list.Push(st.st_ino);
  EXPECT_EQ(Command(line), kBusy);
  state_.fetch_list.Remove(st.st_ino);
  {
    // The list being changed by a fetch callback answers the same.
    std::mutex ready_mu;
    std::condition_variable ready_cv;
    bool held = false, done = false;
    // Another thread holds the list's lock, as a fetch callback would, while this one sends the
    // command. The list is empty by now, so the busy answer can only come from the lock.
    std::thread fetch([&] {
      auto lock = state_.fetch_list.TryLock();
      std::unique_lock r(ready_mu);
      // Recorded under ready_mu so that the main thread goes on only after the lock is really
      // taken. The lock is released when the lambda ends, after done is set or the 10 s run out.
      held = lock.owns_lock();
      ready_cv.notify_all();
      ready_cv.wait_for(r, 10s, [&] { return done; });
    });
    {
      std::unique_lock r(ready_mu);
      // The predicate covers a notify that came before this wait, and the time limit keeps a
      // failed TryLock from hanging the test.
      ready_cv.wait_for(r, 10s, [&] { return held; });
    }
    EXPECT_EQ(Command(line), kBusy);
    {
      std::lock_guard r(ready_mu);
      done = true;
    }
    ready_cv.notify_all();
    fetch.join();
  }
  {
    // A program holding the file open keeps every change out.
    base::UniqueFd open_by_user(::open(Full("f.txt").c_str(), O_RDONLY | O_CLOEXEC));
    // The descriptor is closed at the end of this block, and the accepted try below depends on
    // that.
    ASSERT_TRUE(open_by_user);
    EXPECT_EQ(Command(line), 0x80070020);
  }
  EXPECT_EQ(State("f.txt").identity, Remote(1, 5, "f.txt"));
  EXPECT_EQ(Command(line), kOk);
  EXPECT_EQ(State("f.txt").identity, Remote(2, 6, "f.txt"));
}

TEST_F(ConnectedCommandsTest, RecoveryCommandsCheckBindingUsnAndSize) {
  ServeFetches("kept bytes");
  Placeholder("rm.txt", 4);
  Hydrated("keep.txt", "kept bytes");
  Local("mine.txt", "local bytes");
  // The snapshots are taken before any command, so the cases can mix one item's fields with
  // another's binding.
  const PlaceholderState rm = State("rm.txt");
  const PlaceholderState keep = State("keep.txt");
  const PlaceholderState mine = State("mine.txt");
  // Size and change number are passed beside the snapshot, so a case can be off by one in just
  // that field, such as 5 for a file of 4 bytes.
  auto rec = [](const std::string& word, const std::string& rel, const PlaceholderState& s, int64_t size,
                const std::string& binding, int64_t usn) {
    return word + "\tr\t" + rel + "\t" + s.identity + "\t" + std::to_string(size) + "\t" + binding + "\t" +
           std::to_string(usn);
  };
  // The accepted removal of rm.txt stands last because the refusals before it need the file to
  // exist. A binding of 33 ones is refused as malformed with kInvalid, while a well-formed binding
  // of another item gives kChanged. The two retain words divide by identity: the local one takes
  // only items that carry the local marker.
  struct Case {
    std::string line;
    HRESULT want;
  } cases[] = {
      {rec("recovery-remove", "rm.txt", rm, 4, std::string(33, '1'), rm.usn), kInvalid},
      {rec("recovery-remove", "rm.txt", rm, 4, keep.binding, rm.usn), kChanged},
      {rec("recovery-remove", "rm.txt", rm, 5, rm.binding, rm.usn), kChanged},
      {rec("recovery-remove", "rm.txt", rm, 4, rm.binding, rm.usn + 1), kChanged},
      {rec("recovery-retain", "keep.txt", keep, 10, keep.binding, keep.usn), kOk},
      {rec("recovery-retain", "keep.txt", keep, 11, keep.binding, keep.usn), kChanged},
      {rec("recovery-retain", "keep.txt", keep, 10, rm.binding, keep.usn), kChanged},
      {rec("recovery-retain", "rm.txt", rm, 4, rm.binding, rm.usn), kChanged},  // nothing local
      {rec("recovery-retain-local", "mine.txt", mine, 11, mine.binding, mine.usn), kOk},
      {rec("recovery-retain-local", "keep.txt", keep, 10, keep.binding, keep.usn), kInvalid},  // not the marker
      {rec("recovery-remove", "rm.txt", rm, 4, rm.binding, rm.usn), kOk},
  };
  for (const Case& c : cases) EXPECT_EQ(Command(c.line), c.want) << c.line;
  EXPECT_FALSE(Exists("rm.txt"));
  EXPECT_TRUE(State("keep.txt").in_sync);
  EXPECT_TRUE(State("mine.txt").local);
}

TEST_F(ConnectedCommandsTest, TreeMoveAndTreeIdentityFollowTheBinding) {
  ServeFetches("abc");
  Placeholder("Docs", 0, true);
  Placeholder("Docs/a.txt", 3);
  Placeholder("f.txt", 3);
  Hydrated("h.txt", "abc");
  // Bindings are read before the move and used after it, because a binding belongs to the item and
  // not to its path.
  const std::string docs = State("Docs").binding;
  const std::string file = State("f.txt").binding;
  const std::string inner = State("Docs/a.txt").binding;
  // Every line about Moved depends on the one accepted move above it. The move carries a.txt along
  // but leaves its identity alone, so a.txt needs its own tree-identity, whose expected old value
  // still says "Docs/a.txt". A change of case only, a file instead of a folder and a foreign
  // binding are refused.
  struct Case {
    std::string line;
    HRESULT want;
  } cases[] = {
      {"tree-move\tm\tDocs\tdocs\t" + docs, kInvalid},
      {"tree-move\tm\tf.txt\tg.txt\t" + file, kDenied},
      {"tree-move\tm\tDocs\tMoved\t" + file, kDenied},
      {"tree-move\tm\tDocs\tMoved\t" + docs, kOk},
      {"tree-move\tm\tMoved\tf.txt\t" + docs, 0x80070050},  // never over an existing item
      {"tree-identity\ti\tMoved\t" + docs + "\t" + Remote(1, 0, "Docs") + "\t" + Remote(1, 0, "Moved"), kOk},
      {"tree-identity\ti\tMoved\t" + docs + "\t" + Remote(1, 0, "Docs") + "\t" + Remote(1, 0, "Moved"), kOk},
      {"tree-identity\ti\tMoved\t" + file + "\t" + Remote(1, 0, "Docs") + "\t" + Remote(1, 0, "Moved"), kDenied},
      {"tree-identity\ti\tMoved/a.txt\t" + inner + "\t" + Remote(1, 3, "Docs/a.txt") + "\t" +
           Remote(1, 3, "Moved/a.txt"),
       kOk},
      {"tree-identity\ti\th.txt\t" + State("h.txt").binding + "\t" + Remote(1, 3, "h.txt") + "\t" +
           Remote(2, 3, "h.txt"),
       kDenied},  // bytes local
      {"tree-identity\ti\tf.txt\t" + file + "\tlocal\t" + Remote(2, 3, "f.txt"), kInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(Command(c.line), c.want) << c.line;
  EXPECT_FALSE(Exists("Docs"));
  // The same binding under the new name shows that the folder was moved, not made again.
  EXPECT_EQ(State("Moved").binding, docs);
  EXPECT_EQ(State("Moved").identity, Remote(1, 0, "Moved"));
  EXPECT_EQ(State("Moved/a.txt").identity, Remote(1, 3, "Moved/a.txt"));
  EXPECT_TRUE(State("Moved/a.txt").in_sync);
}

// ---- release commands ----

TEST_F(ConnectedCommandsTest, PrepareReleaseGivesBackOnlyThePublishedBytes) {
  Placeholder("remote.txt", 3);
  const std::string bytes = "published";
  const std::string sha = base::Sha256Hex(bytes);
  auto usn_of = [&](const std::string& rel) { return std::to_string(State(rel).usn); };
  Local("a.txt", bytes);
  Local("b.txt", bytes);
  Local("c.txt", bytes);
  Local("d.txt", bytes);
  Local("e.txt", bytes);
  // Read before a.txt is marked a second time, so this number is stale from the next command on.
  const std::string a_usn = usn_of("a.txt");
  // Marked again: a later change number for the same bytes.
  ASSERT_EQ(Command("state-set\tc\ta.txt\t" + a_usn + "\t1"), kOk);
  const std::string bound_b = State("b.txt").binding;
  // With the stale a_usn, plain prepare-release refuses a.txt, but the verified form accepts it
  // because size and digest prove the bytes. For c.txt, "publishes" has the same 9 letters as
  // "published", so the size check passes and only the digest can fail; 64 capital letters are
  // refused as malformed.
  struct Case {
    std::string line;
    HRESULT want;
  } cases[] = {
      {"prepare-release\tp\tremote.txt\t" + usn_of("remote.txt"), kChanged},
      {"prepare-release\tp\ta.txt\t" + a_usn, kChanged},
      {"prepare-release-bound\tp\tb.txt\t" + usn_of("b.txt") + "\t" + State("c.txt").binding, kChanged},
      {"prepare-release-verified\tp\tc.txt\t" + usn_of("c.txt") + "\t" + State("c.txt").binding + "\t" +
           std::to_string(bytes.size() - 1) + "\t" + sha,
       kChanged},  // the file is a byte longer than given
      {"prepare-release-verified\tp\tc.txt\t" + usn_of("c.txt") + "\t" + State("c.txt").binding + "\t" +
           std::to_string(bytes.size()) + "\t" + base::Sha256Hex("publishes"),
       kFail},
      {"prepare-release-verified\tp\tc.txt\t" + usn_of("c.txt") + "\t" + State("c.txt").binding + "\t" +
           std::to_string(bytes.size()) + "\t" + std::string(64, 'A'),
       kInvalid},
      {"prepare-release-bound\tp\tb.txt\t" + usn_of("b.txt") + "\t" + std::string(33, '1'), kInvalid},
      {"prepare-release-verified\tp\ta.txt\t" + a_usn + "\t" + State("a.txt").binding + "\t" +
           std::to_string(bytes.size()) + "\t" + sha,
       kOk},  // a later change number with the same bytes
      {"prepare-release-bound\tp\tb.txt\t" + usn_of("b.txt") + "\t" + bound_b, kOk},
      {"prepare-release\tp\td.txt\t" + usn_of("d.txt"), kOk},
  };
  for (const Case& c : cases) EXPECT_EQ(Command(c.line), c.want) << c.line;
  // Released files are ordinary files again with their bytes untouched.
  for (const char* rel : {"a.txt", "b.txt", "d.txt"}) {
    EXPECT_FALSE(State(rel).placeholder) << rel;
    EXPECT_EQ(tavrel::testing::ReadFile(Full(rel)), bytes) << rel;
  }
  // c.txt met only refusals and e.txt no command so far, so both must still be local placeholders.
  for (const char* rel : {"c.txt", "e.txt"}) EXPECT_TRUE(State(rel).local) << rel;
  // A user's byte after the observation keeps the file a placeholder.
  const std::string e_usn = usn_of("e.txt");
  Append("e.txt", "!");
  EXPECT_EQ(Command("prepare-release\tp\te.txt\t" + e_usn), kChanged);
  EXPECT_TRUE(State("e.txt").placeholder);
}

TEST_F(ConnectedCommandsTest, RestoreReleaseAndRevert) {
  Mkdir("docs");
  Write("docs/b.txt", "x");
  Write("plain.txt", "x");
  Local("l.txt", "local");
  // Without a third field the identity is the path itself; a field that is present but empty is
  // refused, not treated as left out. Revert takes a full path and refuses a relative one, and it
  // accepts an empty id.
  struct Case {
    std::string line;
    HRESULT want;
  } cases[] = {
      {"restore-release\tr\tdocs/a.txt\t12", kOk},
      {"restore-release\tr\tdocs/c.txt\t3\t" + Remote(4, 3, "docs/c.txt"), kOk},
      {"restore-release\tr\tdocs/b.txt\t1", 0x80070050},  // an item is there
      {"restore-release\tr\tplain.txt/x\t1", kInvalid},   // the parent is a file
      {"restore-release\tr\tnone/x.txt\t1", 0x80070002},
      {"restore-release\tr\tdocs/d.txt\t1\t", kInvalid},  // an empty identity
      {"revert\t\t" + Full("l.txt"), kOk},
      {"revert\tv\tl.txt", HresultFromWin32(kErrorInvalidName)},
      {"revert\tv\t" + Full("missing.txt"), 0x80070002},
  };
  for (const Case& c : cases) EXPECT_EQ(Command(c.line), c.want) << c.line;
  PlaceholderState a = State("docs/a.txt");
  EXPECT_TRUE(a.placeholder && a.in_sync);
  EXPECT_EQ(a.identity, "docs/a.txt");
  EXPECT_EQ(a.size, 12);
  // Only the entry comes back, with the size given in the command; none of the 12 bytes are on
  // disk.
  EXPECT_EQ(a.on_disk, 0);
  EXPECT_EQ(State("docs/c.txt").identity, Remote(4, 3, "docs/c.txt"));
  EXPECT_FALSE(State("l.txt").placeholder);
  EXPECT_EQ(tavrel::testing::ReadFile(Full("l.txt")), "local");
}

// ---- through the built program ----

// Reads the helper's output line by line, each within a time limit.
class LineSource {
 public:
  explicit LineSource(int fd) : fd_(fd) {}
  // Serves buffered lines before it reads again, so several lines that arrive in one read come out
  // one per call, even with no time left. The deadline is fixed on entry, so a line that trickles
  // in cannot extend it. Time run out, end of input and a read error all give nullopt.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the check of the time left ends the
      // loop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  // Borrowed, not closed here: the child that owns the pipe has to outlive this reader.
  int fd_;
  std::string buf_;
};

// The reply of command id among the session's lines; notifications of
// finished deletes and renames may come first, requests must not.
std::optional<std::string> ReplyOf(LineSource& out, const std::string& id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each skipped line uses up part of the one limit, so a stream of notifications cannot prolong
    // the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> line = out.Next(left);
    if (!line) return std::nullopt;
    // The tabs on both sides keep "c1" from matching "c10". Only the id is matched, so the first
    // word of a reply may differ from that of its command.
    if (line->find("\t" + id + "\t") != std::string::npos) return line;
    EXPECT_TRUE(line->starts_with("delete-complete\t") || line->starts_with("rename-complete\t")) << *line;
  }
}

TEST_F(ConnectedCommandsTest, TheConnectSessionCarriesOutCommands) {
  Write("f.txt", "local bytes");
  const std::string usn = Usn("f.txt");
  base::ProcessSpec spec;
  spec.program = TAVREL_CFAPI_BIN;
  spec.args = {"connect", "--root", root()};
  std::vector<std::string> env;
  // Drops the caller's runtime directory and helper settings, so the test does not depend on the
  // shell it runs in. 16 and 13 are the lengths of the two prefixes; the fixture's own runtime
  // directory is added after the loop.
  for (char** e = environ; *e; e++) {
    if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 && std::strncmp(*e, "TAVREL_CFAPI_", 13) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("XDG_RUNTIME_DIR=" + runtime_dir().string());
  spec.env = std::move(env);
  auto child = base::Child::Start(spec, {base::Stdio::Pipe(), base::Stdio::Pipe(), base::Stdio::Inherit()});
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // The session's greeting has to be the first line, and no command is sent before it.
  LineSource out(child->stdout_pipe().get());
  std::optional<std::string> line = out.Next(20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"connected\"}");
  ASSERT_TRUE(base::WriteToPipe(child->stdin_pipe().get(), "state-set\tc1\tf.txt\t" + usn + "\t1\n").has_value());
  line = ReplyOf(out, "c1", 10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "state-set\tc1\t0x00000000");
  // The same line with the same number: the first one gave the file a new change number, so this
  // one must be told to observe again.
  ASSERT_TRUE(base::WriteToPipe(child->stdin_pipe().get(), "state-set\tc2\tf.txt\t" + usn + "\t1\n").has_value());
  line = ReplyOf(out, "c2", 10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "state-set\tc2\t0x800704d5");
  // State-sets sent together run side by side, each answered by its id;
  // the next other command waits for all of them. The helper's own delete
  // of a remote placeholder is allowed by its callback without a request
  // line.
  std::string batch;
  // A set, because replies of commands that run side by side may come in any order.
  std::set<std::string> sets;
  for (int i = 0; i < 20; i++) {
    const std::string rel = "s" + std::to_string(i) + ".txt";
    Write(rel, "local " + rel);
    // Odd files are marked in sync and even ones not, so s3.txt gets 1 and s4.txt gets 0. A flag
    // applied to the wrong file would show in the check of the states below.
    batch += "state-set\ts" + std::to_string(i) + "\t" + rel + "\t" + Usn(rel) + "\t" + (i % 2 ? "1" : "0") + "\n";
    sets.insert("state-set\ts" + std::to_string(i) + "\t0x00000000");
  }
  Placeholder("r.txt", 2);
  batch += "tree-set\tc3\tr.txt\tf\t2\t" + Remote(1, 2, "r.txt") + "\t" + Remote(1, 2, "r.txt") + "\t1\n";
  ASSERT_TRUE(base::WriteToPipe(child->stdin_pipe().get(), batch).has_value());
  std::set<std::string> answered;
  // The tree-set's reply ends the loop. It may come only after all 20 state-sets, so a reply that
  // is late is missing from the set, and an unexpected line lands in it; both fail the comparison.
  for (;;) {
    line = out.Next(15s);
    ASSERT_TRUE(line) << answered.size() << " state-sets answered";
    if (line->starts_with("delete-complete\t") || line->starts_with("rename-complete\t")) continue;
    if (line->starts_with("tree-set\tc3\t")) break;
    answered.insert(*line);
  }
  EXPECT_EQ(answered, sets);
  EXPECT_EQ(*line, "tree-set\tc3\t0x00000000");
  for (int i = 0; i < 20; i++) {
    const PlaceholderState st = State("s" + std::to_string(i) + ".txt");
    EXPECT_TRUE(st.placeholder && st.local && st.in_sync == (i % 2 == 1)) << i;
  }
  // So is its own move of a folder.
  Placeholder("m", 0, true);
  ASSERT_TRUE(
      base::WriteToPipe(child->stdin_pipe().get(), "tree-move\tc4\tm\tn\t" + State("m").binding + "\n").has_value());
  line = ReplyOf(out, "c4", 15s);
  ASSERT_TRUE(line);
  // The reply begins with "tree-moved", not with the word of the command.
  EXPECT_EQ(*line, "tree-moved\tc4\t0x00000000");
  // A fetch of the item in flight keeps tree-set off it (the platform's
  // file index of the request is the one the command reads).
  Placeholder("busy.txt", 4);
  // Hydration starts a fetch without holding the file open.
  std::thread reading([&] { EXPECT_NE(platform().HydratePlaceholder(Full("busy.txt"), 20s), kOk); });
  std::string fetch_id;
  // Notifications from the commands before may still come ahead of the fetch request, so up to
  // four lines are looked at.
  for (int i = 0; i < 4 && fetch_id.empty(); i++) {
    line = out.Next(15s);
    if (!line) break;
    // "fetch" and its tab take 6 characters; the id runs from there to the next tab, so a line
    // starting "fetch\t17\t" yields "17".
    if (line->starts_with("fetch\t")) fetch_id = line->substr(6, line->find('\t', 6) - 6);
  }
  EXPECT_FALSE(fetch_id.empty()) << "no fetch line";
  ASSERT_TRUE(base::WriteToPipe(child->stdin_pipe().get(), "tree-set\tc5\tbusy.txt\tf\t5\t" + Remote(1, 4, "busy.txt") +
                                                               "\t" + Remote(2, 5, "busy.txt") + "\t0\n")
                  .has_value());
  line = ReplyOf(out, "c5", 15s);
  EXPECT_EQ(line.value_or(""), "tree-set\tc5\t0x800700aa");
  // Refusing the fetch ends the hydration, which is why the reading thread expects a failure. It
  // has to be sent before the join, or the join would sit out the hydration's time limit.
  ASSERT_TRUE(base::WriteToPipe(child->stdin_pipe().get(), "err\t" + fetch_id + "\tnot now\n").has_value());
  reading.join();
  EXPECT_EQ(State("busy.txt").identity, Remote(1, 4, "busy.txt"));
  // The end of its input is what tells the helper to finish; it has to come before the wait for a
  // clean exit.
  child->stdin_pipe().Reset();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
  auto st = child->Wait(ctx);
  cancel();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(st->exited && st->code == 0);
  // Checked after the helper has gone: the marks, the removal and the move must last beyond the
  // session.
  EXPECT_TRUE(State("f.txt").in_sync);
  EXPECT_FALSE(Exists("r.txt"));
  EXPECT_TRUE(State("n").directory);
}

}  // namespace
}  // namespace tavrel::cfapi
