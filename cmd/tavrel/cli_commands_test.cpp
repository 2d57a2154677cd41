/*
 * Checks the commands by their exit codes and exact text. Argument scanning and line formatting
 * are tested as plain functions, while the daemon commands run against a served daemon whose lock
 * hooks record what reached them. The local commands work on a configuration in a temporary
 * folder, and recovery downloads from a test server. Each command call gets a fresh cliOutput,
 * because commands append to it.
 */
#include "cmd/tavrel/cli_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/ipcserver/hook_port_test_support.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/test_support.hpp"
#include "pkg/recoverykit/test_support.hpp"

namespace tavrel::cmd::detail {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using ::testing::HasSubstr;

TEST(ScanArgs, ConfigIsTakenOnlyWithAValue) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::vector<std::string> rest;
  };
  // The last two cases keep the unrecognised forms in rest, which is what lets a command such as
  // config-check reject them instead of silently using the default path.
  const std::vector<Case> cases = {
      {{}, "config.json", {}},
      {{"--config", "/a.json", "x"}, "/a.json", {"x"}},
      {{"x", "--config", "/a", "--config", "/b"}, "/b", {"x"}},
      {{"--config"}, "config.json", {"--config"}},
      {{"--config=/a.json"}, "config.json", {"--config=/a.json"}},
  };
  for (const Case& c : cases) {
    scannedArgs a = scanArgs(c.args);
    EXPECT_EQ(a.config, c.config);
    EXPECT_EQ(a.rest, c.rest);
  }
}

