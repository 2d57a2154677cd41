/*
 * Checks the client's history reads from three sides: against a real helper on a repository built
 * inside the test, against shell scripts that print a fixed receipt in the helper's place, and by
 * walking plan files written by hand. The real-helper tests show that a request and its answer fit
 * together, while the scripted ones feed answers that must be refused. The fixture provides the
 * context, a scratch folder, the clients and a count of helper runs. Expected refusals are mostly
 * compared as whole message texts, so a reworded error in the client has to be changed here too.
 */
#include "pkg/client/history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/client/failure.hpp"
#include "pkg/client/history_tree.hpp"
#include "pkg/client/ops_fixture_test.hpp"

namespace tavrel::client {
namespace {

using testing::OpsTest;
// Adds nothing to the shared fixture; the separate name only groups these tests under their own
// suite.
class HistoryTest : public OpsTest {};

// Builds two revisions that differ in size, author and content of a.txt, so that an answer taken
// from the wrong revision shows up in at least one of the values compared below.
TEST_F(HistoryTest, RealHelperListFetchUUIDDatedRevisionAndLog) {
  TAVREL_NEED_HELPER_FEATURE("history_dated_log_v1");
  TAVREL_NEW_REPO(repo);
  ASSERT_TRUE(repo.Commit({{"a.txt", "one"}, {"d/b.txt", "bee"}}, "first", "alice").has_value());
  // Taken after the first commit and before the second, so the revision in force at this moment
  // must be 1. Moving this line past either commit would change the expected answer of the dated
  // lookup.
  const base::WallTime between = base::Clock::Real()->WallNow();
  ASSERT_TRUE(repo.Commit({{"a.txt", "two!"}}, "second", "bob").has_value());
  auto c = Real();

  // Lists r1 although r2 is already the youngest. The size 3 is that of "one", where r2 would give
  // 4 for "two!", and the author is alice rather than bob.
  auto list = c->HistoryList(ctx_, repo.url(), 1);
  ASSERT_TRUE(list) << list.error().Message();
  // Two entries, a.txt and d: the listing goes one level deep, so d/b.txt must not appear.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "a.txt");
  EXPECT_EQ((*list)[0].Size, 3);
  EXPECT_EQ((*list)[0].LastAuthor, "alice");
  EXPECT_EQ((*list)[1].Kind, "dir");
  EXPECT_EQ((*list)[1].Size, -1);

  // The output path must not exist yet. The first fetch creates it with the three bytes of r1.
  const std::string out = (dir_.path() / "a.r1").string();
  auto bytes = c->HistoryFetchFile(ctx_, repo.UrlOf("a.txt"), 1, out);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(*bytes, 3);
  EXPECT_EQ(tavrel::testing::ReadFile(out), "one");
  // The same request again now meets the file left by the first fetch. It must be refused rather
  // than overwrite it, so a caller that wants to retry needs a new path or has to remove the old
  // file first.
  auto again = c->HistoryFetchFile(ctx_, repo.UrlOf("a.txt"), 1, out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "history: output path already exists");

  auto uuid = c->HistoryRepositoryUUID(ctx_, repo.url());
  ASSERT_TRUE(uuid) << uuid.error().Message();
  // The usual text form of a UUID has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(uuid->size(), 36u);

  auto at = c->HistoryRevisionAt(ctx_, repo.url(), between);
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->Revision, 1);
  // A year before the first commit no revision was in force. That is a valid answer, not an error:
  // revision 0 with an empty date, which callers must be ready to receive.
  auto before = c->HistoryRevisionAt(ctx_, repo.url(), between - std::chrono::hours(24 * 365));
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->Revision, 0);
  EXPECT_EQ(before->Date, "");

  // The range is given newest first, 2 down to 1, and the entries come back in that order. The
  // limit 100000 is the largest accepted one; 100001 is refused in a later test.
  auto log = c->HistoryLog(ctx_, repo.url(), 2, 1, 100000);
  ASSERT_TRUE(log) << log.error().Message();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].Revision, 2);
  EXPECT_EQ((*log)[0].Author, "bob");
  // The second commit touched only a.txt, so d/b.txt must not be listed. The path comes without
  // the leading slash that the log itself writes.
  ASSERT_EQ((*log)[0].Changes.size(), 1u);
  EXPECT_EQ((*log)[0].Changes[0].Path, "a.txt");
  EXPECT_EQ((*log)[0].Changes[0].Action, "M");
  // A limit smaller than the range cuts the page short without an error: of the two revisions only
  // one is returned.
  auto bounded = c->HistoryLog(ctx_, repo.url(), 2, 1, 1);
  ASSERT_TRUE(bounded) << bounded.error().Message();
  EXPECT_EQ(bounded->size(), 1u);
}

