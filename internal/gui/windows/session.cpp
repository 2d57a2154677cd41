// session.cpp: the acceptance record of the window session core and the
// page calls' argument check.
#include "internal/gui/windows/session.hpp"

#include "internal/gui/windows/page_methods.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::windows {

base::json::Value Acceptance::ToJson() const {
  base::json::Value v{{"accepted", accepted}};
  if (!code.empty()) v["code"] = code;
  return v;
}

base::Result<const base::json::Value*> OneRecordArg(std::string_view method, const base::json::Value& args) {
  if (!args.is_array() || args.size() != 1 || !args[0].is_object()) {
    return base::Fail(base::Sprintf("%s: one record argument is required", method));
  }
  return &args[0];
}

}  // namespace tavrel::windows