TEST(PrintErrRecord, CutsTimeAndLongDetails) {
  // The two lengths sit on either side of the limit: 80 is printed whole, 81 is cut to 77 and
  // three dots.
  const std::string d80(80, 'd');
  const std::string d81(81, 'd');
  struct Case {
    cv1::ErrorRecord r;
    std::string want;
  };
  // Also pins the columns: "NET-4001" is padded from 8 to 12, so with the separating space five
  // blanks precede the message, while the 16 characters of "SYNC-0000-LONGER" overrun their column
  // uncut.
  const std::vector<Case> cases = {
      {{.Ts = "2026-12-14T04:35:38.123456Z", .Code = "NET-4001", .Severity = "WARN", .Msg = "m"},
       "[2026-12-14T04:35:38] WARN  NET-4001     m"},
      {{.Ts = "2026-12-14", .Code = "SYNC-0000-LONGER", .Severity = "ERROR", .Msg = "m", .Details = d80},
       "[2026-12-14] ERROR SYNC-0000-LONGER m  | " + d80},
      {{.Ts = "t", .Code = "C", .Severity = "INFO", .Msg = "m", .Details = d81},
       "[t] INFO  C            m  | " + std::string(77, 'd') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(printErrRecord(c.r), c.want);
}

TEST(PrintStatus, LinesFollowTheStatus) {
  cv1::RepoSummary sum{.ID = "r1", .URL = "svn://h/r1", .LocalPath = "/w/r1"};
  cv1::RepoStatus st;
  st.RepoID = "r1";
  st.State = "active";
  st.Connectivity = "online";
  st.LocalRevision = 7;
  // HeadRevision has not been set, so this covers the short revision line and the absence of every
  // optional line.
  EXPECT_EQ(printStatus(sum, st),
            "repo: r1\n  url:      svn://h/r1\n  local:    /w/r1\n  state:    active  connectivity: online\n"
            "  revision: 7\n  staged:   clean\n\n");

  st.HeadRevision = 9;
  st.Pending.Added = 1;
  st.Pending.Modified = 2;
  st.Pending.Deleted = 3;
  st.Conflicts = 2;
  st.LastSyncAt = "2026-12-14T04:35:38Z";
  // Present but empty, which must still print the "current:" line.
  st.CurrentOperation = "";
  // One counter above zero is enough to bring out the line with all three.
  st.Recovery.CommitBatches = 4;
  EXPECT_EQ(printStatus(sum, st),
            "repo: r1\n  url:      svn://h/r1\n  local:    /w/r1\n  state:    active  connectivity: online\n"
            "  revision: 7 (server: 9) — behind\n  staged:   6 (A:1 M:2 D:3)\n  conflicts: 2 unresolved\n"
            "  last sync: 2026-12-14T04:35:38Z\n  current:  \n"
            "  recovery: 4 batches, 0 resumed from cache, 0 already accepted\n\n");
}

// The commands against a real contract server on its socket.
class DaemonCommands : public ipcserver::testsupport::ServedDaemon {
 protected:
  // cwd is the temporary folder, so "a/x.txt" in a test means tmp/a/x.txt wherever the test
  // program was started.
  cliEnv Env() {
    cliEnv env;
    env.daemon.socket_path = tmp / "d.sock";
    env.daemon.timeout = std::chrono::seconds(10);
    env.daemon.client_id = "tavrelctl";
    env.cwd = tmp.path();
    return env;
  }
  // A registered repository at tmp/<dir> whose lock hooks record their calls.
  std::shared_ptr<ipcserver::RepoState> Repo(const std::string& id, const std::string& dir, bool fail = false) {
    const fs::path wc = tmp / dir;
    fs::create_directories(wc);
    auto state = daemon.RegisterRepoAccess(id, "svn://h/" + id, wc.string(), "s1", "rw");
    // Builds one hook per verb. id, fail and verb are captured by value because the hooks outlive
    // this call; this is captured as well, so they may only run while the fixture exists.
    auto record = [this, id, fail](std::string verb) {
      return [this, id, fail, verb](const base::Context&,
                                    const std::vector<std::string>& paths) -> base::Result<std::string> {
        std::lock_guard lock(mu);
        std::string line = verb + " " + id;
        for (const auto& p : paths) line += " " + p;
        // Recorded before the failure is returned, so Calls() counts refused requests too.
        calls.push_back(line);
        if (fail) return base::Fail("locked by someone");
        // The verb only gains "ed", so the replies read "locked a" and "unlocked a", each with a
        // line feed that the command passes on unchanged.
        return verb + "ed " + id + "\n";
      };
    };
    ipcserver::testsupport::SetLockFuncs(*state, record("lock"), record("unlock"));
    return state;
  }
  // Returns a sorted copy taken under the mutex, so expectations depend neither on the order of
  // the requests nor on a hook still running. The order of paths within one call is kept.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    std::vector<std::string> c = calls;
    std::sort(c.begin(), c.end());
    return c;
  }
  // Writes one JSON object per line, with i as both the minute and the message number; n must stay
  // at 60 or below for the times to be valid.
  void ErrorLog(const std::string& dir, int n) {
    fs::create_directories(tmp / dir / ".tavrel" / "logs");
    std::ofstream out(tmp / dir / ".tavrel" / "logs" / "errors.jsonl", std::ios::binary);
    for (int i = 0; i < n; ++i) {
      out << base::Sprintf(R"({"ts":"2026-12-14T04:%02d:00Z","scope":"commit:x","code":"NET-4001","key":"net.timeout",)"
                           R"("severity":"WARN","hint":"RETRY_BACKOFF","msg":"m%d","details":""})",
                           i, i)
          << "\n";
    }
  }

  // Guards calls, which the hooks append to while the test body may read it.
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(DaemonCommands, LockGroupsFilesByTheLongestMatchingRepository) {
  Repo("a", "a");
  Repo("nested", "a/nested");
  Repo("ab", "ab");
  cliOutput o;
  const std::string a = (tmp / "a").string();
  // Mixes relative and absolute arguments, and the last one is a repository's root itself, which
  // must match by equality and not just as a prefix.
  EXPECT_EQ(cmdLock({"a/x.txt", a + "/nested/y.txt", a + "/nested"}, Env(), o), 0) << o.err;
  // Two calls for three files: both nested paths travel in one request, in command-line order,
  // although the outer repository's root matches them as well.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"lock a " + a + "/x.txt",
                                               "lock nested " + a + "/nested/y.txt " + a + "/nested"}));
  EXPECT_THAT(o.out, HasSubstr("locked a\n"));
  EXPECT_THAT(o.out, HasSubstr("locked nested\n"));
}

TEST_F(DaemonCommands, LockSendsNothingWhenAFileIsOutsideEveryRepository) {
  Repo("a", "a");
  cliOutput o;
  // "abc" only shares the beginning of the name with "a".
  EXPECT_EQ(cmdLock({"a/x.txt", "abc/y.txt"}, Env(), o), 1);
  // The message shows the resolved absolute path, not the word that was typed.
  EXPECT_EQ(o.err, "not under any configured repo:\n  " + (tmp / "abc" / "y.txt").string() + "\n");
  // a/x.txt alone would have been accepted, so an empty record proves that matching finishes for
  // all files before the first request.
  EXPECT_TRUE(Calls().empty());

  cliOutput none;
  // The --config pair is taken out by the scan, which leaves no file, so the usage text is
  // printed.
  EXPECT_EQ(cmdUnlock({"--config", "/c.json"}, Env(), none), 1);
  EXPECT_EQ(none.err, "usage: tavrel unlock [--config path] <file>...\n");
}

