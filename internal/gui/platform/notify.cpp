// notify.cpp: desktop notifications through org.freedesktop.Notifications.
#include <gio/gio.h>

#include <memory>

#include "internal/gui/platform/backend.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::platform {
namespace {

// Shows desktop notifications over the session bus and keeps those of one group from following
// each other too closely. Notify checks its input, gets the bus, reserves the group, learns from
// BodyMarkup whether the body needs escaping, and then makes the call. Success stores the answered
// id, so that the next notification of the group replaces this one; failure releases the group.
// The groups and the cached capability are shared between calls, each under its own mutex. The bus
// calls block the calling thread.
constexpr const char* kNotifyFeature = "notifications";
constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The name the notification server shows as the sender.
constexpr const char* kAppName = "Tavrel";

// A GCancellable that is cancelled when the context ends.
class ContextCancellable {
 public:
  explicit ContextCancellable(const base::Context& ctx) : cancellable_(g_cancellable_new()) {
    subscription_ = ctx.Done().OnFire([c = cancellable_] { g_cancellable_cancel(c); });
  }
  ~ContextCancellable() {
    // The callback holds the bare pointer without a reference of its own, so the subscription ends
    // before the object is released. Left to the member's destructor, it would end only
    // afterwards.
    subscription_.Reset();
    g_object_unref(cancellable_);
  }
  ContextCancellable(const ContextCancellable&) = delete;
  ContextCancellable& operator=(const ContextCancellable&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  base::Subscription subscription_;
};

// unique_ptr does not call its deleter on null, so a step that left no error needs no check here.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// The server is not on the bus: nothing can be shown on this desktop.
bool ServerMissing(const GError* err) {
  return g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// The failure of a bus step, or the context's error once it has ended.
base::Error BusFailure(const base::Context& ctx, const GError* err, FailureKind kind) {
  // Asked first, because a cancelled call also fails with a GError. The caller then gets the
  // context's own error, which AsFailure does not take for a Failure.
  if (auto st = ctx.Err(); !st) return st.error();
  // A missing server overrides the kind the caller chose, so even a step that passes kOperational
  // reports kUnavailable.
  if (ServerMissing(err)) kind = FailureKind::kUnavailable;
  return MakeFailure(kind, kNotifyFeature, base::Error::New(err->message));
}

// An empty or unknown name counts as normal, level 1.
uint8_t UrgencyLevel(std::string_view urgency) {
  if (urgency == kUrgencyLow) return 0;
  if (urgency == kUrgencyCritical) return 2;
  return 1;
}

}  // namespace

// Returns nothing when the notification is to be dropped, otherwise the id to replace, where 0
// replaces none. The check and the mark share one lock, so of two simultaneous calls for a group
// only one goes on. An empty key is neither spaced nor stored.
std::optional<uint32_t> LinuxBackend::Reserve(const std::string& key) {
  if (key.empty()) return 0;
  std::lock_guard lock(groups_mu_);
  Group& g = groups_[key];
  const auto now = clock_->Now();
  // A dropped call leaves last_sent alone, so a steady stream cannot hold its group back for good.
  // The comparison is strict: a call exactly one interval later passes.
  if (g.sent && now - g.last_sent < kNotificationInterval) return std::nullopt;
  g.sent = true;
  g.last_sent = now;
  return g.last_id;
}

void LinuxBackend::Release(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lock(groups_mu_);
  auto it = groups_.find(key);
  // Only the mark is cleared. last_id stays, so the next attempt still replaces the last
  // notification that was shown.
  if (it != groups_.end()) it->second.sent = false;
}

void LinuxBackend::Remember(const std::string& key, uint32_t id) {
  if (key.empty()) return;
  std::lock_guard lock(groups_mu_);
  groups_[key].last_id = id;
}

base::Result<bool> LinuxBackend::BodyMarkup(const base::Context& ctx, GDBusConnection* bus) {
  // Held across the call, so the first notifications after start wait for
  // one answer instead of each asking.
  std::lock_guard lock(caps_mu_);
  // Filled only by a successful answer, so after a failure the next call asks again.
  if (body_markup_) return *body_markup_;
  ContextCancellable cancel(ctx);
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kInterface, "GetCapabilities", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel.get(),
                                                &raw));
  GErrorPtr err(raw);
  if (!reply) return base::Fail(BusFailure(ctx, err.get(), FailureKind::kOperational));
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  bool markup = false;
  const char* cap = nullptr;
  while (g_variant_iter_loop(iter, "&s", &cap)) markup = markup || g_strcmp0(cap, "body-markup") == 0;
  g_variant_iter_free(iter);
  body_markup_ = markup;
  return markup;
}

