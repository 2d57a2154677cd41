/*
 * Checks the history reads against a real temporary Subversion repository, and checks their
 * refusals and the two free functions without one. The base fixture stores a valid profile for one
 * server and counts how often the service asks for its helper path; the reads fixture adds three
 * commits on pinned dates. The refusal tests use the counter and the error texts to show the order
 * in which a read fails: first the server id, then the profile, then the helper.
 */
#include "pkg/reads/history_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/history_tree.hpp"
#include "pkg/clientprofile/folders.hpp"

namespace tavrel::reads::detail {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using namespace std::chrono_literals;

constexpr char kServer[] = "srv-1";

// A text that does not parse marks the test as failed without stopping it and yields a default
// time. Comparing parsed instants instead of texts lets "10:00:00.5Z" equal "10:00:00.500000Z".
base::WallTime At(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? t->time : base::WallTime{};
}

// The key, known_hosts and cache paths are only composed; no such files are created here.
// SessionTimeout keeps its default, which the options test overrides.
clientprofile::Profile ProfileOf(const fs::path& dir, const std::string& id) {
  clientprofile::Profile p;
  p.Schema = std::string(clientprofile::kSchema);
  p.ServerID = id;
  p.Address = "127.0.0.1";
  p.ClientID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  p.IdentityFile = (dir / "id_ed25519").string();
  p.KnownHosts = (dir / "known_hosts").string();
  p.SSHPort = 2222;
  p.ServiceURL = "svn+ssh://127.0.0.1/clients/c1";
  p.ServiceWC = (dir / "service").string();
  p.RelativeViewPath = "view.json";
  p.CachePath = (dir / "cache").string();
  p.PollInterval = 1min;
  return p;
}

class HistoryServiceTest : public ::testing::Test {
 protected:
  tavrel::testing::TempDir tmp;
  // Must stay declared after tmp: members are initialized in declaration order and this one is
  // built from it.
  fs::path root = tmp / "servers";
  std::atomic<int> helper_asked{0};

  void SetUp() override { ASSERT_TRUE(StoreAt(root / kServer, ProfileOf(tmp.path(), kServer))); }

  // The folder and the profile's own ServerID are independent, so a test can put a valid profile
  // where a bad id would lead. The streamed st.error() is evaluated only when the expectation
  // fails, so it is not touched on success.
  bool StoreAt(const fs::path& folder, const clientprofile::Profile& p) {
    auto st = clientprofile::Store(folder / std::string(clientprofile::kProfileFileName), p);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return st.has_value();
  }

  // The lambda captures the fixture by pointer for the counter, so the service must not outlive
  // the test; the helper path is captured by value.
  HistoryService Service(std::string helper = TAVREL_SVN_PATH) {
    return HistoryService(root, [this, helper] {
      ++helper_asked;
      return helper;
    });
  }
};

// A repository of three commits on fixed dates: a file below a folder whose
// name needs escaping, a copy with a shout message, a plain change.
class HistoryServiceReadsTest : public HistoryServiceTest {
 protected:
  // Stays null until SetUp, because Create can fail and a constructor has no way to stop the test.
  std::unique_ptr<svntest::Repo> repo;
  base::Context ctx = base::Context::Background();