TEST_F(DaemonCommands, UnlockReportsEachFailureAndStillSendsTheRest) {
  // The failing repository is named first on the command line, so success for the second shows
  // that the loop went on after an error.
  Repo("bad", "bad", /*fail=*/true);
  Repo("good", "good");
  cliOutput o;
  EXPECT_EQ(cmdUnlock({"bad/f", "good/g"}, Env(), o), 1);
  // Both hooks ran, the refused one included.
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_THAT(o.err, HasSubstr("svn unlock [bad]: "));
  EXPECT_EQ(o.out, "unlocked good\n");
}

TEST_F(DaemonCommands, LogAsksForTheCountGivenOrTwenty) {
  // 25 records exceed the default of 20, so a result of 20 can only come from the limit and not
  // from the log running out.
  ErrorLog("a", 25);
  daemon.RegisterRepoAccess("a", "svn://h/a", (tmp / "a").string(), "s1", "rw");
  struct Case {
    std::vector<std::string> args;
    size_t lines;
  };
  // Zero, a negative number and a word all fall back to 20. In the last case only the first
  // argument counts and "x" is ignored.
  for (const Case& c : std::vector<Case>{{{}, 20}, {{"0"}, 20}, {{"-5"}, 20}, {{"abc"}, 20}, {{"3", "x"}, 3}}) {
    cliOutput o;
    ASSERT_EQ(cmdLog(c.args, Env(), o), 0) << o.err;
    // Counts line feeds, one for each record plus one for the header, so 20 records make 21.
    const auto n = static_cast<size_t>(std::count(o.out.begin(), o.out.end(), '\n'));
    EXPECT_EQ(n, c.lines + 1) << o.out;  // one repository header
    EXPECT_TRUE(o.out.starts_with("--- repo: a ---\n[2026-12-14T04:")) << o.out;
  }
}

TEST_F(DaemonCommands, StatusListsEveryRepository) {
  cliOutput empty;
  // Having no repositories is an answer, not a failure, hence exit code 0.
  EXPECT_EQ(cmdStatus({}, Env(), empty), 0);
  EXPECT_EQ(empty.out, "no repositories configured\n");

  auto state = Repo("r1", "r1");
  state->SetState("active");
  cliOutput o;
  // The surplus word must neither fail the command nor filter the list.
  EXPECT_EQ(cmdStatus({"ignored"}, Env(), o), 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("repo: r1\n  url:      svn://h/r1\n  local:    " + (tmp / "r1").string() + "\n"));
  // Stops before the connectivity value, which this test does not set.
  EXPECT_THAT(o.out, HasSubstr("  state:    active  connectivity: "));
}

TEST(DaemonCommandsOffline, AnUnreachableDaemonGetsTheHint) {
  tavrel::testing::TempDir tmp;
  cliEnv env;
  // Nothing serves this socket path, so the requests fail on connecting.
  env.daemon.socket_path = tmp / "none.sock";
  env.daemon.timeout = std::chrono::seconds(2);
  env.daemon.client_id = "tavrelctl";
  using Cmd = int (*)(const std::vector<std::string>&, const cliEnv&, cliOutput&);
  // Both commands share the signature and fail on their first request. Lock and unlock are left
  // out because without files they stop at the usage text before asking the daemon.
  for (Cmd c : std::vector<Cmd>{cmdStatus, cmdLog}) {
    cliOutput o;
    EXPECT_EQ(c({}, env, o), 1);
    EXPECT_THAT(o.err, HasSubstr("error: daemon unreachable ("));
    EXPECT_THAT(o.err, HasSubstr("\nhint: start the daemon with `tavrel daemon`\n"));
  }
  cliOutput o;
  // Shutdown has a hint of its own, so it is checked apart from the loop.
  EXPECT_EQ(cmdShutdown({}, env, o), 1);
  EXPECT_THAT(o.err, HasSubstr("\nhint: demon może już nie działać; sprawdź `tavrel status`\n"));
}

// Holds what config-check and update-channel need: a temporary folder with a single config.json.
// Write replaces that same file each time, and Repos supplies the members both kinds of test
// share.
class LocalCommands : public ::testing::Test {
 protected:
  fs::path Write(const std::string& text) {
    const fs::path p = tmp / "config.json";
    tavrel::testing::WriteFile(p, text);
    return p;
  }
  // Returns members without the outer braces, so a test can append an update block after a comma
  // before closing the object.
  std::string Repos() const {
    return R"("transport":{"identity_file":"/keys/id","known_hosts":"/keys/kh"},)"
           R"("repositories":[{"id":"docs","repo_url":"svn+ssh://_tavrel-data@h/r/docs","local_path":")" +
           (tmp / "docs").string() + R"(","commit_interval":"30s"}])";
  }
  tavrel::testing::TempDir tmp;
};

