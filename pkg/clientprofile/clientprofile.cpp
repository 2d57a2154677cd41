// clientprofile.cpp: the profile record, its rules and its file.
#include "pkg/clientprofile/clientprofile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientprofile/server_id.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::clientprofile {
namespace {

using base::CleanPath;
using base::IsAbsPath;
using base::TrimSpace;
using detail::ValidServerID;

constexpr size_t kMaxProfileBytes = 1 << 20;
constexpr base::Duration kMinSessionTimeout = std::chrono::minutes(1);
constexpr base::Duration kMaxSessionTimeout = std::chrono::hours(24);

// Judges the cleaned path, so a climb hidden inside counts: "a/../../b" becomes "../b" and is
// refused, and "a/.." becomes "." and names no document. The prefix test includes the slash, so a
// file called "..view.json" passes.
bool ValidViewPath(std::string_view view) {
  const std::string c = CleanPath(view);
  return c != "." && c != ".." && !IsAbsPath(c) && !c.starts_with("../");
}

// The members of the file; absent or null members leave the zero value, so
// that the rules, not the decoder, judge what is missing.
struct ProfileFile {
  // The two durations stay text here because Load parses them itself, each with its own error
  // message; until then the profile's duration fields are zero.
  Profile profile;
  std::string poll_interval;
  std::string session_timeout;
};

base::Result<ProfileFile> ReadMembers(const base::json::Value& v) {
  base::json::ObjectReader r(v, "json");
  ProfileFile f;
  Profile& p = f.profile;
  // Leaves the target as it was when the member is absent or null; a member of another type ends
  // ReadMembers with the reader's error.
  auto str = [&r](std::string_view key, std::string& into) -> base::Status {
    std::optional<std::string> s = TAVREL_TRY(r.OptionalString(key));
    if (s) into = std::move(*s);
    return base::Ok();
  };
  TAVREL_TRY(str("schema", p.Schema));
  TAVREL_TRY(str("server_id", p.ServerID));
  TAVREL_TRY(str("display_name", p.DisplayName));
  TAVREL_TRY(str("address", p.Address));
  TAVREL_TRY(str("client_id", p.ClientID));
  TAVREL_TRY(str("identity_file", p.IdentityFile));
  TAVREL_TRY(str("known_hosts", p.KnownHosts));
  std::optional<int64_t> port = TAVREL_TRY(r.OptionalInt("ssh_port"));
  if (port) p.SSHPort = *port;
  TAVREL_TRY(str("service_url", p.ServiceURL));
  TAVREL_TRY(str("service_working_copy", p.ServiceWC));
  TAVREL_TRY(str("relative_view_path", p.RelativeViewPath));
  TAVREL_TRY(str("cache_path", p.CachePath));
  TAVREL_TRY(str("poll_interval", f.poll_interval));
  TAVREL_TRY(str("session_timeout", f.session_timeout));
  // Must come after every read above: a member that was not asked for by now counts as unknown and
  // fails the file.
  TAVREL_TRY(r.Finish(/*strict=*/true));
  return f;
}

// Writes the same member names that ReadMembers asks for. The two must change together, since a
// name written here but not read there would make every stored profile fail to load.
std::string Encode(const Profile& p) {
  base::json::Value v = base::json::Value::object();
  v["schema"] = p.Schema;
  v["server_id"] = p.ServerID;
  v["display_name"] = p.DisplayName;
  v["address"] = p.Address;
  v["client_id"] = p.ClientID;
  v["identity_file"] = p.IdentityFile;
  v["known_hosts"] = p.KnownHosts;
  v["ssh_port"] = p.SSHPort;
  v["service_url"] = p.ServiceURL;
  v["service_working_copy"] = p.ServiceWC;
  v["relative_view_path"] = p.RelativeViewPath;
  v["cache_path"] = p.CachePath;
  v["poll_interval"] = base::FormatDuration(p.PollInterval);
  // A zero, negative or 30-minute time-out is left out and loads back as zero, for which
  // SVNTimeout gives the same 30 minutes.
  if (p.SessionTimeout > base::Duration::zero() && p.SessionTimeout != kDefaultSessionTimeout) {
    v["session_timeout"] = base::FormatDuration(p.SessionTimeout);
  }
  base::json::EncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = true;
  opts.trailing_newline = true;
  return base::json::Encode(v, opts);
}

}  // namespace