  void SetUp() override {
    HistoryServiceTest::SetUp();
    auto r = svntest::Repo::Create();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    repo = std::make_unique<svntest::Repo>(std::move(*r));
    // Subversion refuses to change revision properties unless the repository's hook allows it, so
    // this has to come before the propset loop.
    ASSERT_TRUE(repo->AllowRevpropChanges().has_value());
    // Revision 1 adds four paths: docs, docs/a b#1, the file below it and top.txt. The log check
    // counts on that number.
    ASSERT_TRUE(repo->Commit({{"docs/a b#1/\xc3\xbc.txt", "one"}, {"top.txt", "t"}}, "first", "alice").has_value());
    // A copy between two URLs commits at once as revision 2. Its source is the youngest revision,
    // 1, which the log must report as copyfrom_rev.
    ASSERT_TRUE(
        repo->SvnOk({"copy", repo->UrlOf("top.txt"), repo->UrlOf("copied.txt"), "-m", "  [!shout@#!]  hello world \n"},
                    {.user = "bob"})
            .has_value());
    ASSERT_TRUE(repo->Commit({{"top.txt", "changed"}}, "plain message", "carol").has_value());
    // The index is the revision number. The dates must ascend, since Subversion finds the revision
    // of a moment by searching them in order.
    const char* dates[] = {"2024-04-30T00:00:00.000000Z", "2024-05-01T10:00:00.000000Z", "2024-05-02T10:00:00.000000Z",
                           "2024-05-03T10:00:00.500000Z"};
    // Starts at 0: otherwise revision 0 would keep the date of the test run, later than the pinned
    // dates of the commits after it.
    for (int rev = 0; rev < 4; ++rev) {
      auto set = repo->SvnOk({"propset", "--revprop", "-r", std::to_string(rev), "svn:date", dates[rev], repo->url()});
      ASSERT_TRUE(set.has_value()) << set.error().Message();
    }
  }
};

TEST_F(HistoryServiceReadsTest, ReadsThroughTheRealHelper) {
  auto svc = Service();
  ASSERT_TRUE(svc.HistoryEnabled());

  auto uuid = svc.HistoryRepositoryUUID(ctx, kServer, repo->url());
  ASSERT_TRUE(uuid.has_value()) << uuid.error().Message();
  EXPECT_THAT(*uuid, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  // The reader outlives the call that made it, and the native client also
  // offers the tree reads.
  auto reader = svc.reader(kServer);
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  EXPECT_NE(client::Offering(reader->get(), client::Operation::kHistoryTree), nullptr);
  auto again = (*reader)->HistoryRepositoryUUID(ctx, repo->url());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *uuid);

  // The trailing underscore keeps the type from hiding the function At, which the loop below
  // calls. The cases cover an exact date, which already counts as reached (2), one microsecond
  // before it (1), a moment after the last commit (3), and one before the first commit, which
  // gives revision 0 with no date although revision 0 has one.
  struct At_ {
    const char* moment;
    int64_t revision;
    const char* date;  // the instant of the revision's date, "" for none
  } moments[] = {
      {"2024-05-02T10:00:00Z", 2, "2024-05-02T10:00:00Z"},
      {"2024-05-02T09:59:59.999999Z", 1, "2024-05-01T10:00:00Z"},
      {"2024-06-01T00:00:00Z", 3, "2024-05-03T10:00:00.5Z"},
      {"2024-04-30T12:00:00Z", 0, ""},
  };
  for (const auto& m : moments) {
    auto at = svc.HistoryRevisionAt(ctx, kServer, repo->url(), At(m.moment));
    ASSERT_TRUE(at.has_value()) << m.moment << ": " << at.error().Message();
    EXPECT_EQ(at->Revision, m.revision) << m.moment;
    if (*m.date == '\0') {
      EXPECT_EQ(at->Date, "") << m.moment;
    } else {
      EXPECT_EQ(At(at->Date), At(m.date)) << m.moment << ": " << at->Date;
    }
  }

  auto log = svc.HistoryLog(ctx, kServer, repo->url(), 3, 1, 10);
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  // The limit of 10 exceeds the range of three, so the range decides the size. Entries come newest
  // first: index 0 is revision 3.
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[0].Revision, 3);
  EXPECT_EQ((*log)[0].Author, "carol");
  // A message without the shout marker gives an empty shout, not the message itself.
  EXPECT_EQ((*log)[0].Shout, "");
  EXPECT_EQ(At((*log)[0].Date), At("2024-05-03T10:00:00.5Z"));
  ASSERT_EQ((*log)[0].Changes.size(), 1u);
  EXPECT_EQ(cv1::Marshal((*log)[0].Changes[0]), R"({"path":"top.txt","action":"M","kind":"file"})");
  // The spaces before the marker and the spaces and newline around the text are gone.
  EXPECT_EQ((*log)[1].Shout, "hello world");
  EXPECT_EQ((*log)[1].Author, "bob");
  ASSERT_EQ((*log)[1].Changes.size(), 1u);
  EXPECT_EQ(cv1::Marshal((*log)[1].Changes[0]),
            R"({"path":"copied.txt","action":"A","kind":"file","copyfrom_path":"top.txt","copyfrom_rev":1})");
  EXPECT_EQ((*log)[2].Author, "alice");
  EXPECT_EQ((*log)[2].Changes.size(), 4u);

