// registry_test.cpp: the registry files keep typed values byte for byte,
// find keys without regard to case, refuse writes to the machine's hive and
// damaged files, and lose no write of concurrent processes.
#include "internal/winlayer/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::winlayer {
namespace {

using ::tavrel::testing::IsOk;

Registry::Files RegFilesIn(const testing::TempDir& dir) {
  return {dir / "user" / "HKCU.json", dir / "machine" / "HKLM.json"};
}

uint32_t CodeOf(const base::Status& st) { return st ? 0 : Win32ErrorOf(st.error()); }
template <typename T>
uint32_t CodeOf(const base::Result<T>& r) {
  return r ? 0 : Win32ErrorOf(r.error());
}

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Registry, TypedValuesRoundTripWithTheirRawBytes) {
  struct Case {
    const char* name;
    RegistryValue value;
    std::string bytes;
  };
  const Case cases[] = {
      {"sz", RegSz("Tavrel \u2014 a"), std::string("T\0a\0v\0r\0e\0l\0 \0\x14\x20 \0a\0\0\0", 22)},
      {"sz without terminator", {kRegSz, std::string("a\0b\0", 4)}, std::string("a\0b\0", 4)},
      {"sz of odd size", {kRegSz, std::string("a\0b", 3)}, std::string("a\0b", 3)},
      {"sz with text after the terminator", {kRegSz, std::string("a\0\0\0b\0", 6)}, std::string("a\0\0\0b\0", 6)},
      {"empty sz", {kRegSz, ""}, ""},
      {"dword", RegDword(0x00100000), std::string("\0\0\x10\0", 4)},
      {"dword of two bytes", {kRegDword, std::string("\x01\x02", 2)}, std::string("\x01\x02", 2)},
      {"binary", RegBinary(std::string("\0\xff\x7f\0", 4)), std::string("\0\xff\x7f\0", 4)},
      {"multi sz", {kRegMultiSz, std::string("a\0\0\0\0\0", 6)}, std::string("a\0\0\0\0\0", 6)},
      {"qword", {kRegQword, std::string("\x01\0\0\0\0\0\0\x80", 8)}, std::string("\x01\0\0\0\0\0\0\x80", 8)},
      {"", {kRegNone, ""}, ""},
      {"unknown type", {0x12345678u, "x"}, "x"},
  };
  testing::TempDir dir;
  const Registry::Files files = RegFilesIn(dir);
  {
    Registry reg(files);
    ASSERT_THAT(reg.CreateKey(Hive::kCurrentUser, "Software\\Test"), IsOk());
    for (const auto& c : cases) {
      ASSERT_EQ(c.value.data, c.bytes) << c.name;
      ASSERT_THAT(reg.SetValue(Hive::kCurrentUser, "Software\\Test", c.name, c.value), IsOk()) << c.name;
    }
  }
  // A fresh instance reads what the file holds.
  Registry again(files);
  for (const auto& c : cases) {
    auto v = again.GetValue(Hive::kCurrentUser, "Software\\Test", c.name);
    ASSERT_TRUE(v) << c.name << ": " << v.error().Message();
    EXPECT_EQ(v->type, c.value.type) << c.name;
    EXPECT_EQ(v->data, c.bytes) << c.name;
  }
  auto values = again.Values(Hive::kCurrentUser, "Software\\Test");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), std::size(cases));
  for (size_t i = 0; i < values->size(); ++i) EXPECT_EQ((*values)[i].name, cases[i].name) << "values keep their order";
  EXPECT_EQ(DwordOf(RegDword(0xF090004D)).value(), 0xF090004Du);
  EXPECT_EQ(CodeOf(DwordOf({kRegDword, std::string("\x01\x02", 2)})), win32::kErrorInvalidParameter);
  EXPECT_EQ(ModeOf(files.current_user), 0600u);
  EXPECT_EQ(ModeOf(files.current_user.parent_path()), 0700u);
}

TEST(Registry, Utf16KeepsCharactersOutsideTheBasicPlane) {
  const std::string text = "a\u00e9\u2014\U0001F600";
  const std::string bytes = Utf16Le(text);
  EXPECT_EQ(bytes, std::string("a\0\xe9\0\x14\x20\x3d\xd8\x00\xde", 10));
  EXPECT_EQ(Utf8FromUtf16Le(bytes).value(), text);
  EXPECT_EQ(CodeOf(Utf8FromUtf16Le(std::string("\x3d\xd8", 2))), win32::kErrorInvalidParameter);
  EXPECT_EQ(CodeOf(Utf8FromUtf16Le("abc")), win32::kErrorInvalidParameter);
}

