// The registry of recovery receipts: the receipt's file form, receipts
// that never change once written, listings that drop what is past its grace,
// and the refusals of a damaged folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/recoverykit/test_support.hpp"

namespace tavrel::recoverykit {
namespace {

using namespace testsupport;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
namespace fs = std::filesystem;

constexpr std::string_view kOtherOperation = "9b2e4d6f-8a1c-4e3b-b5d7-0f9a2c4e6b81";
constexpr std::string_view kThirdOperation = "3c5e7a9b-1d2f-4b4d-8e6f-a0b1c2d3e4f5";

RegistryEntry Entry(std::string_view operation, std::string_view grace) {
  RegistryEntry e;
  e.Schema = "tavrel.recovery-registry/v1";
  e.OperationID = operation;
  e.ServerID = "home";
  e.ServerName = "Home server";
  e.KitPath = "/data/recovery/" + std::string(operation) + ".tkr";
  e.ArchiveCount = 2;
  e.DownloadUntil = At("2026-02-01T00:00:00Z");
  e.AdminGraceUntil = At(grace);
  return e;
}

class RegistryTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Registry registry_{dir_ / "recovery"};
  const base::WallTime now_ = At("2026-03-01T00:00:00Z");
};

TEST_F(RegistryTest, PutWritesTheReceiptOnceAndNeverChangesIt) {
  RegistryEntry e = Entry(kOperation, "2026-04-01T00:00:00.5Z");
  ASSERT_THAT(registry_.Put(e), IsOk());
  const fs::path path = registry_.Root / (std::string(kOperation) + ".json");
  EXPECT_EQ(ReadFile(path), R"({
  "schema": "tavrel.recovery-registry/v1",
  "operation_id": "5f1c2a36-9d0e-4b7a-8c31-2e6f4d9a7b10",
  "server_id": "home",
  "server_name": "Home server",
  "kit_path": "/data/recovery/5f1c2a36-9d0e-4b7a-8c31-2e6f4d9a7b10.tkr",
  "archive_count": 2,
  "download_until": "2026-02-01T00:00:00Z",
  "admin_grace_until": "2026-04-01T00:00:00.5Z"
}
)");
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 07777, 0600u);
  struct stat folder {};
  ASSERT_EQ(::stat(registry_.Root.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  // The same receipt again succeeds without a write.
  ASSERT_THAT(registry_.Put(e), IsOk());
  struct stat again {};
  ASSERT_EQ(::stat(path.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);

  // Any difference, also only the contact, is a conflict; the first stays.
  const std::string before = ReadFile(path);
  RegistryEntry contact = e;
  contact.AdminContact = "admin@example.org";
  EXPECT_THAT(registry_.Put(contact), FailsWith("recovery registry entry conflicts with prior receipt"));
  RegistryEntry count = e;
  count.ArchiveCount = 3;
  EXPECT_THAT(registry_.Put(count), FailsWith("recovery registry entry conflicts with prior receipt"));
  EXPECT_EQ(ReadFile(path), before);

  // A contact, when there is one, is written between the kit and the count.
  RegistryEntry other = Entry(kOtherOperation, "2026-04-01T00:00:00Z");
  other.AdminContact = "admin@example.org";
  ASSERT_THAT(registry_.Put(other), IsOk());
  EXPECT_NE(ReadFile(registry_.Root / (std::string(kOtherOperation) + ".json"))
                .find("\"kit_path\": \"/data/recovery/" + std::string(kOtherOperation) +
                      ".tkr\",\n  \"admin_contact\": \"admin@example.org\",\n  \"archive_count\": 2,"),
            std::string::npos);
}

TEST_F(RegistryTest, PutRefusesInvalidReceipts) {
  const auto changed = [](std::function<void(RegistryEntry&)> f) {
    RegistryEntry e = Entry(kOperation, "2026-04-01T00:00:00Z");
    f(e);
    return e;
  };
  struct Case {
    RegistryEntry e;
    std::string error;
  };
  const std::vector<Case> cases = {
      {changed([](RegistryEntry& e) { e.Schema = "tavrel.recovery-registry/v2"; }),
       "recovery registry schema is invalid"},
      {changed([](RegistryEntry& e) { e.OperationID = "../x"; }), "recovery registry operation ID must be UUID"},
      {changed([](RegistryEntry& e) { e.ServerID.clear(); }), "recovery registry entry is invalid"},
      {changed([](RegistryEntry& e) { e.ServerName.clear(); }), "recovery registry entry is invalid"},
      {changed([](RegistryEntry& e) { e.KitPath = "kit.tkr"; }), "recovery registry entry is invalid"},
      {changed([](RegistryEntry& e) { e.ArchiveCount = -1; }), "recovery registry entry is invalid"},
      {changed([](RegistryEntry& e) { e.DownloadUntil.reset(); }), "recovery registry entry is invalid"},
      {changed([](RegistryEntry& e) { e.AdminGraceUntil = At("2026-01-31T00:00:00Z"); }),
       "recovery registry entry is invalid"},
  };
  for (const Case& c : cases) EXPECT_THAT(registry_.Put(c.e), FailsWith(c.error)) << c.error;
  EXPECT_FALSE(fs::exists(registry_.Root));
  EXPECT_THAT(Registry{"recovery"}.Put(Entry(kOperation, "2026-04-01T00:00:00Z")),
              FailsWith("recovery registry root must be absolute"));
}

// Receipts past their grace go at the next listing (their kits stay); the
// rest come back earliest grace end first; kits and folders are not
// receipts.
TEST_F(RegistryTest, ListKeepsCurrentReceiptsAndDeletesExpiredOnes) {
  auto empty = registry_.List(now_);
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty()) << "a missing folder lists nothing";

  ASSERT_THAT(registry_.Put(Entry(kOperation, "2026-05-01T00:00:00Z")), IsOk());
  ASSERT_THAT(registry_.Put(Entry(kOtherOperation, "2026-03-01T00:00:00Z")), IsOk());  // ends now
  ASSERT_THAT(registry_.Put(Entry(kThirdOperation, "2026-03-01T00:00:00.000000001Z")), IsOk());
  const fs::path kit = registry_.Root / (std::string(kOtherOperation) + ".tkr");
  WriteFile(kit, "not a receipt");
  fs::create_directory(registry_.Root / "folder.json");

  auto listed = registry_.List(now_);
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].OperationID, kThirdOperation);
  EXPECT_EQ((*listed)[1].OperationID, kOperation);
  EXPECT_FALSE(fs::exists(registry_.Root / (std::string(kOtherOperation) + ".json")));
  EXPECT_TRUE(fs::exists(kit));

  auto found = registry_.Find(kOperation, now_);
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(found->KitPath, "/data/recovery/" + std::string(kOperation) + ".tkr");
  auto gone = registry_.Find(kOtherOperation, now_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::IsNotExist(gone.error())) << gone.error().Message();
  EXPECT_THAT(registry_.Find("home", now_), FailsWith("recovery operation ID must be UUID"));
}

