// main_test.cpp: the tavrel program's native-runtime and native-exec commands
// as processes, with the installed helper folder the build laid out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/process.hpp"

extern char** environ;

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The environment of this test without TAVREL_NATIVE_SVN, plus extra.
std::vector<std::string> Env(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("TAVREL_NATIVE_SVN=")) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

base::RunResult Tavrel(const fs::path& program, std::vector<std::string> args,
                       const std::vector<std::string>& extra_env = {}) {
  base::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = Env(extra_env);
  auto r = base::Run(base::Context::Background(), spec);
  EXPECT_TRUE(r.err) << r.err.error().Message();
  return r;
}

fs::path InstalledHelper(const fs::path& bin) {
  for (const auto& e : fs::directory_iterator(bin / "native-svn")) return e.path() / "tavrel-svn";
  return {};
}

TEST(TavrelMain, UnknownOrMissingCommandIsAUsageError) {
  auto r = Tavrel(TAVREL_BIN, {"frobnicate"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_TRUE(r.stderr_data.starts_with("tavrel: unknown command \"frobnicate\"\nusage: ")) << r.stderr_data;
  r = Tavrel(TAVREL_BIN, {});
  EXPECT_EQ(r.exit.code, 2);
}

#if TAVREL_HAS_MANIFEST
class Installed : public ::testing::Test {
 protected:
  const fs::path bin_ = fs::path(TAVREL_BIN).parent_path();
  const fs::path helper_ = InstalledHelper(bin_);
};

TEST_F(Installed, NativeRuntimePrintsTheInstalledHelperEvenWithExplicitOne) {
  ASSERT_FALSE(helper_.empty());
  auto r = Tavrel(TAVREL_BIN, {"native-runtime"});
  EXPECT_EQ(r.exit.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, helper_.string() + "\n");
  r = Tavrel(TAVREL_BIN, {"native-runtime"}, {"TAVREL_NATIVE_SVN=/usr/bin/false"});
  EXPECT_EQ(r.stdout_data, helper_.string() + "\n");
}

TEST_F(Installed, NativeExecRunsTheHelperAndReturnsItsCode) {
  auto r = Tavrel(TAVREL_BIN, {"native-exec", "--version"});
  EXPECT_EQ(r.exit.code, 0) << r.stderr_data;
  EXPECT_TRUE(r.stdout_data.starts_with("{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true")) << r.stdout_data;
  // A helper refusal is an error document and exit code 1, passed on as is.
  r = Tavrel(TAVREL_BIN, {"native-exec", "status"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_TRUE(r.stdout_data.find("\"ok\":false") != std::string::npos) << r.stdout_data;
}

TEST_F(Installed, FlippedByteInAnInstalledFileStopsTheCommands) {
  ASSERT_FALSE(helper_.empty());
  // A copy of the installation, so the build's own folder stays intact.
  TempDir dir;
  fs::copy_file(TAVREL_BIN, dir / "tavrel");
  fs::copy(bin_ / "native-svn", dir / "native-svn", fs::copy_options::recursive);
  const fs::path copy = dir / "tavrel";
  auto r = Tavrel(copy, {"native-runtime"});
  ASSERT_EQ(r.exit.code, 0) << r.stderr_data;
  const fs::path copied_helper = InstalledHelper(dir.path());
  EXPECT_EQ(r.stdout_data, copied_helper.string() + "\n");

  const fs::path lib = copied_helper.parent_path() / "libsvn_subr-1.so.1";
  std::string bytes = ReadFile(lib);
  bytes[bytes.size() / 2] ^= 0x01;
  WriteFile(lib, bytes);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"native-runtime"}, std::vector<std::string>{"native-exec", "--version"}}) {
    r = Tavrel(copy, args, {"TAVREL_NATIVE_SVN=" + helper_.string()});
    EXPECT_EQ(r.exit.code, 1) << args[0];
    EXPECT_EQ(r.stdout_data, "") << args[0];
    EXPECT_EQ(r.stderr_data, "tavrel native runtime: native hash mismatch: libsvn_subr-1.so.1\n") << args[0];
  }
}
#endif

TEST(NoManifest, CommandLineRoadAndExplicitHelper) {
  auto r = Tavrel(TAVREL_NOMANIFEST_BIN, {"native-runtime"});
  EXPECT_EQ(r.exit.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "\n");
  r = Tavrel(TAVREL_NOMANIFEST_BIN, {"native-exec", "--version"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.stderr_data, "native SVN runtime unavailable\n");
  r = Tavrel(TAVREL_NOMANIFEST_BIN, {"native-exec", "--version"}, {"TAVREL_NATIVE_SVN=tavrel-svn"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.stderr_data, "native SVN runtime unavailable\n");

  // An explicit helper gets the arguments unchanged and the caller's streams.
  TempDir dir;
  const fs::path helper = dir / "helper";
  WriteFile(helper, "#!/bin/sh\nprintf '%s|' \"$@\"\nread line\nprintf '%s' \"$line\"\nexit 5\n");
  fs::permissions(helper, fs::perms::owner_all);
  base::ProcessSpec spec;
  spec.program = TAVREL_NOMANIFEST_BIN;
  spec.args = {"native-exec", "a b", "", "--x=1"};
  spec.env = Env({"TAVREL_NATIVE_SVN=" + helper.string()});
  base::RunOptions opts;
  opts.stdin_data = "from stdin\n";
  auto run = base::Run(base::Context::Background(), spec, opts);
  ASSERT_TRUE(run.err) << run.err.error().Message();
  EXPECT_EQ(run.exit.code, 5);
  EXPECT_EQ(run.stdout_data, "a b||--x=1|from stdin");
  r = Tavrel(TAVREL_NOMANIFEST_BIN, {"native-runtime"}, {"TAVREL_NATIVE_SVN=" + helper.string()});
  EXPECT_EQ(r.stdout_data, helper.string() + "\n");
}

}  // namespace
}  // namespace tavrel::cmd
