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
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::cmd::testsupport {
namespace {

// What the fetch timing trace holds so far: the fetch lines the daemon
// received (per requesting program), the Subversion helper runs its fetches
// started, and whether everything begun has also ended: every fetch line
// answered or refused, every helper run finished. A count read while
// settled does not grow on its own.
struct TraceTally {
  int lines = 0;
  int reads = 0;
  std::map<std::string, int> lines_of;
  // Per requesting program, the read classes its fetch lines were admitted
  // in ("demand" or "background").
  std::map<std::string, std::set<std::string>> admissions_of;
  bool settled = true;
  std::set<std::string> AdmissionsOf(const std::string& program) const {
    const auto it = admissions_of.find(program);
    return it == admissions_of.end() ? std::set<std::string>{} : it->second;
  }
  int LinesOf(const std::string& program) const {
    const auto it = lines_of.find(program);
    return it == lines_of.end() ? 0 : it->second;
  }
};

TraceTally Tally(const std::vector<base::json::Value>& records) {
  TraceTally t;
  std::set<std::string> answered;
  std::map<std::string, std::string> received;  // token -> program
  std::map<std::string, int> running;
  for (const base::json::Value& r : records) {
    const std::string source = r.value("source", std::string());
    const std::string phase = r.value("phase", std::string());
    if (source == "daemon" && phase == "request_received") {
      t.lines++;
      t.lines_of[r.value("program", std::string())]++;
      received[r.value("token", std::string())] = r.value("program", std::string());
    } else if (source == "daemon" && phase == "admission") {
      const auto of = received.find(r.value("token", std::string()));
      t.admissions_of[of == received.end() ? std::string() : of->second].insert(r.value("outcome", std::string()));
    } else if (source == "daemon" && (phase == "answer_queued" || phase == "request_refused")) {
      answered.insert(r.value("token", std::string()));
    }
    const auto command = r.find("command");
    if (source != "svn" || command == r.end() || !command->is_object()) continue;
    if (command->value("phase", std::string()) != "process") continue;
    const std::string run =
        command->value("token", std::string()) + " " + std::to_string(command->value("command", uint64_t{0}));
    if (command->value("outcome", std::string()) == "begin") {
      t.reads++;
      running[run]++;
    } else {
      running[run]--;
    }
  }
  for (const auto& [token, program] : received) t.settled = t.settled && answered.contains(token);
  for (const auto& [run, open] : running) t.settled = t.settled && open == 0;
  return t;
}

// A program of the test's own: a copy of a system one under another name,
// so that the trace tells its requests from everyone else's.
fs::path ProgramCopy(const fs::path& bin, const fs::path& of, const std::string& name) {
  const fs::path copy = bin / name;
  fs::create_directories(bin);
  fs::copy_file(of, copy, fs::copy_options::overwrite_existing);
  return copy;
}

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
  // The remote tree refresh, which moves placeholders to HEAD, is held off
  // for the whole test: the placeholders keep the revision they were seeded at.
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created, {"TAVREL_TEST_TREE_REFRESH=24h"}));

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
  // One more that only the user asks for.
  files["asked.txt"] = std::string(4000, 'q');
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

  // A download the user asks for goes on while the block stands: the helper
  // hydrates the file through the fetch road, the file joins the working
  // copy, and the blocked program's count stays as it was.
  // The other program's read is answered before its server read's record
  // reaches the trace: the count before asking waits for that record.
  ASSERT_TRUE(Eventually("the other program's read is traced", kRunLimit, [&] {
    const TraceTally t = Tally(TraceRecords());
    return t.LinesOf("cat") >= 1 && t.reads >= 21 && t.settled;
  }));
  const TraceTally before_asking = Tally(TraceRecords());
  cv1::RepoHeadMaterializePayload ask;
  ask.ServerID = kServerID;
  ask.RepoID = repo_id;
  ask.Path = "asked.txt";
  // Its answer waits for the adoption, which a loaded machine can hold up
  // past an ordinary call's budget while the scanner meets the files just read.
  auto asked = PatientCallFor<cv1::RepoHeadWriteResult>("repo.head_materialize", cv1::Marshal(ask));
  ASSERT_TRUE(asked) << last_ << "\n" << Logs();
  EXPECT_EQ(asked->Path, "asked.txt");
  const std::vector<base::json::Value> asked_states = FileStates({"asked.txt"});
  ASSERT_EQ(asked_states.size(), 1u);
  EXPECT_FALSE(asked_states[0].value("partial", true)) << base::json::Encode(asked_states[0]);
  EXPECT_EQ(asked_states[0].value("on_disk", int64_t{-1}), 4000) << base::json::Encode(asked_states[0]);
  EXPECT_EQ(asked_states[0].value("size", int64_t{-1}), 4000) << base::json::Encode(asked_states[0]);
  auto asked_status = Tool({"svn", "status", "-v", (folder_ / "asked.txt").string()});
  EXPECT_TRUE(asked_status.stdout_data.starts_with(" ")) << asked_status.stdout_data << asked_status.stderr_data;
  EXPECT_EQ(ReadFile(folder_ / "asked.txt"), files.at("asked.txt"));
  ASSERT_TRUE(Eventually("the asked download is traced", kRunLimit, [&] {
    const TraceTally t = Tally(TraceRecords());
    return t.lines > before_asking.lines && t.settled;
  }));
  const TraceTally after_asking = Tally(TraceRecords());
  EXPECT_EQ(after_asking.reads, before_asking.reads + 1) << "one server read for the asked file";
  EXPECT_EQ(after_asking.LinesOf("tavrel-cfapi"), 1)
      << "the helper itself asked for the asked file: " << ::testing::PrintToString(after_asking.lines_of);
  EXPECT_EQ(after_asking.LinesOf("reader"), before_asking.LinesOf("reader"));
  // The user's own download waits in the background class; what a program
  // opens is read on demand.
  EXPECT_EQ(after_asking.AdmissionsOf("tavrel-cfapi"), std::set<std::string>{"background"});
  EXPECT_EQ(after_asking.AdmissionsOf("reader"), std::set<std::string>{"demand"});
  RecordProperty("fetch_lines_of_one_asked_download", after_asking.lines - before_asking.lines);
  auto still = Status(repo_id);
  ASSERT_TRUE(still) << last_;
  ASSERT_EQ(still->AnchorDownloadBlocks.size(), 1u);
  EXPECT_EQ(still->AnchorDownloadBlocks.front().ID, block->ID);
  EXPECT_EQ(still->AnchorDownloadBlocks.front().Files, 21) << "the asked download was counted for the program";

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

  // The whole file read after its first bytes comes from the fetch cache,
  // whether the transfer for the first bytes was cut short or not, and the
  // file then joins the working copy.
  const bool cut_short = states[0].value("partial", true);
  const fs::path rereader = ProgramCopy(tmp_ / "bin", "/bin/cat", "rereader");
  auto whole = Tool({rereader.string(), (folder_ / "big.bin").string()});
  ASSERT_TRUE(whole.exit.Success()) << whole.stderr_data << "\n" << Logs();
  EXPECT_EQ(whole.stdout_data.size(), big.size());
  EXPECT_TRUE(whole.stdout_data == big) << "the whole read got other bytes";
  if (cut_short) {
    ASSERT_TRUE(Eventually("the repeated read is traced", kRunLimit, [&] {
      const TraceTally t = Tally(TraceRecords());
      return t.LinesOf("rereader") >= 1 && t.settled;
    }));
    RecordProperty("fetch_lines_of_the_repeated_read", Tally(TraceRecords()).LinesOf("rereader"));
  }
  EXPECT_EQ(TracedServerReads(), 2) << "the repeated read went to the server again";
  ASSERT_TRUE(Eventually("the file read whole is adopted", kRunLimit, [&] {
    auto st = Tool({"svn", "status", "-v", (folder_ / "big.bin").string()});
    return st.exit.Success() && st.stdout_data.starts_with(" ");
  })) << Logs();

  // The capture names no file and no folder in the clear.
  for (const auto& e : fs::directory_iterator(home_.state() / "cfapi-fetch-trace")) {
    const std::string text = ReadFile(e.path());
    EXPECT_EQ(text.find("big.bin"), std::string::npos) << e.path();
    EXPECT_EQ(text.find(folder_.string()), std::string::npos) << e.path();
  }
}

