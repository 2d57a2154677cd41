// remote_reads_test.cpp: list, fetch-file, list-tree and fetch-tree of the
// built helper against a real repository, answers and files byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/temp_dir.hpp"
#include "native/tavrel-svn/testing/helper_run.hpp"
#include "native/tavrel-svn/testing/history_fixture.hpp"

namespace tavrel::svnhelper {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
using testing::RunHistory;
using testing::UsageDocument;

// Covers multi-byte characters and a space at once. Its first byte, 0xC5, places it after the
// ASCII names in a byte-order sort.
constexpr char kPolishSpacedFile[] = "\xc5\xbc\xc3\xb3\xc5\x82w \xc4\x85\xc4\x99.txt";  // "żółw ąę.txt"
// The opening of a successful receipt. It ends in a comma so that a test can append its own keys
// directly.
constexpr char kSchemaOk[] = R"({"schema":"tavrel.native-svn/v1","ok":true,)";

// Builds manifest input in which each entry, the last one included, ends with a NUL byte: "a" and
// "b" become the four bytes a, NUL, b, NUL.
std::string Pairs(const std::vector<std::string>& entries) {
  std::string out;
  // The NUL is added as a char; the literal "\0" would count as an empty string and add nothing.
  for (const std::string& e : entries) out += e + '\0';
  return out;
}

// Each test gets its own repository with the same four revisions and its own output folder, so
// files left by one test cannot disturb another.
class RemoteReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests use literal revision numbers, so the order of these commits matters. Revision 1
    // holds a name with "@2", an empty file and a name with a quote.
    ASSERT_EQ(*repo_.Commit({{"dir/f.txt", "hello\n"},
                             {std::string("dir/") + kPolishSpacedFile, "polish\n"},
                             {"dir/at@2.txt", "at\n"},
                             {"dir/sub/e", ""},
                             {"dir/q\"uote", "q"}},
                            "first", "alice"),
              1);
    testing::CommitSymlink(repo_, "dir/link", "f.txt", "dave");                                  // r2
    // The folder exists only from revision 3 on, which also makes it a missing path for reads at
    // revision 1.
    auto mk = repo_.SvnOk({"mkdir", "-m", "empty", "--username", "bob", repo_.UrlOf("empty")});  // r3
    ASSERT_TRUE(mk.has_value()) << mk.error().Message();
    // Makes HEAD differ from the older revisions: a read that ignored --revision would return this
    // text instead of "hello".
    ASSERT_EQ(*repo_.Commit({{"dir/f.txt", "changed later\n"}}, "later", "carol"), 4);
  }

  // Commit dates differ from run to run, so the expected text takes them from the repository.
  std::string Date(long rev) { return *repo_.Revprop(rev, "svn:date"); }

  svntest::Repo repo_ = testing::MakeRepo();
  TempDir out_;
};

