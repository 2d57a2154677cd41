// preference.cpp: loading, encoding and replacing the virtual-folder
// preference.
#include "pkg/virtualfolders/preference.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::virtualfolders {

namespace json = base::json;

namespace {

// The document as read: the members that were present and not null.
struct anchorOptionsWire {
  std::string Schema;
  std::optional<bool> Enabled;
  // Present and not null (even when empty).
  bool HasServers = false;
  // In document order, every entry (false ones included).
  std::vector<std::pair<std::string, bool>> Servers;
};

// The kind of a JSON value in a decoding error.
std::string_view KindOf(const json::Value& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return v.type_name();
}

base::Error TypeError(const json::Value& v, std::string_view field, std::string_view want) {
  return base::Errorf("json: cannot unmarshal %s into virtual folder preference field %s of type %s", KindOf(v), field,
                      want);
}

// The first value's members with their types, refusing unknown keys. As a
// strict record decoder does, it goes on after a member of the wrong type
// and reports the first failure in document order.
base::Result<anchorOptionsWire> DecodeWire(const json::Value& doc) {
  anchorOptionsWire wire;
  if (doc.is_null()) return wire;  // nothing set: no schema
  if (!doc.is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal %s into virtual folder preference", KindOf(doc)));
  }
  std::optional<base::Error> first;
  auto note = [&first](base::Error e) {
    if (!first) first = std::move(e);
  };
  for (const auto& [key, value] : doc.items()) {
    if (key == "schema") {
      if (value.is_null()) continue;
      if (!value.is_string()) {
        note(TypeError(value, "schema", "string"));
        continue;
      }
      wire.Schema = value.get<std::string>();
    } else if (key == "enabled") {
      if (value.is_null()) {
        wire.Enabled.reset();
        continue;
      }
      if (!value.is_boolean()) {
        note(TypeError(value, "enabled", "bool"));
        continue;
      }
      wire.Enabled = value.get<bool>();
    } else if (key == "servers") {
      if (value.is_null()) {
        wire.HasServers = false;
        wire.Servers.clear();
        continue;
      }
      if (!value.is_object()) {
        note(TypeError(value, "servers", "map[string]bool"));
        continue;
      }
      wire.HasServers = true;
      wire.Servers.clear();
      for (const auto& [id, on] : value.items()) {
        if (on.is_null()) {
          wire.Servers.emplace_back(id, false);
        } else if (on.is_boolean()) {
          wire.Servers.emplace_back(id, on.get<bool>());
        } else {
          note(TypeError(on, "servers", "bool"));
        }
      }
    } else {
      note(base::Errorf("json: unknown field %q", key));
    }
  }
  if (first) return base::Fail(*first);
  return wire;
}

// Whether the document holds exactly one value: nothing but white space
// after the first.
bool SingleValue(std::string_view bytes) {
  json::DecodeOptions opts;
  opts.max_bytes = kLimit + 1;
  return json::Decode(bytes, opts).has_value();
}

}  // namespace

bool validVirtualServerID(std::string_view id) {
  if (id.empty() || base::TrimSpace(id) != id) return false;
  return id.find_first_of(std::string_view("/\\\0\r\n\t ", 7)) == std::string_view::npos;
}

bool migratesVirtualFolders(const localrepo::Record& r) {
  if (!r.ConversionID.empty()) return true;
  if (!r.Anchor || r.State == localrepo::kStateDeleted) return false;
  if (r.State == localrepo::kStateDetached) return r.RemoteDeletionObserved && !r.LocalCleanupCompleted;
  return true;
}

base::Result<std::string> encodeAnchorOptions(const virtualServerSet& servers) {
  json::TextWriter w;
  w.BeginObject();
  w.Key("schema");
  w.String(kSchemaV2);
  if (!servers.empty()) {
    w.Key("servers");
    w.BeginObject();
    for (const auto& [id, on] : servers) {
      w.Key(id);
      w.Bool(on);
    }
    w.EndObject();
  }
  w.EndObject();
  std::string text = w.Take();
  text += '\n';
  if (text.size() > kLimit) return base::Fail(std::string(kErrExceedsLimit));
  return text;
}