TEST(Registry, KeysAndValuesAreFoundWithoutCaseAndKeepTheirCase) {
  testing::TempDir dir;
  Registry reg(RegFilesIn(dir));
  const Hive cu = Hive::kCurrentUser;
  auto created = reg.CreateKey(cu, "Software\\Classes\\CLSID\\{6f1e4c3a-AbCd}");
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  auto again = reg.CreateKey(cu, "SOFTWARE\\classes\\clsid\\{6F1E4C3A-ABCD}");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "the same key in other letters";
  ASSERT_THAT(reg.SetValue(cu, "software\\CLASSES\\Clsid\\{6F1E4C3A-abcd}", "TargetFolderPath", RegSz("/a")), IsOk());
  ASSERT_THAT(reg.SetValue(cu, "Software\\Classes\\CLSID\\{6f1e4c3a-AbCd}", "targetfolderpath", RegSz("/b")), IsOk());
  auto subkeys = reg.SubKeys(cu, "software\\classes\\clsid");
  ASSERT_TRUE(subkeys);
  EXPECT_EQ(*subkeys, std::vector<std::string>{"{6f1e4c3a-AbCd}"});
  auto values = reg.Values(cu, "Software\\Classes\\CLSID\\{6F1E4C3A-ABCD}");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ((*values)[0].name, "TargetFolderPath") << "a replaced value keeps its first name";
  EXPECT_EQ((*values)[0].value, RegSz("/b"));
  // Non-ASCII letters fold too.
  ASSERT_THAT(reg.CreateKey(cu, "Software\\Zażółć"), IsOk());
  EXPECT_TRUE(reg.KeyExists(cu, "SOFTWARE\\ZAŻÓŁĆ").value());
  // Enumeration is in ascending order without regard to case.
  for (const char* k : {"Software\\beta", "Software\\Alpha", "Software\\gamma"})
    ASSERT_THAT(reg.CreateKey(cu, k), IsOk());
  EXPECT_EQ(reg.SubKeys(cu, "Software").value(),
            (std::vector<std::string>{"Alpha", "beta", "Classes", "gamma", "Zażółć"}));
}

TEST(Registry, FailuresCarryTheirWin32Codes) {
  testing::TempDir dir;
  Registry reg(RegFilesIn(dir));
  const Hive cu = Hive::kCurrentUser;
  EXPECT_EQ(CodeOf(reg.GetValue(cu, "Software\\Missing", "x")), win32::kErrorFileNotFound) << "no file yet";
  ASSERT_THAT(reg.CreateKey(cu, "Software\\Key"), IsOk());
  ASSERT_THAT(reg.SetValue(cu, "Software\\Key", "", RegSz(std::string(300, 'x'))), IsOk());
  EXPECT_EQ(CodeOf(reg.GetValue(cu, "Software\\Missing", "x")), win32::kErrorFileNotFound);
  EXPECT_EQ(CodeOf(reg.GetValue(cu, "Software\\Key", "absent")), win32::kErrorFileNotFound);
  EXPECT_EQ(CodeOf(reg.SetValue(cu, "Software\\Missing", "x", RegDword(1))), win32::kErrorFileNotFound);
  EXPECT_EQ(CodeOf(reg.DeleteValue(cu, "Software\\Key", "absent")), win32::kErrorFileNotFound);
  EXPECT_EQ(CodeOf(reg.DeleteTree(cu, "Software\\Missing")), win32::kErrorFileNotFound);
  EXPECT_EQ(CodeOf(reg.SubKeys(cu, "Software\\Missing")), win32::kErrorFileNotFound);
  // A value longer than the caller's buffer.
  EXPECT_EQ(CodeOf(reg.GetValue(cu, "Software\\Key", "", 512)), win32::kErrorMoreData);
  EXPECT_TRUE(reg.GetValue(cu, "Software\\Key", "", 602));
  EXPECT_EQ(CodeOf(reg.DeleteTree(cu, "")), win32::kErrorAccessDenied);
  EXPECT_EQ(CodeOf(reg.CreateKey(cu, "Software\\\\Key")), win32::kErrorInvalidParameter);
  EXPECT_EQ(CodeOf(reg.CreateKey(cu, "Software\\" + std::string(256, 'k'))), win32::kErrorInvalidParameter);
  EXPECT_EQ(CodeOf(reg.CreateKey(cu, "Software\\\xff")), win32::kErrorInvalidParameter);
  // A hive whose folder is a file.
  testing::WriteFile(dir / "plain", "x");
  Registry blocked(Registry::Files{dir / "plain" / "HKCU.json", dir / "plain" / "HKLM.json"});
  EXPECT_EQ(CodeOf(blocked.GetValue(cu, "Software", "v")), win32::kErrorPathNotFound);
  EXPECT_NE(CodeOf(blocked.CreateKey(cu, "Software")), 0u);
}

