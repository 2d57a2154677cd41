/*
 * Runs the shell-visibility and shell-hide-obsolete verbs against a registry, a bookmarks file and
 * a notification log that live in the test's folder. Some tests start the program through Run and
 * compare its exit code and whole answer; others call ApplyShellVisibility directly for its
 * HRESULT. A test usually registers a root, changes the registry with Edit or SetShown, takes a
 * Snapshot or an Expected copy, acts, and then compares the files byte for byte. The expected
 * state has to be taken before the act, because it is derived from the files as they stand at that
 * moment.
 */
#include "native/tavrel-cfapi/shell_visibility.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/desktop_bookmarks.hpp"
#include "internal/winlayer/syncroot_manager.hpp"
#include "internal/winlayer/user_sid.hpp"
#include "native/tavrel-cfapi/root_checks.hpp"
#include "native/tavrel-cfapi/testing/mounted_root.hpp"

namespace tavrel::cfapi {
namespace {

namespace cf = winlayer::cloudfiles;
namespace fs = std::filesystem;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using winlayer::Hive;
using winlayer::RegistryValue;
using winlayer::RegistryView;
using winlayer::RegSz;
using winlayer::RegDword;

// The dash is spelled as its three UTF-8 bytes. The space after \x94 also ends the hex escape,
// which would otherwise swallow a following hexadecimal digit.
constexpr std::string_view kEmDashName = "Tavrel \xE2\x80\x94 root";
// A line belonging to someone else, present from SetUp on, so that each comparison of the
// bookmarks also proves that the other lines survive.
constexpr std::string_view kOtherBookmark = "file:///home/someone/Music Music\n";
constexpr std::string_view kProviderId = "{6F1E4C3A-9B2D-4E58-A3C7-0D51F2B48E90}";
constexpr HRESULT kUnsupportedType = 0x8007065e;
constexpr HRESULT kNotFound = 0x80070002;
constexpr HRESULT kClassString = 0x800401F3;

std::string Key(std::string_view a, std::string_view b) { return std::string(a) + "\\" + std::string(b); }
std::string ClassKey(std::string_view clsid) { return Key(winlayer::kClassesClsidKey, clsid); }
std::string NamespaceKey(std::string_view clsid) { return Key(winlayer::kDesktopNameSpaceKey, clsid); }

// A file that does not exist reads as an empty one. Snapshots can therefore be taken before the
// first notification has created the log.
std::string ReadOrEmpty(const fs::path& p) { return fs::exists(p) ? ReadFile(p) : std::string(); }

// The files the shell verbs change, as bytes.
struct Snapshot {
  std::string hkcu;
  std::string bookmarks;
  std::string log;
  // Equality covers all three files, so one comparison proves that neither the registry nor the
  // bookmarks nor the log changed.
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// A sync root of this program (the mounted root) and a shell environment over
// files of the test, which the program started as a process uses too.
class ShellVisibilityTest : public testing::MountedRootTest {
 protected:
  void SetUp() override {
    MountedRootTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check the code below would go on without a mounted root.
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path shell = dir() / "shell";
    hkcu_ = shell / "data" / "tavrel" / "registry" / "HKCU.json";
    hklm_ = shell / "HKLM.json";
    bookmarks_ = shell / "config" / "gtk-3.0" / "bookmarks";
    log_ = shell / "notify.log";
    // The variables must be set before FromProcess builds the environment from them. A program
    // started later inherits them and so works on the same files as env_.
    setenv("XDG_DATA_HOME", (shell / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (shell / "config").c_str(), 1);
    setenv("TAVREL_REGISTRY_MACHINE", hklm_.c_str(), 1);
    setenv("TAVREL_SHELL_NOTIFY_LOG", log_.c_str(), 1);
    env_ = std::make_unique<ShellEnvironment>(ShellEnvironment::FromProcess());
    // These checks stop the test if the environment resolved to other paths, for example the real
    // user's registry, before anything is written.
    ASSERT_EQ(env_->registry.files().current_user, hkcu_);
    ASSERT_EQ(env_->notifier.log(), log_);
    ASSERT_EQ(env_->bookmarks, bookmarks_);
    WriteFile(bookmarks_, kOtherBookmark);
  }

  const ShellEnvironment& env() const { return *env_; }

  // The id is built from the user's SID and the root, so two roots of one user can be told apart
  // by it. A failure is recorded but does not stop the test; the id is then whatever the call left
  // in it.
  std::string IdOf(const std::string& root) {
    std::string id;
    EXPECT_EQ(BuildSyncRootIdFor(env_->user_sid, root, &id), cf::kS_OK);
    return id;
  }

  // Registers root with the shell as shell-register does; the item's CLSID.
  std::string Register(const std::string& root) {
    // Registering leaves the item unshown: no desktop namespace key exists afterwards. Tests that
    // need a shown item must call the verb or SetShown next.
    winlayer::SyncRootManager manager(env_->registry, {env_->user_sid, bookmarks_});
    winlayer::SyncRootRecord r;
    r.Id = IdOf(root);
    r.Path = root;
    r.ProviderId = kProviderId;
    r.DisplayNameResource = kEmDashName;
    r.IconResource = "/usr/share/icons/tavrel.ico,0";
    r.Version = "1";
    auto reg = manager.Register(r);
    EXPECT_THAT(reg, IsOk());
    // A failed registration yields an empty CLSID after the recorded failure, since a function
    // that returns a value cannot use a fatal assertion.
    return reg ? reg->NamespaceCLSID : std::string();
  }

  // The fatal assertion returns from this helper only, so the calling test goes on after a failed
  // edit, although it is already marked as failed.
  void Edit(const std::function<base::Status(RegistryView&)>& fn) {
    ASSERT_THAT(env_->registry.Edit(Hive::kCurrentUser, fn), IsOk());
  }

  // The registry the verb should leave: today's HKCU with fn applied by the
  // registry itself, compared with the real file byte for byte.
  std::string Expected(const std::function<base::Status(RegistryView&)>& fn) {
    const fs::path copy = dir() / "expected" / "HKCU.json";
    fs::create_directories(copy.parent_path());
    // Overwriting lets one test call this more than once, each time starting from the current HKCU
    // file. Called after the verb, it would copy the verb's own result and prove little.
    fs::copy_file(hkcu_, copy, fs::copy_options::overwrite_existing);
    winlayer::Registry expected({copy, hklm_});
    EXPECT_THAT(expected.Edit(Hive::kCurrentUser, fn), IsOk());
    return ReadFile(copy);
  }

  Snapshot Files() const { return {ReadOrEmpty(hkcu_), ReadOrEmpty(bookmarks_), ReadOrEmpty(log_)}; }

  std::vector<winlayer::ShellNotification> Notifications() const {
    auto n = winlayer::ReadShellNotifications(log_);
    EXPECT_THAT(n, IsOk());
    return n ? *n : std::vector<winlayer::ShellNotification>{};
  }

  // One bookmark is the URI, a space, the display name and a newline. The tests expect it after
  // the existing line, not in place of it.
  std::string BookmarkLine(const std::string& root) const {
    return winlayer::BookmarkUri(root) + " " + std::string(kEmDashName) + "\n";
  }

  // A value that cannot be read, or is no number, gives 0xFFFFFFFF, which differs from the flags
  // and attributes the tests compare with.
  uint32_t Dword(std::string_view key, std::string_view name) {
    auto v = env_->registry.GetValue(Hive::kCurrentUser, key, name);
    EXPECT_THAT(v, IsOk());
    if (!v) return 0xFFFFFFFF;
    auto n = winlayer::DwordOf(*v);
    return n ? *n : 0xFFFFFFFF;
  }

  // The state the verbs bring an item to, shown or hidden, written directly
  // (for roots that are not sync roots any more).
  void SetShown(const std::string& clsid, const std::string& id, const std::string& root) {
    // This goes past ApplyShellVisibility, which refuses a folder that is not a sync root. It also
    // writes no notification, so a test that starts from here still has an empty log.
    Edit([&](RegistryView& v) -> base::Status {
      TAVREL_TRY(v.CreateKey(NamespaceKey(clsid)));
      TAVREL_TRY(v.SetValue(NamespaceKey(clsid), "", RegSz(id)));
      TAVREL_TRY(v.SetValue(Key(ClassKey(clsid), winlayer::kShellFolderKey), winlayer::kAttributesValue,
                            RegDword(winlayer::kItemAttributes)));
      return v.SetValue(ClassKey(clsid), winlayer::kPinnedValue, RegDword(1));
    });
    ASSERT_THAT(winlayer::ShowBookmark(bookmarks_, root, kEmDashName), IsOk());
  }

  fs::path hkcu_, hklm_, bookmarks_, log_;
  std::unique_ptr<ShellEnvironment> env_;
};

// Showing and hiding through shell-visibility give this same answer, so the output alone does not
// tell which was done. The tests look at the files for that.
const std::string kShown = "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"shell_visibility\"}\n";
const std::string kHidden = "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"obsolete_shell_hidden\"}\n";

// The code and the HRESULT text are put in as given, and the whole output is compared. The
// spelling of the digits matters: "0x8007065e" matches only a lower-case answer.
std::string Failure(std::string_view code, std::string_view hr) {
  return "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":false,\"error\":\"" + std::string(code) + "\",\"hresult\":\"" +
         std::string(hr) + "\"}\n";
}

TEST_F(ShellVisibilityTest, ShowAndHideThroughTheProgram) {
  const std::string clsid = Register(root());
  const std::string id = IdOf(root());
  const std::string folder = Key(ClassKey(clsid), winlayer::kShellFolderKey);

  // A shown item has a namespace key whose default value is the sync root id, attributes without
  // the not-enumerated bit, and a pinned flag of 1. The copy is made before Run, while the item is
  // still unshown.
  const std::string shown = Expected([&](RegistryView& v) -> base::Status {
    TAVREL_TRY(v.CreateKey(NamespaceKey(clsid)));
    TAVREL_TRY(v.SetValue(NamespaceKey(clsid), "", RegSz(id)));
    TAVREL_TRY(v.SetValue(folder, winlayer::kAttributesValue, RegDword(winlayer::kItemAttributes)));
    return v.SetValue(ClassKey(clsid), winlayer::kPinnedValue, RegDword(1));
  });
  auto r = Run({"shell-visibility", "--root", root(), "--visible", "1"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kShown);
  EXPECT_EQ(ReadFile(hkcu_), shown);
  EXPECT_EQ(ReadFile(bookmarks_), std::string(kOtherBookmark) + BookmarkLine(root()));
  EXPECT_THAT(Notifications(), ::testing::ElementsAre(winlayer::ShellNotification{
                                   winlayer::kShcneMkdir, winlayer::kShcnfFlushNoWait, "::" + clsid}));
  // The namespace key must hold the default value and nothing else. A second value would make the
  // next call refuse the entry, as RefusedProofsWriteNothing shows.
  auto values = env().registry.Values(Hive::kCurrentUser, NamespaceKey(clsid));
  ASSERT_THAT(values, IsOk());
  EXPECT_THAT(*values, ::testing::ElementsAre(winlayer::RegistryEntry{"", RegSz(id)}));

  // Asking again for what is already so writes and notifies nothing.
  Snapshot before = Files();
  r = Run({"shell-visibility", "--root", root(), "--visible", "1"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kShown);
  EXPECT_EQ(Files(), before);

  // Starts from the shown registry that the previous calls left. Hiding removes the namespace key
  // but keeps the class key, adding the not-enumerated bit to the attributes and setting the flag
  // to 0, so the item can be shown again.
  const std::string hidden = Expected([&](RegistryView& v) -> base::Status {
    TAVREL_TRY(v.DeleteTree(NamespaceKey(clsid)));
    TAVREL_TRY(v.SetValue(folder, winlayer::kAttributesValue,
                          RegDword(winlayer::kItemAttributes | winlayer::kNotEnumeratedAttribute)));
    return v.SetValue(ClassKey(clsid), winlayer::kPinnedValue, RegDword(0));
  });
  r = Run({"shell-visibility", "--root", root(), "--visible", "0"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kShown);
  EXPECT_EQ(ReadFile(hkcu_), hidden);
  EXPECT_EQ(ReadFile(bookmarks_), kOtherBookmark);
  // The log only grows: entry 0 is still the one from showing, and the repeated show in between
  // added none, which leaves exactly two.
  auto n = Notifications();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[1], (winlayer::ShellNotification{winlayer::kShcneRmdir, winlayer::kShcnfFlushNoWait, "::" + clsid}));

  before = Files();
  r = Run({"shell-visibility", "--root", root(), "--visible", "0"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Files(), before);
}

TEST_F(ShellVisibilityTest, ProgramAnswersFailures) {
  // A sync root of this program that the shell does not know.
  auto r = Run({"shell-visibility", "--root", root(), "--visible", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Failure("shell_visibility", "0x80070005"));
  // An argument that cannot be understood ends with exit code 2 and its own error code, while a
  // refusal by the procedure, as above, ends with 1. Neither writes to the files.
  r = Run({"shell-visibility", "--root", root(), "--visible", "yes"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, Failure("shell_visibility_invalid", "0x80070057"));
  EXPECT_EQ(ReadOrEmpty(hkcu_), "");
  EXPECT_EQ(ReadFile(bookmarks_), kOtherBookmark);
  EXPECT_EQ(ReadOrEmpty(log_), "");
}

TEST_F(ShellVisibilityTest, OnlyTheRootOfOurSyncRootAndItsRegistration) {
  for (bool visible : {true, false}) {
    EXPECT_EQ(ApplyShellVisibility(platform(), env(), root(), visible), cf::kE_ACCESSDENIED) << visible;
  }
  Register(root());
  fs::create_directories(root() + "/inner");
  // The inner folder lies inside the sync root, but it is not its root. Being covered by the
  // registered root is not enough.
  EXPECT_EQ(ApplyShellVisibility(platform(), env(), root() + "/inner", true), cf::kE_ACCESSDENIED);
  const std::string outside = (dir() / "outside").string();
  fs::create_directories(outside);
  // Only failure is required here, not a particular code, for a folder that belongs to no sync
  // root.
  EXPECT_NE(ApplyShellVisibility(platform(), env(), outside, true), cf::kS_OK);
  // An error while looking up the key counts as "exists" through value_or(true), so a registry
  // that cannot be read does not pass for one without the key.
  EXPECT_FALSE(env().registry.KeyExists(Hive::kCurrentUser, winlayer::kDesktopNameSpaceKey).value_or(true));
}

// Every proof that fails leaves the registry, the bookmarks and the log as
// they were, showing and hiding alike.
TEST_F(ShellVisibilityTest, RefusedProofsWriteNothing) {
  // One way to spoil a good registration. The change is made after registering, and hr must come
  // back from showing and hiding alike.
  struct Case {
    const char* what;
    std::function<base::Status(RegistryView&, const std::string& clsid, const std::string& id)> mutate;
    HRESULT hr;
  };
  const std::string root_path = root();
  auto manager = [&](const std::string& id) { return Key(winlayer::kSyncRootManagerKey, id); };
  auto bag = [](const std::string& clsid) { return Key(ClassKey(clsid), winlayer::kInitPropertyBagKey); };
  // Writes a namespace entry with the given default value, so that a case can start from a proper
  // entry and then spoil one thing about it.
  auto entry = [](RegistryView& v, const std::string& clsid, RegistryValue value) -> base::Status {
    TAVREL_TRY(v.CreateKey(NamespaceKey(clsid)));
    return v.SetValue(NamespaceKey(clsid), "", std::move(value));
  };
  const std::vector<Case> cases = {
      {"display name without the em dash",
       [&](RegistryView& v, const std::string& c, const std::string&) -> base::Status {
         return v.SetValue(ClassKey(c), "", RegSz("Tavrel root"));
       },
       cf::kE_ACCESSDENIED},
      {"display name with a hyphen for the dash",
       [&](RegistryView& v, const std::string& c, const std::string&) -> base::Status {
         return v.SetValue(ClassKey(c), "", RegSz("Tavrel - root"));
       },
       cf::kE_ACCESSDENIED},
      {"target folder of another root",
       [&](RegistryView& v, const std::string& c, const std::string&) -> base::Status {
         // The registered path is a prefix of this one, so the case fails if the comparison stops
         // at the end of the shorter text.
         return v.SetValue(bag(c), winlayer::kTargetFolderPathValue, RegSz(root_path + "2"));
       },
       cf::kE_ACCESSDENIED},
      {"target folder without its terminator",
       [&](RegistryView& v, const std::string& c, const std::string&) -> base::Status {
         // The right path in UTF-16, but without the two zero bytes that RegSz adds. It is refused
         // as a mismatch, not as a malformed value.
         return v.SetValue(bag(c), winlayer::kTargetFolderPathValue, {winlayer::kRegSz, winlayer::Utf16Le(root_path)});
       },
       cf::kE_ACCESSDENIED},
      {"target folder of odd size",
       [&](RegistryView& v, const std::string& c, const std::string&) -> base::Status {
         // One extra byte leaves half a UTF-16 unit at the end. The size alone makes the value
         // invalid, so the answer differs from that of a wrong path.
         return v.SetValue(bag(c), winlayer::kTargetFolderPathValue, {winlayer::kRegSz, RegSz(root_path).data + "x"});
       },
       cf::kE_INVALIDARG},
      {"target folder with text after its terminator",
       [&](RegistryView& v, const std::string& c, const std::string&) -> base::Status {
         // The data is the right path, a terminator, "x" and another terminator. Reading up to the
         // first terminator would find a match, so the whole value has to be compared.
         return v.SetValue(bag(c), winlayer::kTargetFolderPathValue,
                           {winlayer::kRegSz, RegSz(root_path).data + winlayer::Utf16Le("x") + std::string(2, '\0')});
       },
       cf::kE_ACCESSDENIED},
      {"target folder larger than 2048 bytes",
       [&](RegistryView& v, const std::string& c, const std::string&) -> base::Status {
         // 1100 added characters are 2200 bytes in UTF-16, over the limit even before the path is
         // counted. The answer is the one for a bad size, not the one for another root's path.
         return v.SetValue(bag(c), winlayer::kTargetFolderPathValue, RegSz(root_path + std::string(1100, 'x')));
       },
       cf::kE_INVALIDARG},
      {"target folder as a number",
       [&](RegistryView& v, const std::string& c, const std::string&) -> base::Status {
         // A wrong type for the target folder is reported as an unsupported type, whereas a pinned
         // flag of the wrong type, further down, gives the invalid-argument code.
         return v.SetValue(bag(c), winlayer::kTargetFolderPathValue, RegDword(1));
       },
       kUnsupportedType},
      {"registered for another root",
       [&](RegistryView& v, const std::string&, const std::string& id) -> base::Status {
         return v.SetValue(Key(manager(id), winlayer::kUserSyncRootsKey), env().user_sid, RegSz("/elsewhere"));
       },
       cf::kE_ACCESSDENIED},
      {"CLSID text not braced",
       [&](RegistryView& v, const std::string&, const std::string& id) -> base::Status {
         return v.SetValue(manager(id), winlayer::kNamespaceClsidValue, RegSz("not-a-clsid"));
       },
       cf::kE_INVALIDARG},
      {"CLSID text braced but not hexadecimal",
       [&](RegistryView& v, const std::string&, const std::string& id) -> base::Status {
         // This text has the braces, length and dashes of a CLSID, so it passes the check on shape
         // that stops "not-a-clsid" and fails only when its digits are parsed, with another code.
         return v.SetValue(manager(id), winlayer::kNamespaceClsidValue,
                           RegSz("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"));
       },
       kClassString},
      {"class key gone",
       [&](RegistryView& v, const std::string& c, const std::string&) -> base::Status {
         return v.DeleteTree(ClassKey(c));
       },
       kNotFound},
      {"attributes gone",
       [&](RegistryView& v, const std::string& c, const std::string&) -> base::Status {
         // Missing attributes are a failure. A missing pinned flag is not:
         // AMissingPinnedFlagIsWritten expects it to be created.
         return v.DeleteValue(Key(ClassKey(c), winlayer::kShellFolderKey), winlayer::kAttributesValue);
       },
       kNotFound},
      {"pinned flag not a number",
       [](RegistryView& v, const std::string& c, const std::string&) -> base::Status {
         return v.SetValue(ClassKey(c), winlayer::kPinnedValue, RegSz("1"));
       },
       cf::kE_INVALIDARG},
      {"namespace entry with a second value",
       [&](RegistryView& v, const std::string& c, const std::string& id) -> base::Status {
         // The entry first gets the right id, so that the extra value is the only reason left for
         // refusing it.
         TAVREL_TRY(entry(v, c, RegSz(id)));
         return v.SetValue(NamespaceKey(c), "Extra", RegSz("x"));
       },
       cf::kE_ACCESSDENIED},
      {"namespace entry with a subkey",
       [&](RegistryView& v, const std::string& c, const std::string& id) -> base::Status {
         TAVREL_TRY(entry(v, c, RegSz(id)));
         TAVREL_TRY(v.CreateKey(Key(NamespaceKey(c), "Sub")));
         return base::Ok();
       },
       cf::kE_ACCESSDENIED},
      {"namespace entry of another program",
       [&](RegistryView& v, const std::string& c, const std::string&) -> base::Status {
         // The CLSID is this root's own, but the entry names another id. Owning the class key does
         // not give the right to remove or overwrite such an entry.
         return entry(v, c, RegSz("Other!id"));
       },
       cf::kE_ACCESSDENIED},
  };
  const std::string clsid = Register(root());
  const std::string id = IdOf(root());
  const std::string registered = ReadFile(hkcu_);
  for (const auto& c : cases) {
    for (bool visible : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (visible ? " (show)" : " (hide)"));
      // Each run starts again from the registered bytes, so the damage of one case cannot cause
      // the refusal of the next.
      WriteFile(hkcu_, registered);
      // Half of the runs start from the shown state, so that both have
      // something to change.
      if (!visible) SetShown(clsid, id, root());
      // The damage comes after SetShown, which would otherwise repair some of it, such as the
      // pinned flag or the namespace entry's default value. The snapshot follows both, so it holds
      // the spoiled state that must stay.
      Edit([&](RegistryView& v) { return c.mutate(v, clsid, id); });
      const Snapshot before = Files();
      EXPECT_EQ(ApplyShellVisibility(platform(), env(), root(), visible), c.hr);
      EXPECT_EQ(Files(), before);
      // SetShown added a bookmark in the hiding runs, and the refused call left it there. It is
      // taken out again for the next run.
      WriteFile(bookmarks_, kOtherBookmark);
    }
  }
}

TEST_F(ShellVisibilityTest, HidingAlsoFindsNamespaceEntriesOfTheId) {
  const std::string clsid = Register(root());
  const std::string id = IdOf(root());
  // A second item of the same root that only a namespace entry names (an
  // older registration's CLSID, say), shown.
  const std::string stray = "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
  // The stray item needs the same display name and target folder as the root's own, because hiding
  // proves these for each item it finds and would refuse the whole request otherwise.
  Edit([&](RegistryView& v) -> base::Status {
    TAVREL_TRY(v.CreateKey(Key(ClassKey(stray), winlayer::kInitPropertyBagKey)));
    TAVREL_TRY(v.SetValue(ClassKey(stray), "", RegSz(kEmDashName)));
    TAVREL_TRY(v.SetValue(Key(ClassKey(stray), winlayer::kInitPropertyBagKey), winlayer::kTargetFolderPathValue,
                          RegSz(root())));
    TAVREL_TRY(v.CreateKey(Key(ClassKey(stray), winlayer::kShellFolderKey)));
    return v.SetValue(Key(ClassKey(stray), winlayer::kShellFolderKey), winlayer::kAttributesValue,
                      RegDword(winlayer::kItemAttributes));
  });
  SetShown(stray, id, root());
  const auto stray_state = [&] {
    std::vector<winlayer::RegistryEntry> all;
    for (const auto& k : {ClassKey(stray), Key(ClassKey(stray), winlayer::kShellFolderKey), NamespaceKey(stray)}) {
      auto values = env().registry.Values(Hive::kCurrentUser, k);
      // A key that cannot be read adds no values, so the list also changes when one of the three
      // keys disappears.
      if (values) all.insert(all.end(), values->begin(), values->end());
    }
    return all;
  };
  const auto shown_stray = stray_state();

  // Showing looks only at the manager's CLSID.
  ASSERT_EQ(ApplyShellVisibility(platform(), env(), root(), true), cf::kS_OK);
  EXPECT_EQ(stray_state(), shown_stray);
  EXPECT_THAT(Notifications(), ::testing::ElementsAre(winlayer::ShellNotification{
                                   winlayer::kShcneMkdir, winlayer::kShcnfFlushNoWait, "::" + clsid}));

  ASSERT_EQ(ApplyShellVisibility(platform(), env(), root(), false), cf::kS_OK);
  // Both items end up hidden the same way, although the manager key names only the first CLSID.
  for (const auto& c : {clsid, stray}) {
    EXPECT_FALSE(env().registry.KeyExists(Hive::kCurrentUser, NamespaceKey(c)).value_or(true)) << c;
    EXPECT_EQ(Dword(Key(ClassKey(c), winlayer::kShellFolderKey), winlayer::kAttributesValue),
              winlayer::kItemAttributes | winlayer::kNotEnumeratedAttribute);
    EXPECT_EQ(Dword(ClassKey(c), winlayer::kPinnedValue), 0u);
  }
  auto n = Notifications();
  // One notification came from showing and two from hiding. The manager's CLSID is handled first
  // and the one found through the namespace entries after it.
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[1].item, "::" + clsid);
  EXPECT_EQ(n[2].item, "::" + stray);
  EXPECT_EQ(n[2].event, winlayer::kShcneRmdir);
  EXPECT_EQ(ReadFile(bookmarks_), kOtherBookmark);
}

TEST_F(ShellVisibilityTest, MachineAndUserNamingOneItemHandleItTwice) {
  const std::string clsid = Register(root());
  const std::string id = IdOf(root());
  // The machine's hive holds the same manager key (written through a
  // registry over that file, the only writer a read-only hive has).
  auto user = env().registry.Values(Hive::kCurrentUser, Key(winlayer::kSyncRootManagerKey, id));
  ASSERT_THAT(user, IsOk());
  // The test's HKLM file is passed as the current-user file of this second registry. Edits to its
  // current-user hive therefore land in the file that env_ reads as the machine's hive.
  winlayer::Registry machine({hklm_, dir() / "unused.json"});
  ASSERT_THAT(machine.Edit(Hive::kCurrentUser,
                           [&](RegistryView& v) -> base::Status {
                             const std::string key = Key(winlayer::kSyncRootManagerKey, id);
                             TAVREL_TRY(v.CreateKey(Key(key, winlayer::kUserSyncRootsKey)));
                             // Copying the user's values carries the namespace CLSID over too, so
                             // both hives lead to one item. The path under the user's SID lies in
                             // a subkey, not among these values, and is written separately.
                             for (const auto& e : *user) TAVREL_TRY(v.SetValue(key, e.name, e.value));
                             return v.SetValue(Key(key, winlayer::kUserSyncRootsKey), env().user_sid, RegSz(root()));
                           }),
              IsOk());
  for (bool visible : {true, false}) {
    ASSERT_EQ(ApplyShellVisibility(platform(), env(), root(), visible), cf::kS_OK);
  }
  auto n = Notifications();
  // Two calls give two notifications, not four: on its second handling the item is already in the
  // requested state and is not announced again.
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].event, winlayer::kShcneMkdir);
  EXPECT_EQ(n[1].event, winlayer::kShcneRmdir);
  // A machine entry for another root is refused, whatever the user's says.
  ASSERT_THAT(machine.Edit(Hive::kCurrentUser,
                           [&](RegistryView& v) {
                             return v.SetValue(Key(Key(winlayer::kSyncRootManagerKey, id), winlayer::kUserSyncRootsKey),
                                               env().user_sid, RegSz("/elsewhere"));
                           }),
              IsOk());
  EXPECT_EQ(ApplyShellVisibility(platform(), env(), root(), true), cf::kE_ACCESSDENIED);
}

TEST_F(ShellVisibilityTest, HidingRefusesMoreThan512NamespaceEntries) {
  Register(root());
  Edit([](RegistryView& v) -> base::Status {
    // The loop runs from 0 to 512 and so makes 513 entries, the last named {00000200-...}. None
    // carries this root's id, so entries of other items count towards the limit as well. A name is
    // 38 characters and fits the buffer with its terminator.
    for (int i = 0; i < 513; i++) {
      char name[40];
      std::snprintf(name, sizeof name, "{%08X-0000-4000-8000-000000000000}", i);
      TAVREL_TRY(v.CreateKey(NamespaceKey(name)));
      TAVREL_TRY(v.SetValue(NamespaceKey(name), "", RegSz("Other!id")));
    }
    return base::Ok();
  });
  const Snapshot before = Files();
  EXPECT_EQ(ApplyShellVisibility(platform(), env(), root(), false), cf::kE_INVALIDARG);
  EXPECT_EQ(Files(), before);
  // Showing does not look at namespace entries of other items.
  EXPECT_EQ(ApplyShellVisibility(platform(), env(), root(), true), cf::kS_OK);
}

TEST_F(ShellVisibilityTest, AMissingPinnedFlagIsWritten) {
  const std::string clsid = Register(root());
  Edit([&](RegistryView& v) { return v.DeleteValue(ClassKey(clsid), winlayer::kPinnedValue); });
  // The call must accept the missing flag and write 0, rather than take its absence for "already
  // hidden".
  ASSERT_EQ(ApplyShellVisibility(platform(), env(), root(), false), cf::kS_OK);
  EXPECT_EQ(Dword(ClassKey(clsid), winlayer::kPinnedValue), 0u);
  // Nothing was shown, so there was no item to tell the shell about.
  EXPECT_TRUE(Notifications().empty());
}

TEST_F(ShellVisibilityTest, ABookmarkRemovedByHandComesBackWhenShown) {
  Register(root());
  ASSERT_EQ(ApplyShellVisibility(platform(), env(), root(), true), cf::kS_OK);
  WriteFile(bookmarks_, kOtherBookmark);
  const std::string registry = ReadFile(hkcu_);
  ASSERT_EQ(ApplyShellVisibility(platform(), env(), root(), true), cf::kS_OK);
  // The registry was right already and keeps its bytes. The missing bookmark alone is enough to
  // count as a change, which is why a second notification follows.
  EXPECT_EQ(ReadFile(hkcu_), registry);
  EXPECT_EQ(ReadFile(bookmarks_), std::string(kOtherBookmark) + BookmarkLine(root()));
  // The desktop saw the item appear again.
  EXPECT_EQ(Notifications().size(), 2u);
}

// shell-hide-obsolete on a root whose folder is gone (it never was a sync
// root here; its registration stayed behind).
class ShellHideObsoleteTest : public ShellVisibilityTest {
 protected:
  void SetUp() override {
    ShellVisibilityTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    old_ = (dir() / "old").string();
    // The verb has to prove that the folder is gone, so these tests mean nothing where that proof
    // is impossible. The check comes before Register, so a skipped test leaves no registration
    // behind.
    if (ConfirmRootMissing(old_) != cf::kS_OK) {
      GTEST_SKIP() << "the temporary folder lies on a file system that cannot prove a folder gone";
    }
    clsid_ = Register(old_);
    id_ = IdOf(old_);
    // The item is put in the shown state directly, as old_ has no folder that ApplyShellVisibility
    // could accept as a sync root.
    SetShown(clsid_, id_, old_);
  }

  // The root stays old_ in each call and only the id varies, which lets a test offer ids that do
  // not belong to this root.
  testing::CfapiRun Hide(const std::string& id) {
    return Run({"shell-hide-obsolete", "--root", old_, "--registration-id", id});
  }

  std::string old_, clsid_, id_;
};

TEST_F(ShellHideObsoleteTest, HidesTheItemsOfAVanishedRoot) {
  // Taken in SetUp's shown state, before Hide runs. The result matches what shell-visibility
  // leaves when hiding a live root.
  const std::string hidden = Expected([&](RegistryView& v) -> base::Status {
    TAVREL_TRY(v.DeleteTree(NamespaceKey(clsid_)));
    TAVREL_TRY(v.SetValue(Key(ClassKey(clsid_), winlayer::kShellFolderKey), winlayer::kAttributesValue,
                          RegDword(winlayer::kItemAttributes | winlayer::kNotEnumeratedAttribute)));
    return v.SetValue(ClassKey(clsid_), winlayer::kPinnedValue, RegDword(0));
  });
  auto r = Hide(id_);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kHidden);
  EXPECT_EQ(ReadFile(hkcu_), hidden);
  EXPECT_EQ(ReadFile(bookmarks_), kOtherBookmark);
  EXPECT_THAT(Notifications(), ::testing::ElementsAre(winlayer::ShellNotification{
                                   winlayer::kShcneRmdir, winlayer::kShcnfFlushNoWait, "::" + clsid_}));
  // The registration itself stays.
  EXPECT_TRUE(env().registry.KeyExists(Hive::kCurrentUser, Key(winlayer::kSyncRootManagerKey, id_)).value_or(false));

  const Snapshot before = Files();
  r = Hide(id_);
  EXPECT_EQ(r.out, kHidden);
  EXPECT_EQ(Files(), before);

  // A vanished root the shell holds nothing of: nothing left to hide.
  const std::string never = (dir() / "never").string();
  // The id fits the path, but no manager key exists for it. Having nothing to hide is a success,
  // so repeating the verb does no harm.
  r = Run({"shell-hide-obsolete", "--root", never, "--registration-id", IdOf(never)});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kHidden);
  EXPECT_EQ(Files(), before);
}

TEST_F(ShellHideObsoleteTest, EachStepReportsItsOwnCode) {
  std::string upper = id_;
  // Only the part after the last "!" is raised to upper case. The id must match exactly, so a
  // difference in case alone is refused.
  for (size_t i = upper.rfind('!') + 1; i < upper.size(); i++) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const Snapshot before = Files();
  auto r = Hide(upper);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Failure("obsolete_shell_id", "0x80070005"));
  // A well-formed id of another root of the same user is refused too: the id has to be the one
  // built for the given path.
  r = Hide(IdOf(root()));
  EXPECT_EQ(r.out, Failure("obsolete_shell_id", "0x80070005"));

