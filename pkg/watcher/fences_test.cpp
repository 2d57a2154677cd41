// fences_test.cpp: publication capture and acknowledgement, tree-move and file-delete fences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "pkg/base/unique_fd.hpp"
#include "pkg/watcher/watcher_fixture.hpp"

namespace tavrel::watcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FencesTest : public WatcherTest {
 protected:
  // A scanner in active mode over a small published tree.
  std::shared_ptr<Scanner> Ready(Options o) {
    Write("docs/a.txt", "a");
    Write("docs/sub/b.txt", "bb");
    Write("top.txt", "t");
    auto s = Make(std::move(o));
    Cycle(*s);
    return s;
  }
  std::shared_ptr<Scanner> Ready() { return Ready(Opts()); }
  std::map<std::string, std::string> ManifestPaths() {
    std::map<std::string, std::string> out;
    base::Result<base::json::Value> v = base::json::Decode(testing::ReadFile(Manifest()), {.max_bytes = 1 << 26});
    EXPECT_TRUE(v);
    for (const auto& e : *v) out[e["path"].get<std::string>()] = e.dump();
    return out;
  }
  Event Ev(Scanner& s, const std::string& rel, uint64_t seq) {
    Event e;
    e.Session = s.Session();
    e.Sequence = seq;
    e.Rel = rel;
    return e;
  }
  base::Context Ctx() { return base::Context::Background(clock_); }
  // Writes a manifest of the writer's form with its elements out of order
  // and acknowledges a file: the file is sorted as any other.
  void ExpectWrittenElementsOutOfOrderSorted(Scanner& s) {
    testing::WriteFile(Manifest(),
                       "[\n  {\n    \"path\": \"z\",\n    \"mtime\": 1\n  },\n"
                       "  {\n    \"path\": \"b\",\n    \"mtime\": 2\n  }\n]\n");
    PublicationSnapshot p{s.Session(), Impl(s).sequence, {{"c", true, 3, 0, "", "", false}}};
    ASSERT_TRUE(s.AcknowledgePublication(&p));
    EXPECT_EQ(testing::ReadFile(Manifest()),
              "[\n  {\n    \"path\": \"b\",\n    \"mtime\": 2\n  },\n"
              "  {\n    \"path\": \"c\",\n    \"mtime\": 3\n  },\n"
              "  {\n    \"path\": \"z\",\n    \"mtime\": 1\n  }\n]\n");
  }
};

TEST(PublicationPathTest, Rule) {
  for (const char* bad : {"", ".", "..", "../x", "a/../b", "a//b", "a/", "/abs", "C:/x", "a\\b", "a/.SVN/b",
                          ".Tavrel/x", "a\nb", "./a", "a/./b"}) {
    EXPECT_FALSE(detail::PublicationPath(bad)) << bad;
  }
  for (const char* good : {"a", "a/b.txt", "..a", "a/.svnx", "x/y z"})
    EXPECT_TRUE(detail::PublicationPath(good)) << good;
}

TEST_F(FencesTest, CaptureAndAcknowledgeAtSameSequenceReplacesIndex) {
  auto s = Ready();
  EXPECT_EQ(base::ErrorText(s->CapturePublication({"top.txt", "a//b"})), "invalid publication path");
  base::Result<PublicationSnapshot> snap = s->CapturePublication({"top.txt", "unknown.txt"});
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Sequence, 1u);
  EXPECT_TRUE(snap->Entries[0].Present);
  EXPECT_EQ(snap->Entries[0].Size, 1);
  EXPECT_FALSE(snap->Entries[1].Present);
  snap->Entries[0].Size = 99;  // what was published
  ASSERT_TRUE(s->AcknowledgePublication(&*snap));
  EXPECT_EQ(Impl(*s).cur["top.txt"].Size, 99);
  EXPECT_NE(ManifestPaths()["top.txt"].find("\"size\":99"), std::string::npos);
  // The index now differs from the disk: the next scan reports it again.
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file top.txt"));
}

// A scanner started over a manifest that lacks a path on disk (a change the
// commit cache of an earlier run carries) and asked to capture it before its
// first walk: the capture must say what the publication puts in the
// repository, or the path's later removal is never reported.
TEST_F(FencesTest, CaptureBeforeTheFirstWalkTakesAPathTheManifestLacksFromDisk) {
  for (const bool identity : {false, true}) {
    SCOPED_TRACE(identity ? "with identities" : "without identities");
    Options o = Opts();
    o.UseMD5 = true;
    o.RequireRenameIdentity = identity;
    o.IgnoreRegex = std::make_shared<const re2::RE2>("(^|/)skip");
    fs::remove_all(wc_ / "docs");
    fs::remove_all(wc_ / "fresh");
    fs::remove_all(wc_ / "skipped");
    for (const char* f : {"top.txt", "new.txt", "renamed.txt", "link", "skip.txt"}) fs::remove(P(f));
    fs::remove(Manifest());
    Ready(o);
    Write("new.txt", "fresh bytes");
    Write("fresh/inner.txt", "i");
    Write("skip.txt", "s");
    Write("skipped/x.txt", "x");
    fs::create_symlink("top.txt", P("link"));
    auto s = Make(o);  // the restart: nothing walked yet
    base::Result<PublicationSnapshot> snap =
        s->CapturePublication({"new.txt", "fresh", "fresh/inner.txt", "gone.txt", "link", "skip.txt", "skipped/x.txt"});
    ASSERT_TRUE(snap);
    std::vector<std::string> present;
    for (const PublicationEntry& e : snap->Entries) {
      if (e.Present) present.push_back(e.Path);
    }
    EXPECT_THAT(present, ElementsAre("new.txt", "fresh", "fresh/inner.txt"));
    EXPECT_EQ(snap->Entries[0].Size, 11);
    EXPECT_EQ(snap->Entries[0].MD5, "fd6f136535f2a7847d839a100f6b807f");
    EXPECT_EQ(snap->Entries[0].Identity.empty(), !identity);
    EXPECT_TRUE(snap->Entries[1].IsDir);
    ASSERT_TRUE(s->AcknowledgePublication(&*snap));
    EXPECT_TRUE(ManifestPaths().contains("new.txt"));
    // Read again by the first walk, the published file is as it was: no change.
    EXPECT_THAT(Describe(Cycle(*s)), IsEmpty());
    fs::rename(P("new.txt"), P("renamed.txt"));
    clock_->Advance(std::chrono::minutes(10));
    std::vector<std::string> seen = Ops(Cycle(*s));
    clock_->Advance(std::chrono::minutes(10));
    for (const std::string& d : Ops(Cycle(*s))) seen.push_back(d);
    EXPECT_THAT(seen, ElementsAre(identity ? "Renamed file renamed.txt<-new.txt (identity)"
                                           : "Renamed file renamed.txt<-new.txt"));
  }
}

