// Scan, repair, reattach and the command over a system held in memory.
#include "internal/anchorrepair/anchorrepair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::anchorrepair {
namespace {

using ::testing::ElementsAre;
using tavrel::testing::FailsWith;

const std::string kRoot = "/home/u/Anchor";

// A tree of folders by full path; calls are recorded in order.
class FakeSystem : public System {
 public:
  std::map<std::string, std::vector<Entry>> folders;
  std::set<std::string> unreadable;
  std::map<std::string, std::string> remove_fails;  // full path -> error text
  std::string provider = "Tavrel";
  std::optional<base::Error> provider_error, detach_error, attach_error, list_error, inspect_error;
  std::vector<std::string> calls;
  size_t unreadable_asks = 0;

  void Add(const std::string& folder, Entry e) { folders[folder].push_back(std::move(e)); }

  base::Status Attach(const std::string& volume) override {
    calls.push_back("attach " + volume);
    if (attach_error) return base::Fail(*attach_error);
    return base::Ok();
  }
  base::Status Detach(const std::string& volume) override {
    calls.push_back("detach " + volume);
    if (detach_error) return base::Fail(*detach_error);
    return base::Ok();
  }
  base::Result<std::vector<Entry>> List(const std::string& folder) override {
    calls.push_back("list " + folder);
    if (list_error) return base::Fail(*list_error);
    auto it = folders.find(folder);
    return it == folders.end() ? std::vector<Entry>() : it->second;
  }
  base::Status RemoveCloudEntry(const std::string& anchor, const std::string& entry, bool directory) override {
    calls.push_back(base::Sprintf("remove %s %s %t", anchor, entry, directory));
    if (auto it = remove_fails.find(entry); it != remove_fails.end()) return base::Fail(it->second);
    return base::Ok();
  }
  base::Result<std::string> SyncRootProvider(const std::string& folder) override {
    calls.push_back("provider " + folder);
    if (provider_error) return base::Fail(*provider_error);
    return provider;
  }
  base::Result<bool> Unreadable(const std::string& path) override {
    unreadable_asks++;
    if (inspect_error) return base::Fail(*inspect_error);
    return unreadable.contains(path);
  }
};

Entry File(std::string name) { return {std::move(name), false, false, false}; }
Entry Dir(std::string name) { return {std::move(name), true, false, false}; }
Entry CloudDir(std::string name) { return {std::move(name), true, true, true}; }
Entry Link(std::string name) { return {std::move(name), true, true, false}; }

std::vector<std::string> Paths(const std::vector<Damaged>& d) {
  std::vector<std::string> out;
  for (auto& x : d) out.push_back(x.Path + (x.Directory ? "/" : ""));
  return out;
}

TEST(AnchorRepairScan, FindsUnreadableEntriesInPlaceholderFoldersButNotBeyondLinksOrTopLevelMetadata) {
  FakeSystem s;
  s.Add(kRoot, File("a.txt"));
  s.Add(kRoot, Dir(".SVN"));
  s.Add(kRoot, Dir(".tavrel"));
  s.Add(kRoot, CloudDir("docs"));
  s.Add(kRoot, Dir("plain"));
  s.Add(kRoot, Link("elsewhere"));
  s.Add(kRoot, Dir("broken"));
  s.Add(kRoot + "/.SVN", File("bad"));
  s.Add(kRoot + "/.tavrel", File("bad"));
  s.Add(kRoot + "/docs", File("z.bin"));
  s.Add(kRoot + "/docs", Dir(".svn"));
  s.Add(kRoot + "/docs/.svn", File("deep"));
  s.Add(kRoot + "/plain", File("b.bin"));
  s.Add(kRoot + "/elsewhere", File("bad"));
  s.Add(kRoot + "/broken", File("inside"));
  s.unreadable = {kRoot + "/.SVN/bad",    kRoot + "/.tavrel/bad",   kRoot + "/docs/z.bin", kRoot + "/docs/.svn/deep",
                  kRoot + "/plain/b.bin", kRoot + "/elsewhere/bad", kRoot + "/broken",     kRoot + "/broken/inside"};
  auto found = Scan(s, kRoot);
  ASSERT_THAT(found, tavrel::testing::IsOk());
  // The unreadable folder is listed once and its contents are not visited.
  EXPECT_THAT(Paths(*found), ElementsAre("broken/", "docs/.svn/deep", "docs/z.bin", "plain/b.bin"));
  for (const auto& c : s.calls) {
    EXPECT_NE(c, "list " + kRoot + "/elsewhere");
    EXPECT_NE(c, "list " + kRoot + "/broken");
    EXPECT_NE(c, "list " + kRoot + "/.SVN");
  }
}

TEST(AnchorRepairScan, FailuresNameTheRelativePath) {
  FakeSystem s;
  s.Add(kRoot, CloudDir("d"));
  s.Add(kRoot + "/d", File("f"));
  s.inspect_error = base::Error::New("boom");
  EXPECT_THAT(Scan(s, kRoot), FailsWith("inspect d: boom"));
  s.inspect_error.reset();
  s.list_error = base::Error::New("gone");
  EXPECT_THAT(Scan(s, kRoot), FailsWith("list : gone"));
}

// A folder of n synthetic files, of which the first bad ones are unreadable.
class WideSystem : public FakeSystem {
 public:
  WideSystem(size_t n, size_t bad) : n_(n), bad_(bad) {}
  base::Result<std::vector<Entry>> List(const std::string&) override {
    std::vector<Entry> out;
    out.reserve(n_);
    for (size_t i = 0; i < n_; i++) out.push_back(File("f" + std::to_string(i)));
    return out;
  }
  base::Result<bool> Unreadable(const std::string& path) override {
    return std::stoul(path.substr(path.rfind("/f") + 2)) < bad_;
  }

