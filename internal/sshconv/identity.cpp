#include "internal/sshconv/identity.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::sshconv {
namespace {

// Larger than any private key; a bigger file is not one.
constexpr size_t kMaxKeyFile = 1 << 20;

base::Error Unreadable(base::Error cause) {
  return base::Error::WithPayload(IdentityFailure{IdentityProblem::kUnreadable}, cause.Message(), {cause});
}

// Reads into one buffer sized up front, so no partial copy of the key is
// left behind in memory freed by a reallocation.
base::Status ReadSecret(const std::filesystem::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Unreadable(base::ErrnoError("open", path.string(), errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(Unreadable(base::ErrnoError("stat", path.string(), e)));
  }
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxKeyFile) {
    ::close(fd);
    return base::Fail(Unreadable(base::Errorf("read %s: not a key file", path.string())));
  }
  out.assign(kMaxKeyFile + 1, '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(Unreadable(base::ErrnoError("read", path.string(), e)));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done > kMaxKeyFile) return base::Fail(Unreadable(base::Errorf("read %s: not a key file", path.string())));
  // Shrinking keeps the buffer in place; the tail is already zero.
  out.resize(done);
  return base::Ok();
}

}  // namespace

void Wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  // The capacity beyond size() may hold earlier bytes too.
  if (bytes.capacity() > bytes.size()) OPENSSL_cleanse(bytes.data() + bytes.size(), bytes.capacity() - bytes.size());
  bytes.clear();
}

Identity& Identity::operator=(Identity&& o) noexcept {
  if (this != &o) {
    if (key_) ssh_key_free(key_);
    key_ = o.key_;
    o.key_ = nullptr;
  }
  return *this;
}

Identity::~Identity() {
  if (key_) ssh_key_free(key_);
}

std::string Identity::type() const {
  if (!key_) return {};
  const char* name = ssh_key_type_to_char(ssh_key_type(key_));
  return name ? name : "";
}

base::Result<Identity> LoadIdentity(const std::filesystem::path& path) {
  std::string bytes;
  base::ScopeExit guard([&secret = bytes] { Wipe(secret); });
  TAVREL_TRY(ReadSecret(path, bytes));
  return ParseIdentity(bytes);
}

base::Result<Identity> ParseIdentity(std::string_view pem) {
  // libssh wants a terminated string; the copy is wiped like the file's bytes.
  std::string bytes(pem);
  base::ScopeExit guard([&secret = bytes] { Wipe(secret); });
  auto unparsable = [] {
    return base::Error::WithPayload(IdentityFailure{IdentityProblem::kUnparsable},
                                    "not an unencrypted OpenSSH private key");
  };
  if (bytes.find("-----BEGIN OPENSSH PRIVATE KEY-----") == std::string::npos) return base::Fail(unparsable());
  ssh_key key = nullptr;
  // No passphrase and no prompt: an encrypted key fails here.
  int rc = ssh_pki_import_privkey_base64(bytes.c_str(), nullptr, nullptr, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key) ssh_key_free(key);
    return base::Fail(unparsable());
  }
  return Identity(key);
}

base::Status RequireEd25519(const Identity& identity) {
  std::string type = identity.type();
  if (type == "ssh-ed25519") return base::Ok();
  return base::Fail(base::Error::WithPayload(IdentityFailure{IdentityProblem::kNotEd25519},
                                             base::Sprintf("identity key type %s is not ssh-ed25519", type)));
}

}  // namespace tavrel::sshconv
