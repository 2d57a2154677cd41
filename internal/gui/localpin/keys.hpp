// keys.hpp: the device keys of a PIN store and the seal of the PIN under
// them; private to the store.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/localpin/localpin.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::localpin::detail {

using DeviceKey = std::array<unsigned char, 32>;

// The keys in the order they are tried, the preferred one first: one per
// identity with the device identifier (created in root when missing), then
// one per identity with the hardware address; one per identity without a
// binding when neither exists.
std::vector<DeviceKey> DeviceKeys(const Machine& m, const std::filesystem::path& root);

// Base64 of a fresh 12-byte nonce, the ciphertext and the 16-byte tag.
[[nodiscard]] base::Result<std::string> Seal(const DeviceKey& key, std::string_view pin);

struct Opened {
  std::string PIN;  // wiped by the holder
  size_t KeyIndex = 0;
};
// The first key that opens text wins; none: the last key's error.
[[nodiscard]] base::Result<Opened> Unseal(const std::vector<DeviceKey>& keys, std::string_view text);

bool EqualSecret(std::string_view entry, std::string_view stored);

}  // namespace tavrel::localpin::detail
