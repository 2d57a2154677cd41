// Virtual folders end to end with real processes only: tavrel-server on
// loopback, the daemon with the built cloud-files helper (whose verbs start
// the real tavrel-cloudfs for the installation's runtime folder), and ls,
// stat and the helper's own state answers as the file manager. A folder
// becomes a mounted root holding the repository's tree as placeholders of
// the right sizes with no local bytes, is kept ready across a killed helper
// and a daemon restart (without seeding again), and keeps its server's
// virtual folders switched on while it is attached. Needs root and
// /dev/fuse; skips where mounting is refused.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"

namespace tavrel::cmd::testsupport {
namespace {

TEST_F(VirtualFolders, AFolderBecomesAReadyRootOfPlaceholdersAndStaysReady) {
  const std::map<std::string, std::string> files = {
      {"a.txt", "hello"}, {"dir/b.txt", std::string(1000, 'b')}, {"dir/sub/c.txt", std::string(70000, 'c')}};
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created));
  std::string detail;

  // The repository's tree, as placeholders of the right sizes without bytes.
  std::vector<std::string> rels;
  for (const auto& [rel, text] : files) {
    struct stat st {};
    ASSERT_EQ(::lstat((folder_ / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_size, static_cast<off_t>(text.size())) << rel;
    rels.push_back(rel);
  }
  const std::vector<base::json::Value> states = FileStates(rels);
  ASSERT_EQ(states.size(), rels.size());
  for (size_t i = 0; i < rels.size(); ++i) {
    const std::string seen = base::json::Encode(states[i]);
    EXPECT_EQ(states[i].value("placeholder", false), true) << rels[i] << " " << seen;
    EXPECT_EQ(states[i].value("on_disk", int64_t{-1}), 0) << rels[i] << " " << seen;
    EXPECT_EQ(states[i].value("size", int64_t{-1}), static_cast<int64_t>(files.at(rels[i]).size())) << seen;
  }
  auto listing = Tool({"ls", "-A", folder_.string()});
  EXPECT_NE(listing.stdout_data.find("a.txt"), std::string::npos) << listing.stdout_data;
  const fs::path seed_record = folder_ / ".tavrel" / "anchor-seed.json";
  ASSERT_TRUE(fs::exists(seed_record));
  const std::string seeded_once = ReadFile(seed_record);
  const auto seeded_at = fs::last_write_time(seed_record);

  // The helper's registration of the folder left its evidence.
  const fs::path evidence = home_.state() / "cfapi-registration-evidence";
  ASSERT_TRUE(fs::is_directory(evidence));
  EXPECT_NE(fs::directory_iterator(evidence), fs::directory_iterator());

  // No second virtual folder inside the first: its provider is named.
  cv1::RepoAnchorCreatePayload inner = create;
  inner.RepoID = other_id;
  inner.LocalPath = (folder_ / "dir" / "inner").string();
  EXPECT_FALSE(Call("repo.anchor_create", cv1::Marshal(inner)).has_value());
  EXPECT_NE(last_.find("HEAD-2013 head.anchor_under_provider provider=Tavrel"), std::string::npos) << last_;

  // Decorated, and its shortcut in the file manager's side pane follows the
  // saved choice.
  EXPECT_TRUE(fs::exists(folder_ / "desktop.ini"));
  auto shortcut = Shortcut(repo_id);
  ASSERT_TRUE(shortcut) << last_;
  EXPECT_EQ(shortcut->WCID, created->OperationID);
  for (bool visible : {true, false, true}) {
    auto changed = Shortcut(repo_id, visible, shortcut->WCID);
    ASSERT_TRUE(changed) << last_ << "\n" << Logs();
    EXPECT_EQ(changed->Visible, visible);
    EXPECT_EQ(Bookmarked(), visible);
  }

  // Virtual folders stay on while the folder is attached.
  cv1::VirtualFoldersPayload off;
  off.ServerID = kServerID;
  off.Enabled = false;
  EXPECT_FALSE(Call("server.virtual_folders", cv1::Marshal(off)).has_value());
  EXPECT_NE(last_.find("detach this server's virtual folders first"), std::string::npos) << last_;

  // A killed helper shows "failed", then "ready" again.
  const pid_t helper = ConnectedHelper();
  ASSERT_GT(helper, 0);
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  ASSERT_TRUE(Eventually("a new helper serves the folder", kRunLimit,
                         [&] {
                           const pid_t now = ConnectedHelper();
                           return now > 0 && now != helper && Phase(repo_id) == "ready";
                         }))
      << Phase(repo_id, &detail) << ": " << detail;

  // So does a killed filter service.
  const pid_t filter = ProcessWith("tavrel-cloudfs --socket " + (home_.runtime() / "tavrel").string());
  ASSERT_GT(filter, 0);
  ASSERT_EQ(::kill(filter, SIGKILL), 0);
  ASSERT_TRUE(Eventually("the folder is served again after its filter died", kRunLimit,
                         [&] {
                           return Phase(repo_id, &detail) == "ready" && cf::testing::MountedAt(folder_.string()) &&
                                  ProcessWith("tavrel-cloudfs --socket " + (home_.runtime() / "tavrel").string()) > 0;
                         }))
      << Phase(repo_id, &detail) << ": " << detail;

  // A restarted daemon serves the folder again without seeding it again.
  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  ASSERT_NO_FATAL_FAILURE(StartDaemon(Env()));
  ASSERT_TRUE(
      Eventually("the virtual folder is ready again", kAttachLimit, [&] { return Phase(repo_id, &detail) == "ready"; }))
      << Phase(repo_id, &detail) << ": " << detail;
  EXPECT_EQ(ReadFile(seed_record), seeded_once);
  EXPECT_EQ(fs::last_write_time(seed_record), seeded_at);
  EXPECT_TRUE(Advertises("repo.explorer_anchor"));

  // A daemon whose helper cannot be used shows why on every attached
  // virtual folder and offers no anchor work, while the partial-copy rule
  // stays.
  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  std::vector<std::string> broken = Env();
  broken[0] = "TAVREL_CFAPI=" + (tmp_ / "no-such-helper").string();
  ASSERT_NO_FATAL_FAILURE(StartDaemon(broken));
  ASSERT_TRUE(Eventually("the folder shows why it is not served", kRunLimit,
                         [&] {
                           return Phase(repo_id, &detail) == "failed" &&
                                  detail.find("CFAPI version query failed") != std::string::npos;
                         }))
      << Phase(repo_id, &detail) << ": " << detail;
  EXPECT_FALSE(Advertises("repo.explorer_anchor"));
  EXPECT_TRUE(Advertises("repo.partial_anchor"));
  for (const auto& [command, payload] : std::vector<std::pair<std::string, std::string>>{
           {"repo.anchor_create", cv1::Marshal(create)},
           {"repo.explorer_shortcut", R"({"server_id":"home","repo_id":")" + repo_id + R"("})"}}) {
    EXPECT_FALSE(Call(command, payload).has_value()) << command;
    EXPECT_NE(last_.find("HEAD-2009"), std::string::npos) << command << ": " << last_;
  }
}

TEST_F(VirtualFolders, AProgramReadingAPlaceholderGetsTheBytesOfItsBoundRevision) {
  const std::map<std::string, std::string> files = {{"a.txt", "hello"}, {"dir/b.txt", std::string(3000, 'b')}};
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created));