TEST(Registry, DeleteTreeTakesTheWholeSubtree) {
  testing::TempDir dir;
  Registry reg(RegFilesIn(dir));
  const Hive cu = Hive::kCurrentUser;
  ASSERT_THAT(reg.CreateKey(cu, "A\\B\\C\\D"), IsOk());
  ASSERT_THAT(reg.CreateKey(cu, "A\\E"), IsOk());
  ASSERT_THAT(reg.SetValue(cu, "A\\B\\C", "v", RegDword(1)), IsOk());
  ASSERT_THAT(reg.DeleteTree(cu, "a\\b"), IsOk());
  EXPECT_FALSE(reg.KeyExists(cu, "A\\B\\C").value());
  EXPECT_FALSE(reg.KeyExists(cu, "A\\B").value());
  EXPECT_EQ(reg.SubKeys(cu, "A").value(), std::vector<std::string>{"E"});
  ASSERT_THAT(reg.SetValue(cu, "A", "w", RegDword(2)), IsOk());
  ASSERT_THAT(reg.DeleteValue(cu, "A", "W"), IsOk());
  EXPECT_TRUE(reg.Values(cu, "A").value().empty());
}

TEST(Registry, AFailedEditChangesNothing) {
  testing::TempDir dir;
  Registry reg(RegFilesIn(dir));
  ASSERT_THAT(reg.CreateKey(Hive::kCurrentUser, "K"), IsOk());
  const std::string before = testing::ReadFile(reg.files().current_user);
  auto st = reg.Edit(Hive::kCurrentUser, [](RegistryView& v) -> base::Status {
    TAVREL_TRY(v.SetValue("K", "half", RegDword(1)));
    return v.SetValue("Missing", "x", RegDword(1));
  });
  EXPECT_EQ(CodeOf(st), win32::kErrorFileNotFound);
  EXPECT_EQ(testing::ReadFile(reg.files().current_user), before);
}

TEST(Registry, TheMachinesHiveIsReadOnly) {
  testing::TempDir dir;
  const Registry::Files files = RegFilesIn(dir);
  // The machine's file is written as another registry's own hive.
  Registry writer(Registry::Files{files.local_machine, dir / "unused.json"});
  ASSERT_THAT(writer.CreateKey(Hive::kCurrentUser, "Software\\Machine"), IsOk());
  ASSERT_THAT(writer.SetValue(Hive::kCurrentUser, "Software\\Machine", "v", RegSz("m")), IsOk());
  const std::string before = testing::ReadFile(files.local_machine);

  Registry reg(files);
  const Hive lm = Hive::kLocalMachine;
  EXPECT_EQ(reg.GetValue(lm, "SOFTWARE\\machine", "V").value(), RegSz("m"));
  EXPECT_EQ(CodeOf(reg.SetValue(lm, "Software\\Machine", "v", RegSz("x"))), win32::kErrorAccessDenied);
  EXPECT_EQ(CodeOf(reg.CreateKey(lm, "Software\\New")), win32::kErrorAccessDenied);
  EXPECT_EQ(CodeOf(reg.DeleteValue(lm, "Software\\Machine", "v")), win32::kErrorAccessDenied);
  EXPECT_EQ(CodeOf(reg.DeleteTree(lm, "Software")), win32::kErrorAccessDenied);
  EXPECT_EQ(CodeOf(reg.Edit(lm, [](RegistryView&) { return base::Ok(); })), win32::kErrorAccessDenied);
  EXPECT_EQ(testing::ReadFile(files.local_machine), before);
  EXPECT_FALSE(std::filesystem::exists(files.current_user)) << "HKCU is a file of its own";

  // Tests and installations point the machine's hive elsewhere.
  ASSERT_EQ(::setenv("TAVREL_REGISTRY_MACHINE", files.local_machine.c_str(), 1), 0);
  EXPECT_EQ(Registry::DefaultFiles().local_machine, files.local_machine);
  ASSERT_EQ(::setenv("TAVREL_REGISTRY_MACHINE", "relative/HKLM.json", 1), 0);
  EXPECT_EQ(Registry::DefaultFiles().local_machine, "/etc/tavrel/registry/HKLM.json");
  ASSERT_EQ(::unsetenv("TAVREL_REGISTRY_MACHINE"), 0);
}

