// The bytes of a virtual folder's files end to end with real processes
// only: tavrel-server on loopback, the daemon with the built cloud-files
// helper and filter, and the shell's own tools changing placeholders whose
// bytes were never read. Needs root and /dev/fuse; skips where mounting is
// refused.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"

namespace tavrel::cmd::testsupport {
namespace {

// One change of a placeholder through the mount, and what the file reads
// afterwards given the server's text.
struct Change {
  std::string name;
  std::vector<std::string> command;  // %f: the file
  std::function<std::string(const std::string&)> after;
};

std::vector<std::string> Filled(std::vector<std::string> command, const std::string& file) {
  for (std::string& arg : command) {
    for (size_t at; (at = arg.find("%f")) != std::string::npos;) arg.replace(at, 2, file);
  }
  return command;
}

// The server's text of each case: long enough to span pages, so that a
// change near its end leaves bytes before it that only the server has.
std::string ServerText(const std::string& name) {
  std::string text;
  for (int line = 0; text.size() < 9000; line++) text += name + " line " + std::to_string(line) + "\n";
  return text;
}

TEST_F(VirtualFolders, AChangeToAnUnreadPlaceholderKeepsTheServersBytesBesideIt) {
  const std::vector<Change> changes = {
      {"append", {"sh", "-c", "echo x >> '%f'"}, [](const std::string& s) { return s + "x\n"; }},
      {"shorter", {"truncate", "-s", "4100", "%f"}, [](const std::string& s) { return s.substr(0, 4100); }},
      {"longer", {"truncate", "-s", "+5000", "%f"}, [](const std::string& s) { return s + std::string(5000, '\0'); }},
      {"replaced", {"sh", "-c", "echo new text > '%f'"}, [](const std::string&) { return std::string("new text\n"); }},
      {"same size",
       {"sh", "-c", "printf XYZ | dd of='%f' bs=1 seek=8000 conv=notrunc status=none"},
       [](const std::string& s) { return s.substr(0, 8000) + "XYZ" + s.substr(8003); }},
      {"sed",
       {"sed", "-i", "s/line 7$/seventh/", "%f"},
       [](const std::string& s) {
         std::string out = s;
         const std::string from = "line 7\n";
         out.replace(out.find(from), from.size() - 1, "seventh");
         return out;
       }},
  };
  std::map<std::string, std::string> files;
  for (const Change& c : changes) files[c.name + ".md"] = ServerText(c.name);
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created));
  ASSERT_NO_FATAL_FAILURE(AwaitFirstPlan());

  // A file whose bytes an earlier reader brought takes any change as a
  // local file does; the fault needs bytes that are only the server's, so
  // each change meets a placeholder shown to hold none, with its provider
  // connected.
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const std::string file = (folder_ / (c.name + ".md")).string();
    const std::vector<base::json::Value> before = FileStates({c.name + ".md"});
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(before[0].value("on_disk", int64_t{-1}), 0) << base::json::Encode(before[0]);
    auto changed = Tool(Filled(c.command, file));
    ASSERT_TRUE(changed.exit.Success()) << changed.stderr_data << "\n" << Logs();
    auto read = Tool({"cat", file});
    ASSERT_TRUE(read.exit.Success()) << read.stderr_data << "\n" << Logs();
    EXPECT_TRUE(read.stdout_data == c.after(files.at(c.name + ".md"))) << read.stdout_data.size() << " bytes read";
  }

  // And for good: a restarted daemon's folder reads the same.
  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  ASSERT_NO_FATAL_FAILURE(StartDaemon(Env()));
  std::string detail;
  ASSERT_TRUE(
      Eventually("the virtual folder is ready again", kAttachLimit, [&] { return Phase(repo_id, &detail) == "ready"; }))
      << Phase(repo_id, &detail) << ": " << detail;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    auto read = Tool({"cat", (folder_ / (c.name + ".md")).string()});
    ASSERT_TRUE(read.exit.Success()) << read.stderr_data << "\n" << Logs();
    EXPECT_TRUE(read.stdout_data == c.after(files.at(c.name + ".md"))) << read.stdout_data.size() << " bytes read";
  }
}

// A seed record that does not read leaves the seeded placeholders without
// the revision they are fetched at. The folder is then not served: it shows
// failed, naming the record and what is wrong with it, across restarts, and
// never ready with files that cannot be read; once the record is removed
// the folder is seeded again and reads the server's bytes.
TEST_F(VirtualFolders, AnUnusableSeedRecordFailsTheFolderWithItsCauseUntilItIsRemoved) {
  const std::map<std::string, std::string> files = {{"a.txt", "the server's text\n"},
                                                    {"dir/b.txt", std::string(3000, 'b')}};
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created));
  const fs::path record = folder_ / ".tavrel" / "anchor-seed.json";
  ASSERT_TRUE(fs::exists(record)) << Logs();
  const std::string seeded = ReadFile(record);
  ASSERT_TRUE(seeded.starts_with(R"({"schema":"tavrel.anchor-seed/v1","revision":1,)")) << seeded;

  struct Corruption {
    std::string name;
    std::string bytes;
    std::string cause;
  };
  const std::vector<Corruption> corruptions = {
      {"truncated", seeded.substr(0, seeded.size() / 2), "json: unexpected end of JSON input"},
      {"wrong type", R"({"schema":"tavrel.anchor-seed/v1","revision":"1","dirs":1,"files":2})",
       R"(anchor seed: member "revision" must be an integer)"},
      {"trailing data", seeded + "x", "json: trailing data after value"},
  };
  for (const Corruption& c : corruptions) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StopDaemon());
    WriteFile(record, c.bytes);
    ASSERT_NO_FATAL_FAILURE(StartDaemon(Env()));
    const std::string want = "anchor seed record " + record.string() + ": " + c.cause +
                             "; the folder is seeded again once that file is removed";
    std::string phase, detail;
    ASSERT_TRUE(Eventually("the folder shows why it is not served, or is served", kAttachLimit,
                           [&] {
                             phase = Phase(repo_id, &detail);
                             return phase == "ready" || (phase == "failed" && detail == want);
                           }))
        << phase << ": " << detail << "\n"
        << Logs();
    ASSERT_EQ(phase, "failed") << detail << "\n" << Logs();
    EXPECT_EQ(ReadFile(record), c.bytes) << "the record was replaced";
  }

  // The way out the folder names.
  fs::remove(record);
  std::string detail;
  ASSERT_TRUE(Eventually("the folder is seeded again", kAttachLimit,
                         [&] { return Phase(repo_id, &detail) == "ready" && fs::exists(record); }))
      << Phase(repo_id, &detail) << ": " << detail << "\n"
      << Logs();
  EXPECT_EQ(ReadFile(record), seeded);
  for (const auto& [rel, text] : files) {
    auto read = Tool({"cat", (folder_ / rel).string()});
    ASSERT_TRUE(read.exit.Success()) << rel << ": " << read.stderr_data << "\n" << Logs();
    EXPECT_TRUE(read.stdout_data == text) << rel << ": " << read.stdout_data.size() << " bytes read";
  }
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
