// remote_support.cpp: revision values, information answers and the remote helper call.
#include "pkg/client/remote_support.hpp"

#include <cmath>

#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/budget.hpp"
#include "pkg/client/op_support.hpp"

namespace tavrel::client::opsupport {
// The pointer leads into obj and lasts only as long as that value does. A member holding JSON null
// gives a non-null pointer, so callers can tell it from an absent one.
const base::json::Value* Find(const base::json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An absent member fails even when nullable is set; only an explicit JSON null reads as 0.
base::Result<int64_t> RevisionOf(const base::json::Value* v, std::string_view name, bool nullable) {
  auto bad = [&] { return base::Fail(base::Errorf("native SVN: invalid %s receipt", name)); };
  if (v == nullptr) return bad();
  if (v->is_null()) {
    if (nullable) return int64_t{0};
    return bad();
  }
  if (v->is_number_unsigned()) {
    // Compared while still unsigned, because a number above the int64_t range could turn negative
    // in the cast and slip past an upper bound.
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(kMaxRevisionValue)) return bad();
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i < 0 || i > kMaxRevisionValue) return bad();
    return i;
  }
  // A whole number written as 3.0 is accepted as 3, while 2.5 fails the floor comparison. The
  // range is tested before the cast, since converting a double that does not fit is undefined.
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d) || d < 0 || d > static_cast<double>(kMaxRevisionValue) || std::floor(d) != d) return bad();
    return static_cast<int64_t>(d);
  }
  return bad();
}

base::Result<int64_t> RevisionValue(const Receipt& receipt, std::string_view name, bool nullable) {
  return NativeRevisionValue(receipt, name, nullable);
}

base::Result<InfoEntry> WcInfo(ExecClient& c, const base::Context& ctx, const std::string& root,
                               const std::string& rel) {
  return c.NativeInfo(ctx, root, rel);
}

base::Result<InfoEntry> UrlInfo(ExecClient& c, const base::Context& ctx, const std::string& url) {
  return c.NativeTargetInfo(ctx, url);
}

base::Result<Receipt> RemoteInput(ExecClient& c, const base::Context& ctx, const std::string& wc,
                                  const std::optional<std::string>& payload, std::vector<std::string> args) {
  return c.NativeRemoteInput(ctx, wc, payload, std::move(args));
}

std::string EncodeReceipt(const Receipt& receipt, bool sort_keys) {
  base::json::EncodeOptions o;
  o.escape_html = false;
  o.sort_keys = sort_keys;
  return base::json::Encode(receipt, o);
}

// The client:: qualifier is needed: without it the name would resolve to this function and
// recurse.
base::Result<std::string> CheckUpdateReceipt(const Receipt& receipt) { return client::CheckUpdateReceipt(receipt); }

// Only the time of the parsed value is passed on; the rest of the zoned result is dropped.
base::Result<base::WallTime> ParseDate(std::string_view text) {
  base::ZonedTime z = TAVREL_TRY(base::ParseRFC3339(text));
  return z.time;
}

}  // namespace tavrel::client::opsupport