TEST(Registry, WritersInTwoProcessesBothLand) {
  testing::TempDir dir;
  const Registry::Files files = RegFilesIn(dir);
  ASSERT_THAT(Registry(files).CreateKey(Hive::kCurrentUser, "Software\\Race"), IsOk());
  constexpr int kPerChild = 60;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t kids[2];
  for (int c = 0; c < 2; ++c) {
    kids[c] = ::fork();
    ASSERT_GE(kids[c], 0);
    if (kids[c] == 0) {
      ::close(go[1]);
      char b;
      (void)::read(go[0], &b, 1);
      Registry reg(files);
      for (int i = 0; i < kPerChild; ++i) {
        const std::string name = std::to_string(c) + "-" + std::to_string(i);
        if (!reg.SetValue(Hive::kCurrentUser, "Software\\Race", name, RegDword(static_cast<uint32_t>(i)))) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  ::close(go[0]);
  ::close(go[1]);  // both children start at once
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto values = Registry(files).Values(Hive::kCurrentUser, "Software\\Race");
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_EQ(values->size(), 2u * kPerChild) << "a write read over by the other process would be lost";
}

TEST(Registry, ADamagedFileIsRefused) {
  const std::string valid_key = R"({"name":"K","values":[],"keys":[]})";
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"not JSON", "{nope"},
      {"truncated", R"({"schema":"tavrel.registry/v1","root":{"name":"","values":[],)"},
      {"trailing data", R"({"schema":"tavrel.registry/v1","root":{"name":"","values":[],"keys":[]}} x)"},
      {"other schema", R"({"schema":"tavrel.registry/v2","root":{"name":"","values":[],"keys":[]}})"},
      {"unknown member", R"({"schema":"tavrel.registry/v1","root":{"name":"","values":[],"keys":[]},"x":1})"},
      {"unknown key member", R"({"schema":"tavrel.registry/v1","root":{"name":"","values":[],"keys":[],"acl":1}})"},
      {"missing keys", R"({"schema":"tavrel.registry/v1","root":{"name":"","values":[]}})"},
      {"bad hex",
       R"({"schema":"tavrel.registry/v1","root":{"name":"","values":[{"name":"v","type":1,"data":"ABC"}],"keys":[]}})"},
      {"upper-case hex",
       R"({"schema":"tavrel.registry/v1","root":{"name":"","values":[{"name":"v","type":1,"data":"AB"}],"keys":[]}})"},
      {"negative type",
       R"({"schema":"tavrel.registry/v1","root":{"name":"","values":[{"name":"v","type":-1,"data":""}],"keys":[]}})"},
      {"value twice in other case",
       R"({"schema":"tavrel.registry/v1","root":{"name":"","values":[{"name":"v","type":1,"data":""},{"name":"V","type":1,"data":""}],"keys":[]}})"},
      {"key twice in other case", R"({"schema":"tavrel.registry/v1","root":{"name":"","values":[],"keys":[)" +
                                      valid_key + "," + R"({"name":"k","values":[],"keys":[]})" + "]}}"},
      {"key name with a backslash",
       R"({"schema":"tavrel.registry/v1","root":{"name":"","values":[],"keys":[{"name":"a\\b","values":[],"keys":[]}]}})"},
      {"named root", R"({"schema":"tavrel.registry/v1","root":{"name":"x","values":[],"keys":[]}})"},
      {"oversized", std::string((16u << 20) + 1, ' ')},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const Registry::Files files = RegFilesIn(dir);
    testing::WriteFile(files.current_user, c.bytes);
    Registry reg(files);
    auto got = reg.GetValue(Hive::kCurrentUser, "K", "v");
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(Win32ErrorOf(got.error()), win32::kErrorRegistryCorrupt) << c.what << ": " << got.error().Message();
    EXPECT_NE(got.error().Message().find("is damaged"), std::string::npos) << got.error().Message();
    EXPECT_EQ(CodeOf(reg.SetValue(Hive::kCurrentUser, "", "v", RegDword(1))), win32::kErrorRegistryCorrupt);
    EXPECT_EQ(testing::ReadFile(files.current_user), c.bytes) << c.what << ": a damaged file is never overwritten";
  }
}

}  // namespace
}  // namespace tavrel::winlayer