// Sorts real helper failures into absences and others. The distinction matters to a caller that
// treats an absent path as an ordinary outcome: a wrong "absent" would hide a failure, and a
// missed one would turn a normal gap into an error.
TEST_F(HistoryTest, PathAbsentOnlyForARealAbsence) {
  TAVREL_NEED_HELPER_FEATURE("history_raw_file_v1");
  TAVREL_NEW_REPO(repo);
  ASSERT_TRUE(repo.Commit({{"a.txt", "one"}}).has_value());
  auto c = Real();
  auto listed = c->HistoryList(ctx_, repo.UrlOf("gone"), 1);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(HistoryPathAbsent(listed.error())) << listed.error().Message();
  auto fetched = c->HistoryFetchFile(ctx_, repo.UrlOf("gone.txt"), 1, (dir_.path() / "x").string());
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(HistoryPathAbsent(fetched.error())) << fetched.error().Message();
  // A listing asks for a folder: a file there is no folder at that revision.
  auto file = c->HistoryList(ctx_, repo.UrlOf("a.txt"), 1);
  ASSERT_FALSE(file);
  EXPECT_TRUE(HistoryPathAbsent(file.error())) << file.error().Message();
  // A folder fetched as a file is refused with the helper's generic code:
  // not an absence.
  auto folder = c->HistoryFetchFile(ctx_, repo.url(), 1, (dir_.path() / "y").string());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(HistoryPathAbsent(folder.error())) << folder.error().Message();
  // The repository has only r1, so revision 9 does not exist. A missing revision is not a missing
  // path, even though the read fails just as well.
  auto no_rev = c->HistoryList(ctx_, repo.url(), 9);
  ASSERT_FALSE(no_rev);
  EXPECT_FALSE(HistoryPathAbsent(no_rev.error())) << no_rev.error().Message();
  // The text names the right code, but the error is a plain one with no helper failure in it. Only
  // the error entries of a helper failure count, so matching on message text alone would wrongly
  // pass here.
  EXPECT_FALSE(HistoryPathAbsent(base::Error::New("E160013: path not found")));
}

// The scripted failure carries 200004, the code that the helper also uses for some absences, but
// its message is about an argument. The code alone therefore cannot decide; the message has to be
// one of the known absence texts.
TEST_F(HistoryTest, GenericHelperRefusalIsNotAnAbsence) {
  auto c = Script(
      R"(echo '{"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":200004,"message":"--revision must be a non-negative number"}]}'; exit 1)");
  auto r = c->HistoryList(ctx_, "file:///r", 1);
  ASSERT_FALSE(r);
  EXPECT_FALSE(HistoryPathAbsent(r.error()));
}

// Every call here must fail on its arguments or its client alone, before a helper is started.
TEST_F(HistoryTest, RefusalsBeforeAnyProcess) {
  auto none = Cli();
  EXPECT_TRUE(base::Is(none->HistoryList(ctx_, "file:///r", 1).error(), ErrHistoryUnavailable()));
  // If a check were missing, this script would run and fail, giving a different message and
  // raising the run count that the last line compares with 0.
  auto c = Script("exit 1");
  EXPECT_EQ(c->HistoryList(ctx_, "file:///r", -1).error().Message(),
            "history: revision must be explicit and non-negative");
  EXPECT_EQ(c->HistoryList(ctx_, "/r", 1).error().Message(), "history: target must be a repository URL");
  // The newer end comes first, so 1 then 2 is a reversed range and is refused instead of being
  // swapped.
  EXPECT_EQ(c->HistoryLog(ctx_, "file:///r", 1, 2, 1).error().Message(), "history: log range is reversed");
  EXPECT_EQ(c->HistoryLog(ctx_, "file:///r", 2, 1, 100001).error().Message(), "history: log limit must be 1..100000");
  EXPECT_EQ(c->HistoryRevisionAt(ctx_, "file:///r", {}).error().Message(), "history: moment must be explicit");
  EXPECT_EQ(c->HistoryFetchFile(ctx_, "file:///r/a", 1, "rel").error().Message(),
            "history: output path must be absolute");
  // Covers all the calls above at once: matching messages alone would not show that no process was
  // started on the way.
  EXPECT_EQ(Runs(), 0);
}

