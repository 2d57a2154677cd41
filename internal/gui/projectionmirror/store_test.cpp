// store_test.cpp: the mirror files on a real file system.
#include "internal/gui/projectionmirror/store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/crash_child.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::projectionmirror {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// Exercises the store on real files in temporary folders: exact file text, permissions, refusals,
// retries, pruning and what a killed save leaves. StoreTest opens a new store for each test, and
// the helpers beside it build times, read modes and plant files without going through Save. Many
// cases compare the whole error message, so a reworded error in the store breaks them. Two parts
// may use a second process: pruning without root's rights, and a child killed while its rename is
// held.
base::WallTime At(std::string_view text) { return base::ParseRFC3339(text).value().time; }

// The mask drops the file type and keeps the set-id and sticky bits beside the permissions, so a
// comparison with 0600 also fails on an extra special bit.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A mirror file as another writer (or a damaged disk) left it: owner-only,
// so that only its content is in question.
void WritePrivate(const fs::path& p, std::string_view text) {
  WriteFile(p, text);
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
}

// The text Save writes for srv-1 with payload, unless a test changes it.
std::string GoodText(std::string_view server_id = "srv-1", std::string_view payload = "{\"server_id\":\"srv-1\"}") {
  // The payload is pasted as given. A caller comparing with Save's output has to supply the
  // indentation of nested lines itself; one that only feeds Load need not.
  return std::string("{\n  \"schema\": \"tavrel.client-projection-mirror/v1\",\n  \"server_id\": \"") +
         std::string(server_id) +
         "\",\n  \"received_at\": \"2026-12-30T10:00:00Z\",\n  \"payload\": " + std::string(payload) + "\n}\n";
}

// GoogleTest builds a new fixture for each test, so no test sees another's files. The root lies
// below folders that do not exist yet, so SetUp also shows that Open creates the parents.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, which is why the tests use store_
    // without checking it.
    auto s = Store::Open(root_);
    ASSERT_THAT(s, IsOk());
    store_ = *s;
  }
  fs::path FileOf(std::string_view id) const { return root_ / FileName(id); }

  // Declared first because root_ is built from it. Members are destroyed in reverse order, so the
  // folder outlives the fixture's hold on the store.
  TempDir dir_;
  fs::path root_ = dir_ / "data" / "tavrel" / kFolderName;
  std::shared_ptr<Store> store_;
};

