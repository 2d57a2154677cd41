// page_methods.hpp: a window service's page-callable operations as the host
// binds them: the service's and the operation's names (the host derives the
// call identifier from both) and the call, which reads the page's JSON
// arguments and answers JSON.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::windows {

using PageMethod = std::function<base::Result<base::json::Value>(const base::json::Value& args)>;

struct NamedPageMethod {
  std::string service;
  std::string method;
  PageMethod call;
};

// The single record argument of a page call, or an error naming the method.
base::Result<const base::json::Value*> OneRecordArg(std::string_view method, const base::json::Value& args);

}  // namespace tavrel::windows