// Once a walk has met the tree, the index is what the capture answers from:
// a path the walk did not see stays absent, whatever the disk holds now.
TEST_F(FencesTest, CaptureAfterAWalkAnswersFromTheIndexAlone) {
  auto s = Ready();
  Write("late.txt", "l");
  base::Result<PublicationSnapshot> snap = s->CapturePublication({"late.txt"});
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->Entries[0].Present);
}

TEST_F(FencesTest, AcknowledgeAfterNewerScanLeavesIndexButRewritesManifest) {
  auto s = Ready();
  base::Result<PublicationSnapshot> snap = s->CapturePublication({"top.txt"});
  ASSERT_TRUE(snap);
  Cycle(*s);  // sequence 2 started after the capture
  snap->Entries[0].Size = 99;
  ASSERT_TRUE(s->AcknowledgePublication(&*snap));
  EXPECT_EQ(Impl(*s).cur["top.txt"].Size, 1);
  EXPECT_NE(ManifestPaths()["top.txt"].find("\"size\":99"), std::string::npos);
}

TEST_F(FencesTest, AcknowledgeRefusals) {
  auto s = Ready();
  EXPECT_EQ(base::ErrorText(s->AcknowledgePublication(nullptr)), "missing publication observations");
  PublicationSnapshot p;
  EXPECT_EQ(base::ErrorText(s->AcknowledgePublication(&p)), "missing publication observations");
  p.Session = s->Session();
  p.Sequence = 1;
  p.Entries = {{"top.txt", true, 1, 1, "", "", false}, {"top.txt", false, 0, 0, "", "", false}};
  const std::string before = testing::ReadFile(Manifest());
  EXPECT_EQ(base::ErrorText(s->AcknowledgePublication(&p)), "invalid publication observations");
  EXPECT_EQ(testing::ReadFile(Manifest()), before);
  EXPECT_FALSE(s->EventAcknowledged(Ev(*s, "top.txt", 1)));
  fs::remove_all(P(".svn"));
  p.Entries.pop_back();
  EXPECT_EQ(base::ErrorText(s->AcknowledgePublication(&p)), "publication WC unavailable");
}

TEST_F(FencesTest, AbsentEntryRemovesPathAndMissingManifestIsCreated) {
  auto s = Ready();
  fs::remove(Manifest());
  fs::remove(P("top.txt"));
  Cycle(*s);  // top.txt now missing (debouncing)
  ASSERT_TRUE(Impl(*s).missing_since.contains("top.txt"));
  const detail::Meta a = Impl(*s).cur["docs/a.txt"];
  PublicationSnapshot p{
      s->Session(), Impl(*s).sequence, {{"top.txt", false}, {"docs/a.txt", true, a.MtimeSec, a.Size, "", "", false}}};
  ASSERT_TRUE(s->AcknowledgePublication(&p));
  EXPECT_FALSE(Impl(*s).cur.contains("top.txt"));
  EXPECT_FALSE(Impl(*s).missing_since.contains("top.txt"));
  std::map<std::string, std::string> m = ManifestPaths();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains("docs/a.txt"));
  clock_->Advance(std::chrono::minutes(10));
  EXPECT_THAT(Cycle(*s), IsEmpty());  // a published deletion is not reported again
}

TEST_F(FencesTest, AcknowledgeWritesAnUnorderedManifestInOrderKeepingTheLastOfRepeatedPaths) {
  auto s = Ready();
  testing::WriteFile(Manifest(), R"([{"path":"z","mtime":1},{"path":"b","mtime":2},{"path":"top.txt","mtime":3},)"
                                 R"({"path":"b","mtime":4},{"path":"gone","mtime":5}])");
  PublicationSnapshot p{s->Session(),
                        Impl(*s).sequence,
                        {{"gone", false}, {"a", true, 6, 1, "", "", false}, {"top.txt", true, 7, 2, "m", "", false}}};
  ASSERT_TRUE(s->AcknowledgePublication(&p));
  EXPECT_EQ(testing::ReadFile(Manifest()),
            "[\n  {\n    \"path\": \"a\",\n    \"mtime\": 6,\n    \"size\": 1\n  },\n"
            "  {\n    \"path\": \"b\",\n    \"mtime\": 4\n  },\n"
            "  {\n    \"path\": \"top.txt\",\n    \"mtime\": 7,\n    \"size\": 2,\n    \"md5\": \"m\"\n  },\n"
            "  {\n    \"path\": \"z\",\n    \"mtime\": 1\n  }\n]\n");
}

