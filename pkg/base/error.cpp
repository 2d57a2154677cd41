// error.cpp: construction and chain search of error values.
#include "pkg/base/error.hpp"

namespace tavrel::base {

// Builds immutable error nodes and searches the tree they form. Wrap and Join copy the causes'
// messages into their own text and keep the causes as children, which Is then walks depth first.
// It compares nodes, not text, so two errors made separately with the same message do not match.
Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, nullptr}));
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), nullptr}));
}

Error Wrap(const Error& cause, std::string_view op) {
  std::string msg;
  msg.reserve(op.size() + 2 + cause.Message().size());
  msg.append(op);
  msg.append(": ");
  msg.append(cause.Message());
  return Error::WithCauses(std::move(msg), {cause});
}

Error Join(std::vector<Error> errors) {
  // A single error comes back as it is, keeping its identity and payload. An empty list gives an
  // error with an empty message and no causes.
  if (errors.size() == 1) return errors.front();
  std::string msg;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) msg.push_back('\n');
    msg.append(errors[i].Message());
  }
  return Error::WithCauses(std::move(msg), std::move(errors));
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace tavrel::base