TEST(FileNameTest, IsTheDigestOfTheIdentifierInLowerCaseHex) {
  // SHA-256 of "abc", a published test vector.
  EXPECT_EQ(FileName("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");
  // 64 digits for the 32 bytes of the digest, and 5 characters for ".json".
  EXPECT_EQ(FileName("abc").size(), 69u);

  struct Case {
    std::string name;
    bool mirror;
  };
  // The refused names below are mostly one step from this good one: a digit replaced with the
  // length kept, a changed suffix, a digit too many, a digit too few.
  const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case
      cases[] =
          {
              {hex + ".json", true},
              {upper + ".json", true},
              {hex.substr(0, 63) + "g.json", false},  // 69 characters, not hexadecimal
              {hex + ".jsom", false},
              {hex + "0.json", false},
              {hex.substr(1) + ".json", false},
              {"notes.txt", false},
          };
  for (const Case& c : cases) EXPECT_EQ(IsMirrorName(c.name), c.mirror) << c.name;
}

TEST(RootBesideTest, IsTheMirrorFolderBesideTheActivationState) {
  EXPECT_EQ(RootBeside("/home/u/.local/share/tavrel/servers"), "/home/u/.local/share/tavrel/projection-mirror");
  // A trailing slash must not count as a last, empty name; the answer is the same as without it.
  EXPECT_EQ(RootBeside("/home/u/.local/share/tavrel/servers/"), "/home/u/.local/share/tavrel/projection-mirror");
  // The path cleans to /srv/state/servers before its parent is taken, so neither "." nor "a/.."
  // reaches the result.
  EXPECT_EQ(RootBeside("/srv/state/./a/../servers"), "/srv/state/projection-mirror");
}

TEST_F(StoreTest, SaveWritesTheEntryIndentedAndLoadGivesItBack) {
  // White space between the payload's tokens goes, numbers keep their
  // spelling, and <, > and & are escaped as the rest of the file.
  const std::string payload =
      "{ \"server_id\" : \"srv-1\",\n \"reservations\" : [ {\"path\": \"a<b & c\", \"n\": 1.50} ],"
      " \"sources\": [] , \"x\": {} }";
  // The time has an offset and padded zeros on purpose: 11:22:33.123450000+01:00 must be written
  // as 10:22:33.12345Z, in UTC and without the trailing zeros.
  ASSERT_THAT(store_->Save("srv-1", At("2026-12-30T11:22:33.123450000+01:00"), payload), IsOk());

  const std::string want =
      "{\n"
      "  \"schema\": \"tavrel.client-projection-mirror/v1\",\n"
      "  \"server_id\": \"srv-1\",\n"
      "  \"received_at\": \"2026-12-30T10:22:33.12345Z\",\n"
      "  \"payload\": {\n"
      "    \"server_id\": \"srv-1\",\n"
      "    \"reservations\": [\n"
      "      {\n"
      "        \"path\": \"a\\u003cb \\u0026 c\",\n"
      "        \"n\": 1.50\n"
      "      }\n"
      "    ],\n"
      "    \"sources\": [],\n"
      "    \"x\": {}\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(ReadFile(FileOf("srv-1")), want);
  EXPECT_EQ(ModeOf(FileOf("srv-1")), 0600);

  auto loaded = store_->Load("srv-1");
  ASSERT_THAT(loaded, IsOk());
  ASSERT_TRUE(loaded->has_value());
  const Entry& e = **loaded;
  EXPECT_EQ(e.Schema, kSchema);
  EXPECT_EQ(e.ServerID, "srv-1");
  EXPECT_EQ(e.ReceivedAt, At("2026-12-30T10:22:33.12345Z"));
  // Compared as decoded values, since white space and escapes of the stored payload may differ
  // from the text handed to Save.
  EXPECT_EQ(base::json::Decode(e.Payload).value(), base::json::Decode(payload).value());

  // A time without a fraction is written without one.
  ASSERT_THAT(store_->Save("srv-1", At("2026-12-30T10:00:00Z"), "{\"server_id\":\"srv-1\"}"), IsOk());
  // The payload is spelt here with the indentation it gets inside the entry: four spaces for its
  // member, two for its closing brace.
  EXPECT_EQ(ReadFile(FileOf("srv-1")), GoodText("srv-1", "{\n    \"server_id\": \"srv-1\"\n  }"));
  EXPECT_THAT(DecodeEntry(ReadFile(FileOf("srv-1"))), IsOk());
}

TEST_F(StoreTest, LoadOfAServerNeverSavedFindsNothing) {
  auto loaded = store_->Load("srv-never");
  ASSERT_THAT(loaded, IsOk());
  // Absence shows in the inner optional; the outer result is a success, so a caller can tell it
  // from a file that failed a check.
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(StoreTest, SaveRefusesBadInputAndLeavesTheFileAsItWas) {
  // A good file is in place before the bad saves, so each case can show that a refusal left its
  // bytes alone.
  ASSERT_THAT(store_->Save("srv-1", At("2026-12-30T10:00:00Z"), "{\"server_id\":\"srv-1\"}"), IsOk());
  const std::string before = ReadFile(FileOf("srv-1"));
  struct Case {
    std::string id;
    base::WallTime at;
    std::string payload;
    std::string want;
  };
  const base::WallTime t = At("2026-12-30T12:00:00Z");
  const std::string canonical = "projection mirror ServerID must be non-empty and canonical";
  // The case with U+00A0, a no-break space, shows that the identifier check goes by Unicode white
  // space and not just by ASCII.
  const Case cases[] = {
      {"", t, "{}", canonical},
      {" srv-1", t, "{}", canonical},
      {"srv-1\n", t, "{}", canonical},
      {"srv-1\u00a0", t, "{}", canonical},
      {"srv-1", base::WallTime{}, "{}", "projection mirror received_at must not be zero"},
      {"srv-1", t, "{\"a\":", "projection mirror payload is not valid JSON: json: unexpected end of JSON input"},
      {"srv-1", t, "", "projection mirror payload is not valid JSON: json: unexpected end of JSON input"},
      {"srv-1", t, "{} {}", "projection mirror payload is not valid JSON: json: trailing data after value"},
      // Load would refuse the file, so it is never written.
      {"srv-1", t, "{\"a\":1,\"a\":2}", "projection mirror payload is not valid JSON: json: duplicate member \"a\""},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(store_->Save(c.id, c.at, c.payload), FailsWith(c.want)) << c.id << " " << c.payload;
    EXPECT_EQ(ReadFile(FileOf("srv-1")), before);
  }
  EXPECT_THAT(store_->Load(""), FailsWith(canonical));
  EXPECT_THAT(store_->Load("srv-1 "), FailsWith(canonical));
  EXPECT_EQ(fs::directory_iterator(root_)->path().filename(), FileName("srv-1"));
}

TEST_F(StoreTest, LoadRefusesEveryFileThatIsNotAGoodMirrorAndLeavesIt) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::string good = GoodText();
  // Both fragments end in a comma so that a case can go on with the next member. The case without
  // a payload cuts the comma off again, or it would fail as bad JSON instead.
  const std::string head = "{\"schema\":\"tavrel.client-projection-mirror/v1\",\"server_id\":\"srv-1\",";
  const std::string at = "\"received_at\":\"2026-12-30T10:00:00Z\",";
  // Several files have more than one fault and pin the order of the checks: the one with the other
  // schema also lacks a time and a payload, yet the schema is what gets reported.
  const Case cases[] = {
      {"torn", good.substr(0, good.size() / 2), "decode projection mirror: json: unexpected end of JSON input"},
      {"empty", "", "decode projection mirror: json: unexpected end of JSON input"},
      {"not an object", "[]\n", "decode projection mirror: json: value is not an object"},
      {"extra key", head + at + "\"payload\":{},\"extra\":1}",
       "decode projection mirror: json: unknown field \"extra\""},
      {"wrong type", "{\"schema\":1}", "decode projection mirror: json: member \"schema\" must be a string"},
      {"bad time", head + "\"received_at\":\"yesterday\",\"payload\":{}}",
       "decode projection mirror: parse time \"yesterday\": not in the form 2006-01-02T15:04:05Z07:00"},
      {"duplicate member", head + at + "\"payload\":{},\"schema\":\"tavrel.client-projection-mirror/v1\"}",
       "decode projection mirror: json: duplicate member \"schema\""},
      {"duplicate in payload", head + at + "\"payload\":{\"a\":1,\"a\":1}}",
       "decode projection mirror: json: duplicate member \"a\""},
      {"two objects", good + good, "projection mirror contains trailing data"},
      {"trailing byte", good + "x", "projection mirror contains trailing data"},
      {"other schema", "{\"schema\":\"tavrel.client-projection-mirror/v2\",\"server_id\":\"srv-1\"}",
       "unsupported projection mirror schema \"tavrel.client-projection-mirror/v2\""},
      {"no schema", "{\"server_id\":\"srv-1\"}", "unsupported projection mirror schema \"\""},
      {"padded identifier", GoodText(" srv-1"), "projection mirror ServerID must be non-empty and canonical"},
      {"no time", head + "\"payload\":{}}", "projection mirror received_at is missing"},
      {"zero time", head + "\"received_at\":\"0001-01-01T00:00:00Z\",\"payload\":{}}",
       "projection mirror received_at is missing"},
      {"no payload", head + at.substr(0, at.size() - 1) + "}", "projection mirror payload is invalid"},
      {"another server's file", GoodText("srv-2"),
       "projection mirror identity mismatch: got \"srv-2\", want \"srv-1\""},
  };
  for (const Case& c : cases) {
    // Written owner-only under the right name, the text gets past the file checks and reaches
    // DecodeEntry. Each case overwrites the one before.
    WritePrivate(FileOf("srv-1"), c.text);
    EXPECT_THAT(store_->Load("srv-1"), FailsWith(c.want)) << c.name;
    EXPECT_EQ(ReadFile(FileOf("srv-1")), c.text) << c.name << ": a refused file is neither repaired nor removed";
  }
}

TEST_F(StoreTest, LoadRefusesAFileLongerThanTheCapBeforeDecodingIt) {
  const fs::path p = FileOf("srv-1");
  {
    // Created with 0600 so that the privacy check passes and the size is what decides.
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sparse: the test costs no disk, only the read.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxFileBytes) + 1), 0);
    ::close(fd);
  }
  // A text of zero bytes is no JSON either, so the message about the size shows that the cap is
  // applied before decoding.
  EXPECT_THAT(store_->Load("srv-1"),
              FailsWith("read projection mirror: " + p.native() + ": file exceeds 67108864 bytes"));
}