 private:
  size_t n_, bad_;
};

TEST(AnchorRepairScan, LimitsOfEntriesAndUnreadableEntries) {
  struct Case {
    size_t entries, bad;
    bool too_large;
  } cases[] = {
      {kMaxEntries, 0, false},
      {kMaxEntries + 1, 0, true},
      {kMaxUnreadable, kMaxUnreadable, false},
      {kMaxUnreadable + 1, kMaxUnreadable + 1, true},
  };
  for (const auto& c : cases) {
    WideSystem s(c.entries, c.bad);
    auto found = Scan(s, kRoot);
    if (c.too_large) {
      ASSERT_FALSE(found.has_value()) << c.entries << " " << c.bad;
      EXPECT_TRUE(base::Is(found.error(), ErrTooLarge()));
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_EQ(found->size(), c.bad);
  }
  // Too large fails the repair before anything is changed.
  WideSystem s(kMaxEntries + 1, 1);
  Result r = Repair(s, kRoot, "");
  EXPECT_EQ(r.Error, "scan");
  EXPECT_EQ(r.Detail, "folder is too large to inspect");
  EXPECT_EQ(ExitCode(r), 5);
  for (const auto& c : s.calls) EXPECT_FALSE(c.starts_with("detach")) << c;
}

TEST(AnchorRepairResult, JsonKeepsTheOrderAndLeavesOutEmptyMembers) {
  Result r;
  r.Root = "/a";
  EXPECT_EQ(ToJSON(r),
            R"({"schema":"tavrel.anchor-repair/v1","root":"/a","found":0,"detached":false,"reattached":false})");
  r.Run = "run-1";
  r.Volume = "/a";
  r.Found = 2;
  r.Removed = {"x"};
  r.Remaining = {"y<z"};
  r.Detached = r.Reattached = true;
  r.Error = "remove";
  r.Detail = "y<z: busy";
  EXPECT_EQ(ToJSON(r), R"({"schema":"tavrel.anchor-repair/v1","run":"run-1","root":"/a","volume":"/a","found":2,)"
                       R"("removed":["x"],"remaining":["y\u003cz"],"detached":true,"reattached":true,)"
                       R"("error":"remove","detail":"y\u003cz: busy"})");
}

// One command run against a system; out and err as printed.
struct CommandRun {
  int code;
  std::string out, err;
};
CommandRun Command(FakeSystem& s, std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = RunAnchorRepair(args, s, out, err);
  return {code, out.str(), err.str()};
}

TEST(AnchorRepairCommand, OutcomesAndExitCodes) {
  auto two_damaged = [](FakeSystem& s) {
    s.Add(kRoot, CloudDir("d"));
    s.Add(kRoot, File("a.bin"));
    s.Add(kRoot + "/d", File("b.bin"));
    s.unreadable = {kRoot + "/a.bin", kRoot + "/d/b.bin"};
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(FakeSystem&)> setup;
    int code;
    std::string json;
    std::vector<std::string> calls;  // empty: not checked
  } cases[] = {
      {"volume root",
       {"--root", "/"},
       nullptr,
       4,
       R"({"schema":"tavrel.anchor-repair/v1","root":"/","found":0,"detached":false,"reattached":false,)"
       R"("error":"refused_path","detail":"refused path"})",
       {}},
      {"relative", {"--root=a/b"}, nullptr, 4, "", {}},
      {"trailing separator", {"-root", kRoot + "/"}, nullptr, 4, "", {}},
      {"dot dot", {"--root", kRoot + "/../x"}, nullptr, 4, "", {}},
      {"double slash", {"--root", "//server/share"}, nullptr, 4, "", {}},
      {"another provider",
       {"--root", kRoot},
       [](FakeSystem& s) { s.provider = "OneDrive"; },
       4,
       R"({"schema":"tavrel.anchor-repair/v1","root":"/home/u/Anchor","volume":"/home/u/Anchor","found":0,)"
       R"("detached":false,"reattached":false,"error":"not_anchor","detail":"not a Tavrel virtual folder"})",
       {}},
      {"provider case", {"--root", kRoot}, [](FakeSystem& s) { s.provider = "tavrel"; }, 4, "", {}},
      {"not a sync root",
       {"--root", kRoot},
       [](FakeSystem& s) { s.provider_error = base::Error::New("sync root information: 0x80070186"); },
       4,
       R"({"schema":"tavrel.anchor-repair/v1","root":"/home/u/Anchor","volume":"/home/u/Anchor","found":0,)"
       R"("detached":false,"reattached":false,"error":"not_anchor","detail":"sync root information: 0x80070186"})",
       {}},
      {"healthy",
       {"--root", kRoot},
       [](FakeSystem& s) { s.Add(kRoot, File("a.txt")); },
       0,
       R"({"schema":"tavrel.anchor-repair/v1","root":"/home/u/Anchor","volume":"/home/u/Anchor","found":0,)"
       R"("detached":false,"reattached":false})",
       {"provider " + kRoot, "list " + kRoot}},
      {"no rights",
       {"--root", kRoot},
       [&](FakeSystem& s) {
         two_damaged(s);
         s.detach_error = base::Errorf("%w (0x%08x)", ErrElevationNeeded(), 0x80070005u);
       },
       3,
       R"({"schema":"tavrel.anchor-repair/v1","root":"/home/u/Anchor","volume":"/home/u/Anchor","found":2,)"
       R"("detached":false,"reattached":false,"error":"elevation_required",)"
       R"J("detail":"administrator rights are required (0x80070005)"})J",
       {"provider " + kRoot, "list " + kRoot, "list " + kRoot + "/d", "detach " + kRoot}},
      {"detach fails",
       {"--root", kRoot},
       [&](FakeSystem& s) {
         two_damaged(s);
         s.detach_error = base::Error::New("cloud files filter on /home/u/Anchor: 0x80070490");
       },
       5,
       "",
       {}},
      {"one not removable",
       {"--root", kRoot},
       [&](FakeSystem& s) {
         two_damaged(s);
         s.remove_fails[kRoot + "/a.bin"] = "entry changed kind";
       },
       6,
       R"({"schema":"tavrel.anchor-repair/v1","root":"/home/u/Anchor","volume":"/home/u/Anchor","found":2,)"
       R"("removed":["d/b.bin"],"remaining":["a.bin"],"detached":true,"reattached":true,"error":"remove",)"
       R"("detail":"a.bin: entry changed kind"})",
       {"provider " + kRoot, "list " + kRoot, "list " + kRoot + "/d", "detach " + kRoot,
        "remove /home/u/Anchor /home/u/Anchor/d/b.bin false", "remove /home/u/Anchor /home/u/Anchor/a.bin false",
        "attach " + kRoot}},
      {"attach fails",
       {"--root", kRoot},
       [&](FakeSystem& s) {
         two_damaged(s);
         s.remove_fails[kRoot + "/a.bin"] = "busy";
         s.attach_error = base::Error::New("cloud files filter on /home/u/Anchor: 0x8007001f");
       },
       7,
       R"({"schema":"tavrel.anchor-repair/v1","root":"/home/u/Anchor","volume":"/home/u/Anchor","found":2,)"
       R"("removed":["d/b.bin"],"remaining":["a.bin"],"detached":true,"reattached":false,"error":"attach",)"
       R"("detail":"cloud files filter on /home/u/Anchor: 0x8007001f"})",
       {}},
      {"all removed",
       {"--root", kRoot},
       two_damaged,
       0,
       R"({"schema":"tavrel.anchor-repair/v1","root":"/home/u/Anchor","volume":"/home/u/Anchor","found":2,)"
       R"("removed":["a.bin","d/b.bin"],"detached":true,"reattached":true})",
       {}},
      {"reattach alone",
       {"--reattach", "--root", kRoot},
       two_damaged,
       0,
       R"({"schema":"tavrel.anchor-repair/v1","root":"/home/u/Anchor","volume":"/home/u/Anchor","found":0,)"
       R"("detached":false,"reattached":true})",
       {"attach " + kRoot}},
      {"reattach without rights",
       {"-reattach=true", "-root=" + kRoot},
       [](FakeSystem& s) { s.attach_error = base::Errorf("%w (0x%08x)", ErrElevationNeeded(), 0x800702E4u); },
       3,
       "",
       {"attach " + kRoot}},
      {"reattach fails",
       {"--root", kRoot, "--reattach"},
       [](FakeSystem& s) { s.attach_error = base::Error::New("cloud files filter on x: 0x80004005"); },
       7,
       "",
       {}},
      {"reattach refused path", {"--root", "rel", "--reattach"}, nullptr, 4, "", {}},
      {"reattach=false repairs", {"--root", kRoot, "--reattach=false"}, two_damaged, 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem s;
    if (c.setup) c.setup(s);
    CommandRun r = Command(s, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    if (!c.json.empty()) {
      EXPECT_EQ(r.out, c.json + "\n");
    }
    if (!c.calls.empty()) {
      EXPECT_EQ(s.calls, c.calls);
    }
    // A refused path makes no call at all.
    if (r.out.find("refused_path") != std::string::npos) {
      EXPECT_TRUE(s.calls.empty());
    }
  }
}

TEST(AnchorRepairCommand, ABadCommandLinePrintsTheUsageAndNothingElse) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--root"},
      {"--root", ""},
      {"--root="},
      {"--root", kRoot, "extra"},
      {"extra", "--root", kRoot},
      {"--root", kRoot, "--", "x"},
      {"--root", kRoot, "--unknown"},
      {"--reattach=maybe", "--root", kRoot},
      {"---root", kRoot},
      {"-h"},
  };
  for (const auto& args : bad) {
    FakeSystem s;
    CommandRun r = Command(s, args);
    std::string line;
    for (auto& a : args) line += "[" + a + "]";
    EXPECT_EQ(r.code, 2) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_EQ(r.err, "usage: tavrel anchor-repair --root <virtual folder> [--reattach]\n") << line;
    EXPECT_TRUE(s.calls.empty()) << line;
  }
  // "--" ends the options; nothing may follow.
  FakeSystem s;
  EXPECT_EQ(Command(s, {"--root", kRoot, "--"}).code, 0);
}

TEST(AnchorRepairResult, ADetachedFilterThatIsNotBackIsExitCodeSevenWhateverTheCode) {
  Result r;
  r.Detached = true;
  r.Error = "remove";
  EXPECT_EQ(ExitCode(r), 7);
  r.Reattached = true;
  EXPECT_EQ(ExitCode(r), 6);
  r.Error = "something new";
  EXPECT_EQ(ExitCode(r), 5);
}

}  // namespace
}  // namespace tavrel::anchorrepair