// Wraps the given text as the entries list of a successful receipt. The text is placed inside a
// single-quoted shell word, so it must not contain a single quote; several entries are joined by
// commas in the caller's text.
std::string LogScript(std::string_view entries) {
  return base::Sprintf("echo '{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"entries\":[%s]}'", entries);
}

// Each case is a well-formed, successful receipt whose content breaks one log rule, except the
// first, which must pass. A helper that reports success is thus still not believed without checks.
TEST_F(HistoryTest, LogAnswersAreChecked) {
  struct Case {
    std::string entries;
    std::string want;  // "" for success
  } cases[] = {
      {R"({"revision":3,"paths":[{"path":"/","action":"M","kind":"dir","copyfrom_path":null,"copyfrom_rev":null}]})",
       ""},
      {R"({"revision":3},{"revision":3})", "native SVN: log entry r3 outside or out of order"},
      {R"({"revision":5})", "native SVN: log entry r5 outside or out of order"},
      {R"({"revision":3,"date":"yesterday"})", "native SVN: r3 has an invalid date \"yesterday\""},
      {R"({"revision":3,"paths":[{"path":"/a//b","action":"M"}]})",
       "native SVN: r3 has an unsafe changed path \"/a//b\""},
      {R"({"revision":3,"paths":[{"path":"/./b","action":"M"}]})",
       "native SVN: r3 has an unsafe changed path \"/./b\""},
      {R"({"revision":3,"paths":[{"path":"/a","action":"X"}]})", "native SVN: r3 has an unknown action \"X\""},
      {R"({"revision":3,"paths":[{"path":"/a","action":"A","copyfrom_path":"/b"}]})",
       "native SVN: r3 has half a copy source for \"/a\""},
      {R"({"revision":3,"paths":[{"path":"/a","action":"A","copyfrom_path":"/b","copyfrom_rev":3}]})",
       "native SVN: r3 has an invalid copy source for \"/a\""},
      {R"({"date":null})", "native SVN: log entry without a revision"},
  };
  for (const Case& k : cases) {
    auto c = Script(LogScript(k.entries));
    // The range asked for is 4 down to 1. So r5 lies outside it, a second r3 is not strictly lower
    // than the first, and a lone r3 is in order, which lets the later cases reach the date, path
    // and copy checks.
    auto r = c->HistoryLog(ctx_, "file:///r", 4, 1, 10);
    if (k.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(r->size(), 1u);
      // The root is written "/" in the log and becomes an empty path once its slash is removed.
      // The null copy fields of the same entry are read as "not copied", not as half a copy
      // source.
      EXPECT_EQ((*r)[0].Changes[0].Path, "");
    } else {
      ASSERT_FALSE(r) << k.entries;
      EXPECT_EQ(r.error().Message(), k.want);
    }
  }
}

// Each body is spliced into a successful receipt and must be refused. The cases cover a wrong
// revision, a missing list, a name with a slash, a folder with a size, a change later than the
// listed revision and an unsupported kind.
TEST_F(HistoryTest, ListAnswersAreChecked) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"("revision":2,"entries":[])", "native SVN: list answered revision 2 for 1"},
      {R"("revision":1)", "native SVN: list receipt has no entries"},
      {R"("revision":1,"entries":[{"name":"a/b","kind":"file","last_changed_revision":1}])",
       "native SVN: unsafe list entry name \"a/b\""},
      {R"("revision":1,"entries":[{"name":"d","kind":"dir","size":0,"last_changed_revision":1}])",
       "native SVN: directory \"d\" reports a size"},
      {R"("revision":1,"entries":[{"name":"f","kind":"file","last_changed_revision":2}])",
       "native SVN: entry \"f\" changed in r2, after the listed r1"},
      {R"("revision":1,"entries":[{"name":"f","kind":"symlink","last_changed_revision":1}])",
       "native SVN: entry \"f\" has unsupported kind \"symlink\""},
  };
  for (const Case& k : cases) {
    auto c = Script(base::Sprintf("echo '{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,%s}'", k.body));
    // Asks for revision 1, which gives the cases their meaning: an answer for r2 is refused, and
    // so is an entry last changed in r2, because a listing of r1 cannot know of it.
    auto r = c->HistoryList(ctx_, "file:///r", 1);
    ASSERT_FALSE(r) << k.body;
    EXPECT_EQ(r.error().Message(), k.want);
  }
}