// The receipts of the anchor's working copy, as "phase path" lines.
std::vector<std::string> Receipts(const fs::path& folder) {
  const fs::path receipts = folder / ".tavrel" / "state" / "anchor-integrity";
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(receipts, ec)) return out;
  for (const auto& e : fs::directory_iterator(receipts)) {
    auto doc = base::json::Decode(ReadFile(e.path()));
    if (!doc) {
      out.push_back("unreadable " + e.path().filename().string());
      continue;
    }
    out.push_back(doc->value("phase", std::string()) + " " + doc->value("path", std::string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The folders a fetch stages its file in that are still there.
std::vector<std::string> StagedFolders(const fs::path& cache_home) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path root = cache_home / "tavrel" / "tmp";
  if (!fs::is_directory(root, ec)) return out;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().starts_with("tavrel-anchor-")) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST_F(VirtualFolders, AFileTheServerHoldsAtAnotherSizeFailsEveryReadAndAFileHeldOpenWaitsForItsProof) {
  const std::map<std::string, std::string> files = {
      {"short.txt", "the seeded text\n"}, {"held.txt", std::string(5000, 'h')}, {"dir/kept.txt", "kept\n"}};
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  // The held file's quick adoption attempts take a tenth of a second each,
  // not two: the road waits for them to be spent.
  // The remote tree refresh is held off, so that the placeholders keep the
  // plain identities they were seeded with.
  ASSERT_NO_FATAL_FAILURE(
      ReadyAnchor(files, repo_id, other_id, create, created,
                  {"TAVREL_CFAPI_FETCH_TRACE=1", "TAVREL_TEST_ADOPT_PAUSE=100ms", "TAVREL_TEST_TREE_REFRESH=24h"}));
  const fs::path cache_home = home_.dir().path() / "cache";

  // The server's repository is replaced by one of the same identity and
  // revision holding other files: the placeholders stay as they were.
  const fs::path served = ServerRepository(repo_id);
  ASSERT_FALSE(served.empty());
  auto uuid = Tool({"svnlook", "uuid", served.string()});
  ASSERT_TRUE(uuid.exit.Success()) << uuid.stderr_data;
  int swaps = 0;
  auto swap_in = [&](const std::map<std::string, std::string>& tree) {
    const std::string n = std::to_string(++swaps);
    Write(tmp_ / ("seed-swap" + n), tree);
    const fs::path swapped = tmp_ / ("swapped" + n);
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"svnadmin", "create", swapped.string()},
             {"svn", "import", "-q", "-m", "seed", (tmp_ / ("seed-swap" + n)).string(), URL(swapped)},
             {"svnadmin", "setuuid", swapped.string(), std::string(base::TrimSpace(uuid.stdout_data))}}) {
      auto r = Tool(step);
      ASSERT_TRUE(r.exit.Success()) << step[0] << " " << step[1] << ": " << r.stderr_data;
    }
    // The server's own hooks and settings stay.
    for (const char* kept : {"hooks", "conf"}) {
      fs::copy(served / kept, swapped / kept, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    fs::rename(served, tmp_ / ("served-before" + n));
    fs::rename(swapped, served);
    ASSERT_EQ(Youngest(served), 1);
  };
  // First, one whose short.txt is longer than the placeholder says.
  std::map<std::string, std::string> changed = files;
  changed["short.txt"] = "a text of another length than the seeded one\n";
  ASSERT_NO_FATAL_FAILURE(swap_in(changed));
  auto served_text = Tool({"svn", "cat", URL(served) + "/short.txt"});
  ASSERT_EQ(served_text.stdout_data, changed.at("short.txt")) << served_text.stderr_data;

  // Every open fails. A seeded placeholder names its file by path alone, so
  // the read of the server's file succeeds and the fetch cache keeps it;
  // the proof then finds it of another size than the placeholder. A second
  // open meets the kept copy and fails at the proof again without asking
  // the server.
  const std::string placeholder = (folder_ / "short.txt").string();
  std::map<std::string, int> reads_of;
  for (const char* which : {"first", "second"}) {
    SCOPED_TRACE(which);
    const TraceTally before = Tally(TraceRecords());
    auto failed = Tool({"cat", placeholder});
    EXPECT_FALSE(failed.exit.Success()) << "read: " << failed.stdout_data;
    EXPECT_EQ(failed.stdout_data, "");
    ASSERT_TRUE(Eventually("the failing open is traced", kRunLimit, [&] {
      const TraceTally t = Tally(TraceRecords());
      return t.lines > before.lines && t.settled;
    }));
    const TraceTally after = Tally(TraceRecords());
    EXPECT_EQ(after.lines - before.lines, after.LinesOf("cat") - before.LinesOf("cat"));
    reads_of[which] = after.reads - before.reads;
    RecordProperty(std::string("fetch_lines_of_the_") + which + "_failing_open", after.lines - before.lines);
    RecordProperty(std::string("server_reads_of_the_") + which + "_failing_open", after.reads - before.reads);
  }
  EXPECT_EQ(reads_of["first"], 1) << "the retries of one open share one server read";
  EXPECT_EQ(reads_of["second"], 0) << "the kept copy was read from the server again";
  EXPECT_NE(Logs().find("short.txt: reference size differs"), std::string::npos) << Logs();
  // The one copy read stays staged while the cache keeps it; the failures
  // staged no other.
  EXPECT_EQ(StagedFolders(cache_home).size(), 1u) << ::testing::PrintToString(StagedFolders(cache_home));
  EXPECT_EQ(Receipts(folder_), std::vector<std::string>{});
  auto short_status = Tool({"svn", "status", placeholder});
  EXPECT_TRUE(short_status.stdout_data.starts_with("?")) << short_status.stdout_data << short_status.stderr_data;
  std::vector<base::json::Value> states = FileStates({"short.txt"});
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].value("placeholder", false)) << base::json::Encode(states[0]);
  EXPECT_EQ(states[0].value("on_disk", int64_t{-1}), 0) << base::json::Encode(states[0]);
  EXPECT_EQ(states[0].value("size", int64_t{-1}), static_cast<int64_t>(files.at("short.txt").size()));

  // A file that another program holds open is read whole, but joins the
  // working copy only once the holder lets it go, however long that takes:
  // until then its proof cannot read it without sharing.
  const fs::path holder = ProgramCopy(tmp_ / "bin", "/bin/sh", "holder");
  const fs::path opened = tmp_ / "held-open";
  const std::string held = (folder_ / "held.txt").string();
  base::ProcessSpec hold;
  hold.program = holder;
  hold.args = {"-c", "exec 3<'" + held + "' && : > '" + opened.string() + "' && { read x || :; }"};
  base::StdioSpec hold_io;
  hold_io.in = base::Stdio::Pipe();
  hold_io.out = base::Stdio::Null();
  hold_io.err = base::Stdio::Null();
  auto holding = base::Child::Start(hold, hold_io);
  ASSERT_TRUE(holding) << holding.error().Message();
  ASSERT_TRUE(Eventually("the holder has the file open", kRunLimit, [&] { return fs::exists(opened); }));
  const TraceTally before_read = Tally(TraceRecords());
  auto read = Tool({"cat", held});
  ASSERT_TRUE(read.exit.Success()) << read.stderr_data << "\n" << Logs();
  EXPECT_TRUE(read.stdout_data == files.at("held.txt")) << read.stdout_data.size() << " bytes read";
  ASSERT_TRUE(Eventually("the read is traced", kRunLimit, [&] {
    const TraceTally t = Tally(TraceRecords());
    return t.LinesOf("cat") > before_read.LinesOf("cat") && t.settled;
  }));
  // The trace keeps its records in order: the holder's open came first.
  const TraceTally after_read = Tally(TraceRecords());
  RecordProperty("fetch_lines_of_an_open_without_a_read", after_read.LinesOf("holder"));
  EXPECT_EQ(after_read.LinesOf("holder"), 0) << "opening a placeholder fetched it";
  EXPECT_EQ(after_read.reads, before_read.reads + 1);

  // A proof that ran while the file was held: one helper run seen from its
  // start to its end, and the file still not adopted after it.
  const std::string proof = "verify-download --root " + folder_.string() + " --rel held.txt";
  pid_t seen = -1;
  ASSERT_TRUE(Eventually(
      "a proof of the held file has run", kRunLimit,
      [&] {
        const pid_t now = ProcessWith(proof);
        if (seen < 0) {
          seen = now;
          return false;
        }
        return now != seen;
      },
      std::chrono::milliseconds(2)))
      << Logs();
  EXPECT_FALSE(holding->Ended()) << "the holder let the file go early";
  auto held_status = Tool({"svn", "status", held});
  EXPECT_TRUE(held_status.stdout_data.starts_with("?")) << "adopted while held: " << held_status.stdout_data;
  EXPECT_EQ(Receipts(folder_), (std::vector<std::string>{"pending held.txt"}));
  // Held past the minute of quick attempts, the file is still waited for:
  // nothing would fetch the whole file again to start its adoption anew.
  ASSERT_TRUE(Eventually("the quick attempts are spent", kRunLimit, [&] {
    return LogText().find("held.txt is still open elsewhere") != std::string::npos;
  })) << Logs();
  EXPECT_FALSE(holding->Ended()) << "the holder let the file go early";
  held_status = Tool({"svn", "status", held});
  EXPECT_TRUE(held_status.stdout_data.starts_with("?")) << "adopted while held: " << held_status.stdout_data;

  holding->stdin_pipe().Reset();
  auto ended = holding->Wait();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_TRUE(ended->Success()) << ended->ToString();
  ASSERT_TRUE(Eventually("the released file is adopted", kRunLimit, [&] {
    auto st = Tool({"svn", "status", "-v", held});
    return st.exit.Success() && st.stdout_data.starts_with(" ");
  })) << Logs();
  EXPECT_EQ(Receipts(folder_), (std::vector<std::string>{"verified held.txt"}));

  // A read the server refuses (the file is gone from the revision the
  // placeholder is bound to) is not kept: every fetch line of an open asks
  // the server again, and so does the next open.
  std::map<std::string, std::string> without = changed;
  without.erase("dir/kept.txt");
  ASSERT_NO_FATAL_FAILURE(swap_in(without));
  const std::string lost = (folder_ / "dir" / "kept.txt").string();
  const size_t staged = StagedFolders(cache_home).size();
  for (const char* which : {"first", "second"}) {
    SCOPED_TRACE(which);
    const TraceTally before = Tally(TraceRecords());
    auto failed = Tool({"cat", lost});
    EXPECT_FALSE(failed.exit.Success()) << "read: " << failed.stdout_data;
    ASSERT_TRUE(Eventually("the refused read is traced", kRunLimit, [&] {
      const TraceTally t = Tally(TraceRecords());
      return t.lines > before.lines && t.settled;
    }));
    const TraceTally after = Tally(TraceRecords());
    RecordProperty(std::string("fetch_lines_of_the_") + which + "_open_the_server_refuses", after.lines - before.lines);
    RecordProperty(std::string("server_reads_of_the_") + which + "_open_the_server_refuses",
                   after.reads - before.reads);
    EXPECT_EQ(after.reads - before.reads, after.lines - before.lines) << "a failed server read was kept";
  }
  EXPECT_EQ(StagedFolders(cache_home).size(), staged) << "a refused read left a staged folder";
}