base::Status Profile::Validate() const {
  if (Schema != kSchema || !ValidServerID(ServerID)) {
    return base::Fail("client profile schema or server ID is invalid");
  }
  if (!base::Uuid::Parse(ClientID)) return base::Fail("client profile client ID must be UUID");
  // An empty path is not absolute, so this also catches a path that was never set.
  for (const std::string* p : {&IdentityFile, &KnownHosts, &ServiceWC, &CachePath}) {
    if (!IsAbsPath(*p)) return base::Fail("client profile paths must be absolute");
  }
  // SSHPort is 64 bits wide, so the range test sees the number as it was written: 4294967318 is
  // refused, not cut down to 22.
  if (SSHPort < 1 || SSHPort > 65535 || PollInterval <= base::Duration::zero() || TrimSpace(Address).empty() ||
      TrimSpace(ServiceURL).empty()) {
    return base::Fail("client profile transport is invalid");
  }
  if (!ValidViewPath(RelativeViewPath)) return base::Fail("client profile view path is invalid");
  return base::Ok();
}

base::Duration Profile::SVNTimeout() const {
  return SessionTimeout > base::Duration::zero() ? SessionTimeout : kDefaultSessionTimeout;
}

base::Status Store(const std::filesystem::path& path, const Profile& profile) {
  // Comes first, so an invalid profile neither creates a folder nor touches the file.
  TAVREL_TRY(profile.Validate());
  const std::string bytes = Encode(profile);
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, which stands for the current folder.
  if (dir.empty()) dir = ".";
  // The folder has to exist before the write, because the temporary file is created in it.
  TAVREL_TRY(privatefile::EnsureDir(dir));

  base::AtomicWriteOptions opts = base::StateFileStyle(".profile-");
  // The profile is owner-only before it shows under its name.
  opts.before_rename = [](const std::filesystem::path& temp) { return privatefile::Harden(temp); };
  opts.rename_separator = " ";
  return base::WriteFileAtomic(path, bytes, opts);
}

base::Result<Profile> Load(const std::filesystem::path& path) {
  // Opened apart from the read: a failed open (a missing file, a link, a
  // pipe or anything but a regular file) is returned as it is, while a
  // failed read counts as a broken profile.
  const base::UniqueFd fd = TAVREL_TRY(base::OpenRegularFile(path, base::FileLinks::kRefuse));

  // Only the first kMaxProfileBytes are read: a longer profile is cut off and
  // so fails to decode.
  auto data = base::ReadPrefix(fd.get(), path, kMaxProfileBytes);
  if (!data) return base::Fail(base::Errorf("decode client profile: %w", data.error()));

  // The first value decides decoding errors; only then does what follows it
  // count, so a broken object is reported as such even with junk after it.
  base::json::DecodeOptions first;
  first.max_bytes = kMaxProfileBytes;
  // Lets this pass succeed with anything after the first value, so that unknown or mistyped
  // members are reported ahead of trailing data.
  first.allow_trailing = true;
  auto value = base::json::Decode(*data, first);
  if (!value) return base::Fail(base::Errorf("decode client profile: %w", value.error()));
  auto members = ReadMembers(*value);
  if (!members) return base::Fail(base::Errorf("decode client profile: %w", members.error()));
  base::json::DecodeOptions whole;
  whole.max_bytes = kMaxProfileBytes;
  // The same bytes again, now without allow_trailing. The value itself has already decoded, so a
  // failure here is put down to what follows it. White space after the object is accepted.
  if (!base::json::Decode(*data, whole)) return base::Fail("client profile contains trailing data");

  Profile p = std::move(members->profile);
  auto poll = base::ParseDuration(TrimSpace(members->poll_interval));
  // A missing or null member arrives as empty text and fails here too; unlike the session
  // time-out, the poll interval has no default.
  if (!poll || *poll <= base::Duration::zero()) return base::Fail("client profile poll interval is invalid");
  p.PollInterval = *poll;

  const std::string_view session = TrimSpace(members->session_timeout);
  // Absent, null or blank leaves SessionTimeout at zero, the default.
  if (!session.empty()) {
    auto st = base::ParseDuration(session);
    // Both limits are allowed: "1m0s" and "24h0m0s" load, "59s" and "24h0m1s" do not.
    if (!st || *st < kMinSessionTimeout || *st > kMaxSessionTimeout) {
      return base::Fail("client profile session timeout is invalid");
    }
    p.SessionTimeout = *st;
  }
  // Has to follow the assignment of PollInterval, because Validate refuses an interval of zero.
  TAVREL_TRY(p.Validate());
  return p;
}

base::Result<base::Duration> NormalizeSessionTimeout(int64_t minutes) {
  if (minutes == 0) return kDefaultSessionTimeout;
  // The range is checked before the conversion below, which multiplies the count and could
  // overflow for values near the ends of int64_t.
  if (minutes < 1 || minutes > kMaxSessionTimeoutMinutes) {
    return base::Fail(base::Sprintf("session timeout must be between 1 and %d minutes", kMaxSessionTimeoutMinutes));
  }
  return base::Duration(std::chrono::minutes(minutes));
}

}  // namespace tavrel::clientprofile