  // With the right id the first step passes, and the folder that now exists stops the verb at the
  // second. It is removed again because the later steps need the root to be missing.
  fs::create_directories(old_);
  r = Hide(id_);
  EXPECT_EQ(r.out, Failure("obsolete_shell_missing", "0x80070005"));
  fs::remove(old_);

  const std::string registered = ReadFile(hkcu_);
  Edit([&](RegistryView& v) { return v.SetValue(ClassKey(clsid_), "", RegSz("Tavrel old")); });
  const Snapshot foreign = Files();
  r = Hide(id_);
  EXPECT_EQ(r.out, Failure("obsolete_shell_binding", "0x80070005"));
  EXPECT_EQ(Files(), foreign);
  // Both values are read before either is compared: an unreadable name fails
  // with its read's answer although the target already differs.
  Edit([&](RegistryView& v) -> base::Status {
    // If the target were compared before the name was read, the answer would be 0x80070005 for
    // "/elsewhere". The unsupported-type code shows that the read of the name failed first.
    TAVREL_TRY(v.SetValue(ClassKey(clsid_), "", RegDword(7)));
    return v.SetValue(Key(ClassKey(clsid_), winlayer::kInitPropertyBagKey), winlayer::kTargetFolderPathValue,
                      RegSz("/elsewhere"));
  });
  r = Hide(id_);
  EXPECT_EQ(r.out, Failure("obsolete_shell_binding", "0x8007065e"));
  // Putting the registry bytes back undoes this test's own edits. The comparison that follows then
  // shows that the refused calls changed neither the bookmarks nor the log.
  WriteFile(hkcu_, registered);
  EXPECT_EQ(Files(), before);

