// manifest_test.cpp: manifest bytes, loading, saving, identities and the checkpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/winlayer/file_identity.hpp"
#include "pkg/watcher/watcher_fixture.hpp"

namespace tavrel::watcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

using ManifestTest = WatcherTest;

TEST_F(ManifestTest, BaselineBytesAreExact) {
  Options o = Opts();
  o.UseMD5 = true;
  Write("a<b>&c.txt", "hello");
  Write("empty.txt", "");
  Write("sub/x.txt", "x");
  for (const char* rel : {"a<b>&c.txt", "empty.txt", "sub/x.txt", "sub", ".", ".tavrel"}) SetMtime(rel, 1'700'000'000);
  auto s = Make(o);
  Cycle(*s);
  const std::string want =
      "[\n"
      "  {\n    \"is_dir\": true,\n    \"path\": \".\",\n    \"mtime\": 1700000000\n  },\n"
      "  {\n    \"path\": \"a\\u003cb\\u003e\\u0026c.txt\",\n    \"mtime\": 1700000000,\n    \"size\": 5,\n"
      "    \"md5\": \"5d41402abc4b2a76b9719d911017c592\"\n  },\n"
      "  {\n    \"path\": \"empty.txt\",\n    \"mtime\": 1700000000,\n    \"md5\": \"d41d8cd98f00b204e9800998ecf8427e\"\n  },\n"
      "  {\n    \"is_dir\": true,\n    \"path\": \"sub\",\n    \"mtime\": 1700000000\n  },\n"
      "  {\n    \"path\": \"sub/x.txt\",\n    \"mtime\": 1700000000,\n    \"size\": 1,\n"
      "    \"md5\": \"9dd4e461268c8034f5c8564e155c67a6\"\n  }\n"
      "]\n";
  EXPECT_EQ(testing::ReadFile(Manifest()), want);
  ASSERT_TRUE(s->SaveState(Manifest()));
  EXPECT_EQ(testing::ReadFile(Manifest()), want);  // unchanged index, identical bytes
  EXPECT_EQ(fs::status(Manifest()).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(ManifestTest, EmptyIndexIsEmptyArray) {
  auto s = Make();
  ASSERT_TRUE(s->SaveState(Manifest()));
  EXPECT_EQ(testing::ReadFile(Manifest()), "[]\n");
}

TEST_F(ManifestTest, LoadReadsSlashPathsAsDirectoriesAndIgnoresUnknownKeys) {
  testing::WriteFile(Manifest(), R"([{"path":"d/","mtime":5,"extra":1},{"path":"f","mtime":6,"size":7,"md5":"m"},)"
                                 R"({"path":"f","mtime":8,"size":9}] trailing)");
  auto s = Make();
  auto& cur = Impl(*s).cur;
  ASSERT_EQ(cur.size(), 2u);
  EXPECT_TRUE(cur["d/"].IsDir);
  EXPECT_EQ(cur["f"].MtimeSec, 8);  // a later element replaces an earlier one
  EXPECT_EQ(s->WorkingCopySize(), std::make_pair(int64_t{9}, true));
  EXPECT_EQ(Impl(*s).mode, detail::Mode::kActive);
}

TEST_F(ManifestTest, UnreadableManifestLeavesScannerBaselining) {
  testing::WriteFile(Manifest(), "{not json");
  auto s = Make();
  EXPECT_EQ(Impl(*s).mode, detail::Mode::kBaselining);
  EXPECT_EQ(s->WorkingCopySize(), std::make_pair(int64_t{0}, false));
  EXPECT_FALSE(s->LoadState(Manifest()));
}

TEST_F(ManifestTest, DirectoryWithSizeInMemoryIsWrittenWithoutSizeOrDigest) {
  auto s = Make();
  Impl(*s).cur["d"] = detail::Meta{.MtimeSec = 1, .Size = 42, .MD5 = "abc", .IsDir = true};
  ASSERT_TRUE(s->SaveState(Manifest()));
  EXPECT_EQ(testing::ReadFile(Manifest()),
            "[\n  {\n    \"is_dir\": true,\n    \"path\": \"d\",\n    \"mtime\": 1\n  }\n]\n");
}

TEST_F(ManifestTest, SaveDuringStormHoldWritesNothing) {
  testing::WriteFile(Manifest(), "[]\n");
  testing::WriteFile(wc_ / ".tavrel/state/change-storm.json", "{\"version\": 1}");
  Write("a.txt", "a");
  auto s = Make();
  Cycle(*s);
  ASSERT_TRUE(s->SaveState(Manifest()));
  EXPECT_EQ(testing::ReadFile(Manifest()), "[]\n");
}

TEST_F(ManifestTest, IdentityRules) {
  Write("one.txt", "1");
  Write("two.txt", "2");
  fs::create_hard_link(P("two.txt"), P("two-link.txt"));
  fs::create_directories(P("dir"));
  fs::create_symlink("one.txt", P("link"));
  EXPECT_THAT(winlayer::FileIdentity(P("one.txt")), MatchesRegex("windows:[0-9]+:[0-9]+:[0-9]+"));
  EXPECT_EQ(winlayer::FileIdentity(P("two.txt")), "");
  EXPECT_EQ(winlayer::FileIdentity(P("dir")), "");
  EXPECT_EQ(winlayer::FileIdentity(P("link")), "");
  // Survives a rename; a copy gets its own.
  const std::string id = winlayer::FileIdentity(P("one.txt"));
  fs::rename(P("one.txt"), P("moved.txt"));
  EXPECT_EQ(winlayer::FileIdentity(P("moved.txt")), id);
  fs::copy_file(P("moved.txt"), P("copy.txt"));
  EXPECT_NE(winlayer::FileIdentity(P("copy.txt")), id);
  base::Result<uint32_t> serial = winlayer::VolumeSerial(wc_);
  ASSERT_TRUE(serial);
  EXPECT_NE(*serial, 0u);
  EXPECT_EQ(id.substr(0, id.find(':', 8) + 1), "windows:" + std::to_string(*serial) + ":");
}

TEST_F(ManifestTest, CheckpointAddsIdentityOnlyToProvenUnchangedEntries) {
  Write("same.txt", "s");
  Write("changed.txt", "c");
  Write("nodigest.txt", "n");
  for (const char* rel : {"same.txt", "changed.txt", "nodigest.txt"}) SetMtime(rel, 1'600'000'000);
  // A manifest from a scanner that took no identities.
  {
    Options o = Opts();
    o.UseMD5 = true;
    auto s = Make(o);
    Cycle(*s);
  }
  std::string m = testing::ReadFile(Manifest());
  const std::string nd = "\"path\": \"nodigest.txt\",\n    \"mtime\": 1600000000,\n    \"size\": 1,\n    \"md5\"";
  const size_t at = m.find(nd);
  ASSERT_NE(at, std::string::npos);
  const size_t md5_start = m.find(",\n    \"md5\"", at);
  const size_t md5_end = m.find('\n', md5_start + 2);
  m.erase(md5_start, md5_end - md5_start);  // drop nodigest.txt's digest
  testing::WriteFile(Manifest(), m);
  Options o = Opts();
  o.UseMD5 = true;
  o.RequireRenameIdentity = true;
  auto s = Make(o);
  Write("changed.txt", "C");
  SetMtime("changed.txt", 1'600'000'100);
  // The walk and the identity checkpoint of an active cycle, without the
  // manifest save that ends a complete cycle (which writes the index, as a
  // stop does).
  detail::Counters counters;
  const detail::Index walked = Impl(*s).ScanTreeEmit(base::Context::Background(clock_), counters, true, [](Event) {});
  ASSERT_TRUE(Impl(*s).CheckpointIdentities(walked));
  base::Result<base::json::Value> v = base::json::Decode(testing::ReadFile(Manifest()));
  ASSERT_TRUE(v);
  std::map<std::string, std::string> ids;
  for (const auto& e : *v) ids[e["path"].get<std::string>()] = e.value("identity", "");
  EXPECT_EQ(ids["same.txt"], winlayer::FileIdentity(P("same.txt")));
  EXPECT_EQ(ids["changed.txt"], "");
  EXPECT_EQ(ids["nodigest.txt"], "");
  EXPECT_EQ(ids["."], "");
  // Nothing else of the file changed: every element, in its place.
  base::Result<base::json::Value> before = base::json::Decode(m);
  ASSERT_TRUE(before);
  base::json::Value after = *v;
  for (auto& e : after) e.erase("identity");
  EXPECT_EQ(after, *before);
}

// The element read one at a time from the parse events against the element
// read from the decoded value: the same entries, or the same refusal.
TEST(ManifestStreamTest, StreamedReadAgreesWithDecodedRead) {
  const std::vector<std::string> cases = {
      "null",
      "[]",
      "{}",
      "\"x\"",
      "5",
      "[null, {\"path\": \"a\"}]",
      "[[]]",
      "[1]",
      "[{\"path\": \"a\"}, 2]",
      // Repeated members: the last counts, at the place of the first.
      R"([{"path": "a", "path": null}])",
      R"([{"path": 5, "path": "b"}])",
      R"([{"size": "9", "path": 7}])",
      R"([{"path": 7, "size": "9", "path": "p"}])",
      R"([{"identity": null, "path": "i", "identity": "windows:1:2:3"}])",
      // Types.
      R"([{"mtime": 1.5}])",
      R"([{"size": 18446744073709551615, "mtime": -9223372036854775808}])",
      R"([{"is_dir": "yes"}])",
      R"([{"md5": ["x"]}])",
      R"([{"path": {"nested": 1}}])",
      // Unknown members of any shape are passed over, nested keys included.
      R"([{"extra": {"path": 5, "deep": [1, {"md5": 2}]}, "path": "p", "more": [null]}])",
      R"([{"is_dir": true, "path": "d/", "mtime": 3, "size": 4, "md5": "m"}, {"path": "d/"}])",
      // Text repairs and escapes.
      "[{\"path\": \"bad\xff\xfe utf8\", \"md5\": \"\\ud800\"}]",
      R"([{"path": "tab\there \u2028 \"q\" \\ \u00e9"}])",
      // Trailing data is allowed, a broken text is not.
      R"([{"path": "a"}] trailing)",
      R"([{"path": "a"},)",
      "",
  };
  std::vector<std::string> all = cases;
  // Texts in the writer's own form, and each way a text can come close to it
  // and still not be it: they are read by the reader of that form or by the
  // parser, and either way must give what the parser gives.
  const std::string a = "  {\n    \"path\": \"a\",\n    \"mtime\": 1\n  }";
  for (std::string element : {
           std::string("  {\n    \"is_dir\": true,\n    \"path\": \"d\",\n    \"mtime\": -9223372036854775808\n  }"),
           std::string("  {\n    \"path\": \"f \xc3\xa9\",\n    \"mtime\": 0,\n    \"size\": -3,\n    \"md5\": "
                       "\"m\",\n    \"identity\": \"windows:1:2:3\"\n  }"),
           // Escaped, or written raw where the writer escapes: the parser's reading.
           std::string("  {\n    \"path\": \"t\\tq\\\"\\u003c\\/\",\n    \"mtime\": 2\n  }"),
           std::string("  {\n    \"path\": \"x<y&z>\",\n    \"mtime\": 2\n  }"),
           std::string("  {\n    \"path\": \"ls\xe2\x80\xa8\",\n    \"mtime\": 2\n  }"),
           std::string("  {\n    \"path\": \"bad\xff\",\n    \"mtime\": 2\n  }"),
           std::string("  {\n    \"path\": \"a\",\n    \"mtime\": 1,\n    \"md5\": \"\\ud800\"\n  }"),
           // Members the writer leaves out, in another order, or not its own.
           std::string("  {\n    \"path\": \"a\",\n    \"mtime\": 1,\n    \"size\": 0\n  }"),
           std::string("  {\n    \"path\": \"a\",\n    \"mtime\": 1,\n    \"md5\": \"\"\n  }"),
           std::string("  {\n    \"is_dir\": true,\n    \"path\": \"d\",\n    \"mtime\": 1,\n    \"size\": 4\n  }"),
           std::string("  {\n    \"mtime\": 1,\n    \"path\": \"a\"\n  }"),
           std::string("  {\n    \"path\": \"a\",\n    \"mtime\": 1,\n    \"extra\": 1\n  }"),
           std::string("  {\n    \"is_dir\": false,\n    \"path\": \"a\",\n    \"mtime\": 1\n  }"),
           // Numbers the writer does not print, and broken ones.
           std::string("  {\n    \"path\": \"a\",\n    \"mtime\": -0\n  }"),
           std::string("  {\n    \"path\": \"a\",\n    \"mtime\": 01\n  }"),
           std::string("  {\n    \"path\": \"a\",\n    \"mtime\": 9223372036854775808\n  }"),
           std::string("  {\n    \"path\": \"a\",\n    \"mtime\": 1.0\n  }"),
           std::string("  {\n    \"path\": \"a\",\n    \"mtime\": \n  }"),
           // A raw line feed in a text, an unended text.
           std::string("  {\n    \"path\": \"a\nb\",\n    \"mtime\": 1\n  }"),
           std::string("  {\n    \"path\": \"a,\n    \"mtime\": 1\n  }"),
       }) {
    all.push_back("[\n" + element + "\n]\n");
    all.push_back("[\n" + a + ",\n" + element + "\n]\n");
  }
  all.push_back("[]\n");
  all.push_back("[\n" + a + ",\n" + a + "\n]\n");  // a repeated path is the parser's business too
  all.push_back("[\n" + a + "\n]");                // no final line feed
  all.push_back("[\n" + a + "\n]\n ");             // trailing data
  all.push_back("[\n" + a + "\n]\n[]");
  all.push_back("[\n" + a + ",\n]\n");
  all.push_back("[\n" + a + "\n  \n]\n");
  for (const std::string& text : all) {
    SCOPED_TRACE(text);
    base::json::DecodeOptions opts;
    opts.max_bytes = SIZE_MAX;
    opts.allow_trailing = true;
    base::Result<std::vector<detail::DiskEntry>> want = [&]() -> base::Result<std::vector<detail::DiskEntry>> {
      base::json::Value v = TAVREL_TRY(base::json::Decode(text, opts));
      return detail::DecodeDiskList(v);
    }();
    // An element the reader of the writer's form takes as it stands is
    // copied into a rewritten manifest: it must be the writer's bytes.
    detail::ReadWrittenManifest(text, [&](const detail::WrittenElement& w) {
      if (!w.plain) return;
      detail::ManifestText raw, rewritten;
      raw.AddWritten(w.bytes);
      rewritten.Add(w.Disk());
      EXPECT_EQ(std::move(raw).Finish(), std::move(rewritten).Finish());
    });
    std::vector<detail::DiskEntry> got;
    base::Status st = detail::DecodeDiskEntries(text, [&](detail::DiskEntry&& d) { got.push_back(std::move(d)); });
    ASSERT_EQ(st.has_value(), want.has_value()) << (st ? base::ErrorText(want) : base::ErrorText(st));
    if (want) {
      EXPECT_EQ(got, *want);
    } else {
      EXPECT_EQ(base::ErrorText(st), base::ErrorText(want));
    }
  }
}

// What the writer writes is read back by the reader of its own form, with
// the same entries, and only the elements holding a text the writer escapes
// or replaces go through the parser.
TEST(ManifestStreamTest, WrittenFormIsReadWithoutTheParser) {
  const std::vector<detail::DiskEntry> list = {
      {true, ".", 1, 0, "", ""},
      {false, "a<b>&c \"q\" \\ \t\n\x01\x7f.txt", 7, 0, "", ""},
      {false, "bad\xff\xfeutf8 \xe2\x80\xa8 \xc3\xa9", detail::kUnsettledMtime, 3, "5d41402abc4b2a76b9719d911017c592",
       "windows:4:5:6"},
      {false, "plain \xc3\xa9 \xf0\x9f\x98\x80", -2, -7, "d41d8cd98f00b204e9800998ecf8427e", "windows:1:2:3"},
      {true, "z/dir", 9, 0, "", "windows:7:8:9"},
  };
  detail::ManifestText t;
  for (const detail::DiskEntry& d : list) t.Add(d);
  const std::string text = std::move(t).Finish();
  base::Result<base::json::Value> decoded = base::json::Decode(text, {.max_bytes = SIZE_MAX});
  ASSERT_TRUE(decoded);
  base::Result<std::vector<detail::DiskEntry>> want = detail::DecodeDiskList(*decoded);
  ASSERT_TRUE(want);
  std::vector<detail::DiskEntry> got;
  std::vector<bool> plain;
  detail::ManifestText again;
  ASSERT_TRUE(detail::ReadWrittenManifest(text, [&](const detail::WrittenElement& w) {
    got.push_back(w.Disk());
    plain.push_back(w.plain);
    EXPECT_EQ(w.Path(), got.back().Path);
    w.plain ? again.AddWritten(w.bytes) : again.Add(w.decoded);
  }));
  EXPECT_EQ(got, *want);
  EXPECT_THAT(plain, ::testing::ElementsAre(true, false, false, true, true));
  // Copied or written again, the elements give what writing the parser's
  // entries gives (an invalid byte, written as \ufffd, reads back as U+FFFD).
  detail::ManifestText reread;
  for (const detail::DiskEntry& d : *want) reread.Add(d);
  EXPECT_EQ(std::move(again).Finish(), std::move(reread).Finish());
}

// The manifest written element by element against the encoded value of the
// whole list, with the texts the encoder escapes or replaces.
TEST(ManifestStreamTest, StreamedWriteMatchesEncodedList) {
  const std::vector<detail::DiskEntry> list = {
      {true, ".", 1, 0, "", ""},
      {true, "dir", -5, 42, "dropped", "windows:1:2:3"},  // a folder keeps no size or digest
      {false, "a<b>&c \"q\" \\ \t\n\x01\x7f.txt", 7, 0, "", ""},
      {false, "bad\xff\xfeutf8 \xe2\x80\xa8 \xe2\x80\xa9 \xc3\xa9 \xf0\x9f\x98\x80", detail::kUnsettledMtime, 3,
       "5d41402abc4b2a76b9719d911017c592", "windows:4:5:6"},
      {false, "zero.txt", 0, 0, "d41d8cd98f00b204e9800998ecf8427e", ""},
  };
  base::json::EncodeOptions eo;
  eo.indent = 2;
  eo.escape_html = true;
  eo.trailing_newline = true;
  for (size_t n : {size_t{0}, size_t{1}, list.size()}) {
    SCOPED_TRACE(n);
    const std::vector<detail::DiskEntry> part(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    detail::ManifestText t;
    detail::Index idx;
    for (const detail::DiskEntry& d : part) {
      t.Add(d);
      idx[d.Path] = detail::MetaOf(d);
    }
    const std::string want = base::json::Encode(detail::DiskListJSON(part), eo);
    EXPECT_EQ(std::move(t).Finish(), want);
    EXPECT_EQ(detail::ManifestBytes(idx), base::json::Encode(detail::DiskListJSON(detail::ToDiskList(idx)), eo));
  }
}

}  // namespace
}  // namespace tavrel::watcher
