#include "internal/sshconv/known_hosts.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::sshconv {
namespace {

constexpr size_t kMaxFile = 4 << 20;

std::vector<std::string_view> Fields(std::string_view line) { return base::SplitAt(line, " \t"); }

// OpenSSH's pattern rules: "*" any run, "?" one character, compared without
// regard to letter case (host names are case-insensitive).
bool Glob(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || (pat[p] != '*' && lower(pat[p]) == lower(s[i])))) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool HashedMatches(std::string_view hashed, std::string_view name) {
  // "|1|salt|hash"
  std::string_view rest = hashed.substr(3);
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base::json::Base64Decode(rest.substr(0, bar));
  auto want = base::json::Base64Decode(rest.substr(bar + 1));
  if (!salt || !want) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &len)) {
    return false;
  }
  return len == want->size() && CRYPTO_memcmp(mac, want->data(), len) == 0;
}

}  // namespace

base::Result<KnownHosts> KnownHosts::Load(const std::filesystem::path& path) {
  std::string text = TAVREL_TRY(base::ReadFileLimited(path, kMaxFile));
  return Parse(text, path.string());
}

base::Result<KnownHosts> KnownHosts::Parse(std::string_view text, std::string_view source) {
  KnownHosts kh;
  int number = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> f = Fields(line);
    if (f.empty() || f[0].front() == '#') continue;
    auto bad = [&](std::string_view why) { return base::Fail(base::Sprintf("%s line %d: %s", source, number, why)); };
    Entry e;
    size_t i = 0;
    if (f[0].front() == '@') {
      if (f[0] == "@cert-authority") continue;
      if (f[0] != "@revoked") return bad(base::Sprintf("unknown marker %q", f[0]));
      e.revoked = true;
      i = 1;
    }
    if (f.size() < i + 3) return bad("want names, key type and key");
    e.names = std::string(f[i]);
    e.type = std::string(f[i + 1]);
    if (e.names.starts_with("|") && !e.names.starts_with("|1|")) return bad("unknown hashed name form");
    auto blob = base::json::Base64Decode(f[i + 2]);
    if (!blob || blob->empty()) return bad("key is not base64");
    e.blob = std::move(*blob);
    kh.entries_.push_back(std::move(e));
  }
  return kh;
}

bool KnownHosts::NameMatches(const Entry& e, std::string_view name) {
  if (e.names.starts_with("|1|")) return HashedMatches(e.names, name);
  bool matched = false;
  std::string_view list = e.names;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view pat = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (pat.empty()) continue;
    if (pat.front() == '!') {
      if (Glob(pat.substr(1), name)) return false;  // a negation wins over every other pattern
      continue;
    }
    if (Glob(pat, name)) matched = true;
  }
  return matched;
}

HostKeyVerdict KnownHosts::Check(std::string_view name, std::string_view key_type, std::string_view key_blob) const {
  bool named = false, same = false;
  for (const Entry& e : entries_) {
    if (!NameMatches(e, name)) continue;
    bool key = e.type == key_type && e.blob == key_blob;
    if (e.revoked) {
      if (key) return HostKeyVerdict::kRevoked;
      continue;
    }
    named = true;
    if (key) same = true;
  }
  if (same) return HostKeyVerdict::kMatch;
  return named ? HostKeyVerdict::kChanged : HostKeyVerdict::kUnknown;
}

bool KnownHosts::Knows(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (!e.revoked && NameMatches(e, name)) return true;
  }
  return false;
}

std::optional<KnownHosts::Key> KnownHosts::FirstKey() const {
  for (const Entry& e : entries_) {
    if (!e.revoked) return Key{e.type, e.blob};
  }
  return std::nullopt;
}

}  // namespace tavrel::sshconv