// Load reads no more than the cap, so a file above it is never written.
TEST_F(StoreTest, SaveRefusesAnEntryLongerThanLoadReads) {
  ASSERT_THAT(store_->Save("srv-1", At("2026-12-30T10:00:00Z"), "{\"v\":1}"), IsOk());
  // The letters and two quotes make 67108856 bytes, 8 below the cap, so the payload passes its own
  // scan. The members written around it take the whole text over the cap.
  const std::string payload = "\"" + std::string(kMaxFileBytes - 10, 'p') + "\"";
  EXPECT_THAT(store_->Save("srv-1", At("2026-12-30T11:00:00Z"), payload),
              FailsWith("projection mirror would exceed 67108864 bytes"));
  // The refused save came after a good one, whose entry must still load.
  EXPECT_EQ((*store_->Load("srv-1").value()).Payload, "{\"v\":1}");
}

TEST_F(StoreTest, LoadRefusesWhatIsNotARegularFile) {
  const fs::path good = dir_ / "good.json";
  WritePrivate(good, GoodText());
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  // The linked file is good and private, so only the link itself can be the reason for the
  // refusal. The dangling link must not read as a missing mirror, and the pipe has to be refused
  // before it is opened, since opening one for reading can block until a writer comes.
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"link to a good file", [&](const fs::path& p) { fs::create_symlink(good, p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "gone", p); }},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    const fs::path p = FileOf("srv-1");
    c.make(p);
    EXPECT_THAT(store_->Load("srv-1"), FailsWith("projection mirror is not a regular file")) << c.name;
    // Removing a link leaves its target alone, and the freed name lets the next case create its
    // own object there.
    fs::remove(p);
  }
}

