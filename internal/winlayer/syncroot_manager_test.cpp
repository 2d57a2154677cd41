// syncroot_manager_test.cpp: a registration leaves the keys the shell verbs
// read, keeps its item's CLSID, and goes away whole.
#include "internal/winlayer/syncroot_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/desktop_bookmarks.hpp"

namespace tavrel::winlayer {
namespace {

using ::tavrel::testing::IsOk;

constexpr const char* kSid = "S-1-5-21-0-0-0-4242";
// The 64 letters at the end let a test change just the case of that part and other tests derive
// distinct ids of the same shape.
const std::string kRootId = "Tavrel!S-1-5-21-0-0-0-4242!" + std::string(64, 'a');

// Fills in a record that passes every check of Register. The provider id is already in upper case,
// so a record read back can be compared with the one passed in.
SyncRootRecord SampleRecord(const std::string& id, const std::string& path) {
  SyncRootRecord r;
  r.Id = id;
  r.Path = path;
  r.ProviderId = "{6F1E4C3A-9B2D-4E58-A3C7-0D51F2B48E90}";
  // The label takes the folder's last component, "/home/u/My Repo" giving "My Repo", and its dash
  // is not ASCII, so the tests also cover the conversion to UTF-16 and back.
  r.DisplayNameResource = "Tavrel \u2014 " + std::filesystem::path(path).filename().string();
  r.IconResource = "/opt/tavrel/tavrel.ico,0";
  r.Version = "1";
  r.HydrationPolicy = 1;
  r.PopulationPolicy = 2;
  r.InSyncPolicy = 0x00FFFFFF;
  // The bytes contain zeros, so the length 12 has to be given; without it the string would end
  // after the "s". An octal escape takes at most three digits, so \0001 is a zero byte followed by
  // the character 1.
  r.Context = std::string("s\0001\0\x1f\0r\0001\0\0\0", 12);
  return r;
}

// The order of the members matters: they are initialized from top to bottom, and mgr uses reg and
// bookmarks, which in turn use dir. Destruction runs the other way, so the registry outlives the
// manager that refers to it.
struct ManagerFixture {
  testing::TempDir dir;
  Registry reg{Registry::Files{dir / "HKCU.json", dir / "HKLM.json"}};
  std::filesystem::path bookmarks = dir / "gtk-3.0" / "bookmarks";
  SyncRootManager mgr{reg, {kSid, bookmarks}};
};

// The manager's own path helpers are local to its source file, so the tests build the paths again
// from the public constants.
std::string Manager(const std::string& id) { return std::string(kSyncRootManagerKey) + "\\" + id; }
std::string Class(const std::string& clsid) { return std::string(kClassesClsidKey) + "\\" + clsid; }
std::string NameSpace(const std::string& clsid) { return std::string(kDesktopNameSpaceKey) + "\\" + clsid; }

TEST(SyncRootManager, RegistrationWritesWhatTheShellVerbsRead) {
  ManagerFixture f;
  const SyncRootRecord rec = SampleRecord(kRootId, "/home/u/My Repo");
  auto reg = f.mgr.Register(rec);
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(reg->Record, rec);
  const std::string clsid = reg->NamespaceCLSID;
  ASSERT_TRUE(IsClsidText(clsid)) << clsid;
  // Index 15 is the first digit of the third group: a brace, eight digits, a dash, four digits and
  // a dash come before it. NewClsid puts the version there.
  EXPECT_EQ(clsid[15], '4') << "a random (version 4) CLSID";

  const Hive cu = Hive::kCurrentUser;
  auto ns_value = f.reg.GetValue(cu, Manager(kRootId), "NamespaceCLSID");
  ASSERT_TRUE(ns_value);
  EXPECT_EQ(*ns_value, RegSz(clsid));
  // (38 + 1) units of two bytes each make 78.
  EXPECT_EQ(ns_value->data.size(), 78u) << "38 characters and the terminator";
  // Names such as UserSyncRoots are spelled out here instead of taken from the constants, so that
  // changing a constant by mistake fails the test.
  EXPECT_EQ(f.reg.GetValue(cu, Manager(kRootId) + "\\UserSyncRoots", kSid).value(), RegSz("/home/u/My Repo"));
  EXPECT_EQ(f.reg.GetValue(cu, Manager(kRootId), "Context").value(), RegBinary(rec.Context));
  EXPECT_EQ(f.reg.GetValue(cu, Class(clsid), "").value(), RegSz("Tavrel \u2014 My Repo"));
  EXPECT_EQ(f.reg.GetValue(cu, Class(clsid) + "\\Instance\\InitPropertyBag", "TargetFolderPath").value(),
            RegSz("/home/u/My Repo"));
  auto attrs = DwordOf(f.reg.GetValue(cu, Class(clsid) + "\\ShellFolder", "Attributes").value());
  ASSERT_TRUE(attrs);
  EXPECT_EQ(*attrs, kItemAttributes | kNotEnumeratedAttribute) << "a new item starts hidden";
  EXPECT_EQ(f.reg.GetValue(cu, Class(clsid), "System.IsPinnedToNameSpaceTree").value(), RegDword(0));
  // Registering writes no namespace entry; that is left to the step that shows the item.
  EXPECT_FALSE(f.reg.KeyExists(cu, NameSpace(clsid)).value());

  auto found = f.mgr.FindById(kRootId);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Record, rec);
  EXPECT_EQ((*found)->NamespaceCLSID, clsid);
  // Ids are compared as text: the digest in upper case is another id.
  std::string upper = kRootId;
  for (size_t i = upper.size() - 64; i < upper.size(); ++i) upper[i] = 'A';
  EXPECT_FALSE(f.mgr.FindById(upper).value().has_value());
}

TEST(SyncRootManager, ReRegistrationKeepsTheClsidAndTheVisibility) {
  ManagerFixture f;
  SyncRootRecord rec = SampleRecord(kRootId, "/home/u/Repo");
  auto first = f.mgr.Register(rec);
  ASSERT_TRUE(first) << first.error().Message();
  const std::string clsid = first->NamespaceCLSID;
  // The item is shown meanwhile, as the visibility step leaves it.
  const Hive cu = Hive::kCurrentUser;
  ASSERT_THAT(f.reg.SetValue(cu, Class(clsid) + "\\ShellFolder", "Attributes", RegDword(kItemAttributes)), IsOk());
  ASSERT_THAT(f.reg.SetValue(cu, Class(clsid), "System.IsPinnedToNameSpaceTree", RegDword(1)), IsOk());
  ASSERT_THAT(f.reg.CreateKey(cu, NameSpace(clsid)), IsOk());
  // The entry's default value names the root's id, which is how Unregister recognizes an entry as
  // its own.
  ASSERT_THAT(f.reg.SetValue(cu, NameSpace(clsid), "", RegSz(kRootId)), IsOk());

  rec.IconResource = "/opt/tavrel/other.ico,0";
  // An empty Context on the second registration takes the branch that deletes the stored value,
  // checked further down.
  rec.Context.clear();
  auto second = f.mgr.Register(rec);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->NamespaceCLSID, clsid);
  EXPECT_EQ(second->Record, rec);
  // One manager key and one class key show that the second call updated the item in place and left
  // no orphan behind.
  EXPECT_EQ(f.reg.SubKeys(cu, kSyncRootManagerKey).value(), std::vector<std::string>{kRootId});
  EXPECT_EQ(f.reg.SubKeys(cu, kClassesClsidKey).value(), std::vector<std::string>{clsid});
  EXPECT_EQ(f.reg.GetValue(cu, Class(clsid) + "\\ShellFolder", "Attributes").value(), RegDword(kItemAttributes));
  EXPECT_EQ(f.reg.GetValue(cu, Class(clsid), "System.IsPinnedToNameSpaceTree").value(), RegDword(1));
  EXPECT_TRUE(f.reg.KeyExists(cu, NameSpace(clsid)).value());
  EXPECT_FALSE(f.reg.GetValue(cu, Manager(kRootId), "Context")) << "a registration without a Context has none";

