// notification_server_fake.hpp: a notification server on the session bus,
// for tests (test-only). CI has no desktop, so nothing else would own
// org.freedesktop.Notifications; this one records every call and answers
// with the capabilities and faults the test sets.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::platform::fake {

// Runs a small D-Bus service on a thread of its own, which claims the notification name on the
// session bus and records the Notify calls it accepts. The constructor waits for that thread to
// report, and Error() then tells whether the name was won, so a test asks it before relying on the
// server. From then on Call answers from the thread's main loop, while the test sets faults and
// reads results through the same mutex. The destructor quits the loop and joins the thread.
struct ShownNotification {
  std::string app_name;
  // Zero asks for a new notification; another value names the one to replace.
  uint32_t replaces_id = 0;
  std::string app_icon, summary, body;
  std::vector<std::string> actions;
  int urgency = -1;  // the "urgency" hint, -1 when absent
  std::string desktop_entry;
  // In the protocol -1 leaves the time to the server and 0 means that the notification does not
  // expire.
  int32_t expire_timeout = 0;
  uint32_t id = 0;  // the id answered
};

class FakeNotificationServer {
 public:
  explicit FakeNotificationServer(std::vector<std::string> capabilities) : capabilities_(std::move(capabilities)) {
    // Started in the body rather than in the initializer list: by now the mutex, the condition
    // variable and the flags, which are declared after thread_, are constructed, and Serve uses
    // them at once.
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock lock(mu_);
    // started_ is set on failure too, so the end of the wait does not mean that the name was won.
    // The predicate also covers a thread that reported before the wait began.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return started_; });
  }
  ~FakeNotificationServer() {
    {
      std::lock_guard lock(mu_);
      // Serve clears loop_ under this lock before it returns, so a loop that has already been
      // released is not touched. It is null when the name was never won.
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    }
    // Serve and Call use the members through this, so the thread has to end before they are
    // destroyed.
    thread_.join();
  }
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // Empty once the name is ours on the bus.
  std::string Error() {
    std::lock_guard lock(mu_);
    // A refused name comes as an ordinary reply without a GError. error_ is then empty, and "not
    // started" stands in so that the result is not mistaken for success.
    return owned_ ? std::string() : error_.empty() ? "not started" : error_;
  }
  // The next Notify calls answer an error.
  void FailNext(int count) {
    std::lock_guard lock(mu_);
    // The count replaces what was left of an earlier one, so FailNext(0) clears pending faults.
    fail_next_ = count;
  }
  std::vector<ShownNotification> Shown() {
    // Returns a copy, which the test can inspect without the lock while the server goes on
    // recording.
    std::lock_guard lock(mu_);
    return shown_;
  }
  int CapabilityCalls() {
    std::lock_guard lock(mu_);
    return capability_calls_;
  }

 private:
  // GDBus checks the arguments of a call against these signatures before it invokes Call, so the
  // format string that unpacks Notify must match the types listed here.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "</interface></node>";

  // Runs on the Serve thread. The lock is held for the whole call, so a reader sees a call either
  // fully recorded or not at all.
  static void Call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    std::unique_lock lock(self->mu_);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      ++self->capability_calls_;
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : self->capabilities_) g_variant_builder_add(&b, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
      return;
    }
    if (g_strcmp0(method, "Notify") == 0) {
      // A refused call is neither recorded nor given an id. With fail_next_ at 1, the next Notify
      // gets the error and the one after it is shown as usual.
      if (self->fail_next_ > 0) {
        --self->fail_next_;
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "the panel is busy");
        return;
      }
      ShownNotification n;
      const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      // The "&s" strings point into params and are copied below while it is alive. The actions
      // iterator and the hints are handed over to this function, which frees both.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &n.replaces_id, &icon, &summary, &body, &actions, &hints,
                    &n.expire_timeout);
      n.app_name = app;
      n.app_icon = icon;
      n.summary = summary;
      n.body = body;
      const char* a = nullptr;
      while (g_variant_iter_loop(actions, "&s", &a)) n.actions.emplace_back(a);
      g_variant_iter_free(actions);
      guchar urgency = 0;
      // The lookup succeeds only for a byte, the type the protocol sets; a hint of another type
      // leaves urgency at -1, as if absent.
      if (g_variant_lookup(hints, "urgency", "y", &urgency)) n.urgency = urgency;
      const char* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktop_entry = entry;
      g_variant_unref(hints);
      // A replacement keeps its id and does not advance the counter: a first call gets 1, a call
      // replacing 1 gets 1 again, and the next new one gets 2.
      n.id = n.replaces_id != 0 ? n.replaces_id : ++self->last_id_;
      // Recorded before the reply is sent, so a test whose Notify has returned finds the entry in
      // Shown().
      self->shown_.push_back(n);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
      return;
    }
    if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tavrel", "1", "1.2"));
      return;
    }
    // CloseNotification ends here, as it has no result; a null value sends an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void Serve() {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers calls to the context that was the thread's default when the object was
    // registered, so this has to come before the registration.
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    // A connection of its own: the code under test shares the process's.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    // From here each step runs only if the one before succeeded. A failure leaves err set and
    // reply_code at 0, and the code below reports it without a branch for each step.
    GDBusConnection* bus = address == nullptr
                               ? nullptr
                               : g_dbus_connection_new_for_address_sync(
                                     address,
                                     GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                     nullptr, nullptr, &err);
    g_free(address);
    GDBusNodeInfo* info = bus != nullptr ? g_dbus_node_info_new_for_xml(kXml, &err) : nullptr;
    guint32 reply_code = 0;
    if (info != nullptr) {
      static const GDBusInterfaceVTable vtable = {Call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a client that finds the name
      // also finds the object behind it.
      if (g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                            nullptr, &err) != 0) {
        GVariant* owned =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
        if (owned != nullptr) {
          g_variant_get(owned, "(u)", &reply_code);
          g_variant_unref(owned);
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      owned_ = reply_code == 1;  // the primary owner
      if (err != nullptr) error_ = err->message;
      // Made even when the name was not won, since the cleanup below always releases a loop.
      loop_ = g_main_loop_new(ctx, FALSE);
      started_ = true;
    }
    cv_.notify_all();
    g_clear_error(&err);
    if (owned_) g_main_loop_run(loop_);
    {
      std::lock_guard lock(mu_);
      g_main_loop_unref(loop_);
      loop_ = nullptr;
    }
    if (bus != nullptr) {
      // The bus drops a connection's names when it closes, which lets the next server in the same
      // process claim this one.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (info != nullptr) g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  const std::vector<std::string> capabilities_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  GMainLoop* loop_ = nullptr;
  bool started_ = false;
  bool owned_ = false;
  std::string error_;
  int fail_next_ = 0;
  int capability_calls_ = 0;
  uint32_t last_id_ = 0;
  std::vector<ShownNotification> shown_;
};

}  // namespace tavrel::platform::fake