TEST_F(FencesTest, AcknowledgeMergesEntriesIntoAnOrderedManifestAtEveryPlace) {
  auto s = Ready();
  // Before the first element, in place of one, between two, absent from the
  // file, the removal of one and after the last.
  testing::WriteFile(Manifest(), R"([{"path":"b","mtime":1},{"path":"d","mtime":2},{"path":"f","mtime":3}])");
  PublicationSnapshot p{s->Session(),
                        Impl(*s).sequence,
                        {{"g", true, 9, 3, "", "", false},
                         {"a", true, 6, 1, "", "", false},
                         {"d", true, 7, 2, "", "", false},
                         {"c", true, 8, 0, "", "", false},
                         {"e", false},
                         {"f", false}}};
  ASSERT_TRUE(s->AcknowledgePublication(&p));
  EXPECT_EQ(testing::ReadFile(Manifest()),
            "[\n  {\n    \"path\": \"a\",\n    \"mtime\": 6,\n    \"size\": 1\n  },\n"
            "  {\n    \"path\": \"b\",\n    \"mtime\": 1\n  },\n"
            "  {\n    \"path\": \"c\",\n    \"mtime\": 8\n  },\n"
            "  {\n    \"path\": \"d\",\n    \"mtime\": 7,\n    \"size\": 2\n  },\n"
            "  {\n    \"path\": \"g\",\n    \"mtime\": 9,\n    \"size\": 3\n  }\n]\n");

  // A repeated path is out of order too: the last of them counts.
  testing::WriteFile(Manifest(), R"([{"path":"b","mtime":1},{"path":"b","mtime":2}])");
  PublicationSnapshot q{s->Session(), Impl(*s).sequence, {{"a", false}}};
  ASSERT_TRUE(s->AcknowledgePublication(&q));
  EXPECT_EQ(testing::ReadFile(Manifest()), "[\n  {\n    \"path\": \"b\",\n    \"mtime\": 2\n  }\n]\n");

  // A file that is no manifest is refused and left as it is.
  testing::WriteFile(Manifest(), R"([{"path":"b","mtime":"x"}])");
  EXPECT_FALSE(s->AcknowledgePublication(&q));
  EXPECT_EQ(testing::ReadFile(Manifest()), R"([{"path":"b","mtime":"x"}])");
}

// A manifest in the writer's own form is merged without being parsed: the
// result must be the bytes the merge into the same entries written any other
// way gives, whatever the elements hold and wherever the edits fall.
TEST_F(FencesTest, AcknowledgeMergesAWrittenManifestAsItMergesAnyOther) {
  auto s = Ready();
  const std::vector<detail::DiskEntry> entries = {
      {false, "b", 1, 5, "m", "windows:1:2:3"},
      {false, "c<&>", 2, 0, "", ""},  // written escaped
      {true, "d", 3, 0, "", ""},
      {false, "d/\xc3\xa9", 4, 6, "", ""},  // written as it is
      {false, "f\tg", 5, 1, "", ""},
      {false, "h", 6, 2, "", ""},
  };
  detail::ManifestText written;
  base::json::Value compact = base::json::Value::array();
  for (const detail::DiskEntry& d : entries) {
    written.Add(d);
    compact.push_back({{"path", d.Path},
                       {"mtime", d.Mtime},
                       {"size", d.Size},
                       {"md5", d.MD5},
                       {"identity", d.Identity},
                       {"is_dir", d.IsDir}});
  }
  const std::string written_text = std::move(written).Finish();
  const std::vector<std::vector<PublicationEntry>> edits = {
      {{"a", true, 9, 3, "", "", false}},                             // before the first
      {{"c<&>", true, 7, 2, "x", "", false}, {"d/\xc3\xa9", false}},  // in place of one, removal
      {{"e", true, 8, 1, "", "", false}, {"f\tg", false}, {"z", true, 1, 1, "", "", false}},
      {{"b", false}, {"h", false}},
      {{"h", true, 9, 9, "", "", false}},  // the last alone: the rest stands as it was read
      {{"b", false}, {"c<&>", false}, {"d", false}, {"d/\xc3\xa9", false}, {"f\tg", false}, {"h", false}},
  };
  for (const std::vector<PublicationEntry>& edit : edits) {
    SCOPED_TRACE(edit.front().Path);
    std::string results[2];
    for (int form = 0; form < 2; ++form) {
      testing::WriteFile(Manifest(), form == 0 ? written_text : base::json::Encode(compact));
      PublicationSnapshot p{s->Session(), Impl(*s).sequence, edit};
      ASSERT_TRUE(s->AcknowledgePublication(&p));
      results[form] = testing::ReadFile(Manifest());
    }
    EXPECT_EQ(results[0], results[1]);
  }
  // Elements of the writer's form out of order are sorted as any others.
  ExpectWrittenElementsOutOfOrderSorted(*s);
}

// A manifest the scanner wrote itself, unchanged since, has each edit's
// place found by a search instead of a merge of every element: the bytes
// must be those of the merge of the same file written by someone else.
TEST_F(FencesTest, AManifestTheScannerWroteIsEditedWhereASearchFindsEachPlaceInTheBytesOfAWholeMerge) {
  auto s = Ready();
  detail::ManifestText written;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) paths.push_back(base::Sprintf("f%03d", i));
  // Written escaped, among the plain ones: their paths are read decoded.
  paths.insert(paths.begin() + 40, "f039<&>");
  paths.insert(paths.begin() + 200, "f198\tq");
  for (size_t i = 0; i < paths.size(); ++i) {
    const int64_t n = static_cast<int64_t>(i);
    written.Add(detail::DiskEntry{i % 7 == 0, paths[i], n, i % 7 == 0 ? 0 : n + 1, i % 3 ? "m" : "", i % 2 ? "x" : ""});
  }
  const std::string full = std::move(written).Finish();
  const auto file = [](bool present, std::string path) {
    return present ? PublicationEntry{path, true, 9, 3, "d", "", false} : PublicationEntry{path, false};
  };
  struct Case {
    std::string name, base;
    std::vector<PublicationEntry> edit;
  };
  const std::vector<Case> cases = {
      {"before the first", full, {file(true, "a")}},
      {"after the last", full, {file(true, "z")}},
      {"in place of the first and the last", full, {file(true, "f000"), file(true, "f299")}},
      {"removal of the first and the last", full, {file(false, "f000"), file(false, "f299")}},
      {"escaped ones replaced and removed", full, {file(true, "f039<&>"), file(false, "f198\tq")}},
      {"beside escaped ones", full, {file(true, "f039<"), file(true, "f198\tp"), file(true, "f198\tr")}},
      {"many between two", full, {file(true, "f100a"), file(true, "f100b"), file(true, "f100c")}},
      {"side by side", full, {file(false, "f150"), file(true, "f151"), file(false, "f152"), file(true, "f152a")}},
      {"removal of what is not there", full, {file(false, "f100a"), file(false, "zz")}},
      {"every element removed", full,
       [&] {
         std::vector<PublicationEntry> all;
         for (const std::string& p : paths) all.push_back(file(false, p));
         return all;
       }()},
      {"into an empty manifest", "[]\n", {file(true, "b"), file(true, "a")}},
      {"one element",
       "[\n  {\n    \"path\": \"m\",\n    \"mtime\": 1\n  }\n]\n",
       {file(true, "a"), file(false, "m"), file(true, "n")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string results[2];
    for (int ours = 0; ours < 2; ++ours) {
      testing::WriteFile(Manifest(), c.base);
      if (ours) {
        // The scanner's own write of the same elements.
        PublicationSnapshot none{s->Session(), Impl(*s).sequence, {file(false, "0-none")}};
        ASSERT_TRUE(s->AcknowledgePublication(&none));
        ASSERT_EQ(testing::ReadFile(Manifest()), c.base);
        ASSERT_TRUE(Impl(*s).manifest_written.has_value());
      }
      PublicationSnapshot p{s->Session(), Impl(*s).sequence, c.edit};
      ASSERT_TRUE(s->AcknowledgePublication(&p));
      results[ours] = testing::ReadFile(Manifest());
    }
    EXPECT_EQ(results[1], results[0]);
  }
  // Changed by someone else after the scanner wrote it, the file is merged
  // as any other.
  testing::WriteFile(Manifest(), full);
  PublicationSnapshot none{s->Session(), Impl(*s).sequence, {file(false, "0-none")}};
  ASSERT_TRUE(s->AcknowledgePublication(&none));
  ASSERT_TRUE(Impl(*s).manifest_written.has_value());
  ExpectWrittenElementsOutOfOrderSorted(*s);
}

// The draft's file once it is made, held open: its inode then names no
// other file while the test looks. The file is there once the draft's
// write waits for its rename, which the draft's own check waits for.
base::UniqueFd DraftFile(AcknowledgementDraft& draft, const fs::path& dir) {
  auto* written = dynamic_cast<detail::ManifestDraft*>(&draft);
  if (written == nullptr) return {};
  static_cast<void>(written->Current());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(".tavrel-draft-")) {
      return base::UniqueFd(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC));
    }
  }
  return {};
}

