// update.cpp: the update distribution block and its transport.
#include <algorithm>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/url.hpp"
#include "pkg/config/config.hpp"
#include "pkg/config/document.hpp"
#include "pkg/config/url.hpp"

namespace tavrel::config {
namespace {

// Accepts 1 to 128 bytes of ASCII letters, digits, '.', '_' and '-'. Blanks, slashes and non-ASCII
// letters are thus refused.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool HasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// The length is explicit because construction from a plain C string would stop at the NUL and
// leave it out of the set.
constexpr std::string_view kBlankOrBreak("\x20\t\r\n\0", 5);

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Trims the texts, fills in defaults and checks the results, returning the first failure in the
// order URL, component, identifiers, paths, program. It leaves SSH alone; a caller sets that
// afterwards and then calls ValidateTransport, as NewBlock does.
base::Result<UpdateConfig> NewUpdateConfig(std::string_view repo_url, std::string_view channel,
                                           std::string_view component, std::string_view platform,
                                           std::string_view state_path, std::string_view stage_root,
                                           std::string_view program) {
  UpdateConfig cfg;
  std::string_view url = base::TrimSpace(repo_url);
  while (url.ends_with('/')) url.remove_suffix(1);
  auto parts = base::SplitURL(url);
  // The test of parts must stay first, since the other conditions dereference it.
  if (!parts || parts->host.empty() ||
      (parts->scheme != "svn" && parts->scheme != "svn+ssh" && parts->scheme != "https")) {
    return base::Fail("config.update.repo_url: svn, svn+ssh or https URL required");
  }
  // A user name without a password is let through, as svn+ssh URLs commonly carry one.
  if (parts->has_password || parts->has_query || parts->has_fragment) {
    return base::Fail("config.update.repo_url: password, query and fragment are forbidden");
  }
  cfg.RepoURL = WithLowerScheme(url);

  cfg.Channel = std::string(base::TrimSpace(channel));
  if (cfg.Channel.empty()) cfg.Channel = "stable";
  cfg.Component = std::string(base::TrimSpace(component));
  if (cfg.Component.empty()) cfg.Component = "desktop";
  // Checked after the default is filled in, so an empty text passes, while "Desktop" fails the
  // exact comparison.
  if (cfg.Component != "desktop") {
    return base::Fail(base::Sprintf("config.update.component: desktop client requires %s", "desktop"));
  }
  cfg.Platform = std::string(base::TrimSpace(platform));
  if (cfg.Platform.empty()) cfg.Platform = kUpdatePlatform;
  if (!IsIdentifier(cfg.Channel)) return base::Fail(base::Sprintf("config.update.%s: invalid identifier", "channel"));
  if (!IsIdentifier(cfg.Platform)) return base::Fail(base::Sprintf("config.update.%s: invalid identifier", "platform"));

  cfg.StatePath = base::CleanPath(base::TrimSpace(state_path));
  cfg.StageRoot = base::CleanPath(base::TrimSpace(stage_root));
  // These two have no default. The test works on cleaned text, so "state" is refused.
  if (!base::IsAbsPath(cfg.StatePath) || !base::IsAbsPath(cfg.StageRoot)) {
    return base::Fail("config.update: state_path and stage_root must be absolute paths");
  }

  cfg.SVNProgram = std::string(base::TrimSpace(program));
  if (cfg.SVNProgram.empty()) cfg.SVNProgram = "svn";
  // Blanks inside the name are allowed, so a program path containing a space passes; CR, LF and
  // NUL do not.
  if (HasAny(cfg.SVNProgram, std::string_view("\r\n\0", 3))) return base::Fail("config.update: invalid program name");
  return cfg;
}

// Without an SSH profile, svn and https URLs pass and svn+ssh fails. A profile that is present is
// checked whatever the URL's scheme.
base::Status UpdateConfig::ValidateTransport() const {
  if (!SSH) {
    // The scheme is case-insensitive to the URL parser, so the pinned
    // transport must not be escapable by writing it in capitals.
    if (StartsWithFold(RepoURL, "svn+ssh://")) {
      return base::Fail("config.update.ssh: explicit pinned transport profile required");
    }
    return base::Ok();
  }
  const auto usable = [](std::string_view p) { return base::IsAbsPath(p) && !HasAny(p, kBlankOrBreak); };
  if (!usable(SSH->IdentityFile) || !usable(SSH->KnownHosts)) {
    return base::Fail("config.update.ssh: absolute identity and known_hosts paths without whitespace required");
  }
  // Port 0 and an empty HostName both pass; NewBlock treats them as unset and omits them from the
  // written block.
  if (SSH->Port < 0 || SSH->Port > 65535 || HasAny(SSH->HostName, kBlankOrBreak)) {
    return base::Fail("config.update.ssh: invalid host or port");
  }
  return base::Ok();
}

}  // namespace tavrel::config
