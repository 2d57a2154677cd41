// session.cpp: the acceptance record of the window session core.
#include "internal/gui/windows/session.hpp"

namespace tavrel::windows {

base::json::Value Acceptance::ToJson() const {
  base::json::Value v{{"accepted", accepted}};
  if (!code.empty()) v["code"] = code;
  return v;
}

}  // namespace tavrel::windows