  // Another root gets an item of its own.
  const std::string other_id = "Tavrel!S-1-5-21-0-0-0-4242!" + std::string(64, 'b');
  auto other = f.mgr.Register(SampleRecord(other_id, "/home/u/Other"));
  ASSERT_TRUE(other);
  EXPECT_NE(other->NamespaceCLSID, clsid);
  auto all = f.mgr.CurrentSyncRoots();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The root ending in "a" is both registered first and first in the alphabet, so this order does
  // not tell which of the two the enumeration follows.
  EXPECT_EQ((*all)[0].Record.Id, kRootId);
  EXPECT_EQ((*all)[1].Record.Id, other_id);
}

TEST(SyncRootManager, UnregistrationRemovesTheItemWhole) {
  ManagerFixture f;
  const SyncRootRecord rec = SampleRecord(kRootId, "/home/u/Repo");
  auto reg = f.mgr.Register(rec);
  ASSERT_TRUE(reg);
  const std::string clsid = reg->NamespaceCLSID;
  const Hive cu = Hive::kCurrentUser;
  // Register leaves the item hidden, so the test itself adds the namespace entry that showing it
  // would create.
  ASSERT_THAT(f.reg.CreateKey(cu, NameSpace(clsid)), IsOk());
  ASSERT_THAT(f.reg.SetValue(cu, NameSpace(clsid), "", RegSz(kRootId)), IsOk());
  // Another program's item stays.
  const std::string foreign = "{00000000-1111-2222-3333-444444444444}";
  ASSERT_THAT(f.reg.CreateKey(cu, NameSpace(foreign)), IsOk());
  ASSERT_THAT(f.reg.SetValue(cu, NameSpace(foreign), "", RegSz("OneDrive")), IsOk());
  // A bookmark the user already had must survive, so the file is compared as a whole after the
  // removal.
  testing::WriteFile(f.bookmarks, "file:///home/u/Docs\n");
  // The label equals the class key's default value, from which Unregister takes the name it passes
  // to HideBookmark.
  ASSERT_TRUE(ShowBookmark(f.bookmarks, rec.Path, rec.DisplayNameResource).value());

  ASSERT_THAT(f.mgr.Unregister(kRootId), IsOk());
  EXPECT_FALSE(f.reg.KeyExists(cu, Manager(kRootId)).value());
  EXPECT_FALSE(f.reg.KeyExists(cu, Class(clsid)).value());
  EXPECT_FALSE(f.reg.KeyExists(cu, NameSpace(clsid)).value());
  EXPECT_TRUE(f.reg.KeyExists(cu, NameSpace(foreign)).value());
  EXPECT_EQ(testing::ReadFile(f.bookmarks), "file:///home/u/Docs\n");
  EXPECT_FALSE(f.mgr.FindById(kRootId).value().has_value());

  // Neither hive holds the id any more, so the second call reports not found, not access denied.
  auto again = f.mgr.Unregister(kRootId);
  ASSERT_FALSE(again);
  EXPECT_EQ(Win32ErrorOf(again.error()), win32::kErrorNotFound);

  // A fresh registration of the same root is a new item.
  auto fresh = f.mgr.Register(rec);
  ASSERT_TRUE(fresh);
  // The CLSID was remembered only in the manager key; with that key deleted, Register has nothing
  // to keep and draws a new one.
  EXPECT_NE(fresh->NamespaceCLSID, clsid);
}