  // Once one item is being hidden, a later item's refusal is a failure of
  // the hiding: here a second entry naming the id whose class key is not
  // this root's.
  const std::string foreign_clsid = "{11111111-2222-4333-8444-555555555555}";
  Edit([&](RegistryView& v) -> base::Status {
    TAVREL_TRY(v.CreateKey(NamespaceKey(foreign_clsid)));
    TAVREL_TRY(v.SetValue(NamespaceKey(foreign_clsid), "", RegSz(id_)));
    TAVREL_TRY(v.CreateKey(Key(ClassKey(foreign_clsid), winlayer::kInitPropertyBagKey)));
    // The name is a proper one, so the target folder is the only thing that marks this item as not
    // belonging to the root.
    TAVREL_TRY(v.SetValue(ClassKey(foreign_clsid), "", RegSz(kEmDashName)));
    return v.SetValue(Key(ClassKey(foreign_clsid), winlayer::kInitPropertyBagKey), winlayer::kTargetFolderPathValue,
                      RegSz("/somewhere/else"));
  });
  r = Hide(id_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Failure("obsolete_shell_visibility", "0x80070005"));
  // The first item stays hidden; the foreign entry is untouched.
  EXPECT_FALSE(env().registry.KeyExists(Hive::kCurrentUser, NamespaceKey(clsid_)).value_or(true));
  EXPECT_TRUE(env().registry.KeyExists(Hive::kCurrentUser, NamespaceKey(foreign_clsid)).value_or(false));
}

}  // namespace
}  // namespace tavrel::cfapi