TEST_F(StoreTest, FolderAndFilesAreOwnerOnly) {
  EXPECT_EQ(ModeOf(root_), 0700);
  // With no umask bits set, nothing narrows the mode of a new file from outside: 0600 has to come
  // from the store.
  const mode_t old = ::umask(0);
  // The result is kept and the umask put back before anything is asserted, as a failed ASSERT
  // returns at once and would leave the changed umask to later tests.
  const base::Status saved = store_->Save("srv-1", At("2026-12-30T10:00:00Z"), "{}");
  ::umask(old);
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(ModeOf(FileOf("srv-1")), 0600);

  // A file someone else may read is not trusted, and a new save makes it
  // private again.
  ASSERT_EQ(::chmod(FileOf("srv-1").c_str(), 0640), 0);
  // The message names the file's group by number, which depends on the account running the test,
  // so it is read from the file.
  struct stat st {};
  ASSERT_EQ(::stat(FileOf("srv-1").c_str(), &st), 0);
  EXPECT_THAT(store_->Load("srv-1"),
              FailsWith("verify projection mirror: path is not private to the current user: " +
                        FileOf("srv-1").native() + " grants access to group " + std::to_string(st.st_gid) + " (r--)"));
  // The save does not go through Load's checks, so a mirror that Load refuses can still be
  // replaced. The new file brings its own mode with the rename.
  ASSERT_THAT(store_->Save("srv-1", At("2026-12-30T10:00:01Z"), "{}"), IsOk());
  EXPECT_EQ(ModeOf(FileOf("srv-1")), 0600);
  EXPECT_THAT(store_->Load("srv-1"), IsOk());
}

