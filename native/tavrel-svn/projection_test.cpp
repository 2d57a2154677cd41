// projection_test.cpp: the projection side channel: the work-item callback
// driven directly (paths, placeholders, acknowledgements), and update and
// cleanup of the built helper talking to a daemon stand-in over real pipes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <apr_general.h>
#include <apr_pools.h>

#include "internal/svntest/xattr_dir.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/projection.hpp"
#include "native/tavrel-svn/testing/wc_fixture.hpp"

namespace tavrel::svnhelper {
namespace {

namespace fs = std::filesystem;

// Thirty-six lower-case characters, the shape TokenRules shows to be accepted. The same constant
// feeds the baton, the command line and the expected lines; the near-miss token in
// AcknowledgementsThatDoNotMatch is spelled out by hand and has to change with it.
constexpr char kToken[] = "0123abcd-4567-89ef-0123-456789abcdef";
// Compared as a bare message in Refusals and embedded in JSON by OrdinaryFileStopsTheUpdate; the
// second use works because the text has no character that JSON would escape.
constexpr char kCfapiRefusal[] =
    "projection refuses an ordinary, replaced or unverified public file (CFAPI 0x80070178)";

// Marks the path itself, not the target of a link. The value is four bytes without a terminating
// NUL, and flags 0 creates or replaces it. A failed ASSERT here leaves only this function, not the
// calling test.
void MarkPlaceholder(const fs::path& path) {
  ASSERT_EQ(::lsetxattr(path.c_str(), "user.tavrel.placeholder", "full", 4, 0), 0) << path;
}

// Serial and inode in decimal, so serial 12 and inode 345 give "12:345". The file must still
// exist: call this before a step that removes it.
std::string FileId(const fs::path& path) {
  auto st = winlayer::StatNoFollow(path);
  auto serial = winlayer::VolumeSerial(path);
  EXPECT_TRUE(st.has_value() && serial.has_value());
  return std::to_string(*serial) + ":" + std::to_string(st->inode);
}

// The expected line byte for byte, so field order, the unquoted sequence and the single line feed
// all count. Nothing is escaped here; use only roots and paths without quotes or backslashes.
std::string Line(const std::string& root, const std::string& rel, unsigned sequence, const std::string& file_id) {
  return std::string(R"({"schema":"tavrel.svn-projection/v1","operation":")") + kToken + R"(","sequence":)" +
         std::to_string(sequence) + R"(,"root":")" + root + R"(","path":")" + rel + R"(","file_id":")" + file_id +
         "\"}\n";
}

// The callback on its own, as the hook would call it: lines go to a
// temporary file, acknowledgements come from a pipe filled beforehand.
class WorkItem : public ::testing::Test {
 protected:
  // APR has to be initialised before SetUp creates the first pool.
  static void SetUpTestSuite() { ASSERT_EQ(apr_initialize(), APR_SUCCESS); }
  // The baton keeps a raw pointer into root_, so root_ must not be modified once this has run.
  void SetUp() override {
    auto parent = svntest::XattrTempParent();
    ASSERT_TRUE(parent.has_value()) << parent.error().Message();
    dir_.emplace(*parent);
    root_ = dir_->path().string();
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    baton_.token = kToken;
    baton_.root = root_.c_str();
    baton_.out = out_;
  }
  void TearDown() override {
    if (out_) std::fclose(out_);
    // Still -1 when a test never called Acks or has already closed the read end itself.
    if (in_[0] >= 0) ::close(in_[0]);
    apr_pool_destroy(pool_);
  }
  // Acknowledgements the daemon stand-in has written; the pipe is closed
  // behind them, so a further read sees the end of input.
  void Acks(const std::string& text) {
    ASSERT_EQ(::pipe(in_), 0);
    // The whole text is written before anything reads it, on the same thread. That works while it
    // fits the pipe's capacity; a much longer text would block here for good.
    ASSERT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(in_[1]);
    baton_.in_fd = in_[0];
  }
  // Runs the callback; returns "" on success or the refusal's message.
  std::string Call(const std::string& abspath, int kind, int* handled) {
    *handled = -1;
    // Only this flag is reset between calls. baton_.sequence runs on, so successive announced
    // items in one test are numbered 1, 2, 3. The -1 stored in handled exposes a callback that
    // never sets it.
    baton_.closed = false;
    svn_error_t* err = ProjectionWorkItem(&baton_, abspath.c_str(), kind, handled, pool_);
    if (!err) return "";
    std::string message = err->message ? err->message : "";
    // An expectation rather than an assertion, so that the error is still cleared and its message
    // still reaches the caller.
    EXPECT_EQ(err->apr_err, 200004) << message;
    svn_error_clear(err);
    return message;
  }
  // Returns everything written since SetUp, not just the last call's output. Reading to the end
  // also leaves the position there, so later lines are appended.
  std::string Written() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text.append(buf, n);
    return text;
  }
  // Creates missing parent folders, then an ordinary file, and only then sets the attribute that
  // turns it into a placeholder.
  fs::path Placeholder(const std::string& rel) {
    const fs::path p = dir_->path() / rel;
    fs::create_directories(p.parent_path());
    ::tavrel::testing::WriteFile(p, "bytes\n");
    MarkPlaceholder(p);
    return p;
  }

