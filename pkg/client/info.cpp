// info.cpp: information reads of the helper, the revision value rule and the remote helper call.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/client/ssh.hpp"

namespace tavrel::client {
namespace {

// Turns the helper's info receipts into checked NativeInfoEntry values and runs the helper calls
// that may reach a server. NativeInfo and NativeTargetInfo both end in ParseNativeInfo, which
// takes its numbers through NativeRevisionValue. NativeRemoteInput refuses ssh URLs when no ssh
// command is set, and asks CheckTransportOfWorkingCopy about the working copy; those answers are
// kept in transport_, under transportMu_, with the metadata stamp they were read at. The constant
// is 2^53 - 1, so integers and doubles obey one limit within which a double is exact.
constexpr int64_t kMaxExactInteger = (int64_t{1} << 53) - 1;

// A missing member and one of another type both give an empty string; a caller that must tell them
// apart checks the type first, as ParseNativeInfoEntry does.
std::string StringMember(const base::json::Value& obj, std::string_view key) {
  const base::json::Value* v = detail::MemberFold(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// Null reads as 0 only when nullable is set, but a missing member fails either way. Whole numbers
// written as floats pass: 12.0 gives 12, while 12.5, -1 and 2^53 fail.
base::Result<int64_t> NativeRevisionValue(const Receipt& receipt, std::string_view field, bool nullable) {
  auto bad = [&] { return base::Fail(base::Errorf("native SVN: invalid %s receipt", field)); };
  if (!receipt.is_object()) return bad();
  auto it = receipt.find(std::string(field));
  if (it == receipt.end()) return bad();
  const base::json::Value& v = *it;
  if (v.is_null()) {
    if (nullable) return int64_t{0};
    return bad();
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Compared before the cast, so that 2^63 is refused instead of turning into a negative
    // revision.
    if (u > static_cast<uint64_t>(kMaxExactInteger)) return bad();
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0 || i > kMaxExactInteger) return bad();
    return i;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The range test must precede the cast, because converting a double that int64_t cannot hold
    // is undefined.
    if (!std::isfinite(d) || d < 0 || d > static_cast<double>(kMaxExactInteger) || std::floor(d) != d) return bad();
    return static_cast<int64_t>(d);
  }
  return bad();
}

base::Result<NativeInfoEntry> ParseNativeInfo(const Receipt& receipt) {
  const base::json::Value* entries = receipt.is_object() && receipt.contains("entries") ? &receipt["entries"] : nullptr;
  if (entries == nullptr || !entries->is_array() || entries->size() != 1) {
    return base::Fail("native info requires exactly one entry");
  }
  return ParseNativeInfoEntry((*entries)[0], false);
}

base::Result<NativeInfoEntry> ParseNativeInfoEntry(const base::json::Value& e, bool uncommitted) {
  if (!e.is_object()) return base::Fail("native info invalid entry");
  // The revision rule reads exact member names; receipts are read without
  // regard to letter case, so look the members up that way first.
  auto revision_of = [&](std::string_view key, bool nullable) -> base::Result<int64_t> {
    // If no member matches, this object stays empty and NativeRevisionValue refuses it, even for a
    // nullable key.
    Receipt one = base::json::Value::object();
    if (const base::json::Value* v = detail::MemberFold(e, key)) one[std::string(key)] = *v;
    return NativeRevisionValue(one, key, nullable);
  };
  NativeInfoEntry out;
  out.Revision = TAVREL_TRY(revision_of("revision", uncommitted));
  // The root of a checkout that was cut off is still incomplete and has no
  // last-changed revision yet (the helper writes null); refusing it would
  // leave every resumption of that checkout failing on its first step. Null
  // reads as 0, which every reader takes as unknown.
  out.LastChangedRev = TAVREL_TRY(revision_of("last_changed_rev", true));
  // Text members that are present must be texts (or null); a member of
  // another type does not decode.
  for (std::string_view key : {"path", "url", "repos_root_url", "repos_uuid", "kind"}) {
    const base::json::Value* v = detail::MemberFold(e, key);
    if (v != nullptr && !v->is_string() && !v->is_null()) {
      return base::Fail(base::Errorf("native info: member %q is not a text", key));
    }
  }
  out.Path = StringMember(e, "path");
  out.URL = StringMember(e, "url");
  out.ReposRootURL = StringMember(e, "repos_root_url");
  out.ReposUUID = StringMember(e, "repos_uuid");
  out.Kind = StringMember(e, "kind");
  // Missing and null texts have both become empty strings by now, so one test covers them. Path
  // alone may stay empty.
  if (out.URL.empty() || out.ReposRootURL.empty() || out.ReposUUID.empty() ||
      (out.Kind != "file" && out.Kind != "dir")) {
    return base::Fail("native info incomplete entry");
  }
  return out;
}

base::Result<NativeInfoEntry> ExecClient::NativeInfo(const base::Context& ctx, const std::string& root,
                                                     const std::string& rel) {
  std::vector<std::string> args = {"info", "--inspect-wc", root};
  if (!rel.empty()) {
    // By the usual convention this ends the options, so a name that begins with a dash is still
    // taken as a path.
    args.push_back("--");
    args.push_back(rel);
  }
  Receipt r = TAVREL_TRY(NativeRun(ctx, root, std::move(args)));
  return ParseNativeInfo(r);
}

// A target with "://" is looked up by URL; any other is a local path, whose root is the nearest
// folder upwards holding .svn. With /a/wc/.svn, the target /a/wc/src/x.c gives root /a/wc and rel
// src/x.c.
base::Result<NativeInfoEntry> ExecClient::NativeTargetInfo(const base::Context& ctx, const std::string& target) {
  if (target.find("://") != std::string::npos) {
    Receipt r = TAVREL_TRY(NativeRemoteInput(ctx, {}, std::nullopt, {"info", "--url", target}));
    return ParseNativeInfo(r);
  }
  std::string abs = target;
  if (!base::IsAbsPath(abs)) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return base::Fail(base::ErrnoError("getcwd", ec.value()));
    abs = base::JoinPath(cwd.string(), abs);
  }
  abs = base::CleanPath(abs);
  std::string root = abs;
  for (;;) {
    if (detail::IsDirNoFollow(base::JoinPath(root, ".svn"))) break;
    // Tested after the look, so "/" may itself be a root; without this exit the climb would never
    // end.
    if (root == "/") return base::Fail("native info target is not a working copy");
    root = std::filesystem::path(root).parent_path().string();
    if (root.empty()) root = "/";
  }
  std::optional<std::string> rel = detail::RelativeBelow(root, abs);
  std::string r = rel && *rel != "." ? *rel : std::string();
  return NativeInfo(ctx, root, r);
}

// A kept answer counts only while the stamp is unchanged and the look is younger than
// kTransportRecheck. Without a readable stamp the helper is asked each time and nothing is kept.
base::Status ExecClient::CheckTransportOfWorkingCopy(const base::Context& ctx, const std::string& wc) {
  constexpr size_t kMemoLimit = 64;
  const std::optional<MetadataStamp> before = ReadMetadataStamp(wc);
  bool ssh = false;
  bool known = false;
  if (before) {
    std::lock_guard lock(transportMu_);
    auto it = transport_.find(wc);
    if (it != transport_.end() && it->second.stamp == *before &&
        std::chrono::steady_clock::now() - it->second.looked < kTransportRecheck) {
      ssh = it->second.ssh;
      known = true;
    }
  }
  if (!known) {
    // Taken before the helper runs, so the answer's age includes the time spent looking.
    const auto looked = std::chrono::steady_clock::now();
    // The lock is not held here, so a slow helper does not block other threads that need
    // transport_.
    NativeInfoEntry info = TAVREL_TRY(NativeInfo(ctx, wc));
    ssh = IsSvnSSHURL(info.URL);
    // Kept only when nothing wrote the metadata while the helper looked.
    const std::optional<MetadataStamp> after = ReadMetadataStamp(wc);
    std::lock_guard lock(transportMu_);
    if (before && after && *before == *after) {
      // A full memo is emptied, not trimmed: the 65th working copy ends up stored alone, while one
      // already present is just overwritten.
      if (transport_.size() >= kMemoLimit && !transport_.count(wc)) transport_.clear();
      transport_[wc] = {*after, ssh, looked};
    } else {
      transport_.erase(wc);
    }
  }
  if (ssh) return base::Fail(std::string(kSSHTransportRefused));
  return base::Ok();
}

// Gives the present stamp only if transport_ holds a fresh answer for exactly that stamp, which
// CarryTransport later uses to recognise the entry.
std::optional<MetadataStamp> ExecClient::TransportKnownNow(const std::string& wc) {
  const std::optional<MetadataStamp> now = ReadMetadataStamp(wc);
  if (!now) return std::nullopt;
  std::lock_guard lock(transportMu_);
  auto it = transport_.find(wc);
  if (it == transport_.end() || it->second.stamp != *now ||
      std::chrono::steady_clock::now() - it->second.looked >= kTransportRecheck) {
    return std::nullopt;
  }
  return now;
}

// Moves a known answer to the stamp left by the client's own write, sparing the next check a
// helper run. The looked time stays, so carrying never extends an answer's life. An entry whose
// stamp is no longer from was replaced meanwhile and is left alone.
void ExecClient::CarryTransport(const std::string& wc, const MetadataStamp& from) {
  const std::optional<MetadataStamp> after = ReadMetadataStamp(wc);
  std::lock_guard lock(transportMu_);
  auto it = transport_.find(wc);
  if (it == transport_.end() || it->second.stamp != from) return;
  if (after) {
    it->second.stamp = *after;
  } else {
    transport_.erase(it);
  }
}

base::Result<Receipt> ExecClient::NativeRemoteInput(const base::Context& ctx, const std::string& wc,
                                                    const std::optional<std::string>& payload,
                                                    std::vector<std::string> args) {
  for (const std::string& a : args) {
    if (IsSvnSSHURL(a) && ssh_command().empty()) return base::Fail(std::string(kSSHTransportRefused));
  }
  // The working copy's URL matters only without a tunnel: with one, its
  // look would cost a helper run for nothing.
  const bool checked = !wc.empty() && ssh_command().empty();
  if (checked) TAVREL_TRY(CheckTransportOfWorkingCopy(ctx, wc));
  const bool own_write = checked && !args.empty() && (args[0] == "commit" || args[0] == "update");
  const std::optional<MetadataStamp> known = own_write ? TransportKnownNow(wc) : std::nullopt;
  base::Result<Receipt> r =
      NativeCommandInput(WithRemoteCommand(ctx), wc.empty() ? std::filesystem::path() : std::filesystem::path(wc),
                         timeout(), payload, std::move(args));
  // After a failed run the old stamp stays, so any change to the metadata forces a new look.
  if (r && known) CarryTransport(wc, *known);
  return r;
}

}  // namespace tavrel::client