TEST(OpenTest, RefusesARelativeRootAndCreatesNothing) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  // A relative root would resolve against the working directory, so the test moves into an empty
  // folder where a wrongly created "mirror" would show.
  fs::current_path(dir.path());
  auto s = Store::Open("mirror");
  const bool created = fs::exists(dir / "mirror");
  // The working directory belongs to the whole process, so it is restored before the expectations.
  fs::current_path(cwd);
  EXPECT_THAT(s, FailsWith("projection mirror root must be absolute"));
  EXPECT_FALSE(created);
}

TEST(OpenTest, CleansTheRootAndReportsAFolderItCannotPrepare) {
  TempDir dir;
  // Cleaning goes by the text alone: "a/./b/../mirror/" becomes "a/mirror" although no folder "b"
  // exists.
  auto s = Store::Open(dir.path().native() + "/a/./b/../mirror/");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ((*s)->Root(), dir / "a" / "mirror");
  EXPECT_TRUE(fs::is_directory(dir / "a" / "mirror"));

  // A regular file stands where a parent folder is needed, so the root cannot be created even by
  // root.
  WriteFile(dir / "file", "");
  EXPECT_THAT(Store::Open(dir / "file" / "mirror"), FailsContaining("prepare projection mirror: "));
}

// A save whose rename the file system refuses: only a refusal that passes
// (busy, access) is tried again, at most kRenameAttempts times in all.
TEST_F(StoreTest, ARefusedRenameIsRetriedOnlyWhileItMayPass) {
  struct Case {
    std::string name;
    int err;       // what the rename answers
    int failures;  // how often before it does its work (-1: always)
    int attempts;  // attempts expected
    bool saved;
  };
  // Two failures need three attempts, and an error that stays stops at kRenameAttempts. ENOSPC is
  // not among the errors worth waiting for, so it gets one attempt.
  const Case cases[] = {
      {"busy twice", EBUSY, 2, 3, true},
      {"access denied once", EACCES, 1, 2, true},
      {"busy always", EBUSY, -1, kRenameAttempts, false},
      {"text busy always", ETXTBSY, -1, kRenameAttempts, false},
      {"no space", ENOSPC, -1, 1, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    int attempts = 0;
    Options opts;
    // The function captures this iteration's counter and case by reference; the store using it is
    // local to the same iteration and goes first.
    opts.rename = [&](const fs::path& from, const fs::path& to) {
      // Counted before the comparison: with failures at 2, attempts 1 and 2 answer the error and
      // attempt 3 does the real rename.
      ++attempts;
      if (c.failures < 0 || attempts <= c.failures) return c.err;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    auto store = Store::Open(dir / "m", opts);
    ASSERT_THAT(store, IsOk());
    const fs::path target = dir / "m" / FileName("srv-1");
    // Planted without the store, so the counter holds just the attempts of the save under test.
    WritePrivate(target, GoodText("srv-1", "{\"v\":1}"));

    const base::Status st = (*store)->Save("srv-1", At("2026-12-30T11:00:00Z"), "{\"v\":2}");
    EXPECT_EQ(attempts, c.attempts) << c.name;
    if (c.saved) {
      EXPECT_THAT(st, IsOk()) << c.name;
      EXPECT_EQ(base::json::Decode((*store)->Load("srv-1").value()->Payload).value()["v"], 2) << c.name;
    } else {
      EXPECT_THAT(st, FailsContaining(": " + std::string(std::strerror(c.err)))) << c.name;
      // The temporary file's random part is unknown here, so the expected text stops after the
      // prefix.
      EXPECT_THAT(st, FailsContaining("rename " + (dir / "m" / kTempPrefix).native())) << c.name;
      EXPECT_EQ(ReadFile(target), GoodText("srv-1", "{\"v\":1}")) << c.name << ": the last good listing stays";
    }
    // Nothing but the mirror file is left in the folder.
    std::vector<std::string> names;
    // After a failed save this also shows that the temporary file was removed, not merely that the
    // target stayed.
    for (const auto& e : fs::directory_iterator(dir / "m")) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre(FileName("srv-1"))) << c.name;
  }
}

TEST_F(StoreTest, ASaveOverAFolderFailsAtOnceAndLeavesNoTemporaryFile) {
  // Renaming a file over a folder is refused with an error outside the retried ones, so the save
  // ends at the first attempt.
  fs::create_directories(FileOf("srv-1") / "inside");
  EXPECT_THAT(store_->Save("srv-1", At("2026-12-30T10:00:00Z"), "{}"),
              FailsContaining(" -> " + FileOf("srv-1").native()));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  // The folder is still the one entry: neither replaced by the save nor joined by a temporary
  // file.
  EXPECT_THAT(names, ::testing::ElementsAre(FileName("srv-1")));
}

TEST_F(StoreTest, PruneRemovesStaleMirrorsAndLeftoversOnly) {
  const base::WallTime t = At("2026-12-30T10:00:00Z");
  ASSERT_THAT(store_->Save("srv-a", t, "{}"), IsOk());
  ASSERT_THAT(store_->Save("srv-b", t, "{}"), IsOk());
  std::string upper_a = FileName("srv-a");
  // Only the 64 digits are raised. The suffix has to stay ".json", or the name would no longer
  // have the form of a mirror's.
  for (size_t i = 0; i < 64; ++i) upper_a[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_a[i])));
  const std::string not_hex = std::string(64, 'z') + ".json";
  WriteFile(root_ / upper_a, "{}");
  WriteFile(root_ / ".mirror-0123456789abcdef.tmp", "{\"torn");
  // An empty random part still counts as a leftover, since prefix and suffix are all that is
  // compared. The next name has the prefix but not the suffix, and stays.
  WriteFile(root_ / ".mirror-.tmp", "");
  WriteFile(root_ / ".mirror-x.tmp.keep", "");
  WriteFile(root_ / "notes.txt", "mine");
  WriteFile(root_ / not_hex, "");
  // This folder and the next have names that Prune would remove as files, a stale mirror's and a
  // temporary's. Being folders, they must stay.
  fs::create_directory(root_ / FileName("srv-gone"));
  fs::create_directory(root_ / ".mirror-dir.tmp");
  // The link's target does not exist. Prune has to judge and remove the link itself, without
  // following it.
  fs::create_symlink(dir_ / "nowhere", root_ / FileName("srv-link"));

  auto pruned = store_->Prune({"srv-a"});
  EXPECT_THAT(pruned.status, IsOk());
  // srv-b's file, the upper-case name, two leftovers and the link.
  EXPECT_EQ(pruned.removed, 5u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename().string());
  // The folder is compared without regard to order, because directory iteration promises none.
  EXPECT_THAT(left, ::testing::UnorderedElementsAre(FileName("srv-a"), ".mirror-x.tmp.keep", "notes.txt", not_hex,
                                                    FileName("srv-gone"), ".mirror-dir.tmp"));

  // With no server listed every mirror file goes.
  auto all = store_->Prune({});
  EXPECT_THAT(all.status, IsOk());
  // Of the six names left, only srv-a's is a file with a mirror's name, so the count is 1.
  EXPECT_EQ(all.removed, 1u);
  EXPECT_FALSE(fs::exists(FileOf("srv-a")));
}