  // A newer commit of the file on the server: the placeholder stays bound
  // to the revision it was made from.
  const fs::path other_wc = tmp_ / "other-wc";
  auto co = Tool({"svn", "checkout", "-q", URL(ServerRepository(repo_id)), other_wc.string()});
  ASSERT_TRUE(co.exit.Success()) << co.stderr_data;
  WriteFile(other_wc / "a.txt", "a newer text\n");
  auto ci = Tool({"svn", "commit", "-q", "-m", "newer", other_wc.string()});
  ASSERT_TRUE(ci.exit.Success()) << ci.stderr_data;
  // The daemon follows the server: its working copy moves to the new
  // revision first, since a fetch is refused while an update's local
  // mutation is pending.
  ASSERT_TRUE(Eventually("the anchor's working copy follows the server", kRunLimit, [&] {
    auto st = Status(repo_id);
    return st && st->HeadRevision >= 2 && st->LocalRevision == st->HeadRevision;
  })) << last_;

  auto cat = Tool({"cat", (folder_ / "a.txt").string()});
  ASSERT_TRUE(cat.exit.Success()) << cat.stderr_data << "\n" << Logs();
  EXPECT_EQ(cat.stdout_data, "hello");

  // Once whole, the file is proven against the bytes read for it and
  // adopted: clean and versioned in the working copy.
  ASSERT_TRUE(Eventually("the read file is adopted", kRunLimit, [&] {
    auto info = Tool({"svn", "info", "--show-item", "kind", (folder_ / "a.txt").string()});
    auto st = Tool({"svn", "status", (folder_ / "a.txt").string()});
    return info.exit.Success() && base::TrimSpace(info.stdout_data) == "file" && st.exit.Success() &&
           st.stdout_data.empty();
  })) << Logs();
  // Nothing of ours reads a placeholder's bytes on the side: a status of
  // the anchor's working copy, and the daemon at work meanwhile, leave the
  // other file without local bytes.
  auto status = Tool({"svn", "status", folder_.string()});
  EXPECT_TRUE(status.exit.Success()) << status.stderr_data;
  const std::vector<base::json::Value> states = FileStates({"dir/b.txt"});
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].value("on_disk", int64_t{-1}), 0) << base::json::Encode(states[0]);

  auto copied = Tool({"cp", (folder_ / "dir" / "b.txt").string(), (tmp_ / "b.copy").string()});
  ASSERT_TRUE(copied.exit.Success()) << copied.stderr_data << "\n" << Logs();
  EXPECT_EQ(ReadFile(tmp_ / "b.copy"), files.at("dir/b.txt"));

  // The arrival of a file the server did not change meanwhile stays in the
  // recent activity (a later update of a.txt may replace its news).
  ASSERT_TRUE(Eventually("the copied file is adopted", kRunLimit, [&] {
    auto st = Tool({"svn", "status", "-v", (folder_ / "dir" / "b.txt").string()});
    return st.exit.Success() && st.stdout_data.starts_with(" ");
  })) << Logs();
  const fs::path receipts = folder_ / ".tavrel" / "state" / "anchor-integrity";
  ASSERT_TRUE(fs::is_directory(receipts));
  std::vector<std::string> phases;
  for (const auto& e : fs::directory_iterator(receipts)) {
    auto doc = base::json::Decode(ReadFile(e.path()));
    ASSERT_TRUE(doc.has_value()) << e.path();
    phases.push_back(doc->value("phase", std::string()) + " " + doc->value("path", std::string()));
  }
  std::sort(phases.begin(), phases.end());
  EXPECT_EQ(phases, (std::vector<std::string>{"verified a.txt", "verified dir/b.txt"}));
  // The scanner then meets the adopted file as new and reconciles it, which
  // can replace the news of its arrival; either way the journal has it.
  ASSERT_TRUE(Eventually("the activity has the received file", kRunLimit, [&] {
    auto act = CallFor<cv1::RepoActivityResult>("repo.activity", "{}");
    if (!act || !act->Entries) return false;
    return std::any_of(act->Entries->begin(), act->Entries->end(), [&](const cv1::ActivityRecord& r) {
      return r.RepoID == repo_id && r.Path == "dir/b.txt" && (r.Stage == "received" || r.Stage == "reconciled") &&
             r.Size == 3000;
    });
  })) << last_;
}