TEST_F(RegistryTest, StoredReceiptsAreReadLenientlyButMustBeValid) {
  ASSERT_THAT(registry_.Put(Entry(kOperation, "2026-05-01T00:00:00Z")), IsOk());
  const fs::path path = registry_.Root / (std::string(kOperation) + ".json");
  std::string text = ReadFile(path);
  // A member this version does not know is ignored.
  text.insert(text.rfind('}'), ",\n  \"note\": \"from a later version\"\n");
  WriteFile(path, text);
  auto listed = registry_.List(now_);
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_THAT(registry_.Put(Entry(kOperation, "2026-05-01T00:00:00Z")), IsOk());

  // A receipt under another operation's name, or one that is not a receipt,
  // fails every listing and lookup until it is removed.
  const fs::path misnamed = registry_.Root / (std::string(kOtherOperation) + ".json");
  fs::copy_file(path, misnamed);
  EXPECT_THAT(registry_.List(now_), FailsWith("stored recovery registry entry is invalid"));
  EXPECT_THAT(registry_.Find(kOperation, now_), FailsWith("stored recovery registry entry is invalid"));
  fs::remove(misnamed);
  WriteFile(misnamed, "{\"schema\": 1}");
  EXPECT_THAT(registry_.List(now_), FailsWith("stored recovery registry entry is invalid"));
  EXPECT_THAT(registry_.Put(Entry(kOtherOperation, "2026-05-01T00:00:00Z")),
              FailsWith("stored recovery registry entry is invalid"));
}

}  // namespace
}  // namespace tavrel::recoverykit