TEST_F(StoreTest, PruneChecksEveryIdentifierBeforeTouchingAFile) {
  ASSERT_THAT(store_->Save("srv-a", At("2026-12-30T10:00:00Z"), "{}"), IsOk());
  // srv-a is in neither identifier, so a prune that checked names while removing could delete its
  // file before it came to " srv-c".
  auto pruned = store_->Prune({"srv-b", " srv-c"});
  EXPECT_THAT(pruned.status, FailsWith("projection mirror ServerID must be non-empty and canonical"));
  EXPECT_EQ(pruned.removed, 0u);
  EXPECT_TRUE(fs::exists(FileOf("srv-a")));

  // With the folder gone the listing itself fails, which must show as an error and not as an empty
  // mirror with nothing to remove.
  fs::remove_all(root_);
  auto gone = store_->Prune({});
  EXPECT_THAT(gone.status,
              FailsWith("list projection mirrors: open " + root_.native() + ": No such file or directory"));
  EXPECT_EQ(gone.removed, 0u);
}

// The prune of a store whose folder is read-only, as its owner sees it: root
// removes files from any folder, so a test run as root prunes as "nobody" in
// a child that owns the store.
Store::PruneResult PruneUnprivileged(Store& store, const std::vector<fs::path>& owned) {
  // An ordinary user is already refused by the read-only folder, so no child is needed.
  if (::geteuid() != 0) return store.Prune({});
  const struct passwd* nobody = ::getpwnam("nobody");
  // A setup step that fails is returned as the status, so its text shows up in the caller's
  // comparison.
  if (nobody == nullptr) return {.status = base::Fail("no account \"nobody\" to prune as")};
  for (const fs::path& p : owned) {
    // The child has to pass through every folder on the way to the store, so the caller lists them
    // all, from the temporary folder down to the root.
    if (::lchown(p.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return {.status = base::Fail("chown " + p.native())};
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {.status = base::Fail("pipe")};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: once the user is changed, the process no longer has the right to
    // change its group. The child leaves by _exit throughout, so it runs neither the test's
    // destructors nor exit handlers on the parent's files.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    const Store::PruneResult r = store.Prune({});
    // The report is the count, a line break and the message, for example "0", then the error text.
    // An empty message stands for success.
    const std::string out = std::to_string(r.removed) + "\n" + (r.status ? "" : r.status.error().Message());
    const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading up to the end before waiting keeps a child with a long message from blocking on a full
  // pipe. The end comes because the parent has already closed its own writing side.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed, left with code 3 or 4, or wrote no line break gave no usable report;
  // what it did write goes into the error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.find('\n') == std::string::npos) {
    return {.status = base::Fail("the unprivileged prune did not report: " + out)};
  }
  // Split at the first line break only, as the joined message has line breaks of its own.
  const size_t nl = out.find('\n');
  Store::PruneResult r{.removed = std::stoul(out.substr(0, nl))};
  if (nl + 1 < out.size()) r.status = base::Fail(out.substr(nl + 1));
  return r;
}

TEST_F(StoreTest, PruneGoesOnPastAFailedRemovalAndReportsEachInNameOrder) {
  const base::WallTime t = At("2026-12-30T10:00:00Z");
  ASSERT_THAT(store_->Save("srv-a", t, "{}"), IsOk());
  ASSERT_THAT(store_->Save("srv-b", t, "{}"), IsOk());
  // 0500 still lets the owner list and enter the folder, so the prune gets as far as each unlink
  // and is refused there.
  ASSERT_EQ(::chmod(root_.c_str(), 0500), 0);
  auto pruned = PruneUnprivileged(*store_, {dir_.path(), dir_ / "data", dir_ / "data" / "tavrel", root_});
  // Write permission comes back before the comparisons, so that a failing one does not leave a
  // folder that cannot be emptied.
  ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
  std::vector<std::string> names = {FileName("srv-a"), FileName("srv-b")};
  // Failures come in the order of the file names. These are digests, whose order need not follow
  // srv-a, srv-b, so the expected lines are sorted the same way.
  std::sort(names.begin(), names.end());
  std::string want;
  for (const std::string& n : names) {
    if (!want.empty()) want += "\n";
    want += "remove projection mirror " + n + ": remove " + (root_ / n).native() + ": Permission denied";
  }
  EXPECT_THAT(pruned.status, FailsWith(want));
  EXPECT_EQ(pruned.removed, 0u);
  EXPECT_TRUE(fs::exists(FileOf("srv-a")));
  EXPECT_TRUE(fs::exists(FileOf("srv-b")));
}

// What a crash leaves (a temporary file, whole or torn, beside the mirror;
// the mirror itself damaged by something else) never costs the last good
// listing it could keep.
TEST_F(StoreTest, LeftoversOfACrashLeaveTheLastGoodListingReadable) {
  ASSERT_THAT(store_->Save("srv-1", At("2026-12-30T10:00:00Z"), "{\"v\":1}"), IsOk());
  WriteFile(root_ / ".mirror-00000000000000aa.tmp", GoodText("srv-1", "{\"v\":2}").substr(0, 40));
  // This leftover is complete and would decode well. It must still not be read, since only the
  // rename makes a listing the current one.
  WriteFile(root_ / ".mirror-00000000000000bb.tmp", GoodText("srv-1", "{\"v\":3}"));
  auto loaded = store_->Load("srv-1");
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->Payload, "{\"v\":1}");
  // Prune takes the torn and the whole leftover alike, going by name and not by content.
  EXPECT_EQ(store_->Prune({"srv-1"}).removed, 2u);
  EXPECT_EQ((*store_->Load("srv-1").value()).Payload, "{\"v\":1}");

  // A damaged mirror is reported, not used, and the next save replaces it.
  WritePrivate(FileOf("srv-1"), GoodText().substr(0, 30));
  EXPECT_THAT(store_->Load("srv-1"), FailsContaining("decode projection mirror: "));
  // Save does not read the file it replaces, so damage in the old one cannot stop it.
  ASSERT_THAT(store_->Save("srv-1", At("2026-12-30T11:00:00Z"), "{\"v\":4}"), IsOk());
  EXPECT_EQ((*store_->Load("srv-1").value()).Payload, "{\"v\":4}");
}

// Run as a child by the next test: saves one listing, then is killed while
// the next one lies written and synced in its temporary file, just before the
// rename would have put it in place.
TEST(MirrorCrash, DISABLED_KilledBeforeTheRename) {
  // The parent hands over both paths through the environment. The DISABLED_ prefix keeps
  // GoogleTest from running this in an ordinary run, where they would be unset.
  const char* root = std::getenv("MIRROR_CRASH_ROOT");
  const char* reached = std::getenv("MIRROR_CRASH_REACHED");
  ASSERT_NE(root, nullptr);
  ASSERT_NE(reached, nullptr);
  bool hold = false;
  Options opts;
  opts.rename = [&](const fs::path& from, const fs::path& to) {
    // Off for the first save, which has to land so that there is a listing to keep; turned on
    // before the second.
    if (hold) {
      // The file appears while the rename is still held back, so its presence tells the parent
      // that the new text is written but not in place.
      WriteFile(reached, "");
      std::this_thread::sleep_for(std::chrono::minutes(2));  // until the parent kills this process
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto store = Store::Open(root, opts);
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT((*store)->Save("srv-1", At("2026-12-30T10:00:00Z"), "{\"v\":1}"), IsOk());
  hold = true;
  ASSERT_THAT((*store)->Save("srv-1", At("2026-12-30T11:00:00Z"), "{\"v\":2}"), IsOk());
}

TEST(MirrorCrashTest, AKillBeforeTheRenameKeepsTheLastListingAndPruneTakesTheLeftover) {
  TempDir dir;
  const fs::path root = dir / "m";
  auto killed = ::tavrel::testing::RunSelfUntilReached(
      "MirrorCrash.DISABLED_KilledBeforeTheRename",
      {"MIRROR_CRASH_ROOT=" + root.native(), "MIRROR_CRASH_REACHED=" + (dir / "reached").native()}, dir / "reached",
      dir / "child.log");
  ASSERT_THAT(killed, IsOk());
  // Reached and not exited together mean that the child was stopped inside the held rename, and
  // not after finishing or failing on its own.
  ASSERT_TRUE(killed->reached) << killed->log;
  ASSERT_FALSE(killed->exited) << killed->log;

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  // "." sorts before the hexadecimal digits, so the leftover is names[0] and the mirror names[1].
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_THAT(names[0], ::testing::MatchesRegex("\\.mirror-[0-9a-f]+\\.tmp"));
  EXPECT_EQ(names[1], FileName("srv-1"));

  // A new store on the same folder stands for the next start of the program; opening it must
  // neither adopt nor disturb the leftover.
  auto store = Store::Open(root);
  ASSERT_THAT(store, IsOk());
  auto loaded = (*store)->Load("srv-1");
  ASSERT_THAT(loaded, IsOk());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->Payload, "{\"v\":1}");
  // The time is checked too: 10:00 belongs to the first save, so payload and time come from the
  // same entry.
  EXPECT_EQ((*loaded)->ReceivedAt, At("2026-12-30T10:00:00Z"));

  auto pruned = (*store)->Prune({"srv-1"});
  EXPECT_THAT(pruned.status, IsOk());
  EXPECT_EQ(pruned.removed, 1u);
  EXPECT_FALSE(fs::exists(root / names[0]));
  EXPECT_EQ((*(*store)->Load("srv-1").value()).Payload, "{\"v\":1}");
}

}  // namespace
}  // namespace tavrel::projectionmirror
