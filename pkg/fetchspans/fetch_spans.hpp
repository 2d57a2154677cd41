// fetch_spans.hpp: the spans of one traced fetch request, carried by the
// request's context, so that every layer of the fetch road (the bridge's
// materialisation, the fetch cache) reports its timing without knowing the
// trace that writes it down.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::fetchspans {

// Ends a span with the span's error (Ok for success).
using fetchSpanEnd = std::function<void(const base::Status&)>;

// What a traced request records of its spans; the trace owns it.
class fetchRequestSpans {
 public:
  virtual ~fetchRequestSpans() = default;
  // Records the span's start now; the returned function records its end.
  virtual fetchSpanEnd Span(std::string_view phase) = 0;
};

// A context whose fetch-road spans go to spans (null: ctx unchanged).
base::Context WithFetchRequestSpans(const base::Context& ctx, std::shared_ptr<fetchRequestSpans> spans);

// Starts a span of the request traced by ctx. Without a traced request the
// returned function does nothing, so untraced fetches pay one lookup.
fetchSpanEnd fetchTraceSpan(const base::Context& ctx, std::string_view phase);

}  // namespace tavrel::fetchspans