TEST_F(VirtualFolders, AProgramOpeningManyFilesAtOnceIsHeldBackUntilTheUserLetsItGoOn) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 22; i++) files["f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i) + "\n";
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created, {"TAVREL_CFAPI_FETCH_TRACE=1"}));

  // A program of its own: cat under another name.
  const fs::path reader = tmp_ / "bin" / "reader";
  fs::create_directories(reader.parent_path());
  fs::copy_file("/bin/cat", reader);
  auto read = [&](int i) { return Tool({reader.string(), (folder_ / ("f" + std::to_string(i) + ".txt")).string()}); };
  // Twenty files at once, as a program opening a whole folder would: the
  // guard counts each request as it arrives, well inside its minute.
  const fs::path out = tmp_ / "read";
  fs::create_directories(out);
  std::string script;
  for (int i = 0; i < 20; i++) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    script += "'" + reader.string() + "' '" + (folder_ / name).string() + "' > '" + (out / name).string() + "' &\n";
  }
  script += "wait\n";
  const auto started = std::chrono::steady_clock::now();
  auto all = Tool({"sh", "-c", script});
  ASSERT_TRUE(all.exit.Success()) << all.stderr_data;
  for (int i = 0; i < 20; i++) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    EXPECT_EQ(ReadFile(out / name), files.at(name)) << name << "\n" << Logs();
  }
  // The 21st distinct file within the minute is refused, and so is the
  // program from then on; another program reads on.
  ASSERT_LT(std::chrono::steady_clock::now() - started, 50s) << "the reads took too long to tell a burst";
  ASSERT_TRUE(Eventually("the twenty reads are traced", kRunLimit, [&] { return TracedServerReads() >= 20; }));
  EXPECT_FALSE(read(20).exit.Success());
  // The kernel asks again at once after a refusal: every such fetch line is
  // refused before any read from the server.
  ASSERT_TRUE(Eventually("the refusal is traced", kRunLimit, [&] { return TracedRefusals() >= 1; }));
  EXPECT_EQ(TracedServerReads(), 20);
  RecordProperty("refused_fetch_lines_of_one_open", TracedRefusals());
  EXPECT_FALSE(read(21).exit.Success()) << "a refused program downloads nothing more";
  auto other = Tool({"cat", (folder_ / "f21.txt").string()});
  EXPECT_TRUE(other.exit.Success()) << other.stderr_data;

  std::optional<cv1::AnchorDownloadBlock> block;
  ASSERT_TRUE(Eventually("the block shows in the status", kRunLimit, [&] {
    auto st = Status(repo_id);
    if (!st || st->AnchorDownloadBlocks.size() != 1) return false;
    block = st->AnchorDownloadBlocks.front();
    return true;
  })) << last_;
  EXPECT_EQ(block->Program, "reader");
  EXPECT_EQ(block->Files, 21);

  cv1::RepoAnchorConsentPayload consent;
  consent.ServerID = kServerID;
  consent.RepoID = repo_id;
  consent.BlockID = block->ID;
  consent.Allow = true;
  auto allowed = CallFor<cv1::RepoAnchorConsentResult>("repo.anchor_consent", cv1::Marshal(consent));
  ASSERT_TRUE(allowed) << last_ << "\n" << Logs();
  EXPECT_TRUE(allowed->Allowed);
  auto again = read(20);
  EXPECT_TRUE(again.exit.Success()) << again.stderr_data;
  EXPECT_EQ(again.stdout_data, files.at("f20.txt"));
  auto st = Status(repo_id);
  ASSERT_TRUE(st) << last_;
  EXPECT_TRUE(st->AnchorDownloadBlocks.empty());

  // A decision names one provider session: after a reconnect it is refused.
  const pid_t helper = ConnectedHelper();
  ASSERT_GT(helper, 0);
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  std::string detail;
  ASSERT_TRUE(Eventually("a new helper serves the folder", kRunLimit,
                         [&] {
                           const pid_t now = ConnectedHelper();
                           return now > 0 && now != helper && Phase(repo_id) == "ready";
                         }))
      << Phase(repo_id, &detail) << ": " << detail;
  EXPECT_FALSE(Call("repo.anchor_consent", cv1::Marshal(consent)).has_value());
  EXPECT_NE(last_.find("HEAD-2006 head.materialize_failed"), std::string::npos) << last_;
}