// Runs the listing and the fetch of a whole tree against the real helper, with an empty file, a
// nested folder and a symbolic link, the one kind of entry that the fetch is expected to leave
// out.
TEST_F(HistoryTest, RealHelperTreeListAndFetchWithASymlink) {
  TAVREL_NEED_HELPER_FEATURE("history_tree_v1");
  TAVREL_NEW_REPO(repo);
  ASSERT_TRUE(repo.Commit({{"t/a.txt", "aaa"}, {"t/s/b.txt", ""}}).has_value());
  // A symbolic link committed through a working copy.
  const auto wc = repo.dir() / "wc";
  ASSERT_TRUE(repo.Checkout(wc).has_value());
  std::filesystem::create_symlink("a.txt", wc / "t" / "link");
  ASSERT_TRUE(repo.SvnOk({"add", (wc / "t" / "link").string()}).has_value());
  // This commit makes r2, the first revision that contains the link, so the tree reads below ask
  // for 2.
  ASSERT_TRUE(repo.SvnOk({"commit", "-m", "link", wc.string()}).has_value());
  auto c = Real();
  const std::string plan = (dir_.path() / "plan.jsonl").string();
  auto sum = c->HistoryListTree(ctx_, repo.UrlOf("t"), 2, plan);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(sum->Dirs, 1);  // s (the listed folder itself as the helper counts it)
  std::vector<HistoryTreeNode> nodes;
  ASSERT_TRUE(EachHistoryTreeNode(plan, [&](const HistoryTreeNode& n) {
    nodes.push_back(n);
    return base::Ok();
  }));
  // The plan file remains after the listing and can be walked again by the caller. Each node is
  // either a folder or a file, so the two counts of the summary add up to the number of nodes.
  EXPECT_EQ(static_cast<int64_t>(nodes.size()), sum->Dirs + sum->Files);

  const std::string dest = (dir_.path() / "out").string();
  std::filesystem::create_directories(dest + "/x");  // the helper makes no folders
  // The same repository file is asked for twice, which is allowed because the two local names
  // differ. Local names are relative to the destination, while repository paths are relative to
  // the URL given here, the root and not t.
  auto got = c->HistoryFetchTree(ctx_, repo.url(), 2, dest,
                                 {{"t/a.txt", "x/a.txt"}, {"t/a.txt", "copy.txt"}, {"t/link", "link"}});
  ASSERT_TRUE(got) << got.error().Message();
  // Three pairs were asked for and three are accounted for: two written files and one skipped
  // link. The link is reported with its reason instead of failing the whole call.
  ASSERT_EQ(got->Files.size(), 2u);
  EXPECT_EQ(tavrel::testing::ReadFile(dest + "/x/a.txt"), "aaa");
  ASSERT_EQ(got->Skipped.size(), 1u);
  EXPECT_EQ(got->Skipped[0].Reason, "special");
}