ino_t InodeOfFd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool DraftFilesLeft(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tavrel-draft-")) return true;
  }
  return false;
}

// A draft is taken only for the observations it was made for, and only while
// the manifest is the file it was made from: any write in between (another
// acknowledgement here) leaves the acknowledgement to write the file itself,
// so nothing that write put in is lost. Each case gives the bytes the same
// acknowledgement gives without a draft.
TEST_F(FencesTest, AnAcknowledgementTakesItsDraftOnlyWhileTheManifestIsTheFileTheDraftWasMadeFrom) {
  struct Case {
    std::string name;
    bool write_between = false;  // another acknowledgement after the draft
    bool other_observations = false;
    bool taken = false;
  } cases[] = {
      {.name = "nothing in between", .taken = true},
      {.name = "another acknowledgement in between", .write_between = true},
      {.name = "other observations", .other_observations = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Manifest());
    auto s = Ready();
    const fs::path dir = Manifest().parent_path();
    const std::string before = testing::ReadFile(Manifest());
    const PublicationSnapshot p{s->Session(), Impl(*s).sequence, {{"new.txt", true, 7, 3, "", "", false}}};
    const PublicationSnapshot q{s->Session(), Impl(*s).sequence, {{"docs/a.txt", true, 9, 9, "", "", false}}};
    PublicationSnapshot acked = p;
    if (c.other_observations) acked.Entries[0].Size = 4;

    std::unique_ptr<AcknowledgementDraft> draft = s->DraftAcknowledgement(p);
    ASSERT_NE(draft, nullptr);
    const base::UniqueFd drafted = DraftFile(*draft, dir);
    ASSERT_TRUE(drafted.valid()) << "the draft's file was not made";
    if (c.write_between) {
      ASSERT_TRUE(s->AcknowledgePublication(&q));
    }
    ASSERT_TRUE(s->AcknowledgePublication(&acked, draft.get()));
    draft.reset();
    EXPECT_EQ(InodeOf(Manifest()) == InodeOfFd(drafted.get()), c.taken);
    EXPECT_FALSE(DraftFilesLeft(dir));
    const std::string got = testing::ReadFile(Manifest());

    testing::WriteFile(Manifest(), before);
    if (c.write_between) {
      ASSERT_TRUE(s->AcknowledgePublication(&q));
    }
    ASSERT_TRUE(s->AcknowledgePublication(&acked));
    EXPECT_EQ(got, testing::ReadFile(Manifest()));
    EXPECT_TRUE(ManifestPaths().contains("new.txt"));
  }
}

// A draft never taken leaves the manifest as it was and no file of its own;
// one a killed daemon left goes when the next scanner starts.
TEST_F(FencesTest, ADraftNotTakenLeavesNothingAndAKilledDaemonsDraftGoesAtTheNextStart) {
  auto s = Ready();
  const fs::path dir = Manifest().parent_path();
  const std::string before = testing::ReadFile(Manifest());
  const PublicationSnapshot p{s->Session(), Impl(*s).sequence, {{"new.txt", true, 7, 3, "", "", false}}};
  {
    std::unique_ptr<AcknowledgementDraft> draft = s->DraftAcknowledgement(p);
    ASSERT_TRUE(DraftFile(*draft, dir).valid());
  }
  EXPECT_FALSE(DraftFilesLeft(dir));
  EXPECT_EQ(testing::ReadFile(Manifest()), before);

  testing::WriteFile(dir / ".tavrel-draft-left", "a killed daemon's draft");
  auto again = Make(Opts());
  EXPECT_FALSE(DraftFilesLeft(dir));
  EXPECT_EQ(testing::ReadFile(Manifest()), before);
}

