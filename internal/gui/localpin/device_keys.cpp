// device_keys.cpp: the machine's facts, the device keys derived from them and
// the AES-256-GCM seal of the PIN under those keys.
#include <cerrno>
#include <climits>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "internal/gui/localpin/keys.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::localpin {

// Ties a PIN to this machine, account and folder. ReadMachine gathers the facts, DeviceKeys hashes
// them into an ordered list of keys, Seal encrypts under one key and Unseal tries the list until
// one authenticates. The order is part of the contract: the store seals under the first key and
// takes a non-zero KeyIndex as the sign that an older one was needed. DeviceKeys may create the
// identifier file, and the store calls it with its lock held. Wipe uses OPENSSL_cleanse because a
// compiler may drop a plain memset of a buffer that is about to die.
void Wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

namespace detail {

namespace {

// The same in every build: changing it would orphan every stored PIN.
constexpr std::string_view kSalt = "tavrel.local-pin.salt/1";
// The salt enters every derived key; an edit that changes its length fails the build here, one
// that keeps the length does not.
static_assert(kSalt.size() == 23);

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kDeviceIdBytes = 32;
constexpr size_t kMaxDeviceIdFile = 4096;

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte of the zeroed buffer is held back, so a truncated name is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  // pw_name points into buf, so the name is copied into the returned string before buf goes away.
  return found->pw_name != nullptr ? found->pw_name : "";
}

std::string FirstHardwareAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may be listed without an address, hence the null test; the AF_PACKET entries
    // are the ones that carry the link-layer address.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen == 0) continue;
    std::string out;
    for (int i = 0; i < ll->sll_halen; ++i) {
      if (i > 0) out.push_back(':');
      base::AppendLowerHex(out, std::string_view(reinterpret_cast<const char*>(&ll->sll_addr[i]), 1));
    }
    return out;
  }
  return {};
}

// The stored identifier, or a new one written owner-only when it is missing
// or empty; empty when it can be neither read nor written.
std::string DeviceId(const std::filesystem::path& root) {
  const std::filesystem::path path = root / kDeviceIdName;
  auto read = base::ReadFileLimited(path, kMaxDeviceIdFile);
  if (read) {
    std::string id(base::TrimSpace(*read));
    if (!id.empty()) return id;
  } else if (!base::IsNotExist(read.error())) {
    // A file that exists but cannot be read is not replaced: a new identifier would orphan a PIN
    // sealed with the old one. The caller then goes on without this binding.
    return {};
  }
  auto bytes = base::RandomBytes(kDeviceIdBytes);
  if (!bytes) return {};
  std::string id = base::LowerHex(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  base::AtomicWriteOptions style = base::StateFileStyle(".tmp-", "");
  // Harden works on the temporary file, before it takes the final name, so the identifier does not
  // appear there with wider access first.
  style.before_rename = [](const std::filesystem::path& temp) { return privatefile::Harden(temp); };
  // An identifier that was not stored is not handed out, since a key derived from it could not be
  // derived again at the next start.
  if (!base::WriteFileAtomic(path, id, style)) return {};
  return id;
}

DeviceKey Derive(const Machine& m, const std::string& identity, const std::filesystem::path& pin_path,
                 const std::string& binding) {
  // The order and the exact bytes of these parts define the key, so any change to them makes
  // stored PINs unreadable. The path is among them, which is why a record moved to another folder
  // no longer opens.
  std::string material = m.Host + identity + pin_path.native() + std::string(kSalt) + binding;
  DeviceKey key{};
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key.data());
  OPENSSL_cleanse(material.data(), material.size());
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

CipherCtx NewCipher() { return CipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

}  // namespace

}  // namespace detail

Machine ReadMachine() {
  Machine m;
  m.Host = detail::HostName();
  const uid_t uid = ::geteuid();
  m.UID = std::to_string(uid);
  m.UserName = detail::UserName(uid);
  m.HardwareAddress = detail::FirstHardwareAddress();
  return m;
}

