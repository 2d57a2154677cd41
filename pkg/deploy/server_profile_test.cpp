// server_profile_test.cpp: address forms, profile rules and the state folder.
#include "pkg/deploy/server_profile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::deploy {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;

TEST(SplitServerAddress, AcceptedFormsAndRefusals) {
  struct Case {
    std::string address, host, port, error;
  } cases[] = {
      {"example.org", "example.org", "22", ""},
      {"example.org:2222", "example.org", "2222", ""},
      {"10.0.0.1", "10.0.0.1", "22", ""},
      {"[::1]:2222", "::1", "2222", ""},
      {"[::1]", "::1", "22", ""},
      {"::1", "::1", "22", ""},
      {"fe80::1:2", "fe80::1:2", "22", ""},
      {"host:", "host", "", ""},  // the port is judged by the profile
      {"", "", "", "server address is required"},
      {"[not-ip]", "", "", "server address is invalid"},
      {":22", "", "", "server address is invalid"},
      {"a:b:c", "", "", "server address or port is invalid"},
  };
  for (const auto& c : cases) {
    auto r = SplitServerAddress(c.address);
    if (!c.error.empty()) {
      EXPECT_THAT(r, FailsWith(c.error)) << c.address;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.address << ": " << r.error().Message();
    EXPECT_EQ(r->host, c.host) << c.address;
    EXPECT_EQ(r->port, c.port) << c.address;
  }
  auto n = NormalizeServerAddress("  [::1]:65535 ");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->host, "::1");
  EXPECT_EQ(n->port, 65535);
  EXPECT_THAT(NormalizeServerAddress("host:0"), FailsWith("server port is invalid"));
  EXPECT_EQ(JoinHostPort("::1", "22"), "[::1]:22");
  EXPECT_EQ(JoinHostPort("example.org", "22"), "example.org:22");
}

TEST(ServerProfile, Validation) {
  struct Case {
    ServerProfile p;
    std::string error;
  } cases[] = {
      {{"home", "example.org:2222", "/k/known_hosts"}, ""},
      {{" home", "example.org", "/k/known_hosts"}, ""},  // judged trimmed
      {{"", "example.org", "/k"}, "server profile ID is invalid"},
      {{"a/b", "example.org", "/k"}, "server profile ID is invalid"},
      {{"..", "example.org", "/k"}, "server profile ID is invalid"},
      {{"a b", "example.org", "/k"}, "server profile ID is invalid"},
      {{"home", " example.org", "/k"}, "server address is invalid"},
      {{"home", "user@example.org", "/k"}, "server address is invalid"},
      {{"home", "example.org/x", "/k"}, "server address is invalid"},
      {{"home", "a:b:c", "/k"}, "server address or port is invalid"},
      {{"home", "example.org:0", "/k"}, "server port is invalid"},
      {{"home", "example.org:65536", "/k"}, "server port is invalid"},
      {{"home", "example.org:", "/k"}, "server port is invalid"},
      {{"home", "example.org", ""}, "server known_hosts path must be absolute"},
      {{"home", "example.org", "  "}, "server known_hosts path must be absolute"},
      {{"home", "example.org", "rel/known_hosts"}, "server known_hosts path must be absolute"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_THAT(c.p.Validate(), IsOk()) << c.p.ID << " " << c.p.Address;
    } else {
      EXPECT_THAT(c.p.Validate(), FailsWith(c.error)) << c.p.ID << " " << c.p.Address;
    }
  }
}

TEST(ProfileStateRoot, CreatesOwnerOnlyFolderNamedPortably) {
  TempDir dir;
  ServerProfile p{"home:1", "example.org", "/k/known_hosts"};
  auto folder = ProfileStateRoot(dir / "state", p);
  ASSERT_TRUE(folder.has_value()) << folder.error().Message();
  EXPECT_EQ(*folder, dir / "state" / "home+3A1");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // An existing folder is re-secured, its content left alone.
  ASSERT_EQ(::chmod(folder->c_str(), 0755), 0);
  ASSERT_TRUE(ProfileStateRoot(dir / "state", p).has_value());
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_THAT(ProfileStateRoot("relative", p), FailsWith("server state root must be absolute"));
  EXPECT_THAT(ProfileStateRoot(dir / "x", ServerProfile{"home", "a b", "/k"}), FailsWith("server address is invalid"));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

}  // namespace
}  // namespace tavrel::deploy
