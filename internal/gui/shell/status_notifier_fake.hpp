// status_notifier_fake.hpp: a panel's side of the tray item, for tests and
// the figures (test-only): a fake StatusNotifierWatcher the indicator
// registers with, and the item and its menu read and clicked over D-Bus.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrel::shell::testing {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A fake StatusNotifierWatcher on the session bus: CI has no desktop panel,
// and the indicator only registers its item (and its menu) with a watcher.
// It records the items that register; the test reads them itself.
class FakeWatcher {
 public:
  // refuse: how many registrations are answered with an error first, as a
  // panel busy starting up may.
  explicit FakeWatcher(int refuse = 0) : refuse_(refuse) {
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return owned_ || failed_; });
  }
  ~FakeWatcher() {
    {
      std::lock_guard lock(mu_);
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  bool Owned() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  std::string Error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  // The registrations answered with an error so far.
  int Refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }
  // The first item's bus name and object path, once one registered.
  std::optional<std::pair<std::string, std::string>> Item(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  static void Call(GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::string path = service;
      std::string name = sender;
      if (!path.starts_with("/")) {
        name = path;
        path = "/StatusNotifierItem";
      }
      {
        std::lock_guard lock(self->mu_);
        if (self->refused_ < self->refuse_) {
          ++self->refused_;
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                     "not ready for items");
          return;
        }
        self->items_.emplace_back(name, path);
      }
      self->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* Property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                            gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu_);
    for (const auto& [bus, path] : self->items_) g_variant_builder_add(&b, "s", (bus + path).c_str());
    return g_variant_builder_end(&b);
  }

  void Serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    GDBusNodeInfo* info = bus != nullptr ? g_dbus_node_info_new_for_xml(kXml, &err) : nullptr;
    if (info != nullptr) {
      static const GDBusInterfaceVTable vtable = {Call, Property, nullptr, {}};
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                        &err);
      GVariant* owned =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
      if (owned != nullptr) g_variant_unref(owned);
    }
    {
      std::lock_guard lock(mu_);
      owned_ = err == nullptr;
      failed_ = !owned_;
      if (err != nullptr) error_ = err->message;
      loop_ = g_main_loop_new(ctx, FALSE);
    }
    cv_.notify_all();
    g_clear_error(&err);
    if (owned_) g_main_loop_run(loop_);
    {
      std::lock_guard lock(mu_);
      g_main_loop_unref(loop_);
      loop_ = nullptr;
    }
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (bus != nullptr) g_object_unref(bus);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  bool failed_ = false;
  std::string error_;
  std::vector<std::pair<std::string, std::string>> items_;
  const int refuse_;
  int refused_ = 0;
};

// One menu item of the tray, as com.canonical.dbusmenu lays it out.
struct MenuItem {
  int32_t id = 0;
  std::string label;
  std::string type;
  bool visible = true;
  bool enabled = true;
  std::vector<MenuItem> children;
};

inline MenuItem ReadItem(GVariant* node) {
  MenuItem item;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &item.id, &props, &children);
  const char* s = nullptr;
  if (g_variant_lookup(props, "label", "&s", &s)) item.label = s;
  if (g_variant_lookup(props, "type", "&s", &s)) item.type = s;
  gboolean b = TRUE;
  if (g_variant_lookup(props, "visible", "b", &b)) item.visible = b != FALSE;
  if (g_variant_lookup(props, "enabled", "b", &b)) item.enabled = b != FALSE;
  GVariantIter it;
  g_variant_iter_init(&it, children);
  while (GVariant* child = g_variant_iter_next_value(&it)) {
    GVariant* inner = g_variant_get_variant(child);
    item.children.push_back(ReadItem(inner));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return item;
}

// The tray item of the running program, read as a panel would.
class TrayItem {
 public:
  TrayItem(std::string bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  ~TrayItem() {
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  std::string Text(const char* property) {
    GVariant* v = Get(property);
    if (v == nullptr) return "";
    std::string out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(v, nullptr);
    }
    g_variant_unref(v);
    return out;
  }
  // Polls the property until it reads want (a panel would follow the
  // item's signals; the bounded poll only bounds a failure).
  ::testing::AssertionResult Reads(const char* property, const std::string& want, std::chrono::seconds limit) {
    const auto end = Steady::now() + limit;
    std::string seen;
    while (Steady::now() < end) {
      seen = Text(property);
      if (seen == want) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << property << " read \"" << seen << "\", not \"" << want << "\"";
  }
  // Polls the menu until it has at least count entries: a loaded program
  // may answer its first GetLayout late, or export its menu after its item.
  MenuItem LayoutWith(size_t count, std::chrono::seconds limit) {
    const auto end = Steady::now() + limit;
    MenuItem seen;
    while (Steady::now() < end) {
      seen = Layout();
      if (seen.children.size() >= count) break;
      std::this_thread::sleep_for(100ms);
    }
    return seen;
  }
  // The label of the menu's entry at, "" while the menu does not answer
  // (a poll reads it again).
  std::string Label(size_t at) {
    MenuItem menu = Layout();
    return at < menu.children.size() ? menu.children[at].label : std::string();
  }
  MenuItem Layout() {
    GVariant* r =
        g_dbus_connection_call_sync(connection_, bus_.c_str(), Text("Menu").c_str(), "com.canonical.dbusmenu",
                                    "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                    G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return {};
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    MenuItem item = ReadItem(root);
    g_variant_unref(root);
    g_variant_unref(r);
    return item;
  }
  bool Click(int32_t id) {
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(connection_, bus_.c_str(), Text("Menu").c_str(), "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r != nullptr) g_variant_unref(r);
    const bool ok = err == nullptr;
    g_clear_error(&err);
    return ok;
  }

 private:
  GVariant* Get(const char* property) {
    GVariant* r =
        g_dbus_connection_call_sync(connection_, bus_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

  std::string bus_;
  std::string path_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace tavrel::shell::testing
