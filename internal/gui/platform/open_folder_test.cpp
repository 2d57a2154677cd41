// open_folder_test.cpp: folders and files open in the default handler GIO
// finds for their type: here only the test's own, named by a mimeapps.list of
// its own, so that no default of the user's or of the system's can win.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>

#include "internal/gui/platform/argv_stub.hpp"
#include "internal/gui/platform/backend.hpp"
#include "internal/testing/result_matchers.hpp"

namespace tavrel::platform {
namespace {

using testing::IsOk;

// The XDG folders of this process, set before anything reads them: GIO
// reads them once. The data folders keep only the system's MIME database,
// so files get their real types and no system handler is seen.
struct DesktopHome {
  DesktopHome() {
    stub.emplace(tmp / "handler dir" / "open-handler", tmp / "record");
    testing::WriteFile(tmp / "config" / "mimeapps.list",
                       "[Default Applications]\ninode/directory=tavrel-test-handler.desktop\n"
                       "text/plain=tavrel-test-handler.desktop\n");
    testing::WriteFile(tmp / "data" / "applications" / "tavrel-test-handler.desktop",
                       "[Desktop Entry]\nType=Application\nName=Test handler\nMimeType=inode/directory;text/plain;\n"
                       "Exec=\"" +
                           stub->program().string() + "\" %f\n");
    std::filesystem::create_directories(tmp / "sysdata");
    std::filesystem::create_directories(tmp / "sysconfig");
    std::filesystem::create_directory_symlink("/usr/share/mime", tmp / "sysdata" / "mime");
    ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (tmp / "sysdata").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (tmp / "sysconfig").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  testing::TempDir tmp;
  std::optional<fake::ArgvStub> stub;
};

DesktopHome& Home() {
  static DesktopHome home;
  return home;
}
// Before main, so before any part of GLib has run.
[[maybe_unused]] const DesktopHome& kHomeAtStart = Home();

TEST(OpenFolderTest, FoldersAndFilesOpenInTheDefaultHandler) {
  DesktopHome& home = Home();
  LinuxBackend backend({.application_id = "com.selvurno.Tavrel"});
  const auto folder = home.tmp / "work" / "Mój folder $x %u";
  std::filesystem::create_directories(folder);
  testing::WriteFile(folder / "notatki.txt", "zwykły tekst\n");
  struct Case {
    std::string path;
    std::string opened;
  };
  const Case cases[] = {
      {folder.string(), folder.string()},
      {folder.string() + "/./", folder.string()},
      {(folder / "notatki.txt").string(), (folder / "notatki.txt").string()},
  };
  for (const Case& c : cases) {
    ASSERT_THAT(backend.OpenFolder(base::Context::Background(), c.path), IsOk()) << c.path;
    auto argv = home.stub->Next();
    ASSERT_TRUE(argv.has_value()) << c.path << ": the handler did not start";
    EXPECT_EQ(*argv, (std::vector<std::string>{home.stub->program().string(), c.opened}));
  }
  // The handlers were started apart from this process: no child is left to reap.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(OpenFolderTest, FailuresStartNothing) {
  DesktopHome& home = Home();
  LinuxBackend backend({.application_id = "com.selvurno.Tavrel"});
  testing::WriteFile(home.tmp / "picture.png", std::string("\x89PNG\r\n\x1a\n", 8));
  struct Case {
    std::string path;
    FailureKind kind;
    std::string text;  // the failure's text begins with it
  };
  const Case cases[] = {
      {"work/relative", FailureKind::kOperational,
       "platform open_folder: operational: path \"work/relative\" is not absolute"},
      {"", FailureKind::kOperational, "platform open_folder: operational: path \"\" is not absolute"},
      {(home.tmp / "missing").string(), FailureKind::kOperational, "platform open_folder: operational: "},
      {(home.tmp / "picture.png").string(), FailureKind::kUnavailable, "platform open_folder: unavailable: "},
  };
  for (const Case& c : cases) {
    auto st = backend.OpenFolder(base::Context::Background(), c.path);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.text)) << c.path;
    ASSERT_NE(AsFailure(st.error()), nullptr);
    EXPECT_EQ(AsFailure(st.error())->kind, c.kind) << st.error().Message();
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(backend.OpenFolder(ctx, home.tmp.path().string()).error(), base::ErrCanceled()));
  EXPECT_FALSE(home.stub->Next(std::chrono::seconds(0)).has_value());
}

}  // namespace
}  // namespace tavrel::platform