TEST_F(LocalCommands, ConfigCheck) {
  const fs::path p = Write("{" + Repos() + "}");
  cliOutput ok;
  EXPECT_EQ(cmdConfigCheck({"--config", p.string()}, ok), 0) << ok.err;
  EXPECT_EQ(ok.out, "config ok: 1 repositories (" + p.string() + ")\n");

  cliOutput extra;
  // The trailing "--config" has no value and is therefore listed among the unexpected words, and
  // the exit code is 2.
  EXPECT_EQ(cmdConfigCheck({"a", "b", "--config"}, extra), 2);
  EXPECT_EQ(extra.err, "config-check: unexpected arguments: [a b --config]\n");

  cliOutput bad;
  // The arguments are fine and only the file is missing, so the code is 1 and not 2.
  EXPECT_EQ(cmdConfigCheck({"--config", (tmp / "absent.json").string()}, bad), 1);
  EXPECT_TRUE(bad.err.starts_with("config-check: ")) << bad.err;
}

TEST_F(LocalCommands, UpdateChannelShowsAndSetsTheChannel) {
  const std::string update =
      R"("update":{"enabled":true,"repo_url":"https://updates.example/desktop","channel":"stable",)"
      R"("state_path":"/var/s","stage_root":"/var/st"})";
  const fs::path p = Write("{" + Repos() + "," + update + "}");
  // Set explicitly because setting a channel puts a new file in place of the old one; the mode
  // must be carried over and is read back below.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  const std::string shown = "configured_channel: stable\nconfig: " + p.string() + "\n";
  cliOutput show;
  EXPECT_EQ(cmdUpdateChannel({"--config", p.string()}, show), 0) << show.err;
  EXPECT_EQ(show.out, shown);

  const std::string set = "configured_channel: beta\nconfig: " + p.string() +
                          "\nRestart Tavrel to use this channel. No release was downloaded or installed.\n";
  cliOutput beta;
  EXPECT_EQ(cmdUpdateChannel({"beta", "--config", p.string()}, beta), 0) << beta.err;
  EXPECT_EQ(beta.out, set);
  // The input was written without a space after the colon, so this also shows that the text was
  // laid out anew, not patched in place.
  EXPECT_THAT(tavrel::testing::ReadFile(p), HasSubstr("\"channel\": \"beta\""));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Compares only the nine permission bits, leaving out the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing is left beside it, and the same choice again writes nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  // A replacement by rename would bring a new inode number, so an equal number after the second
  // run shows that the file was left alone.
  const ino_t before = st.st_ino;
  cliOutput again;
  EXPECT_EQ(cmdUpdateChannel({"beta", "--config", p.string()}, again), 0);
  EXPECT_EQ(again.out, set);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before);
}

TEST_F(LocalCommands, UpdateChannelRefusals) {
  const fs::path p = Write("{" + Repos() + "}");
  // The link leads to a file that is accepted when named directly further down, so its refusal is
  // due to the link alone.
  const fs::path link = tmp / "link.json";
  fs::create_symlink(p, link);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first two cases fail on their words before any file is looked at; the last two name a
  // symlink and a folder, which fail the same file-type test.
  const std::vector<Case> cases = {
      {{"nightly", "--config", p.string()},
       "update-channel: usage: tavrel update-channel [alpha|beta|stable] --config path\n"},
      {{"beta", "stable", "--config", p.string()},
       "update-channel: usage: tavrel update-channel [alpha|beta|stable] --config path\n"},
      {{"--config", link.string()}, "update-channel: configuration must be a regular file, not a symlink\n"},
      {{"--config", tmp.path().string()}, "update-channel: configuration must be a regular file, not a symlink\n"},
  };
  for (const Case& c : cases) {
    cliOutput o;
    EXPECT_EQ(cmdUpdateChannel(c.args, o), 1);
    EXPECT_EQ(o.err, c.err);
  }
  cliOutput missing;
  // Here lstat itself fails, which gives a different message from the one for a file of the wrong
  // type.
  EXPECT_EQ(cmdUpdateChannel({"--config", (tmp / "absent.json").string()}, missing), 1);
  EXPECT_TRUE(missing.err.starts_with("update-channel: read existing application configuration: ")) << missing.err;

  // No update block and no built-in one: nothing to show, nothing to set.
  cliOutput show;
  EXPECT_EQ(cmdUpdateChannel({"--config", p.string()}, show), 0) << show.err;
  EXPECT_EQ(show.out, "configured_channel: disabled\nconfig: " + p.string() + "\n");
}

