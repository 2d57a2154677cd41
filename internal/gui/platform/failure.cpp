// failure.cpp: the error of the desktop ports.
#include "internal/gui/platform/ports.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::platform {

// Builds the errors that the desktop ports return. Each carries a readable text, a Failure payload
// that AsFailure looks up, and the cause, if there is one, in its list of causes as well.
std::string_view FailureKindName(FailureKind kind) {
  return kind == FailureKind::kUnavailable ? "unavailable" : "operational";
}

base::Error MakeFailure(FailureKind kind, std::string feature, std::optional<base::Error> cause) {
  // A kOperational failure of "notifications" caused by "title is required" reads "platform
  // notifications: operational: title is required".
  std::string text = cause ? base::Sprintf("platform %s: %s: %v", feature, FailureKindName(kind), *cause)
                           : base::Sprintf("platform %s: %s", feature, FailureKindName(kind));
  std::vector<base::Error> causes;
  if (cause) causes.push_back(*cause);
  // feature and cause are moved only here, after the text and the list of causes were made from
  // them.
  return base::Error::WithPayload(Failure{kind, std::move(feature), std::move(cause)}, std::move(text),
                                  std::move(causes));
}

base::Error MakeFailure(FailureKind kind, std::string feature, std::string cause) {
  return MakeFailure(kind, std::move(feature), base::Error::New(std::move(cause)));
}

const Failure* AsFailure(const base::Error& err) { return base::As<Failure>(err); }

}  // namespace tavrel::platform