  // The root with and without its trailing slash; a folder whose name the
  // URL must escape.
  for (const std::string& url : {repo->url(), repo->url() + "/"}) {
    auto root = svc.HistoryList(ctx, kServer, url, "", 1);
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    // Read at revision 1, before copied.txt existed, so only two entries show.
    ASSERT_EQ(root->size(), 2u);
    EXPECT_EQ((*root)[0].Name, "docs");
    EXPECT_EQ((*root)[0].Size, std::nullopt) << "a folder has no size";
    EXPECT_EQ((*root)[1].Name, "top.txt");
    // One byte, the "t" of revision 1; at revision 3 the content "changed" would give 7.
    EXPECT_EQ((*root)[1].Size, 1);
    EXPECT_EQ((*root)[1].LastAuthor, "alice");
  }
  auto nested = svc.HistoryList(ctx, kServer, repo->url(), "docs/a b#1", 3);
  ASSERT_TRUE(nested.has_value()) << nested.error().Message();
  ASSERT_EQ(nested->size(), 1u);
  EXPECT_EQ(nested->front().Name, "\xc3\xbc.txt");
  EXPECT_EQ(nested->front().Size, 3);
  // The folder is read at revision 3, yet the file still reports the revision that last touched
  // it.
  EXPECT_EQ(nested->front().LastChangedRevision, 1);

  // docs exists later but not yet at revision 0, while nothing never existed; both must give the
  // same absent-path error.
  for (const auto& [path, rev] : {std::pair{"docs", 0}, std::pair{"nothing", 3}}) {
    auto absent = svc.HistoryList(ctx, kServer, repo->url(), path, rev);
    ASSERT_FALSE(absent.has_value()) << path;
    EXPECT_TRUE(base::Is(absent.error(), ipcserver::ErrHistoryPathAbsent()))
        << path << ": " << absent.error().Message();
  }
  // Any other failure keeps its own text.
  auto future = svc.HistoryList(ctx, kServer, repo->url(), "", 9);
  ASSERT_FALSE(future.has_value());
  EXPECT_FALSE(base::Is(future.error(), ipcserver::ErrHistoryPathAbsent())) << future.error().Message();
}

// The planted profiles are valid, so an id let through to the disk would get further and give a
// different message. "" and "." lead to root itself, ".." to its parent, and "srv-1/" to the
// profile SetUp stored.
TEST_F(HistoryServiceTest, ServerIDsThatLeaveTheirFolderAreRefusedBeforeAnyFile) {
  // Valid profiles wait where each identifier would lead.
  ASSERT_TRUE(StoreAt(root / "a" / "b", ProfileOf(tmp.path(), "b")));
  ASSERT_TRUE(StoreAt(root / "a\\b", ProfileOf(tmp.path(), "x")));
  ASSERT_TRUE(StoreAt(tmp.path(), ProfileOf(tmp.path(), "up")));
  ASSERT_TRUE(StoreAt(root, ProfileOf(tmp.path(), "here")));
  auto svc = Service();
  const base::Context ctx = base::Context::Background();
  for (const std::string id : {"", ".", "..", "a/b", "a\\b", "/srv-1", "srv-1/"}) {
    std::vector<base::Error> errs;
    errs.push_back(svc.reader(id).error());
    errs.push_back(svc.HistoryRepositoryUUID(ctx, id, "file:///r").error());
    errs.push_back(svc.HistoryRevisionAt(ctx, id, "file:///r", At("2024-05-01T00:00:00Z")).error());
    errs.push_back(svc.HistoryLog(ctx, id, "file:///r", 2, 1, 1).error());
    errs.push_back(svc.HistoryList(ctx, id, "file:///r", "", 1).error());
    for (const auto& err : errs) EXPECT_EQ(err.Message(), "history: invalid server id") << "id " << id;
  }
  EXPECT_EQ(helper_asked.load(), 0);
}

TEST_F(HistoryServiceTest, TheProfileIsReadBeforeTheHelperIsAsked) {
  auto svc = Service();
  auto missing = svc.reader("srv-2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();

  fs::create_directories(root / "srv-3");
  // Well-formed JSON with none of the profile's fields: the file is found, but loading it fails.
  tavrel::testing::WriteFile(root / "srv-3" / std::string(clientprofile::kProfileFileName), "{}\n");
  auto broken = svc.reader("srv-3");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("client profile"));
  EXPECT_EQ(helper_asked.load(), 0);

  ASSERT_TRUE(svc.reader(kServer).has_value());
  // The counterpart to the zero above: with a good profile one reader asks exactly once, so the
  // counter does count.
  EXPECT_EQ(helper_asked.load(), 1);
}