TEST_F(RemoteReadsTest, ListAnswersSortedEntries) {
  // Revision 3 is not the newest. f.txt must still show 6 bytes and revision 1, not the change
  // made in revision 4.
  auto r = RunHistory({"list", "--url", repo_.UrlOf("dir"), "--revision", "3"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Builds the expected JSON of one file entry. The name is inserted as given, so the caller
  // passes it already escaped.
  auto file = [&](const std::string& name, int size, long rev, const std::string& author) {
    return "{\"name\":\"" + name + "\",\"kind\":\"file\",\"size\":" + std::to_string(size) +
           ",\"last_changed_revision\":" + std::to_string(rev) + ",\"last_changed_date\":\"" + Date(rev) +
           "\",\"last_author\":\"" + author + "\"}";
  };
  // Sorted by name in byte order, the Polish name last; the symbolic link is
  // listed as the file it is stored as ("link f.txt").
  std::string expected = std::string(kSchemaOk) + "\"revision\":3,\"entries\":[" + file("at@2.txt", 3, 1, "alice") +
                         "," + file("f.txt", 6, 1, "alice") + "," + file("link", 10, 2, "dave") + ",";
  // The stored name has six characters; the escaped form expected here has a backslash before the
  // quote.
  expected += file("q\\\"uote", 1, 1, "alice") + ",";
  // A directory has a null size but keeps its revision, date and author.
  expected += "{\"name\":\"sub\",\"kind\":\"dir\",\"size\":null,\"last_changed_revision\":1,\"last_changed_date\":\"" +
              Date(1) + "\",\"last_author\":\"alice\"},";
  expected += file(kPolishSpacedFile, 7, 1, "alice") + "]}\n";
  EXPECT_EQ(r.out, expected);

  // Also swaps the two options, and expects an empty array for a folder without entries.
  auto empty = RunHistory({"list", "--revision", "3", "--url", repo_.UrlOf("empty")});
  EXPECT_EQ(empty.out, std::string(kSchemaOk) + "\"revision\":3,\"entries\":[]}\n");
  // A repeated option keeps its last value.
  auto repeated = RunHistory(
      {"list", "--url", repo_.UrlOf("dir"), "--revision", "0", "--url", repo_.UrlOf("empty"), "--revision", "3"});
  // Had the first values won, the run would have asked for "dir" at revision 0, where it does not
  // exist.
  EXPECT_EQ(repeated.out, empty.out);
}

TEST_F(RemoteReadsTest, FetchFileAtTheRevision) {
  struct Case {
    std::string url;
    std::string revision;
    std::string content;
  };
  // f.txt is read on both sides of its change. The Polish name comes once through UrlOf and once
  // as raw bytes in the URL, "@2" must be taken as part of the name and not as a revision, and the
  // empty file must still be created.
  const std::vector<Case> cases = {
      {repo_.UrlOf("dir/f.txt"), "1", "hello\n"},
      {repo_.UrlOf("dir/f.txt"), "4", "changed later\n"},
      {repo_.UrlOf(std::string("dir/") + kPolishSpacedFile), "1", "polish\n"},
      {repo_.url() + "/dir/" + kPolishSpacedFile, "4", "polish\n"},
      {repo_.UrlOf("dir/at@2.txt"), "2", "at\n"},
      {repo_.UrlOf("dir/sub/e"), "1", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case a fresh name, as an existing output is refused. The "@" and the
    // Polish name test the local path as well.
    const fs::path out = out_.path() / (std::to_string(n++) + "@" + kPolishSpacedFile);
    auto r = RunHistory({"fetch-file", "--url", c.url, "--revision", c.revision, "--out", out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, std::string(kSchemaOk) + "\"bytes\":" + std::to_string(c.content.size()) +
                         ",\"revision\":" + c.revision + "}\n");
    EXPECT_EQ(ReadFile(out), c.content);
    // The result must be readable and writable by its owner alone. The mask leaves out bits beyond
    // the ordinary permissions.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The content is collected under the target's name plus ".part", and that name must be gone
    // after success.
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
  }
}

TEST_F(RemoteReadsTest, FetchFileRefusals) {
  // Shared by the refusals below and never to be created, so one check after the loop covers them
  // together.
  const fs::path out = out_.path() / "out";
  // Three obstacles: a file and a folder where the output should go, and a plain file used as if
  // it were a parent folder.
  WriteFile(out_.path() / "existing", "keep");
  fs::create_directory(out_.path() / "folder");
  WriteFile(out_.path() / "plain", "x");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string f = repo_.UrlOf("dir/f.txt");
  // Rows with a bad revision leave out --out, which shows that parsing stops at the first bad
  // word. The link is refused as special at revision 2 but missing at revision 1, before it was
  // committed. At revision 0 the root exists as an empty directory, so it gets the directory
  // message.
  const std::vector<Case> cases = {
      {{"--url", f, "--out", out.string()}, "fetch-file requires --revision; history reads never default to HEAD"},
      {{"--url", f, "--out", out.string(), "--revision"}, "missing --revision value"},
      {{"--url", f, "--revision", "-1"}, "--revision must be a non-negative number"},
      {{"--url", f, "--revision", "+1"}, "--revision must be a non-negative number"},
      {{"--url", f, "--revision", ""}, "--revision must be a non-negative number"},
      {{"--url", f, "--revision", "1", "--out"}, "usage: tavrel-svn fetch-file --url URL --revision N --out PATH"},
      {{"--url", f, "--revision", "1", "--dest", "/x"},
       "usage: tavrel-svn fetch-file --url URL --revision N --out PATH"},
      {{"--revision", "1", "--out", out.string()}, "missing repository URL"},
      {{"--url", "/no/url", "--revision", "1", "--out", out.string()}, "expected a repository URL"},
      {{"--url", f, "--revision", "1"}, "--out must be an absolute path"},
      {{"--url", f, "--revision", "1", "--out", "rel"}, "--out must be an absolute path"},
      {{"--url", f, "--revision", "1", "--out", (out_.path() / "existing").string()},
       "--out already exists; this verb never overwrites"},
      {{"--url", f, "--revision", "1", "--out", (out_.path() / "folder").string()},
       "--out already exists; this verb never overwrites"},
      {{"--url", f, "--revision", "1", "--out", (out_.path() / "plain" / "x").string()},
       "non-regular node or symlink in fixture path"},
      {{"--url", repo_.UrlOf("dir/link"), "--revision", "2", "--out", out.string()},
       "special node (symbolic link) is not exported"},
      {{"--url", repo_.UrlOf("dir"), "--revision", "1", "--out", out.string()},
       "fetch-file takes a file; use list for a directory"},
      {{"--url", repo_.UrlOf("dir/link"), "--revision", "1", "--out", out.string()},
       "path did not exist in that revision"},
      {{"--url", repo_.url(), "--revision", "0", "--out", out.string()},
       "fetch-file takes a file; use list for a directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"fetch-file"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunHistory(args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    // The whole output is compared, so nothing may be printed beside the error document.
    EXPECT_EQ(r.out, UsageDocument(c.message)) << c.message;
  }
  // The file in the way keeps its content, and none of the refused runs left an output or a
  // partial file.
  EXPECT_EQ(ReadFile(out_.path() / "existing"), "keep");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out.string() + ".part"));

  // A leftover partial file of the same target is not touched.
  WriteFile(out.string() + ".part", "leftover");
  auto r = RunHistory({"fetch-file", "--url", f, "--revision", "1", "--out", out.string()});
  // Here the answer carries the system's own error number and text, and the path named is that of
  // the partial file.
  EXPECT_EQ(r.out, R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":17,"message":"cannot create )" +
                       out.string() + ".part: File exists\"}]}\n");
  EXPECT_EQ(ReadFile(out.string() + ".part"), "leftover");
  // Has to go before the paused runs: they would stop at the same creation error, and the last
  // check for ".part" would find this file.
  fs::remove(out.string() + ".part");

  // A paused pull ends the transfer and leaves nothing.
  const std::string token = "0123456789abcdef-0123456789abcdef-01";
  // The file holds "1" followed by the token that is also passed in the environment; both
  // variables are needed for the runs below.
  WriteFile(out_.path() / "paused", "1" + token);
  const std::vector<std::string> env = {"TAVREL_SVN_PULL_PAUSE=" + (out_.path() / "paused").string(),
                                        "TAVREL_SVN_PULL_TOKEN=" + token};
  r = RunHistory({"fetch-file", "--url", f, "--revision", "1", "--out", out.string()}, {}, env);
  EXPECT_EQ(r.out,
            R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":200015,"message":"Tavrel pull paused"}]})"
            "\n");
  r = RunHistory({"list-tree", "--url", repo_.url(), "--revision", "1", "--out", out.string()}, {}, env);
  // Searches for the pause entry only, since the listing may report further errors around it.
  EXPECT_NE(r.out.find(R"({"code":200015,"message":"Tavrel pull paused"})"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out.string() + ".part"));
}

TEST_F(RemoteReadsTest, ListTreeWritesThePlanFile) {
  const fs::path plan = out_.path() / "plan.jsonl";
  auto r = RunHistory({"list-tree", "--out", plan.string(), "--revision", "2", "--url", repo_.UrlOf("dir")});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Only "sub" counts as a directory, as "dir" itself is left out. The bytes are 3 + 6 + 10 + 1 +
  // 0 + 7 = 27, where 10 is the stored text of the link.
  EXPECT_EQ(r.out, std::string(kSchemaOk) + "\"revision\":2,\"dirs\":1,\"files\":6,\"bytes\":27}\n");
  // The listing's own order: each directory's entries sorted, depth first.
  EXPECT_EQ(ReadFile(plan), std::string("{\"path\":\"at@2.txt\",\"kind\":\"file\",\"size\":3}\n"
                                        "{\"path\":\"f.txt\",\"kind\":\"file\",\"size\":6}\n"
                                        "{\"path\":\"link\",\"kind\":\"file\",\"size\":10}\n"
                                        "{\"path\":\"q\\\"uote\",\"kind\":\"file\",\"size\":1}\n"
                                        "{\"path\":\"sub\",\"kind\":\"dir\"}\n"
                                        "{\"path\":\"sub/e\",\"kind\":\"file\",\"size\":0}\n"
                                        "{\"path\":\"") +
                                kPolishSpacedFile + "\",\"kind\":\"file\",\"size\":7}\n");
  EXPECT_FALSE(fs::exists(plan.string() + ".part"));

  // A folder without entries is a valid tree: the plan file is created with no lines in it.
  const fs::path empty = out_.path() / "empty.jsonl";
  r = RunHistory({"list-tree", "--url", repo_.UrlOf("empty"), "--revision", "3", "--out", empty.string()});
  EXPECT_EQ(r.out, std::string(kSchemaOk) + "\"revision\":3,\"dirs\":0,\"files\":0,\"bytes\":0}\n");
  EXPECT_EQ(ReadFile(empty), "");

  // A file is no tree, and leaves nothing behind.
  const fs::path none = out_.path() / "none.jsonl";
  r = RunHistory({"list-tree", "--url", repo_.UrlOf("dir/f.txt"), "--revision", "1", "--out", none.string()});
  EXPECT_EQ(r.out, UsageDocument("list-tree takes a directory; use fetch-file for a file"));
  EXPECT_FALSE(fs::exists(none));
  EXPECT_FALSE(fs::exists(none.string() + ".part"));
  // So is a path the revision does not hold (the library's error).
  r = RunHistory({"list-tree", "--url", repo_.UrlOf("empty"), "--revision", "1", "--out", none.string()});
  // The text comes from the library, so only the exit code and the absence of a partial file are
  // checked.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(none.string() + ".part"));

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The second row uses the plan written above as its existing output. The last passes an option
  // that belongs to fetch-tree.
  const std::vector<Case> cases = {
      {{"--url", repo_.url(), "--out", none.string()},
       "list-tree requires --revision; history reads never default to HEAD"},
      {{"--url", repo_.url(), "--revision", "1", "--out", plan.string()},
       "--out already exists; this verb never overwrites"},
      {{"--url", repo_.url(), "--revision", "1", "--out", "plan"}, "--out must be an absolute path"},
      {{"--url", repo_.url(), "--revision", "1", "--manifest-stdin"},
       "usage: tavrel-svn list-tree --url URL --revision N --out FILE"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"list-tree"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunHistory(args).out, UsageDocument(c.message)) << c.message;
  }
  // The options are checked per verb: list answers on standard output and takes no output path.
  auto list_usage = RunHistory({"list", "--url", repo_.url(), "--revision", "1", "--out", "/x"});
  EXPECT_EQ(list_usage.out, UsageDocument("usage: tavrel-svn list --url URL --revision N"));
  auto list_file = RunHistory({"list", "--url", repo_.UrlOf("dir/f.txt"), "--revision", "1"});
  EXPECT_EQ(list_file.out, UsageDocument("list takes a directory; use fetch-file for a file"));
  auto list_head = RunHistory({"list", "--url", repo_.url()});
  EXPECT_EQ(list_head.out, UsageDocument("list requires --revision; history reads never default to HEAD"));
}

TEST_F(RemoteReadsTest, FetchTreePlacesFilesAndSkipsLinks) {
  // Made beforehand because fetch-tree creates no folders.
  fs::create_directory(out_.path() / "sub");
  // Local names differ from repository names, as in "dir/sub/e" placed as "e". The link stands
  // second, so the files after it prove that a skipped entry does not end the run.
  const std::string manifest =
      Pairs({"dir/f.txt", "f.txt", "dir/link", "sub/link", std::string("dir/") + kPolishSpacedFile,
             std::string("sub/") + kPolishSpacedFile, "dir/at@2.txt", "at@", "dir/sub/e", "e"});
  auto r = RunHistory(
      {"fetch-tree", "--url", repo_.url(), "--revision", "2", "--dest", out_.path().string(), "--manifest-stdin"},
      manifest);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Files appear in manifest order, and the link only under "skipped".
  EXPECT_EQ(r.out, std::string(kSchemaOk) +
                       "\"revision\":2,\"files\":[{\"path\":\"f.txt\",\"bytes\":6},"
                       "{\"path\":\"sub/" +
                       kPolishSpacedFile +
                       "\",\"bytes\":7},{\"path\":\"at@\",\"bytes\":3},{\"path\":\"e\",\"bytes\":0}],"
                       "\"skipped\":[{\"path\":\"sub/link\",\"reason\":\"special\"}]}\n");
  EXPECT_EQ(ReadFile(out_.path() / "f.txt"), "hello\n");
  EXPECT_EQ(ReadFile(out_.path() / "sub" / kPolishSpacedFile), "polish\n");
  EXPECT_EQ(ReadFile(out_.path() / "at@"), "at\n");
  // symlink_status does not follow links, so even a link with a missing target would be noticed
  // here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out_.path() / "sub" / "link")));
  EXPECT_FALSE(fs::exists(out_.path() / "sub" / "link.part"));
}

TEST_F(RemoteReadsTest, FetchTreeRefusals) {
  const std::string dest = out_.path().string();
  // A correct command line; a run that uses it can fail only because of its manifest or the state
  // of the disk.
  const std::vector<std::string> good = {"fetch-tree", "--url",  repo_.url(), "--revision",
                                         "1",          "--dest", dest,        "--manifest-stdin"};
  struct Case {
    std::vector<std::string> args;
    std::string manifest;
    std::string message;
  };
  // The counterpart of good: a valid manifest for the rows in which the command line is at fault.
  const std::string one = Pairs({"dir/f.txt", "f"});
  // Three entries make one pair and a half, hence the message about pairs. A missing --dest and a
  // relative one get the same answer.
  const std::vector<Case> cases = {
      {{"fetch-tree", "--url", repo_.url(), "--revision", "1", "--dest", dest},
       one,
       "fetch-tree requires --manifest-stdin"},
      {{"fetch-tree", "--url", repo_.url(), "--dest", dest, "--manifest-stdin"},
       one,
       "fetch-tree requires --revision; history reads never default to HEAD"},
      {{"fetch-tree", "--url", repo_.url(), "--revision", "1", "--out", dest, "--manifest-stdin"},
       one,
       "usage: tavrel-svn fetch-tree --url ROOT --revision N --dest DIR --manifest-stdin"},
      {good, Pairs({"dir/f.txt", "f", "dir/at@2.txt"}), "manifest must hold path pairs"},
      {good, Pairs({"/dir/f.txt", "f"}), "unsafe repository path in manifest"},
      {good, Pairs({"dir/f.txt", "../f"}), "unsafe local path in manifest"},
      {good, Pairs({"dir/f.txt", "f", "dir/sub/e", "f"}), "local path named twice in manifest"},
      {good, "", "empty, oversized or truncated manifest"},
      {{"fetch-tree", "--url", repo_.url(), "--revision", "1", "--dest", "rel", "--manifest-stdin"},
       one,
       "--dest must be an absolute directory"},
      {{"fetch-tree", "--url", repo_.url(), "--revision", "1", "--manifest-stdin"},
       one,
       "--dest must be an absolute directory"},
  };
  for (const Case& c : cases) {
    auto r = RunHistory(c.args, c.manifest);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, UsageDocument(c.message)) << c.message;
  }

  // A target that exists stops the verb; earlier files stay.
  WriteFile(out_.path() / "taken", "keep");
  // Three pairs show the order of work: the first is placed, the second meets the existing file,
  // and the third is never tried.
  auto r = RunHistory(good, Pairs({"dir/f.txt", "first", "dir/sub/e", "taken", "dir/at@2.txt", "never"}));
  EXPECT_EQ(r.out, UsageDocument("source must already be absent from disk"));
  // Nothing is rolled back, so the caller finds the files placed before the failure.
  EXPECT_EQ(ReadFile(out_.path() / "first"), "hello\n");
  EXPECT_EQ(ReadFile(out_.path() / "taken"), "keep");
  EXPECT_FALSE(fs::exists(out_.path() / "never"));

  // No folders are made: a missing parent fails at the creation.
  r = RunHistory(good, Pairs({"dir/f.txt", "nofolder/f"}));
  // The path check lets missing parents pass, so the error is that of opening the partial file and
  // names it.
  EXPECT_EQ(r.out, R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":2,"message":"cannot create )" +
                       dest + "/nofolder/f.part: No such file or directory\"}]}\n");

  // A path the revision does not hold is the library's error; its partial
  // file is gone.
  r = RunHistory(good, Pairs({"dir/nothing", "nothing"}));
  EXPECT_EQ(r.exit_code, 1);
  // The wording belongs to the library, so only the failure mark is looked for.
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos);
  EXPECT_FALSE(fs::exists(out_.path() / "nothing"));
  EXPECT_FALSE(fs::exists(out_.path() / "nothing.part"));

  // The destination must be a plain folder.
  fs::create_directory_symlink(out_.path(), out_.path() / "linked");
  // The link leads to a usable folder, so the refusal is due to the link itself and not to what it
  // points at.
  r = RunHistory({"fetch-tree", "--url", repo_.url(), "--revision", "1", "--dest", (out_.path() / "linked").string(),
                  "--manifest-stdin"},
                 one);
  EXPECT_EQ(r.out, UsageDocument("non-regular node or symlink in fixture path"));
}

TEST(RemoteReadsFeatures, HistoryReadsAreAnnounced) {
  auto r = testing::RunHelper({"verbs"});
  // The quotes are part of the search, so a longer word with the same beginning would not match.
  for (const char* word : {"\"history_list_v1\"", "\"history_raw_file_v1\"", "\"history_tree_v1\""})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace tavrel::svnhelper
