// autostart_test.cpp: the autostart entry, checked by desktop-file-validate
// and started the way a desktop session starts it (GIO's desktop entries).
#include <gio/gdesktopappinfo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include "internal/gui/platform/argv_stub.hpp"
#include "internal/gui/platform/backend.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/run_tool.hpp"
#include "internal/testing/scoped_env.hpp"

namespace tavrel::platform {
namespace {

using testing::IsOk;

// Member order matters: tmp is built first because config takes its path from it. The backend gets
// no autostart folder of its own, so it looks up XDG_CONFIG_HOME at each call and lands in the
// temporary folder.
struct AutostartRig {
  testing::TempDir tmp;
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
  LinuxBackend backend{{.application_id = "com.selvurno.Tavrel"}};
  // Holds for specs with the ID "tavrel-ui" only, as the backend names the file after the ID.
  std::filesystem::path Entry() const { return tmp / "config" / "autostart" / "tavrel-ui.desktop"; }
};

// Launches a desktop entry as a session does at login.
void Launch(const std::filesystem::path& entry) {
  // GIO returns null for an entry it cannot load, which includes one whose program does not exist,
  // so the stub must be in place before this call.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << "GIO refused " << entry;
  GError* err = nullptr;
  const gboolean ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err);
  // Released before the assertion, because a fatal failure returns at once and would skip it.
  g_object_unref(info);
  ASSERT_TRUE(ok) << (err != nullptr ? err->message : "");
}

TEST(AutostartTest, EntryIsValidAndStartsWithTheExactArguments) {
  AutostartRig rig;
  struct Case {
    std::string folder;  // of the executable, below the temporary folder
    std::vector<std::string> args;
  };
  // Each argument passes two layers of escaping and must come back unchanged. A lone backslash is
  // doubled by the Exec quoting and doubled again by the key file, so four stand in the entry;
  // "%f" is written "%%f" so that GIO does not take it for a field code.
  const Case cases[] = {
      {"plain", {"--socket", "/run/user/1000/tavrel/daemon.sock"}},
      {"with blanks/and more", {"--socket", "/run/user/1000/my socket.sock"}},
      {"q\"uo'te`s", {"--socket", "a\"b'c`d", "\"", "'"}},
      {"dollar $HOME ${X}", {"$HOME", "$(id)", "${PATH}"}},
      {"percent %u %% %", {"%f", "%%", "100%", "%"}},
      {"back\\slash\\", {"\\", "a\\\"b", "c\\\\", "\\n"}},
      {"mixed \\ $ % \" ' ; & | < > ~ * ? # ( )", {"", " ", "tab\there", "line\nfeed", "=x"}},
  };
  for (const Case& c : cases) {
    // The record's path is the same for all cases; Next removes the file after reading it, so a
    // case cannot pick up the arguments of the one before.
    fake::ArgvStub stub(rig.tmp / c.folder / "tavrel-gui", rig.tmp / "record");
    const AutostartSpec spec{
        .id = "tavrel-ui", .name = "Tavrel", .executable = stub.program().string(), .args = c.args};
    ASSERT_THAT(rig.backend.SetAutostart(base::Context::Background(), spec, true), IsOk()) << c.folder;

    const auto valid = testing::RunTool({"/usr/bin/desktop-file-validate", rig.Entry().string()});
    EXPECT_TRUE(valid.exit.Success()) << c.folder << ": " << valid.out;
    EXPECT_EQ(valid.out.find("error"), std::string::npos) << c.folder << ": " << valid.out;

    Launch(rig.Entry());
    auto argv = stub.Next();
    ASSERT_TRUE(argv.has_value()) << c.folder << ": the entry did not start";
    // The stub records its own path first. That holds for the folder with "%" too, where /bin/sh
    // stands in between: its exec "$0" "$@" starts the stub under its full path.
    std::vector<std::string> want = {stub.program().string()};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(*argv, want) << c.folder << "\n" << testing::ReadFile(rig.Entry());

    auto state = rig.backend.AutostartStatus(base::Context::Background(), spec);
    ASSERT_THAT(state, IsOk());
    EXPECT_TRUE(state->enabled);
    EXPECT_TRUE(state->current);
    EXPECT_EQ(state->source, rig.Entry().string());
  }
  // GIO started each entry apart from this process: no child is left to reap.
  errno = 0;
  // With no child left, waitpid gives -1 and ECHILD; a child still running would give 0, and one
  // that had ended but was not reaped would give its process ID.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(AutostartTest, StatusAndChanges) {
  AutostartRig rig;
  const AutostartSpec mine{.id = "tavrel-ui",
                           .name = "Tavrel",
                           .executable = "/opt/tavrel/bin/tavrel-gui",
                           .args = {"--socket", "/run/user/1000/tavrel.sock"}};
  AutostartSpec moved = mine;
  moved.executable = "/usr/local/bin/tavrel-gui";
  AutostartSpec other_socket = mine;
  other_socket.args[1] = "/tmp/other.sock";
  AutostartSpec unclean = mine;
  // CleanPath turns this into the executable of mine, so both specs give the same Exec value and
  // the entry counts as current.
  unclean.executable = "/opt//tavrel/./bin/tavrel-gui";

  enum Op { kEnable, kDisable, kStatus, kWrite };
  // One step of a sequence run on a single rig: each step starts from the entry the step before it
  // left, so steps cannot be reordered freely. The flags are what AutostartStatus must report
  // afterwards for the same spec.
  struct Step {
    const char* what;
    Op op;
    AutostartSpec spec;
    std::string written;  // kWrite: the entry's bytes; empty: a folder in its place
    bool enabled = false, current = false;
    // The start of the expected message, not all of it, since the text of a failed read goes on
    // with details of the system. Empty means the step must succeed.
    std::string error;
  };
  // Current compares bytes, not meaning. The entry with the program in needless quotes would start
  // the same command, yet it differs from what DesktopExecLine writes and is reported as not
  // current.
  const Step steps[] = {
      {"no entry", kStatus, mine, "", false, false, ""},
      {"disable without an entry", kDisable, mine, "", false, false, ""},
      {"enable", kEnable, mine, "", true, true, ""},
      {"enable again", kEnable, mine, "", true, true, ""},
      {"the executable moved", kStatus, moved, "", true, false, ""},
      {"another socket", kStatus, other_socket, "", true, false, ""},
      {"the same path, not cleaned", kStatus, unclean, "", true, true, ""},
      {"written by another copy", kEnable, moved, "", true, true, ""},
      {"the first copy sees it", kStatus, mine, "", true, false, ""},
      {"an entry without Exec", kWrite, mine, "[Desktop Entry]\nType=Application\nName=Tavrel\n", true, false, ""},
      {"an entry that is no key file", kWrite, mine, "\x01garbage", true, false, ""},
      {"an entry of equal words quoted otherwise", kWrite, mine,
       "[Desktop Entry]\nExec=\"/opt/tavrel/bin/tavrel-gui\" --socket /run/user/1000/tavrel.sock\n", true, false, ""},
      {"disable", kDisable, mine, "", false, false, ""},
      {"disable twice", kDisable, mine, "", false, false, ""},
      {"an entry that cannot be read", kWrite, mine, "", false, false, "platform autostart: operational: "},
      {"invalid id", kStatus, AutostartSpec{.id = "tavrel ui"}, "", false, false,
       "platform autostart: operational: invalid autostart ID \"tavrel ui\""},
      {"no id", kDisable, AutostartSpec{}, "", false, false,
       "platform autostart: operational: autostart ID is required"},
      {"no name", kEnable, AutostartSpec{.id = "tavrel-x", .name = " ", .executable = "/bin/x"}, "", false, false,
       "platform autostart: operational: autostart name is required"},
      {"relative executable", kEnable, AutostartSpec{.id = "tavrel-x", .name = "T", .executable = "bin/x"}, "", false,
       false, "platform autostart: operational: executable: path \"bin/x\" is not absolute"},
  };
  for (const Step& s : steps) {
    base::Status changed = base::Ok();
    if (s.op == kEnable) changed = rig.backend.SetAutostart(base::Context::Background(), s.spec, true);
    if (s.op == kDisable) changed = rig.backend.SetAutostart(base::Context::Background(), s.spec, false);
    if (s.op == kWrite) {
      // remove_all copes with a file, a folder or nothing at all under the name.
      std::filesystem::remove_all(rig.Entry());
      if (s.written.empty()) {
        // Reading a folder fails with something other than "not found", so the status must be an
        // error and not merely "disabled".
        std::filesystem::create_directories(rig.Entry());
      } else {
        testing::WriteFile(rig.Entry(), s.written);
      }
    }
    // A failed change takes the place of the status, so errors from both calls go through the same
    // checks below.
    auto state = changed ? rig.backend.AutostartStatus(base::Context::Background(), s.spec)
                         : base::Result<AutostartState>(base::Fail(changed.error()));
    if (!s.error.empty()) {
      ASSERT_FALSE(state.has_value()) << s.what;
      EXPECT_THAT(state.error().Message(), ::testing::StartsWith(s.error)) << s.what;
      // Fatal, because the pointer is followed on the next line.
      ASSERT_NE(AsFailure(state.error()), nullptr) << s.what;
      EXPECT_EQ(AsFailure(state.error())->feature, "autostart");
      continue;
    }
    ASSERT_THAT(state, IsOk()) << s.what;
    EXPECT_EQ(state->enabled, s.enabled) << s.what;
    EXPECT_EQ(state->current, s.current) << s.what;
    EXPECT_EQ(state->source, rig.Entry().string()) << s.what;
  }
  // The step that put a folder here is never undone by the later ones, and it would defeat the
  // last check of this test.
  std::filesystem::remove_all(rig.Entry());

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before either call: both methods look at the context first, so SetAutostart returns
  // before it writes an entry, as the last line confirms.
  cancel();
  EXPECT_TRUE(base::Is(rig.backend.SetAutostart(ctx, mine, true).error(), base::ErrCanceled()));
  EXPECT_TRUE(base::Is(rig.backend.AutostartStatus(ctx, mine).error(), base::ErrCanceled()));
  EXPECT_FALSE(std::filesystem::exists(rig.Entry()));
}

TEST(AutostartTest, ExecLineQuotesOnlyWhatTheRulesReserve) {
  EXPECT_EQ(DesktopExecLine("/opt//tavrel/bin/tavrel-gui", {"--socket", "/run/t.sock"}),
            "/opt/tavrel/bin/tavrel-gui --socket /run/t.sock");
  // Traced by argument: "50%" holds no reserved character, so it stays bare with its sign doubled;
  // the empty one needs quotes to exist at all. The single backslash in a\b becomes two inside the
  // quotes and four after the key file's escaping, while "$v" gains one backslash that the key
  // file then doubles.
  EXPECT_EQ(DesktopExecLine("/a b/x", {"50%", "", "$v", "a\\b"}), "\"/a b/x\" 50%% \"\" \"\\\\$v\" \"a\\\\\\\\b\"");
}

}  // namespace
}  // namespace tavrel::platform