// The profile is valid here, so the refusal can only come from the helper path. A bare name is
// refused like a relative path.
TEST_F(HistoryServiceTest, WithoutAnAbsoluteHelperNothingIsRead) {
  for (const std::string helper : {"", "tavrel-svn", "./tavrel-svn"}) {
    auto svc = Service(helper);
    EXPECT_FALSE(svc.HistoryEnabled()) << helper;
    const base::Context ctx = base::Context::Background();
    std::vector<base::Error> errs;
    errs.push_back(svc.reader(kServer).error());
    errs.push_back(svc.HistoryRepositoryUUID(ctx, kServer, "file:///r").error());
    errs.push_back(svc.HistoryLog(ctx, kServer, "file:///r", 2, 1, 1).error());
    errs.push_back(svc.HistoryList(ctx, kServer, "file:///r", "", 1).error());
    for (const auto& err : errs) EXPECT_EQ(err.Message(), "history: native SVN helper is not configured") << helper;
  }
  // Calling an empty std::function throws, so a service built without one has to report history as
  // disabled instead.
  EXPECT_FALSE(HistoryService(root, {}).HistoryEnabled());
}

// A zero time-out stands for none and becomes 30 minutes; 45 minutes passes through. The folder is
// only a name, nothing is read from it.
TEST(HistoryClientOptions, FollowTheProfile) {
  const fs::path dir = "/home/u/.local/share/tavrel/servers/srv-1";
  for (const auto& [session, want] : {std::pair{base::Duration::zero(), base::Duration(30min)},
                                      std::pair{base::Duration(45min), base::Duration(45min)}}) {
    clientprofile::Profile p = ProfileOf(dir, kServer);
    p.SessionTimeout = session;
    const client::Options o = historyClientOptions(p, kServer, "/opt/tavrel/tavrel-svn");
    EXPECT_EQ(o.Timeout, want);
    EXPECT_EQ(o.NativeSVNPath, "/opt/tavrel/tavrel-svn");
    EXPECT_EQ(o.SvnPath, "");
    EXPECT_EQ(o.LogScope, "svn:history:srv-1");
    EXPECT_EQ(o.SSHIdentityFile, p.IdentityFile);
    EXPECT_EQ(o.SSHKnownHosts, p.KnownHosts);
    EXPECT_EQ(o.SSHPort, 2222);
    EXPECT_EQ(o.SSHHostName, "127.0.0.1");
    // One expectation covers three members: it fails as soon as any of them is set.
    EXPECT_FALSE(o.ProjectionRemove || o.ProjectionComplete || o.BeginMutation);
  }
}

// Only one trailing slash is dropped, so "r//" with "a" keeps a double slash. The path is taken as
// plain text: the "%" of "%2F" is itself escaped, giving "%252F". Non-ASCII text is escaped byte
// by byte, so one letter of two UTF-8 bytes becomes "%C3%BC".
TEST(HistoryURL, EscapesEachSegment) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {
      {"svn+ssh://h/repos/r/", "docs/a b#1/\xc3\xbc", "svn+ssh://h/repos/r/docs/a%20b%231/%C3%BC"},
      {"svn+ssh://h/repos/r/", "", "svn+ssh://h/repos/r"},
      {"svn+ssh://h/repos/r", "", "svn+ssh://h/repos/r"},
      {"svn+ssh://h/repos/r//", "a", "svn+ssh://h/repos/r//a"},
      {"file:///r", "-._~$&+:=@AZaz09", "file:///r/-._~$&+:=@AZaz09"},
      {"file:///r", "q?x=1%2F;,!'()*[]", "file:///r/q%3Fx=1%252F%3B%2C%21%27%28%29%2A%5B%5D"},
  };
  for (const auto& c : cases) EXPECT_EQ(historyURL(c.root, c.path), c.want) << c.root << " " << c.path;
}

}  // namespace
}  // namespace tavrel::reads::detail
