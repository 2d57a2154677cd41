/*
 * Checks which `gio` commands the folder icon calls run and how the exit code becomes their
 * answer. The fixture puts a shell script first on PATH, and the calls under test start it as they
 * would the real program. The script appends its arguments to one file and takes its exit code
 * from another, so a test sets the code before a call and reads the arguments afterwards.
 */
#include "internal/winlayer/folder_custom_icon.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::winlayer {
namespace {

using tavrel::testing::ScopedEnv;

// No metadata service can be started on demand here (it needs a session bus
// with gvfsd-metadata), so a recording `gio` on PATH stands in for it: it
// writes its arguments, one a line, and exits with the code in a file.
class FolderCustomIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    tavrel::testing::WriteFile(dir_ / "bin" / "gio",
                               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.args\"\n"
                               "exit $(cat \"$0.code\")\n");
    // The script must be executable, or the PATH search would pass it over.
    ASSERT_EQ(::chmod((dir_ / "bin" / "gio").c_str(), 0755), 0);
    tavrel::testing::WriteFile(dir_ / "bin" / "gio.code", "0");
  }
  // The arguments file appears with the first run, so an empty text means that `gio` was never
  // started.
  std::string Args() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "bin" / "gio.args", ec)) return "";
    return tavrel::testing::ReadFile(dir_ / "bin" / "gio.args");
  }
  tavrel::testing::TempDir dir_;
  // Declared after dir_ because its initializer uses that path. The system folders stay on PATH
  // since the script needs `cat`.
  ScopedEnv path_{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(FolderCustomIcon, WithoutASessionBusNothingRunsAndNothingIsSet) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_FALSE(SetFolderCustomIcon("/srv/a b", "/data/tavrel-folder.ico"));
  EXPECT_FALSE(ClearFolderCustomIcon("/srv/a b"));
  // An address that is set but empty counts as no session bus.
  ScopedEnv empty("DBUS_SESSION_BUS_ADDRESS", "");
  EXPECT_FALSE(SetFolderCustomIcon("/srv/a b", "/data/tavrel-folder.ico"));
  EXPECT_EQ(Args(), "");
}

TEST_F(FolderCustomIcon, SetsAndClearsTheAttributeByURI) {
  // Nothing listens at this address; the code under test only checks that it is not empty.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  // The leading dash and the space show that the folder arrives as a file URI, with the space
  // written as %20.
  EXPECT_TRUE(SetFolderCustomIcon("/srv/-a b", "/data/tavrel-folder.ico"));
  EXPECT_TRUE(ClearFolderCustomIcon("/srv/-a b"));
  EXPECT_EQ(Args(),
            "set\n-t\nstring\nfile:///srv/-a%20b\nmetadata::custom-icon\nfile:///data/tavrel-folder.ico\n"
            "set\n-t\nunset\nfile:///srv/-a%20b\nmetadata::custom-icon\n");
}

TEST_F(FolderCustomIcon, ARefusedAttributeIsNoIcon) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  tavrel::testing::WriteFile(dir_ / "bin" / "gio.code", "1");
  EXPECT_FALSE(SetFolderCustomIcon("/srv/a", "/data/i.ico"));
  // With no `gio` to be found the answer is false too, just as for a refusal.
  ScopedEnv no_gio("PATH", (dir_ / "nothing").string());
  EXPECT_FALSE(SetFolderCustomIcon("/srv/a", "/data/i.ico"));
}

}  // namespace
}  // namespace tavrel::winlayer