TEST_F(VirtualFolders, AReadOfTheFirstBytesCostsOneServerReadAndTwoReadersShareOne) {
  // Large enough that a read of its first bytes hydrates only a part.
  std::string big(8 << 20, '\0'), other(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) {
    big[i] = static_cast<char>('a' + i % 23);
    other[i] = static_cast<char>('A' + i % 19);
  }
  const std::map<std::string, std::string> files = {{"big.bin", big}, {"other.bin", other}};
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created, {"TAVREL_CFAPI_FETCH_TRACE=1"}));
  ASSERT_EQ(TracedServerReads(), 0);

  auto head = Tool({"head", "-c", "10", (folder_ / "big.bin").string()});
  ASSERT_TRUE(head.exit.Success()) << head.stderr_data << "\n" << Logs();
  EXPECT_EQ(head.stdout_data, big.substr(0, 10));
  ASSERT_TRUE(Eventually("the read is traced", kRunLimit, [&] { return TracedServerReads() >= 1; }));

  // Two readers at once of the other file: one read from the server.
  const fs::path out = tmp_ / "read";
  fs::create_directories(out);
  auto both = Tool({"sh", "-c",
                    "cat '" + (folder_ / "other.bin").string() + "' > '" + (out / "1").string() + "' & cat '" +
                        (folder_ / "other.bin").string() + "' > '" + (out / "2").string() + "' & wait"});
  ASSERT_TRUE(both.exit.Success()) << both.stderr_data;
  EXPECT_TRUE(ReadFile(out / "1") == other && ReadFile(out / "2") == other);
  ASSERT_TRUE(Eventually("the whole file is adopted", kRunLimit, [&] {
    auto st = Tool({"svn", "status", "-v", (folder_ / "other.bin").string()});
    return st.exit.Success() && st.stdout_data.starts_with(" ");
  })) << Logs();
  ASSERT_TRUE(Eventually("both reads are traced", kRunLimit, [&] { return TracedServerReads() >= 2; }));
  EXPECT_EQ(TracedServerReads(), 2) << "one read per file, however many readers";

  // Whether a read of the first bytes leaves the rest on the server depends
  // on how soon the reader closes the file (the filter then cancels the
  // transfer of the rest); either way nothing joins the working copy before
  // the whole file is resident.
  const std::vector<base::json::Value> states = FileStates({"big.bin"});
  ASSERT_EQ(states.size(), 1u);
  if (states[0].value("partial", true)) {
    EXPECT_LT(states[0].value("on_disk", int64_t{-1}), static_cast<int64_t>(big.size()));
    auto st = Tool({"svn", "status", (folder_ / "big.bin").string()});
    EXPECT_TRUE(st.stdout_data.starts_with("?")) << "a partial placeholder was adopted: " << st.stdout_data;
  } else {
    EXPECT_EQ(states[0].value("on_disk", int64_t{-1}), static_cast<int64_t>(big.size()));
    EXPECT_TRUE(Eventually("the whole file is adopted", kRunLimit, [&] {
      auto st = Tool({"svn", "status", "-v", (folder_ / "big.bin").string()});
      return st.exit.Success() && st.stdout_data.starts_with(" ");
    }));
  }
  EXPECT_EQ(TracedServerReads(), 2) << "the read of the first bytes cost a second server read";

  // The capture names no file and no folder in the clear.
  for (const auto& e : fs::directory_iterator(home_.state() / "cfapi-fetch-trace")) {
    const std::string text = ReadFile(e.path());
    EXPECT_EQ(text.find("big.bin"), std::string::npos) << e.path();
    EXPECT_EQ(text.find(folder_.string()), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
