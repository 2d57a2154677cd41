// fetch_spans.cpp: the context key of a traced fetch request.
#include "pkg/fetchspans/fetch_spans.hpp"

namespace tavrel::fetchspans {

namespace {

// Stores a request's span recorder in its context and finds it again; the key is this constant's
// address, and its value is not read.
const char kFetchRequestSpansKey = 0;

}  // namespace

base::Context WithFetchRequestSpans(const base::Context& ctx, std::shared_ptr<fetchRequestSpans> spans) {
  if (!spans) return ctx;
  return base::Context::WithValue(ctx, &kFetchRequestSpansKey, std::move(spans));
}

fetchSpanEnd fetchTraceSpan(const base::Context& ctx, std::string_view phase) {
  const auto* spans = ctx.Value<std::shared_ptr<fetchRequestSpans>>(&kFetchRequestSpansKey);
  // Callers can invoke the result without testing it, since this is no empty function.
  if (spans == nullptr || !*spans) return [](const base::Status&) {};
  return (*spans)->Span(phase);
}

}  // namespace tavrel::fetchspans
