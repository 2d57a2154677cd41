// conversion.cpp: conversion root identity, the full working-copy inventory, its clean check and the bound empty checkout.
#include "pkg/client/conversion.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/road.hpp"

namespace tavrel::client {
namespace {

using base::json::Value;

// The decoder gives this one text for every defect, so a caller learns that the receipt is
// unusable but not which member was at fault.
constexpr std::string_view kIncomplete = "native SVN returned an incomplete conversion inventory";
constexpr std::string_view kFeatureConversion = "conversion_inventory_v1";

// Presence, type and length are tested in that order. The pointer is read only once the value is
// known to be a string, since get_ptr answers null for another type.
bool NonEmptyString(const Value& e, std::string_view key) {
  auto it = e.find(std::string(key));
  return it != e.end() && it->is_string() && !it->get_ptr<const std::string*>()->empty();
}

// Tests only that the member exists and has the boolean type; a member that is false passes as
// well as one that is true.
bool Boolean(const Value& e, std::string_view key) {
  auto it = e.find(std::string(key));
  return it != e.end() && it->is_boolean();
}

}  // namespace

// The explicit length 5 keeps the NUL and what follows it in the forbidden set; without it the
// literal would end after the colon. "../a" is already in clean form, so the prefix test has to
// refuse it, while "..a" is an ordinary name and passes. "d//b" fails only at the last comparison,
// because its clean form is "d/b".
bool IsInventoryPath(std::string_view p) {
  if (p == ".") return true;
  if (p.empty() || p.find_first_of(std::string_view("\\:\0\r\n", 5)) != std::string_view::npos) return false;
  if (p.front() == '/' || p == ".." || p.starts_with("../")) return false;
  return base::CleanPath(p) == p;
}

void to_json(Value& j, const ConversionInventoryEntry& e) {
  j = Value::object();
  j["path"] = e.Path;
  j["item"] = e.Item;
  j["props"] = e.Props;
  j["kind"] = e.Kind;
  j["depth"] = e.Depth;
  // The key is written even without a revision, as null, because ParseConversionInventory refuses
  // an entry that lacks it.
  j["revision"] = e.Revision ? Value(*e.Revision) : Value(nullptr);
  j["versioned"] = e.Versioned;
  j["copied"] = e.Copied;
  j["switched"] = e.Switched;
  j["file_external"] = e.FileExternal;
  j["wc_locked"] = e.WCLocked;
  j["conflicted"] = e.Conflicted;
}

// Reads back what to_json wrote and checks far less than ParseConversionInventory: empty texts,
// odd paths and duplicates are taken as they are. A missing required member throws instead of
// returning an error.
void from_json(const Value& j, ConversionInventoryEntry& e) {
  j.at("path").get_to(e.Path);
  j.at("item").get_to(e.Item);
  j.at("props").get_to(e.Props);
  j.at("kind").get_to(e.Kind);
  j.at("depth").get_to(e.Depth);
  const Value& rev = j.at("revision");
  e.Revision = rev.is_null() ? std::nullopt : std::optional<int64_t>(rev.get<int64_t>());
  j.at("versioned").get_to(e.Versioned);
  j.at("copied").get_to(e.Copied);
  j.at("switched").get_to(e.Switched);
  j.at("file_external").get_to(e.FileExternal);
  j.at("wc_locked").get_to(e.WCLocked);
  e.Conflicted = j.contains("conflicted") && j.at("conflicted").get<bool>();
}

void to_json(Value& j, const ConversionInventory& inv) {
  j = Value::object();
  j["entries"] = inv.Entries;
}

void from_json(const Value& j, ConversionInventory& inv) { j.at("entries").get_to(inv.Entries); }

// All or nothing: the first defect drops the entries gathered so far. Only the shape is judged
// here. A conflicted or modified object decodes normally and is left for CheckFullClean to refuse.
base::Result<ConversionInventory> ParseConversionInventory(const Value& r) {
  auto bad = [] { return base::Fail(std::string(kIncomplete)); };
  if (!r.is_object()) return bad();
  auto version = r.find("inventory_version");
  if (version == r.end() || !version->is_number() || *version != 1) return bad();
  auto remote = r.find("remote");
  if (remote == r.end() || !remote->is_boolean() || remote->get<bool>()) return bad();
  auto entries = r.find("entries");
  if (entries == r.end() || !entries->is_array() || entries->empty()) return bad();
  ConversionInventory out;
  std::set<std::string> seen;
  bool root = false;
  for (const Value& e : *entries) {
    if (!e.is_object()) return bad();
    // Types are settled for all members before any is read, since the get calls below would throw
    // on a wrong type.
    for (std::string_view key : {"versioned", "copied", "switched", "file_external", "wc_locked"}) {
      if (!Boolean(e, key)) return bad();
    }
    for (std::string_view key : {"path", "item", "props", "kind", "depth"}) {
      if (!NonEmptyString(e, key)) return bad();
    }
    auto rev = e.find("revision");
    // An absent revision is malformed, while null is a valid way to say that the object has none.
    if (rev == e.end()) return bad();
    std::optional<int64_t> revision;
    if (!rev->is_null()) {
      // Null is handled before this call because the reader with nullable set would turn it into
      // 0, and an object without a revision would look like one at revision 0.
      auto v = NativeRevisionValue(e, "revision", false);
      if (!v) return bad();
      revision = *v;
    }
    // The one optional flag: absent reads as false further down, but a present null or text is
    // refused.
    if (auto c = e.find("conflicted"); c != e.end() && !c->is_boolean()) return bad();
    ConversionInventoryEntry entry;
    // The entry is const, so indexing a missing key would be undefined; the checks above guarantee
    // that each key read here exists.
    entry.Path = e["path"].get<std::string>();
    entry.Item = e["item"].get<std::string>();
    entry.Props = e["props"].get<std::string>();
    entry.Kind = e["kind"].get<std::string>();
    entry.Depth = e["depth"].get<std::string>();
    entry.Revision = revision;
    entry.Versioned = e["versioned"].get<bool>();
    entry.Copied = e["copied"].get<bool>();
    entry.Switched = e["switched"].get<bool>();
    entry.FileExternal = e["file_external"].get<bool>();
    entry.WCLocked = e["wc_locked"].get<bool>();
    entry.Conflicted = e.contains("conflicted") && e["conflicted"].get<bool>();
    // The set keeps its own copy of the path, and the root test follows before the entry is moved
    // away, after which its path could no longer be relied on.
    if (!IsInventoryPath(entry.Path) || !seen.insert(entry.Path).second) return bad();
    root = root || entry.Path == ".";
    out.Entries.push_back(std::move(entry));
  }
  if (!root) return bad();
  return out;
}

// Stops at the first refusal, so the message concerns the earliest bad entry. The path rules are
// applied again because an inventory can also be filled by hand or by from_json, which do not
// check them.
base::Status ConversionInventory::CheckFullClean() const {
  std::set<std::string> seen;
  bool root = false;
  for (const ConversionInventoryEntry& e : Entries) {
    if (!IsInventoryPath(e.Path) || !seen.insert(e.Path).second) {
      return base::Fail("conversion inventory has an invalid path");
    }
    // Tested before the versioned split, so a flag refuses an unversioned object too, and a
    // conflicted file gets this message rather than the "not ready" one.
    if (e.Conflicted || e.Copied || e.Switched || e.FileExternal || e.WCLocked) {
      return base::Fail(base::Sprintf("working copy has unsupported conversion state: %s", e.Path));
    }
    if (e.Versioned) {
      // Depth counts for folders only: a file with depth "unknown" is ready, a folder with depth
      // "files" is not. The revision is tested for presence before it is dereferenced.
      const bool ready = e.Item == "normal" && (e.Props == "none" || e.Props == "normal") && e.Revision &&
                         *e.Revision >= 0 && (e.Kind == "dir" || e.Kind == "file") &&
                         (e.Kind != "dir" || e.Depth == "infinity");
      if (!ready) return base::Fail(base::Sprintf("working copy is not ready for conversion: %s", e.Path));
      // A versioned file at "." passes the loop without setting root and is refused after it.
      if (e.Path == "." && e.Kind == "dir") root = true;
      continue;
    }
    if (e.Path == "." || (e.Item != "ignored" && e.Item != "unversioned")) {
      return base::Fail(base::Sprintf("conversion inventory has an unsupported local object: %s", e.Path));
    }
  }
  // An inventory with no entries at all also ends here.
  if (!root) return base::Fail("conversion inventory is missing its versioned directory root");
  return base::Ok();
}

base::Result<ConversionRootInfo> ExecClient::InspectConversionRoot(const base::Context& ctx,
                                                                   const std::string& target) {
  return road_->InspectConversionRoot(ctx, target);
}

base::Result<ConversionRootInfo> ExecClient::HelperRoad::InspectConversionRoot(const base::Context& ctx,
                                                                               const std::string& target) {
  TAVREL_TRY(c_.NativeRequireFeature(ctx, kFeatureConversion));
  NativeInfoEntry info = TAVREL_TRY(c_.NativeTargetInfo(ctx, target));
  // The UUID is parsed only to validate it; the result carries the text as the helper gave it. The
  // URL of a file fails on its kind.
  if (info.Kind != "dir" || !base::Uuid::Parse(info.ReposUUID) || info.Revision < 0 || info.URL.empty()) {
    return base::Fail("conversion root identity is incomplete");
  }
  return ConversionRootInfo{info.URL, info.ReposUUID, info.Revision};
}

base::Result<ConversionRootInfo> ExecClient::CliRoad::InspectConversionRoot(const base::Context&, const std::string&) {
  return base::Fail("conversion root inspection requires native SVN");
}

base::Result<client::ConversionInventory> ExecClient::ConversionInventory(const base::Context& ctx,
                                                                          const std::string& wc) {
  return road_->ConversionInventory(ctx, wc);
}

base::Result<client::ConversionInventory> ExecClient::HelperRoad::ConversionInventory(const base::Context& ctx,
                                                                                      const std::string& wc) {
  TAVREL_TRY(c_.NativeRequireFeature(ctx, kFeatureConversion));
  // The working copy is both the child's folder and the inspected root. The receipt is read whole,
  // not streamed, so it has to fit the helper's 8 MiB output cap.
  Receipt r = TAVREL_TRY(
      c_.NativeRun(ctx, wc, {"status", "--inspect-wc", wc, "--depth", "infinity", "--conversion-inventory"}));
  return ParseConversionInventory(r);
}

base::Result<client::ConversionInventory> ExecClient::CliRoad::ConversionInventory(const base::Context&,
                                                                                   const std::string&) {
  return base::Fail("conversion inventory requires the native SVN helper");
}

namespace {
constexpr std::string_view kBoundCheckoutRefused = "bound sparse checkout requires native SVN and an explicit revision";
}  // namespace

base::Result<std::string> ExecClient::CheckoutDepthEmptyAt(const base::Context& ctx, const std::string& url,
                                                           const std::string& wc, int64_t revision) {
  return road_->CheckoutDepthEmptyAt(ctx, url, wc, revision);
}

// Arguments, features and the folder are checked in that order before the checkout command, so a
// refusal leaves the folder untouched.
base::Result<std::string> ExecClient::HelperRoad::CheckoutDepthEmptyAt(const base::Context& ctx, const std::string& url,
                                                                       const std::string& wc, int64_t revision) {
  if (!base::IsAbsPath(wc) || revision < 0) return base::Fail(std::string(kBoundCheckoutRefused));
  TAVREL_TRY(c_.NativeRequireFeature(ctx, kFeatureConversion));
  TAVREL_TRY(c_.NativeRequireFeature(ctx, "sparse_checkout_v1"));
  struct stat st;
  // lstat does not follow links, so a symbolic link to a folder is refused as well.
  if (::lstat(wc.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail("bound checkout requires the caller's existing ordinary directory");
  }
  const std::string admin = base::JoinPath(wc, ".svn");
  // Only ENOENT proves that there is no ".svn"; a permission error refuses just like an existing
  // one. errno is meaningful only after the failed call, which the order of the two tests ensures.
  if (::lstat(admin.c_str(), &st) == 0 || errno != ENOENT) {
    return base::Fail("bound checkout refuses an existing or unreadable working copy");
  }
  // The empty working-copy argument means no folder for the child and no lookup of a working
  // copy's URL, which this folder cannot answer before the checkout.
  Receipt r = TAVREL_TRY(c_.NativeRemoteInput(
      ctx, {}, std::nullopt,
      {"checkout", "--url", url, "--wc", wc, "--force", "--depth", "empty", "--revision", std::to_string(revision)}));
  // A checkout that landed at another revision is not the bound one asked
  // for, whatever else its receipt says.
  auto landed = NativeRevisionValue(r, "revision", false);
  if (!landed || *landed != revision) return base::Fail("bound checkout receipt names another revision");
  // Checks the conflicts and incoming changes too, and returns the receipt as JSON text.
  return CheckUpdateReceipt(r);
}

base::Result<std::string> ExecClient::CliRoad::CheckoutDepthEmptyAt(const base::Context&, const std::string&,
                                                                    const std::string&, int64_t) {
  return base::Fail(std::string(kBoundCheckoutRefused));
}

}  // namespace tavrel::client
