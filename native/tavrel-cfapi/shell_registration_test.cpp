/*
 * Runs registration, removal and the evidence view against registry, notification and bookmark
 * files in temporary folders. The view's limits are tested on a bare environment, the calls that
 * change something on a mounted root. Those calls go through CaptureShellCall, which collects the
 * answer line and the evidence records, and the tests then compare these with what the registry
 * and the notification log hold.
 */
#include "native/tavrel-cfapi/shell_registration.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/desktop_bookmarks.hpp"
#include "internal/winlayer/registry.hpp"
#include "internal/winlayer/shell_notify.hpp"
#include "internal/winlayer/syncroot_manager.hpp"
#include "native/tavrel-cfapi/evidence.hpp"
#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "native/tavrel-cfapi/root_checks.hpp"
#include "native/tavrel-cfapi/testing/mounted_root.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cfapi {
namespace {

namespace cf = winlayer::cloudfiles;
namespace wl = winlayer;

// Used both for the environment and for RootId, so that the ids the tests compute equal those the
// code computes.
constexpr std::string_view kShellTestSid = "S-1-5-21-0-0-0-4242";

// Spelled out here so that expected texts do not depend on the encoder under test. The bytes are
// taken as unsigned, since a negative char would index outside the digits.
std::string ShellHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// Only names the files. The registry file appears with the first edit, which lets a test prove
// that a refused call never wrote.
ShellEnvironment ShellOf(const std::filesystem::path& dir) {
  return ShellEnvironment{wl::Registry({dir / "reg" / "HKCU.json", dir / "reg" / "HKLM.json"}),
                          wl::ShellNotifier(dir / "notify.log"), dir / "bookmarks", std::string(kShellTestSid)};
}

std::string RootId(std::string_view root) {
  std::string id;
  EXPECT_EQ(BuildSyncRootIdFor(kShellTestSid, root, &id), cf::kS_OK);
  return id;
}

// The policies are left at their defaults, which the view prints as 0.
wl::SyncRootRecord RecordFor(std::string id, std::string path, std::string context = "ctx") {
  wl::SyncRootRecord r;
  r.Id = std::move(id);
  r.Path = std::move(path);
  r.ProviderId = std::string(kProviderId);
  r.DisplayNameResource = "Tavrel \xE2\x80\x94 x";
  r.Context = std::move(context);
  return r;
}

// What one call wrote: its answer line and its standard error, with
// evidence switched on for the call.
struct Captured {
  int result = 0;
  std::string out;
  std::string err;
};

// Descriptor 2 and the environment belong to the whole process, so two captures must not run at
// the same time.
Captured CaptureShellCall(const std::function<int()>& call) {
  Captured c;
  tavrel::testing::TempDir tmp;
  base::UniqueFd out(open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  base::UniqueFd err(open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // The lowest number allowed is 3, which keeps the saved copy clear of the standard descriptors.
  base::UniqueFd saved_err(::fcntl(2, F_DUPFD_CLOEXEC, 3));
  // Held in an optional so that the variable can be put back before the function ends, right after
  // the call.
  std::optional<tavrel::testing::ScopedEnv> trace;
  trace.emplace("TAVREL_REGISTRATION_TRACE", "mutation");
  // Redirect returns the descriptor used until now, which is handed back once the call is over.
  int saved_out = LineWriter::Instance().Redirect(out.get());
  ::dup2(err.get(), 2);
  c.result = call();
  ::dup2(saved_err.get(), 2);
  LineWriter::Instance().Redirect(saved_out);
  trace.reset();
  // Closed only after both redirections are undone, so that nothing still writes to these
  // descriptors.
  out.Reset();
  err.Reset();
  c.out = tavrel::testing::ReadFile(tmp / "out");
  c.err = tavrel::testing::ReadFile(tmp / "err");
  return c;
}

// Expects one JSON document per line. A line that does not decode fails the test but is skipped,
// so the later records are still read.
std::vector<base::json::Value> ShellRecords(const std::string& err) {
  std::vector<base::json::Value> out;
  size_t at = 0;
  while (at < err.size()) {
    size_t nl = err.find('\n', at);
    // Leaving the loop matters here: npos + 1 wraps to 0 and would start again at the first
    // record.
    if (nl == std::string::npos) {
      ADD_FAILURE() << "a record without its line end";
      break;
    }
    auto v = base::json::Decode(std::string_view(err).substr(at, nl - at));
    EXPECT_TRUE(v.has_value());
    if (v) out.push_back(std::move(*v));
    at = nl + 1;
  }
  return out;
}

TEST(ShellRegistrationView, ContextSizesAndTheRegistrationWindow) {
  tavrel::testing::TempDir dir;
  const ShellEnvironment shell = ShellOf(dir.path());
  wl::SyncRootManager manager(shell.registry, {shell.user_sid, shell.bookmarks});
  const std::string root = "/srv/anchors/one";
  // 2147943568 is 0x80070490, the answer for an id that is not registered.
  EXPECT_EQ(CollectShellRegistration(shell, root), "{\"hr\":2147943568}");

  // 5000 bytes are over the limit of 4096, so the length is reported and the hex stays empty. The
  // registrations below reuse the id and replace this one.
  ASSERT_TRUE(manager.Register(RecordFor(RootId(root), root, std::string(5000, 'c'))).has_value());
  EXPECT_EQ(CollectShellRegistration(shell, root),
            "{\"hr\":0,\"provider_id_hex\":\"3a4c1e6f2d9b584ea3c70d51f2b48e90\",\"context_length\":5000,"
            "\"context_hex\":\"\",\"path_utf16_hex\":\"" +
                ShellHex(wl::Utf16Le(root)) + "\",\"hydration\":0,\"population\":0,\"insync\":0}");
  // Exactly at the limit, the context is still written out in full.
  ASSERT_TRUE(manager.Register(RecordFor(RootId(root), root, std::string(4096, 'c'))).has_value());
  EXPECT_NE(CollectShellRegistration(shell, root)
                .find("\"context_length\":4096,\"context_hex\":\"" + ShellHex(std::string(4096, 'c')) + "\""),
            std::string::npos);
  ASSERT_TRUE(manager.Register(RecordFor(RootId(root), root, "")).has_value());
  EXPECT_NE(CollectShellRegistration(shell, root).find("\"context_length\":0,\"context_hex\":\"\","),
            std::string::npos);

  // Registrations are listed in the order of their ids; these come before
  // "Tavrel!...". With 511 of them the root's is the 512th and still seen;
  // with 599 it is the 600th, beyond the window.
  auto add_others = [&](int from, int to) {
    // The keys are made straight in the registry, a whole batch in one edit. They hold no values,
    // yet the manager lists them, as the size check below confirms.
    ASSERT_TRUE(shell.registry
                    .Edit(wl::Hive::kCurrentUser,
                          [&](wl::RegistryView& v) -> base::Status {
                            for (int i = from; i < to; i++) {
                              char name[32];
                              // "O" sorts before "T", which puts each of these ahead of the root's
                              // id.
                              std::snprintf(name, sizeof name, "Other!%04d", i);
                              auto made = v.CreateKey(std::string(wl::kSyncRootManagerKey) + "\\" + name);
                              if (!made) return base::Fail(made.error());
                            }
                            return base::Ok();
                          })
                    .has_value());
  };
  // The upper bound is exclusive: 0 to 510 makes 511 keys, and the root's own registration is the
  // 512th.
  add_others(0, 511);
  auto listed = manager.CurrentSyncRoots();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 512u);
  // Being last in the list is what makes the root's registration the one at the edge of the
  // window.
  ASSERT_EQ(listed->back().Record.Id, RootId(root));
  // rfind with position 0 can match only at the start, so this checks the beginning of the answer.
  EXPECT_EQ(CollectShellRegistration(shell, root).rfind("{\"hr\":0,", 0), 0u);
  // Adds 88 more, 600 in all. The view gives up at the 513th with 2147942634, which is 0x800700ea.
  add_others(511, 599);
  EXPECT_EQ(CollectShellRegistration(shell, root), "{\"hr\":2147942634}");
  // An id that is not there at all is not found once the window is passed.
  EXPECT_EQ(CollectShellRegistration(shell, "/srv/anchors/two"), "{\"hr\":2147942634}");
}

class ShellRegistrationTest : public testing::MountedRootTest {
 protected:
  // Goes through the real command-line parser. Leaving out "visible" leaves out the option, which
  // is not the same as passing "0".
  Invocation ShellRegisterArgs(const std::string& folder, const std::string& identity, const char* visible = nullptr) {
    std::vector<std::string> args = {"shell-register",        "--root", folder, "--identity", identity, "--icon",
                                     "/opt/tavrel/tavrel.png"};
    if (visible) {
      args.push_back("--visible");
      args.push_back(visible);
    }
    auto inv = ParseInvocation(args, platform().socket());
    EXPECT_TRUE(inv.has_value());
    // A failed parse has already marked the test; the empty invocation only lets it run on without
    // reading a missing value.
    return inv.value_or(Invocation{});
  }

  std::vector<wl::SyncRootRegistration> Registrations() {
    wl::SyncRootManager manager(shell_.registry, {shell_.user_sid, shell_.bookmarks});
    auto all = manager.CurrentSyncRoots();
    EXPECT_TRUE(all.has_value());
    return all.value_or(std::vector<wl::SyncRootRegistration>{});
  }

  // The whole log since the fixture was built, so a test that expects one new notice has to
  // compare counts.
  std::vector<wl::ShellNotification> Notices() {
    auto n = wl::ReadShellNotifications(shell_.notifier.log());
    EXPECT_TRUE(n.has_value());
    return n.value_or(std::vector<wl::ShellNotification>{});
  }

  // Must stay declared before shell_, whose initialiser uses its path; members are built in the
  // order of their declaration.
  tavrel::testing::TempDir shell_dir_;
  ShellEnvironment shell_ = ShellOf(shell_dir_.path());
};

TEST_F(ShellRegistrationTest, RegistersTheRecordOnceAndAgainInPlace) {
  const std::string identity = "s1\x1fr1";
  // The platform's root gets the same identity that shell-register is given below.
  ASSERT_EQ(platform().RegisterSyncRoot(root(), {IdentityBytes(identity), "Tavrel", "1"}), cf::kS_OK);
  std::string clsid;
  // The first pass shows the item, the second has no option and hides it. The cast gives both list
  // elements one type, without which the list's type cannot be deduced.
  for (const char* visible : {"1", static_cast<const char*>(nullptr)}) {
    Invocation inv = ShellRegisterArgs(root(), identity, visible);
    auto c = CaptureShellCall([&] { return RunShellRegister(inv, platform(), shell_); });
    EXPECT_EQ(c.result, kExitOk);
    EXPECT_EQ(c.out, SuccessDocument("shell_visibility"));
    auto regs = Registrations();
    // Still one after the second pass: the same id is written over, not added again.
    ASSERT_EQ(regs.size(), 1u);
    const wl::SyncRootRecord& r = regs[0].Record;
    EXPECT_EQ(r.Id, RootId(root()));
    EXPECT_EQ(r.Path, root());
    EXPECT_EQ(r.ProviderId, "{6F1E4C3A-9B2D-4E58-A3C7-0D51F2B48E90}");
    EXPECT_EQ(r.DisplayNameResource, "Tavrel \xE2\x80\x94 root");
    EXPECT_EQ(r.IconResource, "/opt/tavrel/tavrel.png,0");
    EXPECT_EQ(r.Version, "1");
    EXPECT_EQ(r.HydrationPolicy, 1u);
    EXPECT_EQ(r.HydrationPolicyModifier, 0u);
    EXPECT_EQ(r.PopulationPolicy, 2u);
    EXPECT_EQ(r.InSyncPolicy, 0x00FFFFFFu);
    EXPECT_EQ(r.HardlinkPolicy, 0u);
    EXPECT_FALSE(r.AllowPinning);
    EXPECT_FALSE(r.ShowSiblingsAsGroup);
    // Five characters of two bytes each and a two-byte NUL make 12. The length is given because
    // the text holds NULs, and an octal escape ends after three digits, so "\0001" is a NUL and a
    // "1".
    EXPECT_EQ(r.Context, std::string("s\0001\000\037\000r\0001\000\000\000", 12));
    // Remembered from the first pass: registering again must keep the CLSID, because the item's
    // registry keys are named after it.
    if (clsid.empty()) clsid = regs[0].NamespaceCLSID;
    EXPECT_EQ(regs[0].NamespaceCLSID, clsid);
    EXPECT_TRUE(wl::IsClsidText(clsid));

    const std::string view = CollectShellRegistration(shell_, root());
    EXPECT_EQ(view,
              "{\"hr\":0,\"provider_id_hex\":\"3a4c1e6f2d9b584ea3c70d51f2b48e90\",\"context_length\":12,"
              "\"context_hex\":\"730031001f00720031000000\",\"path_utf16_hex\":\"" +
                  ShellHex(wl::Utf16Le(root())) + "\",\"hydration\":1,\"population\":2,\"insync\":16777215}");

    auto records = ShellRecords(c.err);
    std::vector<base::json::Value> shell_records;
    for (auto& rec : records) {
      // Records of other operations are left out, so the count below concerns the registration
      // alone.
      if (rec["operation"] == "shell_register") shell_records.push_back(rec);
    }
    ASSERT_EQ(shell_records.size(), 2u);
    EXPECT_EQ(shell_records[0]["phase"], "before");
    EXPECT_EQ(shell_records[1]["phase"], "after");
    for (auto& rec : shell_records) {
      EXPECT_EQ(rec["result"], 0);
      EXPECT_EQ(rec["input_identity_hex"], "730031001f00720031000000");
      EXPECT_EQ(rec["healthy"], true);
    }
    // Compared as text, so the evidence must carry the same fields in the same order as the view.
    EXPECT_EQ(base::json::Encode(shell_records[1]["shell"]), view);
  }
}

TEST_F(ShellRegistrationTest, RefusesFoldersThatAreNotOurRoots) {
  const std::filesystem::path plain = dir() / "plain";
  std::filesystem::create_directories(plain);
  std::filesystem::create_directories(std::filesystem::path(root()) / "sub");
  struct Case {
    std::string folder;
    HRESULT hr;
  };
  // The first folder lies under no sync root. The second lies inside one but is not the root
  // itself, hence the different code.
  const Case cases[] = {
      {plain.string(), HresultFromWin32(cf::kErrorCloudFileNotUnderSyncRoot)},
      {root() + "/sub", cf::kE_ACCESSDENIED},
  };
  for (const auto& c : cases) {
    Invocation inv = ShellRegisterArgs(c.folder, "s1\x1fr1", "1");
    auto out = CaptureShellCall([&] { return RunShellRegister(inv, platform(), shell_); });
    EXPECT_EQ(out.result, kExitFailed);
    EXPECT_EQ(out.out, FailureDocument("register_shell_root", c.hr)) << c.folder;
    // No evidence at all, not even a "before" record, since the checks come first.
    EXPECT_EQ(out.err, "") << c.folder;
  }
  EXPECT_TRUE(Registrations().empty());
  // The file is made by the first edit, so its absence shows that none took place.
  EXPECT_FALSE(std::filesystem::exists(shell_.registry.files().current_user));
}

TEST_F(ShellRegistrationTest, AnIdNeverMovesToAnotherFolder) {
  wl::SyncRootManager manager(shell_.registry, {shell_.user_sid, shell_.bookmarks});
  const std::string elsewhere = (dir() / "elsewhere").string();
  // Plants the conflict: the id belongs to root(), the recorded folder is another one.
  ASSERT_TRUE(manager.Register(RecordFor(RootId(root()), elsewhere)).has_value());
  const auto before = Registrations();

  Invocation inv = ShellRegisterArgs(root(), "s1\x1fr1");
  auto reg = CaptureShellCall([&] { return RunShellRegister(inv, platform(), shell_); });
  EXPECT_EQ(reg.out, FailureDocument("register_shell_root", cf::kE_ACCESSDENIED));
  EXPECT_EQ(reg.err, "");

  // The capture works with int, so the HRESULT is cast on the way in and back again for the
  // comparison.
  auto removed =
      CaptureShellCall([&] { return static_cast<int>(RemoveShellRegistration(platform(), shell_, root())); });
  EXPECT_EQ(static_cast<HRESULT>(removed.result), cf::kE_ACCESSDENIED);
  EXPECT_EQ(removed.err, "");
  auto after = Registrations();
  ASSERT_EQ(after.size(), 1u);
  // The whole record is compared, so a partial rewrite would show up too.
  EXPECT_EQ(after[0].Record, before[0].Record);
  EXPECT_TRUE(Notices().empty());
}

TEST_F(ShellRegistrationTest, RemovalOfARootWithoutRegistration) {
  auto c = CaptureShellCall([&] { return static_cast<int>(RemoveShellRegistration(platform(), shell_, root())); });
  EXPECT_EQ(static_cast<HRESULT>(c.result), cf::kS_OK);
  auto records = ShellRecords(c.err);
  // Both records are written even though there was nothing to remove.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["operation"], "shell_unregister");
  EXPECT_EQ(records[0]["phase"], "before");
  EXPECT_EQ(records[0]["result"], 0);
  EXPECT_EQ(records[1]["phase"], "after");
  // The evidence keeps the manager's not-found code, while the caller above got S_OK.
  EXPECT_EQ(records[1]["result"], 2147943568u);
  EXPECT_EQ(records[1]["shell"]["hr"], 2147943568u);
  // No notice either, as the folder looks the same to the shell as before.
  EXPECT_TRUE(Notices().empty());
}

TEST_F(ShellRegistrationTest, RemovalWithdrawsTheRegistrationAndTellsTheShell) {
  ASSERT_EQ(platform().RegisterSyncRoot(root(), {IdentityBytes("s1\x1fr1"), "Tavrel", "1"}), cf::kS_OK);
  Invocation inv = ShellRegisterArgs(root(), "s1\x1fr1", "1");
  ASSERT_EQ(CaptureShellCall([&] { return RunShellRegister(inv, platform(), shell_); }).result, kExitOk);
  const std::string display = Registrations().at(0).Record.DisplayNameResource;
  // The desktop line of a shown item goes with the registration.
  ASSERT_TRUE(wl::ShowBookmark(shell_.bookmarks, root(), display).has_value());
  // Showing the item may already have logged notices, so only the increase is checked below.
  const size_t notices = Notices().size();

  // The caller's path form is what the shell is told about.
  const std::string given = root() + "/";
  // The trailing slash does not change the id: the removal still finds the registration made for
  // root().
  auto c = CaptureShellCall([&] { return static_cast<int>(RemoveShellRegistration(platform(), shell_, given)); });
  EXPECT_EQ(static_cast<HRESULT>(c.result), cf::kS_OK);
  EXPECT_TRUE(Registrations().empty());
  // RemoveShellRegistration never touches the bookmarks itself; the line goes as part of the
  // manager's Unregister.
  EXPECT_EQ(tavrel::testing::ReadFile(shell_.bookmarks).find(wl::BookmarkUri(root())), std::string::npos);
  auto after = Notices();
  ASSERT_EQ(after.size(), notices + 1);
  EXPECT_EQ(after.back(), (wl::ShellNotification{wl::kShcneUpdateDir, wl::kShcnfPathW | wl::kShcnfFlush, given}));
  auto records = ShellRecords(c.err);
  ASSERT_EQ(records.size(), 2u);
  // The two records frame the change: the view still finds the registration before it and answers
  // not found after it.
  EXPECT_EQ(records[0]["shell"]["hr"], 0);
  EXPECT_EQ(records[1]["result"], 0);
  EXPECT_EQ(records[1]["shell"]["hr"], 2147943568u);
}

}  // namespace
}  // namespace tavrel::cfapi