TEST(SyncRootManager, MachineRegistrationsListForTheirUsers) {
  ManagerFixture f;
  // The machine's hive is written as another registry's own.
  Registry machine(Registry::Files{f.reg.files().local_machine, f.dir / "unused.json"});
  const std::string mine = "Tavrel!S-1-5-21-0-0-0-4242!" + std::string(64, 'c');
  const std::string theirs = "Tavrel!S-1-5-21-0-0-0-7!" + std::string(64, 'd');
  ASSERT_THAT(machine.Edit(Hive::kCurrentUser,
                           [&](RegistryView& v) -> base::Status {
                             for (const auto& [id, sid] : {std::pair{mine, std::string(kSid)},
                                                           std::pair{theirs, std::string("S-1-5-21-0-0-0-7")}}) {
                               // Creating the subkey is relied on to create the manager key above
                               // it, where the next line stores a value.
                               TAVREL_TRY(v.CreateKey(Manager(id) + "\\UserSyncRoots"));
                               TAVREL_TRY(v.SetValue(Manager(id), "NamespaceCLSID",
                                                     RegSz("{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}")));
                               TAVREL_TRY(v.SetValue(Manager(id) + "\\UserSyncRoots", sid, RegSz("/srv/m")));
                             }
                             return base::Ok();
                           }),
              IsOk());
  ASSERT_TRUE(f.mgr.Register(SampleRecord(kRootId, "/home/u/Repo")));
  auto all = f.mgr.CurrentSyncRoots();
  ASSERT_TRUE(all) << all.error().Message();
  // Three registrations exist, but the one recorded for the SID ending in 7 has no root for this
  // user and is left out.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Where, Hive::kCurrentUser);
  EXPECT_EQ((*all)[1].Where, Hive::kLocalMachine);
  EXPECT_EQ((*all)[1].Record.Id, mine);
  EXPECT_EQ((*all)[1].Record.Path, "/srv/m");
  EXPECT_EQ((*all)[1].NamespaceCLSID, "{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}");
  EXPECT_EQ((*all)[1].Record.InSyncPolicy, 0u) << "missing properties read as zero";
  // The id is found in HKLM and not in HKCU, which gives access denied where an unknown id would
  // give not found.
  auto st = f.mgr.Unregister(mine);
  ASSERT_FALSE(st);
  EXPECT_EQ(Win32ErrorOf(st.error()), win32::kErrorAccessDenied);
}