// Checks the walk through whole plan files: line ends, the tie between kind and size, path rules,
// an empty line and the length bound.
TEST_F(HistoryTest, PlanWalkRules) {
  struct Case {
    std::string text;
    std::string want;  // "" for success
  } cases[] = {
      {"{\"path\":\"d\",\"kind\":\"dir\",\"size\":null}\r\n{\"path\":\"d/f\",\"kind\":\"file\",\"size\":0}", ""},
      {"{\"path\":\"d\",\"kind\":\"dir\",\"size\":0}\n", "native SVN: plan entry \"d\" has kind \"dir\" and size 0"},
      {"{\"path\":\"f\",\"kind\":\"file\"}\n", "native SVN: plan entry \"f\" has kind \"file\" and size <nil>"},
      {"{\"path\":\"a//b\",\"kind\":\"dir\"}\n",
       "native SVN: unsafe plan path \"{\\\"path\\\":\\\"a//b\\\",\\\"kind\\\":\\\"dir\\\"}\""},
      {"{\"path\":\"./a\",\"kind\":\"dir\"}\n",
       "native SVN: unsafe plan path \"{\\\"path\\\":\\\"./a\\\",\\\"kind\\\":\\\"dir\\\"}\""},
      {"\n", "native SVN: invalid plan line: json: unexpected end of JSON input"},
  };
  for (const Case& k : cases) {
    const auto plan = dir_.path() / "p.jsonl";
    tavrel::testing::WriteFile(plan, k.text);
    int n = 0;
    base::Status st = EachHistoryTreeNode(plan.string(), [&](const HistoryTreeNode&) {
      ++n;
      return base::Ok();
    });
    if (k.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      // The accepted plan ends its first line with CR LF and its last with nothing, so a count of
      // 2 shows both that the CR is dropped and that an unfinished last line is still delivered.
      EXPECT_EQ(n, 2);
    } else {
      ASSERT_FALSE(st) << k.text;
      EXPECT_EQ(st.error().Message(), k.want);
    }
  }
  // The line bound: 1 MiB with its line feed is read, one byte more is not.
  const auto plan = dir_.path() / "big.jsonl";
  std::string head = "{\"path\":\"f\",\"kind\":\"file\",\"size\":1,\"pad\":\"";
  // The filler makes the line exactly one byte shorter than the bound: the head, then the filler,
  // then the two closing characters come to the maximum minus 1. The line feed added when writing
  // brings it to the maximum.
  std::string line = head + std::string(kHistoryPlanMaxLine - 1 - head.size() - 2, 'x') + "\"}";
  tavrel::testing::WriteFile(plan, line + "\n");
  EXPECT_TRUE(EachHistoryTreeNode(plan.string(), [](const HistoryTreeNode&) { return base::Ok(); }));
  // The extra byte is a space after the object, which is valid JSON, so the length bound is the
  // only rule that can refuse this line.
  tavrel::testing::WriteFile(plan, line + " \n");
  base::Status too_long = EachHistoryTreeNode(plan.string(), [](const HistoryTreeNode&) { return base::Ok(); });
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "native SVN: plan line exceeds 1 MiB");
}

