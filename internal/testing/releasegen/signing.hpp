// signing.hpp: Ed25519 release keys in the signify format, for making releases in tests.
//
// Package releasegen makes the releases the self-update tests read: signed
// channel envelopes and artifact manifests, bundles packed from this build
// tree's programs, hostile variants of each, and a distribution repository
// served by svnserve on loopback that holds them. This file holds the keys:
// the build's own test key (whose public half the test build trusts) and
// fresh keys a test makes for itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::releasegen {

class SigningKey {
 public:
  // A fresh key with a random key number.
  [[nodiscard]] static base::Result<SigningKey> Generate();
  // An unencrypted signify secret key file (signify -G -n).
  [[nodiscard]] static base::Result<SigningKey> LoadSignifySecret(const std::filesystem::path& path);
  // The key pair this build made for its tests (cmake/release_keys.cmake).
  // Fails when the build has none.
  [[nodiscard]] static base::Result<SigningKey> BuildTestKey();
  // The identifier the test build trusts the build test key under.
  static std::string BuildTestKeyID();

  // The public-key file: "untrusted comment: <comment>\n<base64>\n".
  std::string PublicKeyFile(std::string_view comment = "tavrel release public key") const;
  // The signify secret key file, unencrypted, as signify -G -n writes it.
  std::string SecretKeyFile() const;
  // The detached signature file of message; crlf writes CR LF line ends.
  std::string Sign(std::string_view message, bool crlf = false) const;

  const std::string& key_number() const { return key_number_; }
  // The same key under another key number: its signatures name that number.
  SigningKey WithKeyNumber(std::string key_number) const;

 private:
  SigningKey(std::string seed, std::string public_key, std::string key_number)
      : seed_(std::move(seed)), public_key_(std::move(public_key)), key_number_(std::move(key_number)) {}
  std::string seed_;        // 32 bytes
  std::string public_key_;  // 32 bytes
  std::string key_number_;  // 8 bytes
};

}  // namespace tavrel::releasegen
