// test_keys.hpp: key files made by OpenSSH's own ssh-keygen, and file modes,
// for the tests of the enrolment files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/sshconv/ed25519_key.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::deploy::testkeys {

// Writes an OpenSSH private key of the type (with a pass phrase when given)
// at path; the public half lands at path + ".pub".
inline void Keygen(const std::filesystem::path& path, const std::string& type, const std::string& pass = "") {
  base::ProcessSpec spec{.program = "/usr/bin/ssh-keygen",
                         .args = {"-q", "-t", type, "-N", pass, "-C", "test", "-f", path.string()}};
  base::RunResult r = base::Run(base::Context::Background(), spec, {});
  ASSERT_TRUE(r.err.has_value()) << r.err.error().Message();
  ASSERT_TRUE(r.exit.exited && r.exit.code == 0) << r.stderr_data;
}

// A fresh Ed25519 key from the system's secure source.
inline sshconv::Ed25519Key NewKey() {
  auto k = sshconv::Ed25519Key::Generate();
  EXPECT_TRUE(k.has_value());
  return k ? std::move(*k) : sshconv::Ed25519Key();
}

inline mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tavrel::deploy::testkeys