TEST(RecoveryCommand, UsageAndPaths) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_prefix;
  };
  // Covers each stage in turn: the subcommand, relative paths, an omitted --output, an unknown
  // flag, help and a leftover word. An unknown flag is echoed with one dash even if typed with
  // two. The last case gets through parsing and fails on loading the kit, so its code is 1 instead
  // of 2.
  const std::vector<Case> cases = {
      {{}, 2, "usage: tavrel recovery download --kit FILE.tkr --output DIR\n"},
      {{"upload"}, 2, "usage: tavrel recovery download"},
      {{"download", "--kit", "rel.tkr", "--output", "/out"}, 2, "recovery kit and output paths must be absolute\n"},
      {{"download", "-kit=/k.tkr"}, 2, "recovery kit and output paths must be absolute\n"},
      {{"download", "--bogus", "x"}, 2, "flag provided but not defined: -bogus\n"},
      {{"download", "-h"}, 2, "Usage of recovery download:\n"},
      {{"download", "--kit", "/k.tkr", "--output", "/out", "extra"}, 2, ""},
      {{"download", "--kit", "/k.tkr", "--output=/out"}, 1, "load recovery kit: "},
  };
  for (const Case& c : cases) {
    cliOutput o;
    EXPECT_EQ(cmdRecovery(c.args, o), c.code) << o.err;
    EXPECT_TRUE(o.err.starts_with(c.err_prefix)) << o.err;
    // Every text starts with an empty prefix, so the check above proves nothing for the leftover
    // word; this one demands that nothing was printed.
    if (c.err_prefix.empty()) {
      EXPECT_EQ(o.err, "");
    }
  }
}

// The command over a real kit and a server of the recovery command on
// loopback: the written paths on standard output, a failure on standard
// error without them.
TEST(RecoveryCommand, DownloadsTheKitsArchives) {
  namespace rk = recoverykit;
  namespace rts = recoverykit::testsupport;
  rts::RecoveryServer server;
  ASSERT_GT(server.port(), 0);
  const std::string dump = "SVN-fs-dump-format-version: 2\n";
  rk::RecoveryManifest m = rts::Manifest({rts::ArchiveOf(rts::kArchiveA, rts::kRepoA, dump)});
  // The manifest's times are set around the present, with creation an hour ago and the download
  // limit an hour ahead, because the command reads the real clock.
  const base::WallTime now = base::Clock::Real()->WallNow();
  m.CreatedAt = now - std::chrono::hours(1);
  m.DownloadUntil = now + std::chrono::hours(1);
  m.AdminGraceUntil = now + std::chrono::hours(2);
  const rk::Kit kit = rts::FinalKit(server.Address(), server.Pin(), m);
  server.Accept(kit);
  server.SetManifest({rts::ManifestText(m)});
  server.SetArchive(rts::kArchiveA, {dump});

  testing::TempDir dir;
  const fs::path kit_path = dir / "kits" / "op.tkr";
  ASSERT_TRUE(rk::Store(kit_path, kit));
  const fs::path out = dir / "out";
  cliOutput o;
  // The output folder is given as dir/./out; the path expected below has no "." in it, so this
  // also checks that the command cleans its arguments.
  ASSERT_EQ(cmdRecovery({"download", "--kit", kit_path.string(), "--output", (dir / "." / "out").string()}, o), 0)
      << o.err;
  const std::string written = (out / (std::string(rts::kRepoA) + ".svndump")).string();
  EXPECT_EQ(o.out, written + "\n");
  EXPECT_EQ(o.err, "");

  cliOutput again;
  // The same download into the same folder fails because the archive is already there, and no path
  // may appear on standard output. It also exercises the forms with a single dash.
  EXPECT_EQ(cmdRecovery({"download", "-kit=" + kit_path.string(), "-output", out.string()}, again), 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "download recovery archives: recovery output already exists: " + written + "\n");

  auto draft = rk::CreateUnboundDraft(server.Address(), server.Pin(), rts::kOperation);
  ASSERT_TRUE(draft);
  // Stores the draft over the finished kit at the same path. The archive from the first run still
  // exists, so getting the load error and not "already exists" shows that the command stopped
  // before downloading.
  ASSERT_TRUE(rk::Store(kit_path, draft->kit));
  cliOutput unbound;
  EXPECT_EQ(cmdRecovery({"download", "--kit", kit_path.string(), "--output", out.string()}, unbound), 1);
  EXPECT_EQ(unbound.err, "load recovery kit: recovery kit manifest is invalid or expired\n");
}

}  // namespace
}  // namespace tavrel::cmd::detail