TEST_F(FencesTest, EventAcknowledgedBySequenceSessionAndTree) {
  auto s = Ready();
  for (int i = 0; i < 6; ++i) Cycle(*s);
  ASSERT_EQ(Impl(*s).sequence, 7u);
  base::Result<PublicationSnapshot> snap = s->CapturePublication({"top.txt"});
  ASSERT_TRUE(s->AcknowledgePublication(&*snap));
  EXPECT_TRUE(s->EventAcknowledged(Ev(*s, "top.txt", 7)));
  EXPECT_TRUE(s->EventAcknowledged(Ev(*s, "top.txt", 6)));
  EXPECT_FALSE(s->EventAcknowledged(Ev(*s, "top.txt", 8)));
  EXPECT_FALSE(s->EventAcknowledged(Ev(*s, "top.txt", 0)));
  Event other = Ev(*s, "top.txt", 7);
  other.Session = "another";
  EXPECT_FALSE(s->EventAcknowledged(other));
  Impl(*s).acknowledged_trees = std::map<std::string, uint64_t>{{"a/b", 7}};
  EXPECT_TRUE(s->EventAcknowledged(Ev(*s, "a/b/c", 7)));
  EXPECT_TRUE(s->EventAcknowledged(Ev(*s, "a/b", 7)));
  EXPECT_FALSE(s->EventAcknowledged(Ev(*s, "a/bc", 7)));
  EXPECT_FALSE(s->EventAcknowledged(Ev(*s, "a/b/c", 8)));
}