TEST(SyncRootManager, InvalidRecordsAreRefused) {
  ManagerFixture f;
  struct Case {
    const char* what;
    SyncRootRecord rec;
  };
  SyncRootRecord no_id = SampleRecord("", "/r");
  SyncRootRecord slash_id = SampleRecord("Tavrel!a\\b", "/r");
  SyncRootRecord relative = SampleRecord(kRootId, "r");
  SyncRootRecord bad_provider = SampleRecord(kRootId, "/r");
  // The same GUID without braces has 36 characters and fails the length test.
  bad_provider.ProviderId = "6F1E4C3A-9B2D-4E58-A3C7-0D51F2B48E90";
  for (const auto& c : {Case{"empty id", no_id}, Case{"backslash in id", slash_id}, Case{"relative path", relative},
                        Case{"provider without braces", bad_provider}}) {
    auto r = f.mgr.Register(c.rec);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(Win32ErrorOf(r.error()), win32::kErrorInvalidParameter) << c.what;
  }
  // The records are refused before any edit starts, so even the hive's file has not been created.
  EXPECT_FALSE(std::filesystem::exists(f.reg.files().current_user));
}

TEST(SyncRootManager, RegSzTextStopsAtTheTerminator) {
  EXPECT_EQ(RegSzText(RegSz("abc")), "abc");
  // No terminator at all: the whole of the data is the text.
  EXPECT_EQ(RegSzText({kRegSz, std::string("a\0b\0", 4)}), "ab");
  // Text after the first terminator is ignored, so the "b" is lost.
  EXPECT_EQ(RegSzText({kRegSz, std::string("a\0\0\0b\0", 6)}), "a");
  // Three bytes: the half unit at the end is dropped and "a" remains.
  EXPECT_EQ(RegSzText({kRegSz, std::string("a\0b", 3)}), "a");
  EXPECT_EQ(RegSzText(RegDword(0x41)), "");
  EXPECT_TRUE(IsClsidText("{6f1e4c3a-9B2D-4E58-A3C7-0D51F2B48E90}"));
  // One digit short but with a second closing brace, the text still has 38 characters and the
  // right ends; it fails at index 36, where a digit is expected.
  EXPECT_FALSE(IsClsidText("{6F1E4C3A-9B2D-4E58-A3C7-0D51F2B48E9}}"));
  // Only the separator at index 9 is wrong.
  EXPECT_FALSE(IsClsidText("{6F1E4C3A+9B2D-4E58-A3C7-0D51F2B48E90}"));
}

}  // namespace
}  // namespace tavrel::winlayer