// Every line the walk accepts or refuses, with the node it gives or the exact
// refusal, so that a faster decode of the lines cannot drift from the strict
// one in either direction.
TEST_F(HistoryTest, PlanLineTable) {
  const std::string head = "{\"path\":\"f\",\"kind\":\"file\",\"size\":1,\"pad\":\"";
  // Same sizing as in the previous test: with its line feed this line just fits, and the table
  // also uses it with one space more to go over the bound.
  const std::string longest = head + std::string(kHistoryPlanMaxLine - 1 - head.size() - 2, 'x') + "\"}";
  struct Case {
    std::string text;  // the whole plan file
    // The nodes delivered before the walk ended. On a refusal this need not be empty: where only
    // the second line is cut off, the first line's node d has already been visited.
    std::vector<HistoryTreeNode> nodes;
    std::string want;  // "" for success
  } cases[] = {
      // Accepted: members in any order, unknown members ignored whatever
      // they hold, escapes decoded, invalid UTF-8 replaced as the decoder
      // does, white space and one CR before each LF (or at the end) dropped.
      {R"({"path":"d","kind":"dir"})", {{"d", "dir", -1}}, ""},
      {R"({"path":"d","kind":"dir","size":null})"
       "\r\n"
       R"({"path":"d/f","kind":"file","size":0})",
       {{"d", "dir", -1}, {"d/f", "file", 0}},
       ""},
      {R"({"size":9223372036854775807,"x":{"a":[1,{"b":null}]},"kind":"file","path":"a b/\u00e9.txt","m":1.5})"
       "\n",
       {{"a b/\xc3\xa9.txt", "file", INT64_MAX}},
       ""},
      {" \t{\"path\":\"f\",\r\"kind\":\"\\u0066ile\",\"size\":-0} \r\r\n", {{"f", "file", 0}}, ""},
      {"{\"path\":\"a\xff\x62\",\"kind\":\"dir\",\"note\":\"\\ud800\"}\r", {{"a\xef\xbf\xbd\x62", "dir", -1}}, ""},
      {longest + "\n", {{"f", "file", 1}}, ""},

      // Refused by the decode.
      {"\n", {}, "native SVN: invalid plan line: json: unexpected end of JSON input"},
      {"[1]\n", {}, "native SVN: invalid plan line: json: plan line is not an object"},
      {"null\n", {}, "native SVN: invalid plan line: json: plan line is not an object"},
      {"\"d\"\n", {}, "native SVN: invalid plan line: json: plan line is not an object"},
      {R"({"path":"d","kind":"dir"} x)", {}, "native SVN: invalid plan line: json: trailing data after value"},
      {R"({"path":"d","kind":"dir"}{})", {}, "native SVN: invalid plan line: json: trailing data after value"},
      {R"({"path":"d","kind":"dir",})",
       {},
       "native SVN: invalid plan line: json: invalid character '}' looking for beginning of object key string"},
      {"{\"path\":\"d\r\",\"kind\":\"dir\"}",
       {},
       "native SVN: invalid plan line: json: invalid character '\\x0d' in string literal"},
      {R"({"path":"a","path":"b","kind":"dir"})", {}, "native SVN: invalid plan line: json: duplicate member \"path\""},
      {R"({"path":"a","kind":"dir","x":[{"k":1,"k":2}]})",
       {},
       "native SVN: invalid plan line: json: duplicate member \"k\""},
      {R"({"path":"d","kind":"dir"})"
       "\n"
       R"({"path":"d","kind":"dir")",
       {{"d", "dir", -1}},
       "native SVN: invalid plan line: json: unexpected end of JSON input"},
      {R"({"path":"d","kind":"dir","m":[1e400]})",
       {},
       "native SVN: invalid plan line: json: number overflow parsing '1e400'"},
      {R"({"path":"f","kind":"file","size":-1e999})",
       {},
       "native SVN: invalid plan line: json: number overflow parsing '-1e999'"},
      {longest + " \n", {}, "native SVN: plan line exceeds 1 MiB"},

      // Refused paths (the whole line is shown).
      {R"({"path":"a//b","kind":"dir"})", {}, R"(native SVN: unsafe plan path "{\"path\":\"a//b\",\"kind\":\"dir\"}")"},
      {R"({"path":"a/../b","kind":"dir"})",
       {},
       R"(native SVN: unsafe plan path "{\"path\":\"a/../b\",\"kind\":\"dir\"}")"},
      {R"({"path":"/a","kind":"dir"})", {}, R"(native SVN: unsafe plan path "{\"path\":\"/a\",\"kind\":\"dir\"}")"},
      {R"({"path":"a/","kind":"dir"})", {}, R"(native SVN: unsafe plan path "{\"path\":\"a/\",\"kind\":\"dir\"}")"},
      {R"({"path":"","kind":"dir"})", {}, R"(native SVN: unsafe plan path "{\"path\":\"\",\"kind\":\"dir\"}")"},
      {R"({"path":"a\tb","kind":"dir"})",
       {},
       R"(native SVN: unsafe plan path "{\"path\":\"a\\tb\",\"kind\":\"dir\"}")"},
      {R"({"path":1,"kind":"dir"})", {}, R"(native SVN: unsafe plan path "{\"path\":1,\"kind\":\"dir\"}")"},
      {R"({"path":null,"kind":"dir"})", {}, R"(native SVN: unsafe plan path "{\"path\":null,\"kind\":\"dir\"}")"},
      {R"({"kind":"dir"})", {}, R"(native SVN: unsafe plan path "{\"kind\":\"dir\"}")"},

      // Refused kinds and sizes (the size as the decoder writes it).
      {R"({"path":"d","kind":"dir","size":0})", {}, R"(native SVN: plan entry "d" has kind "dir" and size 0)"},
      {R"({"path":"d","kind":"dir","size":"x"})", {}, R"(native SVN: plan entry "d" has kind "dir" and size "x")"},
      {R"({"path":"f","kind":"file"})", {}, R"(native SVN: plan entry "f" has kind "file" and size <nil>)"},
      {R"({"path":"f","kind":"file","size":null})", {}, R"(native SVN: plan entry "f" has kind "file" and size <nil>)"},
      {R"({"path":"f","kind":"file","size":-1})", {}, R"(native SVN: plan entry "f" has kind "file" and size -1)"},
      {R"({"path":"f","kind":"file","size":9223372036854775808})",
       {},
       R"(native SVN: plan entry "f" has kind "file" and size 9223372036854775808)"},
      {R"({"path":"f","kind":"file","size":18446744073709551616})",
       {},
       R"(native SVN: plan entry "f" has kind "file" and size 1.8446744073709552e+19)"},
      {R"({"path":"f","kind":"file","size":1.0})", {}, R"(native SVN: plan entry "f" has kind "file" and size 1.0)"},
      {R"({"path":"f","kind":"file","size":1e3})", {}, R"(native SVN: plan entry "f" has kind "file" and size 1000.0)"},
      {R"({"path":"f","kind":"file","size":"5"})", {}, R"(native SVN: plan entry "f" has kind "file" and size "5")"},
      {R"({"path":"f","kind":"file","size":{"b":[true]}})",
       {},
       R"(native SVN: plan entry "f" has kind "file" and size {"b":[true]})"},
      {R"({"path":"f","kind":"link","size":1})", {}, R"(native SVN: plan entry "f" has kind "link" and size 1)"},
      {R"({"path":"f","kind":"File","size":1})", {}, R"(native SVN: plan entry "f" has kind "File" and size 1)"},
      {R"({"path":"f","kind":7,"size":1})", {}, R"(native SVN: plan entry "f" has kind "" and size 1)"},
      {R"({"path":"f","size":1})", {}, R"(native SVN: plan entry "f" has kind "" and size 1)"},
  };
  const auto plan = dir_.path() / "table.jsonl";
  for (const Case& k : cases) {
    // Some cases hold a line of about 1 MiB, so the trace is cut to 120 characters to keep a
    // failure readable.
    SCOPED_TRACE(k.text.substr(0, 120));
    tavrel::testing::WriteFile(plan, k.text);
    std::vector<HistoryTreeNode> got;
    base::Status st = EachHistoryTreeNode(plan.string(), [&](const HistoryTreeNode& n) {
      got.push_back(n);
      return base::Ok();
    });
    // Both comparisons run for accepted and refused plans alike, so a walk that gives the right
    // error but visits a wrong or an extra node still fails.
    EXPECT_EQ(st ? std::string() : st.error().Message(), k.want);
    EXPECT_EQ(got, k.nodes);
  }
}

// As with the other refusals, the script would fail if it ran, and the run count at the end must
// stay 0.
TEST_F(HistoryTest, FetchTreeRefusalsBeforeAnyProcess) {
  auto c = Script("exit 1");
  const std::string dest = dir_.path().string();
  // One pair more than a call may take. All of them are the same pair, so the expected message
  // also shows that the count is checked before repeated local names are looked for.
  std::vector<HistoryTreePair> many(kHistoryTreeMaxPairs + 1, {"a", "b"});
  EXPECT_EQ(c->HistoryFetchTree(ctx_, "file:///r", 1, dest, many).error().Message(),
            "history: fetch-tree takes 1..32768 files per call");
  // The folder name "x " ends in a space. The next case uses ".SVN" to show that the reserved name
  // is matched without regard to letter case.
  EXPECT_EQ(c->HistoryFetchTree(ctx_, "file:///r", 1, dest, {{"a", "x /b"}}).error().Message(),
            "history: unsafe manifest pair \"a\" -> \"x /b\"");
  EXPECT_EQ(c->HistoryFetchTree(ctx_, "file:///r", 1, dest, {{"a", ".SVN/b"}}).error().Message(),
            "history: unsafe manifest pair \"a\" -> \".SVN/b\"");
  EXPECT_EQ(c->HistoryFetchTree(ctx_, "file:///r", 1, dest, {{"a", "b"}, {"c", "b"}}).error().Message(),
            "history: local path \"b\" named twice");
  EXPECT_EQ(Runs(), 0);
}

// The receipt lists b as fetched and again as skipped, and leaves out d altogether. The repeated b
// must be caught first, while the skipped rows are read, before the final count of missing files.
TEST_F(HistoryTest, FetchTreeReceiptMustAccountForEveryFile) {
  const std::string dest = dir_.path().string();
  // The file really is there with 2 bytes, as the receipt says, so the fetched row passes its
  // check on disk and the test reaches the skipped row.
  tavrel::testing::WriteFile(dir_.path() / "b", "xy");
  // The read takes the manifest from standard input before the answer is printed. The manifest has
  // no line feed, so read stops at the end of input and reports failure, which the semicolon
  // ignores.
  auto c = Script(
      R"(read -r _ ; echo '{"schema":"tavrel.native-svn/v1","ok":true,"revision":1,"files":[{"path":"b","bytes":2}],"skipped":[{"path":"b","reason":"special"}]}')");
  auto r = c->HistoryFetchTree(ctx_, "file:///r", 1, dest, {{"a", "b"}, {"c", "d"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "native SVN: fetch-tree receipt names \"b\" unexpectedly");
}

}  // namespace
}  // namespace tavrel::client