TEST_F(FencesTest, SnapshotJSONRoundTrip) {
  PublicationSnapshot p{"sess", 18446744073709551615ull, {{"a<b", true, -1, 2, "m", "i", false}}};
  const std::string text = base::json::Encode(ToJSON(p));
  EXPECT_EQ(text, R"({"Session":"sess","Sequence":18446744073709551615,"Entries":[{"Path":"a\u003cb","Present":true,)"
                  R"("Mtime":-1,"Size":2,"MD5":"m","Identity":"i","IsDir":false}]})");
  base::Result<base::json::Value> v = base::json::Decode(text);
  ASSERT_TRUE(v);
  base::Result<PublicationSnapshot> back = PublicationSnapshotFromJSON(*v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  EXPECT_EQ(base::json::Encode(ToJSON(PublicationSnapshot{"s", 1, {}})),
            R"({"Session":"s","Sequence":1,"Entries":null})");
  FileDeleteSnapshot f{kFileDeleteSchema, "/wc", "a", "s", 2, {"a", true, 1, 2, "", "", false}};
  base::Result<FileDeleteSnapshot> fb = FileDeleteSnapshotFromJSON(ToJSON(f));
  ASSERT_TRUE(fb);
  EXPECT_EQ(*fb, f);
}

TEST_F(FencesTest, CleanFileMutation) {
  auto s = Ready();
  auto ok = [] { return base::Ok(); };
  EXPECT_EQ(base::ErrorText(s->WithCleanFileMutation(Ctx(), "../x", ok)), "invalid clean-file mutation");
  EXPECT_EQ(base::ErrorText(s->WithCleanFileMutation(Ctx(), "x", nullptr)), "invalid clean-file mutation");
  bool ran = false;
  EXPECT_EQ(base::ErrorText(s->WithCleanFileMutation(Ctx(), "docs",
                                                     [&] {
                                                       ran = true;
                                                       return base::Ok();
                                                     })),
            "clean-file mutation cannot acknowledge a directory");
  EXPECT_FALSE(ran);
  EXPECT_EQ(base::ErrorText(s->WithCleanFileMutation(Ctx(), "top.txt", [] { return base::Fail("boom"); })), "boom");
  EXPECT_FALSE(s->EventAcknowledged(Ev(*s, "top.txt", 1)));
  auto [cctx, cancel] = base::Context::WithCancel(Ctx());
  EXPECT_FALSE(s->WithCleanFileMutation(cctx, "top.txt", [&] {
    cancel();
    return base::Ok();
  }));
  EXPECT_FALSE(s->EventAcknowledged(Ev(*s, "top.txt", 1)));
  ASSERT_TRUE(s->WithCleanFileMutation(Ctx(), "top.txt", ok));
  EXPECT_TRUE(s->EventAcknowledged(Ev(*s, "top.txt", 1)));
}

// ---- tree move ----

TEST_F(FencesTest, TreeMovePathRefusals) {
  auto s = Ready();
  auto op = [](const TreeMoveSnapshot&) { return base::Ok(); };
  for (auto [src, dst] : std::vector<std::pair<std::string, std::string>>{{"Docs", "docs"},
                                                                          {"a", "a/b"},
                                                                          {"a/b", "a"},
                                                                          {"a.", "b"},
                                                                          {"a", "b "},
                                                                          {"a", ".tavrel-native-probe"},
                                                                          {"a", std::string(4097, 'x')},
                                                                          {"a", "b\x01"},
                                                                          {"a", "b/../c"}}) {
    EXPECT_EQ(base::ErrorText(s->WithTreeMove(Ctx(), src, dst, op)), "invalid tree move") << src << " -> " << dst;
  }
  EXPECT_EQ(base::ErrorText(s->WithTreeMove(Ctx(), "a", "b", nullptr)), "invalid tree move");
}

TEST_F(FencesTest, TreeMoveNeedsPublishedDirectory) {
  auto s = Ready();
  auto op = [](const TreeMoveSnapshot&) { return base::Ok(); };
  EXPECT_EQ(base::ErrorText(s->WithTreeMove(Ctx(), "nothing", "else", op)), "tree move snapshot is unbound or invalid");
  // A baseline entry inside the tree but no directory entry for its root.
  std::string m = testing::ReadFile(Manifest());
  const size_t at = m.find("  {\n    \"is_dir\": true,\n    \"path\": \"docs\",");
  ASSERT_NE(at, std::string::npos);
  m.erase(at, m.find("},\n", at) + 3 - at);
  testing::WriteFile(Manifest(), m);
  EXPECT_EQ(base::ErrorText(s->WithTreeMove(Ctx(), "docs", "moved", op)),
            "tree move lacks a published directory baseline");
}

TEST_F(FencesTest, TreeMoveMovesBaselineAndAcknowledgesBothTrees) {
  auto s = Ready();
  Impl(*s).EnqueueBacklog("docs/a.txt", 1, 1);
  Impl(*s).EnqueueBacklog("top.txt", 1, 1);
  TreeMoveSnapshot seen;
  ASSERT_TRUE(s->WithTreeMove(Ctx(), "docs", "moved", [&](const TreeMoveSnapshot& p) {
    seen = p;
    fs::rename(P("docs"), P("moved"));
    return base::Ok();
  }));
  EXPECT_EQ(seen.Schema, "tavrel.scanner-tree-move/v1");
  EXPECT_EQ(seen.WC, wc_.native());
  std::vector<std::string> paths;
  for (const auto& e : seen.Entries) paths.push_back(e.Path);
  EXPECT_THAT(paths, ElementsAre("docs", "docs/a.txt", "docs/sub", "docs/sub/b.txt"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : ManifestPaths()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre(".", "moved", "moved/a.txt", "moved/sub", "moved/sub/b.txt", "top.txt"));
  ASSERT_EQ(Impl(*s).backlog.size(), 1u);
  EXPECT_EQ(Impl(*s).backlog[0].Rel, "top.txt");
  EXPECT_TRUE(s->EventAcknowledged(Ev(*s, "docs/a.txt", 1)));
  EXPECT_TRUE(s->EventAcknowledged(Ev(*s, "moved/new.txt", 1)));
  EXPECT_FALSE(s->EventAcknowledged(Ev(*s, "moved/a.txt", 2)));
  // The next scan sees the moved tree where the baseline says it is.
  clock_->Advance(std::chrono::minutes(10));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  // Recovering the same move again changes nothing.
  const std::string before = testing::ReadFile(Manifest());
  int inspected = 0;
  ASSERT_TRUE(s->WithTreeMoveRecovery(Ctx(), seen, [&] {
    ++inspected;
    return base::Ok();
  }));
  EXPECT_EQ(inspected, 1);
  EXPECT_EQ(testing::ReadFile(Manifest()), before);
}

// Changes reported before a fence took their paths over are dropped by the
// consumer as acknowledged; a later save must not bring their old entries
// back, or the next start would report the moved or deleted paths deleted.
TEST_F(FencesTest, FencesTakeOverChangesNotYetAccepted) {
  for (const bool move : {true, false}) {
    SCOPED_TRACE(move ? "tree move" : "file delete");
    fs::remove_all(wc_ / "docs");
    fs::remove_all(wc_ / "moved");
    fs::remove(Manifest());
    auto s = Ready();
    Write("docs/a.txt", "changed");
    ASSERT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file docs/a.txt"));  // never accepted
    if (move) {
      ASSERT_TRUE(s->WithTreeMove(Ctx(), "docs", "moved", [&](const TreeMoveSnapshot&) {
        fs::rename(P("docs"), P("moved"));
        return base::Ok();
      }));
    } else {
      FileDeleteSnapshot snap;
      ASSERT_TRUE(s->WithFileDeletePreparation(Ctx(), "docs/a.txt", [&](const FileDeleteSnapshot& p) {
        snap = p;
        return base::Ok();
      }));
      fs::remove(P("docs/a.txt"));
      ASSERT_TRUE(s->WithFileDeleteRecovery(Ctx(), snap, [] { return base::Ok(); }));
    }
    ASSERT_TRUE(s->SaveState(Manifest()));
    EXPECT_FALSE(ManifestPaths().contains("docs/a.txt"));
    // The change itself is still reported, where the file now is.
    auto again = Make();
    if (move) {
      EXPECT_THAT(Describe(Cycle(*again)), ElementsAre("Modified file moved/a.txt"));
    } else {
      EXPECT_THAT(Describe(Cycle(*again)), IsEmpty());
    }
    clock_->Advance(std::chrono::minutes(10));
    EXPECT_THAT(Describe(Cycle(*again)), IsEmpty());
  }
}

TEST_F(FencesTest, TreeMoveRecoveryAppliesUnwrittenMove) {
  auto s = Ready();
  TreeMoveSnapshot seen;
  EXPECT_EQ(base::ErrorText(s->WithTreeMove(Ctx(), "docs", "moved",
                                            [&](const TreeMoveSnapshot& p) {
                                              seen = p;
                                              return base::Fail("crash");
                                            })),
            "crash");
  EXPECT_TRUE(ManifestPaths().contains("docs/a.txt"));
  // After a restart: another session, same working copy.
  auto s2 = Make();
  EXPECT_EQ(base::ErrorText(s2->WithTreeMoveRecovery(Ctx(), seen, nullptr)), "missing tree move recovery proof");
  TreeMoveSnapshot changed = seen;
  EXPECT_EQ(base::ErrorText(s2->WithTreeMoveRecovery(Ctx(), changed,
                                                     [&] {
                                                       changed.Entries[0].Mtime = 1;
                                                       return base::Ok();
                                                     })),
            "tree move recovery observations changed");
  ASSERT_TRUE(s2->WithTreeMoveRecovery(Ctx(), seen, [] { return base::Ok(); }));
  EXPECT_TRUE(ManifestPaths().contains("moved/a.txt"));
  EXPECT_FALSE(ManifestPaths().contains("docs/a.txt"));
  Impl(*s2).sequence = 1;
  EXPECT_FALSE(s2->EventAcknowledged(Ev(*s2, "moved/a.txt", 1)));  // another session's snapshot
}

TEST_F(FencesTest, TreeMoveSnapshotChecks) {
  auto s = Ready();
  TreeMoveSnapshot seen;
  ASSERT_FALSE(s->WithTreeMove(Ctx(), "docs", "moved", [&](const TreeMoveSnapshot& p) {
    seen = p;
    return base::Fail("stop");
  }));
  EXPECT_TRUE(ValidateTreeMoveSnapshot(&seen, wc_.native()));
  EXPECT_EQ(base::ErrorText(ValidateTreeMoveSnapshot(&seen, "/elsewhere")), "tree move snapshot is unbound or invalid");
  EXPECT_EQ(base::ErrorText(ValidateTreeMoveSnapshot(nullptr, wc_.native())),
            "tree move snapshot is unbound or invalid");
  TreeMoveSnapshot bad = seen;
  std::swap(bad.Entries[1], bad.Entries[2]);
  EXPECT_EQ(base::ErrorText(ValidateTreeMoveSnapshot(&bad, wc_.native())),
            "tree move snapshot has invalid baseline entries");
  bad = seen;
  bad.Entries[1].Path = "top.txt";
  EXPECT_EQ(base::ErrorText(ValidateTreeMoveSnapshot(&bad, wc_.native())),
            "tree move snapshot has invalid baseline entries");
  bad = seen;
  bad.Entries[0].Size = 3;  // a directory with a size
  EXPECT_EQ(base::ErrorText(ValidateTreeMoveSnapshot(&bad, wc_.native())),
            "tree move snapshot has invalid baseline entries");
  bad = seen;
  bad.Sequence = 99;
  EXPECT_EQ(base::ErrorText(s->WithTreeMoveRecovery(Ctx(), bad, [] { return base::Ok(); })),
            "tree move snapshot claims a future scanner generation");
  bad.Session = "another-session";
  EXPECT_TRUE(s->WithTreeMoveRecovery(Ctx(), bad, [] { return base::Ok(); }));
}

TEST_F(FencesTest, TreeMoveBaselineRefusals) {
  auto s = Ready();
  auto op = [](const TreeMoveSnapshot&) { return base::Ok(); };
  Write("moved/x.txt", "x");
  Cycle(*s);
  PublicationSnapshot p{s->Session(), Impl(*s).sequence, {{"moved/x.txt", true, 1, 1, "", "", false}}};
  ASSERT_TRUE(s->AcknowledgePublication(&p));
  bool ran = false;
  EXPECT_EQ(base::ErrorText(s->WithTreeMove(Ctx(), "docs", "moved",
                                            [&](const TreeMoveSnapshot&) {
                                              ran = true;
                                              return base::Ok();
                                            })),
            "tree move baseline differs from its immutable snapshot");
  EXPECT_FALSE(ran);
  const std::string good = testing::ReadFile(Manifest());
  testing::WriteFile(Manifest(), good + "[]");
  EXPECT_EQ(base::ErrorText(s->WithTreeMove(Ctx(), "docs", "other", op)), "tree move baseline has trailing data");
  testing::WriteFile(Manifest(), R"([{"path":"docs","is_dir":true,"mtime":1},{"path":"docs","mtime":1}])");
  EXPECT_EQ(base::ErrorText(s->WithTreeMove(Ctx(), "docs", "other", op)), "tree move baseline has duplicate paths");
  testing::WriteFile(Manifest(), R"([{"path":"docs","is_dir":true,"mtime":1,"colour":"red"}])");
  EXPECT_EQ(base::ErrorText(s->WithTreeMove(Ctx(), "docs", "other", op)), "json: unknown field \"colour\"");
  fs::remove(Manifest());
  EXPECT_FALSE(s->WithTreeMove(Ctx(), "docs", "other", op));
  fs::remove_all(P(".svn"));
  EXPECT_EQ(base::ErrorText(s->WithTreeMove(Ctx(), "docs", "other", op)), "tree move WC unavailable");
}

// ---- file delete ----

TEST_F(FencesTest, FileDeletePreparationAndCompletion) {
  Options o = Opts();
  auto s = Ready(o);
  Impl(*s).EnqueueBacklog("docs/a.txt", 1, 1);
  const std::string before = testing::ReadFile(Manifest());
  FileDeleteSnapshot snap;
  ASSERT_TRUE(s->WithFileDeletePreparation(Ctx(), "docs/a.txt", [&](const FileDeleteSnapshot& p) {
    snap = p;
    return base::Ok();
  }));
  EXPECT_EQ(testing::ReadFile(Manifest()), before);
  EXPECT_TRUE(snap.Entry.Present);
  EXPECT_EQ(snap.Entry.Size, 1);
  fs::remove(P("docs/a.txt"));
  ASSERT_TRUE(s->WithFileDeleteRecovery(Ctx(), snap, [] { return base::Ok(); }));
  EXPECT_FALSE(ManifestPaths().contains("docs/a.txt"));
  EXPECT_FALSE(Impl(*s).cur.contains("docs/a.txt"));
  EXPECT_THAT(Impl(*s).backlog, IsEmpty());
  EXPECT_TRUE(s->EventAcknowledged(Ev(*s, "docs/a.txt", 1)));
  clock_->Advance(std::chrono::minutes(10));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_THAT(Cycle(*s), IsEmpty());
  // A second completion finds the after state and writes nothing.
  const std::string after = testing::ReadFile(Manifest());
  ASSERT_TRUE(s->WithFileDeleteRecovery(Ctx(), snap, [] { return base::Ok(); }));
  EXPECT_EQ(testing::ReadFile(Manifest()), after);
}

TEST_F(FencesTest, FileDeleteRefusals) {
  auto s = Ready();
  auto prep = [](const FileDeleteSnapshot&) { return base::Ok(); };
  EXPECT_EQ(base::ErrorText(s->WithFileDeletePreparation(Ctx(), "a.", prep)), "invalid file deletion preparation");
  EXPECT_EQ(base::ErrorText(s->WithFileDeletePreparation(Ctx(), "x", nullptr)), "invalid file deletion preparation");
  EXPECT_EQ(base::ErrorText(s->WithFileDeletePreparation(Ctx(), "docs", prep)),
            "file deletion snapshot is unbound or invalid");
  EXPECT_EQ(base::ErrorText(s->WithFileDeletePreparation(Ctx(), "Docs/a.txt", prep)),
            "file deletion baseline has aliases or descendants");
  FileDeleteSnapshot snap;
  ASSERT_TRUE(s->WithFileDeletePreparation(Ctx(), "top.txt", [&](const FileDeleteSnapshot& p) {
    snap = p;
    return base::Ok();
  }));
  EXPECT_EQ(base::ErrorText(s->WithFileDeleteRecovery(Ctx(), snap, nullptr)), "missing file deletion completion proof");
  FileDeleteSnapshot bad = snap;
  bad.Entry.Size = 5;
  EXPECT_EQ(base::ErrorText(s->WithFileDeleteRecovery(Ctx(), bad, [] { return base::Ok(); })),
            "file deletion baseline changed after preparation");
  bad = snap;
  bad.Entry = {"top.txt", false, 0, 3, "", "", false};
  EXPECT_EQ(base::ErrorText(ValidateFileDeleteSnapshot(&bad, wc_.native())),
            "absent file deletion baseline contains metadata");
  bad = snap;
  bad.Sequence = 50;
  EXPECT_EQ(base::ErrorText(s->WithFileDeleteRecovery(Ctx(), bad, [] { return base::Ok(); })),
            "file deletion claims a future scanner generation");
  FileDeleteSnapshot mutated = snap;
  EXPECT_EQ(base::ErrorText(s->WithFileDeleteRecovery(Ctx(), mutated,
                                                      [&] {
                                                        mutated.Sequence = 0;
                                                        return base::Ok();
                                                      })),
            "file deletion recovery observations changed");
  // Unpublished file: Present false, completion changes nothing.
  Write("fresh.txt", "f");
  FileDeleteSnapshot fresh;
  ASSERT_TRUE(s->WithFileDeletePreparation(Ctx(), "fresh.txt", [&](const FileDeleteSnapshot& p) {
    fresh = p;
    return base::Ok();
  }));
  EXPECT_FALSE(fresh.Entry.Present);
  const std::string before = testing::ReadFile(Manifest());
  ASSERT_TRUE(s->WithFileDeleteRecovery(Ctx(), fresh, [] { return base::Ok(); }));
  EXPECT_EQ(testing::ReadFile(Manifest()), before);
}

// While a delete waits for its decision the kernel holds the file's folder,
// and a walk there cannot go on: the preparation must not wait for the
// walk, nor the completion, since a program's next unlink may hold that
// folder and wait for this completion. What that cycle reports of the file
// is then the completion's to drop, whether the file went before the walk
// met it or the walk reported an edit made before the delete.
TEST_F(FencesTest, AFileDeletePreparedAndCompletedWhileACycleWalksOwnsWhatThatCycleSaw) {
  struct Case {
    const char* name;
    bool edited_before;  // the walk reports an edit of the file
  };
  for (const Case& c : {Case{"removed before the walk met it", false}, Case{"edited before the cycle", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(wc_ / "docs");
    fs::remove(Manifest());
    auto clock = std::make_shared<HookedClock>(clock_);
    Options o = Opts();
    o.Clock = clock;
    auto s = Ready(o);
    ASSERT_TRUE(ManifestPaths().contains("docs/a.txt"));
    if (c.edited_before) Write("docs/a.txt", "edited");
    const uint32_t walks = Impl(*s).walks;
    const std::thread::id cycle_thread = std::this_thread::get_id();
    bool prepared = false;
    FileDeleteSnapshot snap;
    // The first reading of the clock once the cycle's walk has begun: the
    // scan lock is held, the tree not yet read.
    clock->hook = [&] {
      if (std::this_thread::get_id() != cycle_thread || Impl(*s).walks != walks + 1 || prepared) return;
      prepared = true;
      // Each step on a thread of its own, bounded, as the walk holds its lock.
      const auto within = [&](const char* what, const std::function<base::Status(const base::Context&)>& step) {
        auto [ctx, cancel] = base::Context::WithCancel(Ctx());
        std::promise<base::Status> done;
        std::future<base::Status> result = done.get_future();
        std::thread run([&, ctx] { done.set_value(step(ctx)); });
        const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        cancel();
        run.join();
        EXPECT_TRUE(ended) << what << " waited for the walk";
        if (ended) {
          EXPECT_TRUE(result.get()) << what;
        }
      };
      within("the preparation", [&](const base::Context& ctx) {
        return s->WithFileDeletePreparation(ctx, "docs/a.txt", [&](const FileDeleteSnapshot& p) {
          snap = p;
          if (!c.edited_before) fs::remove(P("docs/a.txt"));
          return base::Ok();
        });
      });
      within("the completion",
             [&](const base::Context& ctx) { return s->WithFileDeleteRecovery(ctx, snap, [] { return base::Ok(); }); });
      EXPECT_FALSE(ManifestPaths().contains("docs/a.txt"));
    };
    const std::vector<Event> seen = Cycle(*s);
    clock->hook = nullptr;
    ASSERT_TRUE(prepared);
    ASSERT_EQ(snap.Sequence, 2u) << "the snapshot carries the walking cycle's sequence";
    EXPECT_TRUE(snap.Entry.Present);
    if (c.edited_before) {
      EXPECT_THAT(Describe(seen), ElementsAre("Modified file docs/a.txt"));
      fs::remove(P("docs/a.txt"));
    } else {
      EXPECT_THAT(Describe(seen), IsEmpty());
    }
    // Again, as a recovery on the next connection would: nothing changes.
    ASSERT_TRUE(s->WithFileDeleteRecovery(Ctx(), snap, [] { return base::Ok(); }));
    for (const Event& e : seen) EXPECT_TRUE(s->EventAcknowledged(e)) << e.Rel;
    EXPECT_TRUE(s->EventAcknowledged(Ev(*s, "docs/a.txt", 2)));
    EXPECT_FALSE(s->Knows("docs/a.txt"));
    EXPECT_FALSE(ManifestPaths().contains("docs/a.txt"));
    // Nothing that cycle saw brings a deletion of its own later.
    clock_->Advance(std::chrono::minutes(10));
    EXPECT_THAT(Describe(Cycle(*s)), IsEmpty());
    EXPECT_THAT(Describe(Cycle(*s)), IsEmpty());
  }
}

TEST_F(FencesTest, FileDeleteCompletionAfterRestartAcknowledgesNothing) {
  auto s = Ready();
  FileDeleteSnapshot snap;
  ASSERT_TRUE(s->WithFileDeletePreparation(Ctx(), "top.txt", [&](const FileDeleteSnapshot& p) {
    snap = p;
    return base::Ok();
  }));
  auto s2 = Make();
  Cycle(*s2);
  ASSERT_TRUE(s2->WithFileDeleteRecovery(Ctx(), snap, [] { return base::Ok(); }));
  EXPECT_FALSE(ManifestPaths().contains("top.txt"));
  EXPECT_FALSE(s2->EventAcknowledged(Ev(*s2, "top.txt", 1)));
}

}  // namespace
}  // namespace tavrel::watcher
