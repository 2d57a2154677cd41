// sharegate.cpp: Argon2id verifiers over libargon2.
#include "pkg/sharegate/sharegate.hpp"

#include <argon2.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/random.hpp"

namespace tavrel::sharegate {
namespace {

constexpr uint32_t kPasses = 3;
constexpr uint32_t kMemoryKiB = 65536;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr size_t kMinPassword = 8;
constexpr size_t kMaxPassword = 1024;

std::string Unpadded(std::string_view bytes) {
  std::string text = base::json::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

base::Result<std::array<unsigned char, kSaltBytes>> ReadSalt(const RandomSource& source) {
  std::array<unsigned char, kSaltBytes> salt{};
  if (!source) {
    std::string bytes = TAVREL_TRY(base::RandomBytes(kSaltBytes));
    for (size_t i = 0; i < kSaltBytes; ++i) salt[i] = static_cast<unsigned char>(bytes[i]);
    return salt;
  }
  size_t filled = 0;
  while (filled < kSaltBytes) {
    const size_t n = TAVREL_TRY(source(std::span(salt).subspan(filled)));
    if (n == 0) return base::Fail(base::Sprintf("random source gave %d of %d salt bytes", filled, kSaltBytes));
    filled += std::min(n, kSaltBytes - filled);
  }
  return salt;
}

}  // namespace

const base::Error& ErrDenied() {
  static const base::Error err = base::Error::New("public share access denied");
  return err;
}

const base::Error& ErrPasswordMismatch() {
  static const base::Error err = base::Errorf("%w: password mismatch", ErrDenied());
  return err;
}

base::Result<std::string> HashPassword(std::string_view password, const RandomSource& source) {
  if (password.size() < kMinPassword || password.size() > kMaxPassword ||
      password.find('\0') != std::string_view::npos) {
    return base::Fail("public share password must contain 8 to 1024 bytes and no NUL");
  }
  const auto salt = TAVREL_TRY(ReadSalt(source));
  std::array<unsigned char, kKeyBytes> key{};
  const int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(),
                                   salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return base::Fail(std::string("argon2id: ") + argon2_error_message(rc));
  auto text = [](const auto& bytes) {
    return Unpadded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  return base::Sprintf("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", static_cast<int>(ARGON2_VERSION_13), kMemoryKiB, kPasses,
                       kLanes, text(salt), text(key));
}

}  // namespace tavrel::sharegate