// A daemon, then a helper, killed while the pieces of a first open flow
// (the daemon's answer held after its server read, so every piece but the
// last has reached the filter): the first bytes have reached a reader
// before the answer, nothing is adopted half, and the next open gets the
// file's bytes.
TEST_F(VirtualFolders, ADaemonOrHelperKilledWhileAFirstOpensPiecesFlowLeavesAPlaceholderTheNextOpenFills) {
  constexpr size_t kSize = 24 << 20;
  std::map<std::string, std::string> contents;
  for (const std::string name : {"killed-daemon.bin", "killed-helper.bin"}) {
    std::string bytes(kSize, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>('a' + (i / 5 + name.size() + i % 11) % 26);
    WriteFile(SeedFolder() / name, bytes);
    contents[name] = std::move(bytes);
  }
  const fs::path hold = tmp_ / "answer-hold";
  const fs::path held = hold.string() + ".held";
  const std::string armed =
      std::string(runtime::kHoldPointEnv) + "=" + std::string(runtime::kHoldFetchAnswer) + "=" + hold.string();
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor({{"small.txt", "small\n"}}, repo_id, other_id, create, created, {armed}));

  for (const auto& [name, content] : contents) {
    SCOPED_TRACE(name);
    const bool kill_daemon = name == "killed-daemon.bin";
    const std::string file = (folder_ / name).string();
    WriteFile(hold, "");
    std::optional<base::RunResult> cat;
    std::thread reader([&] { cat = Tool({"timeout", "120", "cat", file}); });
    const bool answering = Eventually("the fetch's answer is held", kRunLimit, [&] { return fs::exists(held); });
    if (!answering) {
      fs::remove(hold);
      reader.join();
      FAIL() << "the fetch never reached its answer\n" << Logs();
    }
    // The answer is held: the first bytes come all the same.
    auto head = Tool({"timeout", "60", "head", "-c", "10", file});
    EXPECT_TRUE(head.exit.Success()) << head.stderr_data;
    EXPECT_EQ(head.stdout_data, content.substr(0, 10));

    if (kill_daemon) {
      ASSERT_NO_FATAL_FAILURE(KillDaemon());
      fs::remove(hold);
      fs::remove(held);
      // No piece can come any more: the placeholder is not whole, and
      // nothing of it is adopted.
      ASSERT_TRUE(WaitUntil(
          "the killed daemon's helper has ended", kRunLimit, [&] { return ConnectedHelper() <= 0; },
          std::chrono::milliseconds(50), [] { return std::string(); }, [&] { return Logs(); }));
      const std::vector<base::json::Value> states = FileStates({name});
      ASSERT_EQ(states.size(), 1u);
      EXPECT_TRUE(states[0].value("partial", false)) << base::json::Encode(states[0]);
      EXPECT_LT(states[0].value("on_disk", int64_t{-1}), static_cast<int64_t>(kSize));
      auto st = Tool({"svn", "status", file});
      EXPECT_TRUE(st.stdout_data.starts_with("?")) << "a partial placeholder was adopted: " << st.stdout_data;
      ASSERT_NO_FATAL_FAILURE(RestartUntilReady(repo_id, {armed}));
    } else {
      const pid_t helper = ConnectedHelper();
      ASSERT_GT(helper, 0);
      ASSERT_EQ(::kill(helper, SIGKILL), 0);
      fs::remove(hold);
      fs::remove(held);
      std::string detail;
      ASSERT_TRUE(Eventually("a new helper serves the folder", kRunLimit, [&] {
        const pid_t now = ConnectedHelper();
        return now > 0 && now != helper && Phase(repo_id, &detail) == "ready";
      })) << detail;
    }
    // The reader failed, or the next helper took its fetch and it got every
    // byte.
    reader.join();
    ASSERT_TRUE(cat);
    if (cat->exit.Success()) {
      EXPECT_TRUE(cat->stdout_data == content) << "a reader got other bytes";
    }
    auto again = Tool({"cat", file});
    ASSERT_TRUE(again.exit.Success()) << again.stderr_data << "\n" << Logs();
    EXPECT_TRUE(again.stdout_data == content) << "the next open got other bytes";
    ASSERT_TRUE(Eventually("the file read whole is adopted", kRunLimit, [&] {
      auto st = Tool({"svn", "status", "-v", file});
      return st.exit.Success() && st.stdout_data.starts_with(" ");
    })) << Logs();
  }
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
