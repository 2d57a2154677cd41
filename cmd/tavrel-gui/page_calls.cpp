// page_calls.cpp: the table of methods the pages call by identifier.
#include <cmath>
#include <limits>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::gui {

namespace {

// Keeps a map from a method's numeric identifier to a function that takes the page's JSON
// arguments and gives back JSON or an error. The constructor fills it with the methods of
// GUIService, Add puts in those of other services, and Dispatch finds one and runs it. Entries
// that take arguments check them before they call the service. They hold the service by reference,
// so it must outlive the table, and no lock is taken here, so Add must not run beside a Dispatch
// on another thread.
constexpr std::string_view kService = "GUIService";

// The page's revision: a whole, non-negative number (JavaScript numbers may
// arrive as floating point).
base::Result<uint64_t> revisionArg(const base::json::Value& args) {
  if (!args.is_array() || args.empty()) return base::Fail("AcknowledgeSnapshot: a revision is required");
  const auto& v = args[0];
  // Tested before the signed case so that a value above INT64_MAX is returned as it stands and is
  // not read as int64_t.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_number_float()) {
    // 5.0 passes and gives 5; 5.5 differs from its floor and is refused, as are negative numbers
    // and NaN, which fails the comparisons. The upper bound also keeps the cast within the range
    // of uint64_t.
    double d = v.get<double>();
    // 2^53: the largest whole number a page holds exactly.
    if (d >= 0 && d <= 9007199254740992.0 && std::floor(d) == d) return static_cast<uint64_t>(d);
  }
  return base::Fail("AcknowledgeSnapshot: the revision must be a whole number of at least 0");
}

// The page's text arguments, all required.
base::Result<std::vector<std::string>> stringArgs(std::string_view method, const base::json::Value& args,
                                                  size_t count) {
  // Arguments beyond count are accepted and ignored. An object has a size too, so the array test
  // is needed before indexing by position.
  if (!args.is_array() || args.size() < count) {
    return base::Fail(base::Sprintf("%s: %d arguments are required", method, count));
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    // The first argument of another type ends the check. Positions in the message count from 1:
    // ["s1", null] gives "argument 2 must be a string".
    if (!args[i].is_string()) return base::Fail(base::Sprintf("%s: argument %d must be a string", method, i + 1));
    out.push_back(args[i].get<std::string>());
  }
  return out;
}

// "RepositoryNaming" and "RenameRepository".
void bindRepoNames(
    GUIService& service,
    std::map<uint32_t, std::function<base::Result<base::json::Value>(const base::json::Value&)>>& methods) {
  methods[PageMethodId(kService, "RepositoryNaming")] =
      [&service](const base::json::Value& args) -> base::Result<base::json::Value> {
    // A failed check returns its error from the lambda before the service is called; after it, a
    // holds exactly two strings, so both indexes are valid.
    auto a = TAVREL_TRY(stringArgs("RepositoryNaming", args, 2));
    return TAVREL_TRY(service.RepositoryNamingOf(a[0], a[1])).ToJson();
  };
  methods[PageMethodId(kService, "RenameRepository")] =
      [&service](const base::json::Value& args) -> base::Result<base::json::Value> {
    auto a = TAVREL_TRY(stringArgs("RenameRepository", args, 3));
    return TAVREL_TRY(service.RenameRepository(a[0], a[1], a[2])).ToJson();
  };
}

// "GetGUIBlob" and "SetGUIBlob".
void bindGUIBlobs(
    GUIService& service,
    std::map<uint32_t, std::function<base::Result<base::json::Value>(const base::json::Value&)>>& methods) {
  methods[PageMethodId(kService, "GetGUIBlob")] =
      [&service](const base::json::Value& args) -> base::Result<base::json::Value> {
    auto a = TAVREL_TRY(stringArgs("GetGUIBlob", args, 1));
    return TAVREL_TRY(service.GetGUIBlob(a[0])).ToJson();
  };
  methods[PageMethodId(kService, "SetGUIBlob")] =
      [&service](const base::json::Value& args) -> base::Result<base::json::Value> {
    auto a = TAVREL_TRY(stringArgs("SetGUIBlob", args, 3));
    return TAVREL_TRY(service.SetGUIBlob(a[0], a[1], a[2])).ToJson();
  };
}

}  // namespace

PageCalls::PageCalls(GUIService& service) {
  // Wraps an action without a result as a table entry: the arguments are ignored and the page gets
  // null. fn is captured by copy because the entry outlives the constructor call that made it.
  auto none = [](auto&& fn) {
    return [fn](const base::json::Value&) -> base::Result<base::json::Value> {
      fn();
      return base::json::Value(nullptr);
    };
  };
  methods_[PageMethodId(kService, "Snapshot")] =
      [&service](const base::json::Value&) -> base::Result<base::json::Value> { return service.SnapshotJson(); };
  methods_[PageMethodId(kService, "AcknowledgeSnapshot")] =
      [&service](const base::json::Value& args) -> base::Result<base::json::Value> {
    auto revision = TAVREL_TRY(revisionArg(args));
    service.AcknowledgeSnapshot(revision);
    return base::json::Value(nullptr);
  };
  methods_[PageMethodId(kService, "Trigger")] =
      [&service](const base::json::Value& args) -> base::Result<base::json::Value> {
    // Exactly one argument here, unlike stringArgs, which lets extra ones pass.
    if (!args.is_array() || args.size() != 1) return base::Fail("Trigger: one action request is required");
    auto request = ActionRequest::FromJson(args[0]);
    if (!request) return base::Fail(base::Errorf("Trigger: %w", request.error()));
    // Only a malformed request fails the call itself; whatever Trigger answers goes back to the
    // page as JSON.
    return service.Trigger(*request).ToJson();
  };
  methods_[PageMethodId(kService, "Refresh")] = none([&service] { service.Refresh(); });
  methods_[PageMethodId(kService, "Reconnect")] = none([&service] { service.Reconnect(); });
  bindRepoNames(service, methods_);
  bindGUIBlobs(service, methods_);
}

void PageCalls::Add(std::vector<windows::NamedPageMethod> methods) {
  // Assignment by identifier means a later method replaces an earlier one with the same
  // identifier, the constructor's own included.
  for (windows::NamedPageMethod& m : methods) methods_[PageMethodId(m.service, m.method)] = std::move(m.call);
}

base::Result<base::json::Value> PageCalls::Dispatch(uint32_t id, const base::json::Value& args) const {
  auto it = methods_.find(id);
  if (it == methods_.end()) return base::Fail(base::Errorf("unknown page call %d", static_cast<int64_t>(id)));
  // The arguments are passed on unchecked, since each entry has its own demands on them.
  return it->second(args);
}

}  // namespace tavrel::gui
