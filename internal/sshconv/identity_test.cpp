// identity_test.cpp: loading the one key a conversation offers, from keys ssh-keygen made.
#include "internal/sshconv/identity.hpp"

#include <gtest/gtest.h>

#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::sshconv {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

std::filesystem::path KeyGen(const TempDir& dir, const std::string& type, const std::string& pass = "") {
  std::filesystem::path p = dir / ("id_" + type + (pass.empty() ? "" : "_enc"));
  std::vector<std::string> cmd = {"ssh-keygen", "-q", "-t", type, "-N", pass, "-C", "test", "-f", p.string()};
  if (type == "rsa") cmd.insert(cmd.end(), {"-b", "2048"});
  auto r = svntest::RunCommandOk(cmd);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return p;
}

TEST(LoadIdentity, ParsesOpenSSHKeysOfAnyType) {
  TempDir dir;
  auto ed = LoadIdentity(KeyGen(dir, "ed25519"));
  ASSERT_TRUE(ed.has_value()) << ed.error().Message();
  EXPECT_EQ(ed->type(), "ssh-ed25519");
  EXPECT_THAT(RequireEd25519(*ed), IsOk());

  auto rsa = LoadIdentity(KeyGen(dir, "rsa"));
  ASSERT_TRUE(rsa.has_value()) << rsa.error().Message();
  EXPECT_EQ(rsa->type(), "ssh-rsa");
  auto st = RequireEd25519(*rsa);
  EXPECT_THAT(st, FailsWith("identity key type ssh-rsa is not ssh-ed25519"));
  ASSERT_NE(base::As<IdentityFailure>(st.error()), nullptr);
  EXPECT_EQ(base::As<IdentityFailure>(st.error())->problem, IdentityProblem::kNotEd25519);
}

TEST(LoadIdentity, TellsUnreadableFromUnparsable) {
  TempDir dir;
  WriteFile(dir / "junk", "not a key\n");
  WriteFile(dir / "pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl x\n");
  struct Case {
    std::filesystem::path path;
    IdentityProblem want;
  } cases[] = {
      {dir / "missing", IdentityProblem::kUnreadable},
      {dir.path(), IdentityProblem::kUnreadable},  // a folder
      {dir / "junk", IdentityProblem::kUnparsable},
      {dir / "pub", IdentityProblem::kUnparsable},
      {KeyGen(dir, "ed25519", "secret-pass"), IdentityProblem::kUnparsable},  // encrypted
  };
  for (const auto& c : cases) {
    auto id = LoadIdentity(c.path);
    ASSERT_FALSE(id.has_value()) << c.path;
    const auto* f = base::As<IdentityFailure>(id.error());
    ASSERT_NE(f, nullptr) << id.error().Message();
    EXPECT_EQ(f->problem, c.want) << c.path << ": " << id.error().Message();
  }
  auto missing = LoadIdentity(dir / "missing");
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST(Wipe, ZeroesTheWholeBuffer) {
  std::string s(100, 'k');
  s.resize(10);  // the tail still holds key bytes
  const char* data = s.data();
  Wipe(s);
  EXPECT_TRUE(s.empty());
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(data[i], '\0') << i;
}

}  // namespace
}  // namespace tavrel::sshconv