namespace detail {

// For uid 1000 and user "dev" with both bindings present the order is uid with identifier, user
// with identifier, uid with address, user with address. The list is never empty, as there is at
// least one identity and a fallback binding; Setup and Verify rely on that when they call front().
std::vector<DeviceKey> DeviceKeys(const Machine& m, const std::filesystem::path& root) {
  std::vector<std::string> identities;
  if (const auto uid = base::TrimSpace(m.UID); !uid.empty()) identities.push_back("uid:" + std::string(uid));
  if (const auto user = base::TrimSpace(m.UserName); !user.empty()) identities.push_back("user:" + std::string(user));
  if (identities.empty()) identities.emplace_back("unknown-user");

  const std::filesystem::path pin_path = root / kFileName;
  const std::string device_id = DeviceId(root);
  std::vector<DeviceKey> keys;
  if (!device_id.empty()) {
    for (const auto& id : identities) keys.push_back(Derive(m, id, pin_path, device_id));
  }
  if (!m.HardwareAddress.empty()) {
    for (const auto& id : identities) keys.push_back(Derive(m, id, pin_path, m.HardwareAddress));
  }
  // With neither binding, the keys rest on the host, identity, path and salt alone.
  if (keys.empty()) {
    for (const auto& id : identities) keys.push_back(Derive(m, id, pin_path, ""));
  }
  return keys;
}

base::Result<std::string> Seal(const DeviceKey& key, std::string_view pin) {
  // Each call draws a new nonce, because GCM must not use one nonce twice under the same key and
  // the device key stays the same from PIN to PIN.
  std::string out = TAVREL_TRY(base::RandomBytes(kNonceBytes));
  // A 6-byte PIN gives 12 + 6 + 16 = 34 bytes. The resize comes before the pointers below are
  // taken, as it may move the buffer.
  out.resize(kNonceBytes + pin.size() + kTagBytes);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* sealed = nonce + kNonceBytes;
  CipherCtx ctx = NewCipher();
  int len = 0;
  int tail = 0;
  // The cipher is chosen first so that the nonce length can be set before key and nonce go in. The
  // tag exists only after the final call. GCM adds no padding, so the ciphertext is as long as the
  // PIN and the tag's place is known beforehand.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed, &len, reinterpret_cast<const unsigned char*>(pin.data()),
                        static_cast<int>(pin.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, sealed + pin.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail("encrypt local PIN: cipher failed");
  }
  std::string text = base::json::Base64Encode(out);
  OPENSSL_cleanse(out.data(), out.size());
  return text;
}

namespace {

base::Status OpenWith(const DeviceKey& key, std::string_view data, std::string& pin) {
  const auto* nonce = reinterpret_cast<const unsigned char*>(data.data());
  // Must come before the subtraction below, which is unsigned and would wrap for fewer than 28
  // bytes. Exactly 28 bytes means an empty body.
  if (data.size() < kNonceBytes + kTagBytes) return base::Fail("cipher: message authentication failed");
  const size_t body = data.size() - kNonceBytes - kTagBytes;
  pin.assign(body, '\0');
  CipherCtx ctx = NewCipher();
  int len = 0;
  int tail = 0;
  std::string tag(data.substr(kNonceBytes + body));
  // The update call already writes plaintext into pin, but the tag is checked only in the final
  // call, so the tag has to be set before it.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(pin.data()), &len, nonce + kNonceBytes,
                                    static_cast<int>(body)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(pin.data()) + len, &tail) == 1;
  if (ok) return base::Ok();
  // After a failed check pin may hold unauthenticated output, which must not reach the caller.
  Wipe(pin);
  return base::Fail("cipher: message authentication failed");
}

}  // namespace

base::Result<Opened> Unseal(const std::vector<DeviceKey>& keys, std::string_view text) {
  std::string data = TAVREL_TRY(base::json::Base64Decode(text));
  base::ScopeExit wipe_data([&] { Wipe(data); });
  if (data.size() < kNonceBytes) return base::Fail("encrypted PIN too short");
  // Returned as it stands only when keys is empty; otherwise the error of the last key tried
  // replaces it.
  base::Error last = base::Error::New("no device key");
  for (size_t i = 0; i < keys.size(); ++i) {
    Opened opened;
    auto st = OpenWith(keys[i], data, opened.PIN);
    if (st) {
      opened.KeyIndex = i;
      return opened;
    }
    last = st.error();
  }
  return base::Fail(last);
}

// An empty entry never matches, not even an empty stored PIN.
bool EqualSecret(std::string_view entry, std::string_view stored) {
  // Every byte is compared before deciding, so the time says nothing about
  // where an entry first differs.
  if (entry.empty() || entry.size() != stored.size()) return false;
  return CRYPTO_memcmp(entry.data(), stored.data(), entry.size()) == 0;
}

}  // namespace detail
}  // namespace tavrel::localpin