  std::optional<::tavrel::testing::TempDir> dir_;
  std::string root_;
  apr_pool_t* pool_ = nullptr;
  FILE* out_ = nullptr;
  int in_[2] = {-1, -1};
  ProjectionBaton baton_;
};

TEST_F(WorkItem, PlaceholderIsAnnouncedAndHandledOnlyOnItsAcknowledgement) {
  const fs::path a = Placeholder("d/a.txt");
  const fs::path b = Placeholder("b \xc5\xbc.txt");
  // The second acknowledgement ends in CR LF, so a carriage return before the line feed is
  // tolerated. Both are in the pipe before the first call, which must therefore consume only its
  // own line.
  Acks(std::string("projection-ok ") + kToken + " 1\nprojection-ok " + kToken + " 2\r\n");
  int handled = 0;
  EXPECT_EQ(Call(a.string(), 0, &handled), "");
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(Call(b.string(), 0, &handled), "");
  EXPECT_EQ(handled, 1);
  // Nobody removes the files in this test, so their identities can still be read after the calls.
  // The non-ASCII name is expected as raw UTF-8, not as an escape.
  EXPECT_EQ(Written(), Line(root_, "d/a.txt", 1, FileId(a)) + Line(root_, "b \xc5\xbc.txt", 2, FileId(b)));
  // The input is used up: a third item is not acknowledged.
  EXPECT_EQ(Call(a.string(), 0, &handled), "physical projection was not acknowledged");
  EXPECT_EQ(handled, 0);
  // The number is used up when the item is announced, even though no acknowledgement came: two
  // accepted items and one refused give 3.
  EXPECT_EQ(baton_.sequence, 3u);
}

TEST_F(WorkItem, AcknowledgementsThatDoNotMatch) {
  const fs::path a = Placeholder("a.txt");
  // Each answer misses the expected "projection-ok", token and "1" in one respect: no line feed, a
  // wrong number, a doubled space, a different last token digit, upper case, or no input at all.
  for (const std::string& ack :
       {std::string("projection-ok ") + kToken + " 1",  // no line feed
        std::string("projection-ok ") + kToken + " 2\n", std::string("projection-ok ") + kToken + "  1\n",
        std::string("projection-ok 0123abcd-4567-89ef-0123-456789abcdee 1\n"),
        std::string("PROJECTION-OK ") + kToken + " 1\n", std::string()}) {
    // Makes each round announce number 1. Without the reset the second round would announce 2, and
    // its answer, which is meant to be wrong, would match.
    baton_.sequence = 0;
    Acks(ack);
    int handled = 0;
    EXPECT_EQ(Call(a.string(), 0, &handled), "physical projection was not acknowledged") << ack;
    EXPECT_EQ(handled, 0);
    ::close(in_[0]);
    // The read end was closed by hand for the next round's pipe; -1 keeps TearDown from closing
    // the same number again.
    in_[0] = -1;
  }
}

TEST_F(WorkItem, ItemsThatProduceNoLine) {
  // An empty, closed pipe: an item that was announced by mistake would find no acknowledgement and
  // return a refusal instead of "".
  Acks("");
  const fs::path dir = dir_->path() / "folder";
  fs::create_directories(dir);
  // A properly marked placeholder, so the expected 0 comes from its place under .svn and not from
  // a missing attribute.
  Placeholder(".svn/tmp/x");
  struct Case {
    std::string path;
    int kind;
    int handled;
  };
  // Kind 0 stands for a file, 1 for a directory and 2 for a recursive directory removal. The
  // .svn/tmp case passes with kind 2 although Refusals rejects that kind elsewhere in the root, so
  // the administrative area is recognised before the kind is judged.
  const std::vector<Case> cases = {
      {"/elsewhere/a.txt", 0, 0},     // outside the root
      {root_, 1, 0},                  // the root itself
      {root_ + "/.svn/tmp/x", 0, 0},  // administrative area
      {root_ + "/.svn/tmp", 2, 0},
      {root_ + "/gone.txt", 0, 1},  // already deleted by the user
      {root_ + "/gone/deeper.txt", 0, 1},
      {dir.string(), 1, 1},  // a directory is handled at once
  };
  for (const Case& c : cases) {
    int handled = -1;
    EXPECT_EQ(Call(c.path, c.kind, &handled), "") << c.path;
    EXPECT_EQ(handled, c.handled) << c.path;
  }
  EXPECT_EQ(Written(), "");
  // Unannounced items use no number; the next real announcement would still be 1, in step with the
  // daemon's count.
  EXPECT_EQ(baton_.sequence, 0u);
}

TEST_F(WorkItem, Refusals) {
  Acks("");
  const fs::path ordinary = dir_->path() / "ordinary.txt";
  ::tavrel::testing::WriteFile(ordinary, "x\n");
  const fs::path linked = Placeholder("linked.txt");
  // A second hard link raises the link count to 2. The attribute is present, so this file differs
  // from an accepted placeholder only in having another name.
  ASSERT_EQ(::link(linked.c_str(), (dir_->path() / "second-link.txt").c_str()), 0);
  const fs::path placeholder_dir = dir_->path() / "pdir";
  fs::create_directories(placeholder_dir);
  MarkPlaceholder(placeholder_dir);
  const fs::path alias = dir_->path() / "alias";
  fs::create_directory_symlink(placeholder_dir, alias);
  const fs::path file_link = dir_->path() / "file-link";
  // The target is marked but the link is not. The expected message is the one for an ordinary
  // file, not the one for the doubly linked target, which shows that the link is not followed.
  fs::create_symlink(linked, file_link);
  struct Case {
    std::string path;
    int kind;
    std::string message;
  };
  // The first five paths do not exist on disk. A missing file would normally count as handled with
  // no error, so these refusals prove that kind, path form and encoding are checked before the
  // disk is consulted.
  const std::vector<Case> cases = {
      {root_ + "/folder", 2, "anchor projection refuses recursive directory removal"},
      {root_ + "/a/../b.txt", 0, "invalid projection work item path"},
      {root_ + "/name.", 0, "invalid projection work item path"},
      {root_ + "/.tavrel/x", 0, "invalid projection work item path"},
      {root_ + "/bad\xff.txt", 0, "invalid projection UTF-8"},
      {ordinary.string(), 0, kCfapiRefusal},
      {file_link.string(), 0, kCfapiRefusal},
      {linked.string(), 0, "unsupported projection object"},
      {placeholder_dir.string(), 0, "unsupported projection object"},
      {ordinary.string(), 1, "projection directory object was replaced"},
      {alias.string(), 1, "projection refuses a foreign directory alias"},
  };
  for (const Case& c : cases) {
    int handled = -1;
    EXPECT_EQ(Call(c.path, c.kind, &handled), c.message) << c.path;
    EXPECT_EQ(handled, 0) << c.path;
  }
  EXPECT_EQ(Written(), "");
}

// A daemon stand-in: runs the helper with pipes on both standard streams and
// answers each work-item line with what on_line returns (nullopt closes the
// helper's standard input).
struct Conversation {
  std::vector<std::string> lines;  // every line the helper wrote, in order
  // Stays -1 when the pipes cannot be made, and is also -1 when the helper dies from a signal.
  int exit_code = -1;
};

// Forks the helper, then reads its output line by line until it closes the pipe. Work-item lines
// go to on_line, whose answer is written back before the next read; other lines, such as the
// receipt, are only recorded. The exit status is collected last.
Conversation Converse(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::function<std::optional<std::string>(const std::string&)>& on_line) {
  int to_child[2], from_child[2];
  Conversation c;
  // Close-on-exec drops the child's spare pipe ends, while the copies dup2 places on 0 and 1
  // survive. Otherwise the helper would hold a write end of its own standard input and never see
  // it end.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return c;
  std::vector<std::string> argv_store = {TAVREL_SVN_BIN};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  // A sanitizer build refuses to start when a preloaded library comes before
  // its runtime; the preloaded test hooks carry no instrumentation anyway.
  std::string asan;
  for (const std::string& e : env) {
    if (!e.starts_with("LD_PRELOAD=")) continue;
    // Keeps the caller's options and adds ours behind them: "a=1" becomes
    // "ASAN_OPTIONS=a=1:verify_asan_link_order=0".
    const char* current = ::getenv("ASAN_OPTIONS");
    asan = std::string("ASAN_OPTIONS=") + (current && *current ? std::string(current) + ":" : "") +
           "verify_asan_link_order=0";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::unsetenv("TAVREL_SVN_PULL_PAUSE");
    ::unsetenv("TAVREL_SVN_PULL_TOKEN");
    // putenv stores the pointer and does not copy, so the strings in env and asan must live until
    // execv. The pause variables are dropped first, so a test sees them only when it passes them
    // itself.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (!asan.empty()) ::putenv(asan.data());
    std::vector<char*> argv;
    for (std::string& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  FILE* from = ::fdopen(from_child[0], "r");
  int to = to_child[1];
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&buf, &cap, from)) > 0) {
    std::string line(buf, static_cast<size_t>(n));
    c.lines.push_back(line);
    // Once the input has been closed, to is -1 and later work-item lines are recorded without
    // being answered.
    if (line.rfind(R"({"schema":"tavrel.svn-projection/v1")", 0) != 0 || to < 0) continue;
    std::optional<std::string> answer = on_line(line);
    if (!answer) {
      ::close(to);
      to = -1;
      continue;
    }
    (void)!::write(to, answer->data(), answer->size());
  }
  std::free(buf);
  std::fclose(from);
  if (to >= 0) ::close(to);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 127 means execv failed. CleanupReplaysAnInterruptedRemoval relies on -1 for a helper that was
  // killed.
  c.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

// The "path" of a work-item line.
std::string PathOf(const std::string& line) {
  // Eight is the length of the searched text "path":" with its quotes and colon, so at is the
  // first byte of the value. The value ends at the next quote, which suffices for names without
  // escapes.
  const size_t at = line.find(R"("path":")") + 8;
  return line.substr(at, line.find('"', at) - at);
}

// Leaves the working copy one revision behind: the removal is committed straight to the repository
// as revision 2, so the next update has to delete d and solo.txt while keep.txt stays.
class ProjectionChannel : public testing::WcFixture {
 protected:
  void SetUp() override {
    WcFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(
        CheckoutWith({{"keep.txt", "k\n"}, {"d/one.txt", "1\n"}, {"d/two.txt", "2\n"}, {"solo.txt", "s\n"}}));
    // The repository deletes a folder and a file.
    Svn({"rm", "-q", "-m", "remove", repo_->UrlOf("d"), repo_->UrlOf("solo.txt")});
  }
  std::vector<std::string> Update() { return {"update", "--wc", wc(), "--projection-replay", kToken}; }
  std::string Root() const { return wc(); }
};

TEST_F(ProjectionChannel, UpdateWaitsForTheDaemonToRemoveEachPlaceholder) {
  for (const char* rel : {"d/one.txt", "d/two.txt", "solo.txt"}) MarkPlaceholder(at(rel));
  std::vector<std::string> expected_lines;
  unsigned sequence = 0;
  Conversation c = Converse(Update(), {}, [&](const std::string& line) -> std::optional<std::string> {
    const std::string rel = PathOf(line);
    // Built before the removal below, because FileId needs the file. The local counter follows the
    // helper's own numbering from 1.
    expected_lines.push_back(Line(Root(), rel, ++sequence, FileId(at(rel))));
    // The daemon removes the placeholder itself before it answers.
    fs::remove(at(rel));
    return std::string("projection-ok ") + kToken + " " + std::to_string(sequence) + "\n";
  });
  EXPECT_EQ(c.exit_code, 0);
  // Three work items and one receipt. The receipt reports the folder d as a single change,
  // although its two files were announced separately.
  ASSERT_EQ(c.lines.size(), 4u);
  expected_lines.push_back(R"({"schema":"tavrel.native-svn/v1","ok":true,"revision":2,"conflicts":[],"changes":[)"
                           R"({"path":"solo.txt","action":"D"},{"path":"d","action":"D"}]})"
                           "\n");
  EXPECT_EQ(c.lines, expected_lines);
  // A folder counts as handled at once: what remains of it is the daemon's.
  EXPECT_TRUE(fs::is_empty(at("d")));
  EXPECT_EQ(Svn({"status", "-q"}), "");
  EXPECT_EQ(Svn({"info", "--show-item", "revision", "keep.txt"}), "2\n");
}

TEST_F(ProjectionChannel, AlreadyDeletedPlaceholderProducesNoLine) {
  for (const char* rel : {"d/one.txt", "d/two.txt", "solo.txt"}) MarkPlaceholder(at(rel));
  unsigned sequence = 0;
  std::vector<std::string> paths;
  // Depends on the removal order solo.txt, d/two.txt, d/one.txt. Deleting d/one.txt while
  // d/two.txt is being answered makes the third item vanish just before its turn.
  Conversation c = Converse(Update(), {}, [&](const std::string& line) -> std::optional<std::string> {
    paths.push_back(PathOf(line));
    fs::remove(at(PathOf(line)));
    // Meanwhile the user deletes the placeholder whose removal comes next.
    if (PathOf(line) == "d/two.txt") fs::remove(at("d/one.txt"));
    return std::string("projection-ok ") + kToken + " " + std::to_string(++sequence) + "\n";
  });
  EXPECT_EQ(c.exit_code, 0) << ::testing::PrintToString(c.lines);
  // Two work-item lines and the receipt.
  EXPECT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(paths, (std::vector<std::string>{"solo.txt", "d/two.txt"}));
  EXPECT_EQ(Svn({"status", "-q"}), "");
}

// The update first writes a missing versioned file again from its pristine
// bytes; when it then removes that file, the removal takes back the
// library's own copy, not a public file.
TEST_F(ProjectionChannel, PlaceholderDeletedBeforeTheUpdateProducesNoLine) {
  for (const char* rel : {"d/one.txt", "d/two.txt", "solo.txt"}) MarkPlaceholder(at(rel));
  fs::remove(at("solo.txt"));
  fs::remove(at("d/one.txt"));
  unsigned sequence = 0;
  std::vector<std::string> paths;
  Conversation c = Converse(Update(), {}, [&](const std::string& line) -> std::optional<std::string> {
    paths.push_back(PathOf(line));
    fs::remove(at(PathOf(line)));
    return std::string("projection-ok ") + kToken + " " + std::to_string(++sequence) + "\n";
  });
  EXPECT_EQ(c.exit_code, 0) << ::testing::PrintToString(c.lines);
  // Only the placeholder still on disk is announced, and it gets number 1: the two removals of
  // rewritten copies consume none.
  EXPECT_EQ(paths, std::vector<std::string>{"d/two.txt"});
  EXPECT_FALSE(fs::exists(at("solo.txt")));
  EXPECT_FALSE(fs::exists(at("d/one.txt")));
  EXPECT_EQ(Svn({"status", "-q"}), "");
}

TEST_F(ProjectionChannel, OrdinaryFileStopsTheUpdate) {
  MarkPlaceholder(at("d/one.txt"));
  MarkPlaceholder(at("d/two.txt"));
  // solo.txt is an ordinary, fully local file.
  Conversation c = Converse(Update(), {}, [&](const std::string& line) -> std::optional<std::string> {
    static unsigned sequence = 0;
    fs::remove(at(PathOf(line)));
    return std::string("projection-ok ") + kToken + " " + std::to_string(++sequence) + "\n";
  });
  EXPECT_EQ(c.exit_code, 1);
  ASSERT_FALSE(c.lines.empty());
  // Only the last line is examined, since marked files may have been announced and answered before
  // the refusal.
  EXPECT_NE(c.lines.back().find(std::string(R"({"code":200004,"message":")") + kCfapiRefusal + "\"}"),
            std::string::npos)
      << c.lines.back();
  EXPECT_EQ(::tavrel::testing::ReadFile(at("solo.txt")), "s\n");
}

TEST_F(ProjectionChannel, ClosedInputStopsTheUpdateAndKeepsThePlaceholder) {
  for (const char* rel : {"d/one.txt", "d/two.txt", "solo.txt"}) MarkPlaceholder(at(rel));
  Conversation c = Converse(Update(), {}, [&](const std::string&) { return std::nullopt; });
  EXPECT_EQ(c.exit_code, 1);
  // One announcement and the error document: after the first missing acknowledgement no further
  // item is tried.
  ASSERT_EQ(c.lines.size(), 2u) << ::testing::PrintToString(c.lines);
  EXPECT_NE(c.lines[1].find(R"({"code":200004,"message":"physical projection was not acknowledged"})"),
            std::string::npos)
      << c.lines[1];
  // Nothing was removed by the library: the announced item is still there.
  EXPECT_TRUE(fs::exists(at(PathOf(c.lines[0]))));
}

TEST_F(ProjectionChannel, CleanupReplaysAnInterruptedRemoval) {
  for (const char* rel : {"d/one.txt", "d/two.txt", "solo.txt"}) MarkPlaceholder(at(rel));
  // An update killed just before the library removes solo.txt leaves the
  // removal in the working copy's work queue.
  const std::string kill = "TAVREL_WCEXT_TEST_KILL=remove:" + at("solo.txt").string();
  const std::string preload = std::string("LD_PRELOAD=") + TAVREL_WCEXT_TESTHOOKS;
  // Runs without the projection option and with solo.txt as its only target, so a single removal
  // is left queued and d stays untouched.
  Conversation killed = Converse({"update", "--wc", wc(), "--", "solo.txt"}, {preload, kill},
                                 [](const std::string&) { return std::nullopt; });
  // The helper must have died from the signal; an ordinary exit would mean that the removal was
  // never interrupted.
  ASSERT_EQ(killed.exit_code, -1);
  ASSERT_TRUE(fs::exists(at("solo.txt")));

  unsigned sequence = 0;
  std::vector<std::string> paths;
  Conversation c = Converse({"cleanup", "--wc", wc(), "--projection-replay", kToken}, {},
                            [&](const std::string& line) -> std::optional<std::string> {
                              paths.push_back(PathOf(line));
                              fs::remove(at(PathOf(line)));
                              return std::string("projection-ok ") + kToken + " " + std::to_string(++sequence) + "\n";
                            });
  EXPECT_EQ(c.exit_code, 0);
  // The queued removal passes through the same channel as in an update, now started by cleanup,
  // and numbering begins again at 1.
  EXPECT_EQ(paths, std::vector<std::string>{"solo.txt"});
  ASSERT_FALSE(c.lines.empty());
  EXPECT_EQ(c.lines.back(), PlainReceipt());
  EXPECT_FALSE(fs::exists(at("solo.txt")));
  EXPECT_EQ(Svn({"status", "-q", "solo.txt"}), "");
}

TEST_F(ProjectionChannel, TokenRules) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Form and count are refused differently. An upper-case letter or a "g" within 36 characters is
  // an invalid token; 35 characters, or the option given twice, even with equal values, is not one
  // operation token.
  const std::vector<Case> cases = {
      {{"update", "--wc", wc(), "--projection-replay", "0123ABCD-4567-89ef-0123-456789abcdef"},
       "invalid projection token"},
      {{"update", "--wc", wc(), "--projection-replay", "0123abcd-4567-89ef-0123-456789abcde"},
       "projection requires one operation token"},
      {{"update", "--wc", wc(), "--projection-replay", kToken, "--projection-replay", kToken},
       "projection requires one operation token"},
      {{"cleanup", "--wc", wc(), "--projection-replay", "0123abcd-4567-89ef-0123-456789abcdeg"},
       "invalid projection token"},
      {{"cleanup", "--wc", wc(), "--projection-replay", kToken, "--projection-replay", kToken},
       "projection requires one operation token"},
  };
  for (const Case& c : cases) ExpectUsage(c.args, c.message);
  // Thirty-six hyphens pass the alphabet; with nothing to remove the channel
  // stays silent and only the receipt comes.
  const std::string hyphens(36, '-');
  ExpectOk({"cleanup", "--wc", wc(), "--projection-replay", hyphens}, Plain());
  // keep.txt is unchanged in revision 2, so the update moves to that revision with an empty change
  // list.
  ExpectOk({"update", "--wc", wc(), "--projection-replay", hyphens, "--", "keep.txt"},
           Receipt(R"(,"revision":2,"conflicts":[],"changes":[])"));
}

TEST(ProjectionFeatures, AnnouncedWithTheHook) {
  auto r = testing::RunHelper({"verbs"});
  // The quotes are part of the search, so a longer feature name that merely contains this one does
  // not match.
  EXPECT_NE(r.out.find("\"workqueue_projection_v1\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavrel::svnhelper