anchorOptions::anchorOptions(std::filesystem::path path) : path_(std::move(path)) {
  // A deque keeps its elements in place as it grows.
  published_.emplace_back();
  current_.store(&published_.back(), std::memory_order_release);
}

bool anchorOptions::enabled(const std::string& server_id) const {
  const virtualServerSet& set = servers();
  const auto it = set.find(server_id);
  return it != set.end() && it->second;
}

// Under writeMu_ (or before the preference is shared).
void anchorOptions::publish(virtualServerSet next) {
  published_.push_back(std::move(next));
  current_.store(&published_.back(), std::memory_order_release);
}

base::Status anchorOptions::replace(virtualServerSet next) {
  std::lock_guard lock(writeMu_);
  const std::string text = TAVREL_TRY(encodeAnchorOptions(next));
  base::AtomicWriteOptions opts = base::StateFileStyle(std::string(kTempPrefix), "");
  opts.create_dir = true;
  opts.dir_mode = 0700;
  // The rename is made here so that a failure after it (the flush of the
  // folder) is told apart: the file then holds the new set already.
  bool renamed = false;
  opts.replace = [&renamed](const std::filesystem::path& temp, const std::filesystem::path& target) -> base::Status {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      return base::Fail(base::ErrnoError("rename", temp.native() + " -> " + target.native(), errno));
    }
    renamed = true;
    return base::Ok();
  };
  base::Status st = base::WriteFileAtomic(path_, text, opts);
  if (st || renamed) publish(std::move(next));
  return st;
}

std::shared_ptr<anchorOptions> loadAnchorOptions(const std::filesystem::path& path,
                                                 const std::vector<localrepo::Record>& records) {
  auto options = std::make_shared<anchorOptions>(path);
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno != ENOENT) options->loadErr_ = base::ErrnoError("open", path.native(), errno);
    return options;
  }
  base::UniqueFd fd(raw);  // closed on every way out
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size > static_cast<off_t>(kLimit)) {
    options->loadErr_ = base::Error::New(std::string(kErrExceedsLimit));
    return options;
  }
  auto bytes = base::ReadPrefix(fd.get(), path, kLimit + 1);
  if (!bytes) {
    options->loadErr_ = bytes.error();
    return options;
  }
  json::DecodeOptions first_only;
  first_only.max_bytes = kLimit + 1;
  first_only.allow_trailing = true;
  auto doc = json::Decode(*bytes, first_only);
  if (!doc) {
    options->loadErr_ = doc.error();
    return options;
  }
  auto wire = DecodeWire(*doc);
  if (!wire) {
    options->loadErr_ = wire.error();
    return options;
  }
  const bool v1 = wire->Schema == kSchemaV1;
  const bool v2 = wire->Schema == kSchemaV2;
  if (!SingleValue(*bytes) || (!v1 && !v2) || (v1 && (!wire->Enabled || wire->HasServers)) || (v2 && wire->Enabled)) {
    options->loadErr_ = base::Error::New(std::string(kErrInvalid));
    return options;
  }
  virtualServerSet servers;
  if (v1) {
    // Captured once: the anchors that exist keep their virtual folders; it
    // is no opt-in for servers that have none.
    if (*wire->Enabled) {
      for (const auto& r : records) {
        if (migratesVirtualFolders(r)) servers[r.ServerID] = true;
      }
    }
  } else {
    for (const auto& [id, on] : wire->Servers) {
      if (!validVirtualServerID(id)) {
        options->loadErr_ = base::Error::New(std::string(kErrInvalidServerID));
        return options;
      }
      if (on) {
        servers[id] = true;
      } else {
        servers.erase(id);  // a later false of a repeated name wins
      }
    }
  }
  options->publish(std::move(servers));
  return options;
}

bool virtualEnabled(const anchorOptions* options, const std::string& server_id) {
  return options != nullptr && options->enabled(server_id);
}

std::filesystem::path anchorOptionsPath(const std::filesystem::path& profiles_root) {
  std::filesystem::path root = profiles_root.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  return root.parent_path() / kFileName;
}

}  // namespace tavrel::virtualfolders
