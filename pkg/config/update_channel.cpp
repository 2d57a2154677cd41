// update_channel.cpp: rewriting the update channel of config.json.
//
// The document is rewritten as a map of raw member values would be: members
// sorted by name, nested values re-indented but otherwise kept (numbers keep
// their text), so that members this code does not own survive unchanged.
#include <map>

#include "pkg/base/json.hpp"
#include "pkg/config/config.hpp"
#include "pkg/config/document.hpp"

namespace tavrel::config {
namespace {

namespace json = base::json;

// Member name to raw value; a name given twice keeps its last value, as a
// decoder into a map would. std::map orders by the names' bytes.
using RawObject = std::map<std::string, std::string>;

base::Result<RawObject> RawObjectOf(std::string_view text) {
  json::DecodeOptions opts;
  opts.max_bytes = text.size();
  RawObject out;
  for (auto& [name, raw] : TAVREL_TRY(json::RawMembers(text, opts))) out[std::move(name)] = std::move(raw);
  return out;
}

std::string EncodeString(std::string_view s) { return json::Encode(json::Value(std::string(s))); }

// The members as one compact object text, in the map's order.
std::string CompactObject(const RawObject& members) {
  std::string out = "{";
  for (const auto& [name, raw] : members) {
    if (out.size() > 1) out += ',';
    out += EncodeString(name);
    out += ':';
    out += raw;
  }
  out += '}';
  return out;
}

// The document: two-space indentation, a blank after each colon, HTML
// characters escaped, one line feed at the end.
base::Result<std::string> WriteDocument(const RawObject& members) {
  json::EncodeOptions layout;
  layout.indent = 2;
  layout.escape_html = true;
  std::string out = "{";
  for (const auto& [name, raw] : members) {
    out += out.size() == 1 ? "\n  " : ",\n  ";
    out += EncodeString(name);
    out += ": ";
    // Each value is laid out on its own and then shifted one level in. Line
    // feeds occur only between tokens, as strings hold them escaped.
    for (char c : TAVREL_TRY(json::Reformat(raw, layout))) {
      out += c;
      if (c == '\n') out += "  ";
    }
  }
  out += "\n}\n";
  return out;
}

base::Result<std::string> NewBlock(std::string_view channel, const UpdateConfig& defaults) {
  UpdateConfig cfg = TAVREL_TRY(NewUpdateConfig(defaults.RepoURL, channel, defaults.Component, defaults.Platform,
                                                defaults.StatePath, defaults.StageRoot, defaults.SVNProgram));
  cfg.SSH = defaults.SSH;
  TAVREL_TRY(cfg.ValidateTransport());

  RawObject block;
  block["enabled"] = "true";
  block["repo_url"] = EncodeString(cfg.RepoURL);
  block["channel"] = EncodeString(cfg.Channel);
  block["component"] = EncodeString(cfg.Component);
  block["platform"] = EncodeString(cfg.Platform);
  block["state_path"] = EncodeString(cfg.StatePath);
  block["stage_root"] = EncodeString(cfg.StageRoot);
  block["svn_program"] = EncodeString(cfg.SVNProgram);
  if (cfg.SSH) {
    // The SSH record keeps its own member order.
    json::Value ssh = json::Value::object();
    ssh["identity_file"] = cfg.SSH->IdentityFile;
    ssh["known_hosts"] = cfg.SSH->KnownHosts;
    if (cfg.SSH->Port != 0) ssh["port"] = cfg.SSH->Port;
    if (!cfg.SSH->HostName.empty()) ssh["host_name"] = cfg.SSH->HostName;
    block["ssh"] = json::Encode(ssh);
  }
  return CompactObject(block);
}

}  // namespace

base::Result<std::string> WithUpdateChannel(std::string_view file_bytes, std::string_view channel,
                                            const std::optional<UpdateConfig>& defaults) {
  if (channel != "alpha" && channel != "beta" && channel != "stable") {
    return base::Fail("update channel must be alpha, beta or stable");
  }

  json::DecodeOptions opts;
  opts.max_bytes = file_bytes.size();
  const json::Value value = TAVREL_TRY(json::Decode(file_bytes, opts));
  if (value.is_null()) return base::Fail("configuration must be a JSON object");
  RawObject top = TAVREL_TRY(RawObjectOf(file_bytes));

  const Document doc = TAVREL_TRY(DecodeDocument(value));
  TAVREL_TRY(ClientViewOf(doc));

  if (doc.Update) {
    if (!doc.Update->Enabled) {
      return base::Fail("updates are explicitly disabled; choosing a channel will not enable them");
    }
    if (doc.Update->Channel == channel) return std::string(file_bytes);
    RawObject members = TAVREL_TRY(RawObjectOf(top.at("update")));
    members["channel"] = EncodeString(channel);
    top["update"] = CompactObject(members);
  } else {
    if (!defaults) return base::Fail("this build has no update distribution defaults");
    top["update"] = TAVREL_TRY(NewBlock(channel, *defaults));
  }
  return WriteDocument(top);
}

}  // namespace tavrel::config