base::Status LinuxBackend::Notify(const base::Context& ctx, const Notification& notification) {
  // Both refusals come before the bus and before Reserve, so they are reported even without a bus
  // and do not use up the group's interval.
  if (base::TrimSpace(notification.title).empty()) {
    return base::Fail(MakeFailure(FailureKind::kOperational, kNotifyFeature, "title is required"));
  }
  if (base::TrimSpace(options_.application_id).empty()) {
    return base::Fail(
        MakeFailure(FailureKind::kUnavailable, kNotifyFeature, "Tavrel application ID is not configured"));
  }
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus;
  {
    ContextCancellable cancel(ctx);
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, cancel.get(), &raw));
  }
  // Wrapped only now, after the call above has had its chance to fill raw.
  GErrorPtr bus_err(raw);
  if (!bus) return base::Fail(BusFailure(ctx, bus_err.get(), FailureKind::kUnavailable));

  // A notification without a group is spaced by its id. With neither, the key is empty and it is
  // always sent as a new one.
  const std::string key = notification.group.empty() ? notification.id : notification.group;
  const std::optional<uint32_t> replaces = Reserve(key);
  if (!replaces) return base::Ok();  // the group was notified a moment ago

  // The steps after the reservation run in a lambda, so that TAVREL_TRY and the returns leave only
  // it, and the single Release below covers each failure.
  auto shown = [&]() -> base::Result<uint32_t> {
    const bool markup = TAVREL_TRY(BodyMarkup(ctx, bus.get()));
    // D-Bus strings must be UTF-8; a server's text may not be.
    const std::string title = base::ToValidUTF8(notification.title);
    std::string body = base::ToValidUTF8(notification.body);
    // A server that renders markup would read "<b>" in the text as a tag, so it gets "&lt;b&gt;".
    // Another server would show those entities literally and gets the text as it is. The title is
    // plain text in the protocol and is not escaped.
    if (markup) {
      gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      body = escaped;
      g_free(escaped);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(UrgencyLevel(notification.urgency)));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(base::ToValidUTF8(options_.application_id).c_str()));
    // The new variant is floating and the call below takes it over, so it is not released here.
    // The last -1 leaves the display time to the server.
    GVariant* params = g_variant_new("(susss@asa{sv}i)", kAppName, *replaces, "", title.c_str(), body.c_str(),
                                     g_variant_new_strv(nullptr, 0), &hints, -1);
    ContextCancellable cancel(ctx);
    GError* call_raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(bus.get(), kBusName, kObjectPath, kInterface, "Notify", params,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel.get(),
                                                  &call_raw));
    GErrorPtr err(call_raw);
    if (!reply) return base::Fail(BusFailure(ctx, err.get(), FailureKind::kOperational));
    uint32_t id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    return id;
  }();
  if (!shown) {
    // A notification that was not shown must not hold its group back.
    Release(key);
    return base::Fail(shown.error());
  }
  // The server may answer with another id than the one it was asked to replace, so the answered
  // one is kept.
  Remember(key, *shown);
  return base::Ok();
}

}  // namespace tavrel::platform
