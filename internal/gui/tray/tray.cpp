// tray.cpp: the indicator and its menu over ayatana-appindicator and GTK.
#include "internal/gui/tray/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <functional>

#include "pkg/base/format.hpp"

namespace tavrel::tray {

namespace detail {

// Keeps the indicator registered while a StatusNotifierWatcher owns its
// name. The indicator library watches the watcher's name and gets its bus
// connection as two separate asynchronous calls; when the name's answer
// comes first (seen on a loaded machine) it makes no proxy for the watcher
// and never registers the item while that watcher runs. A watcher may also
// refuse a registration, after which the library does not ask again. So
// while a watcher is there and the indicator has not connected, the
// indicator is made again: after 5 s, then after each doubled wait, up to a
// minute. Each one made again takes an identifier of its own (the first
// one's with "-1", "-2", ... after it), and so an object path of its own on
// the bus: the one that lost the race is never let go by the library, and
// keeps its path. GTK thread only.
class IndicatorKeeper {
 public:
  // make: the indicator of the given generation (0 for the first).
  explicit IndicatorKeeper(std::function<AppIndicator*(int)> make) : make_(std::move(make)) {
    adopt(make_(0));
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                              Appeared, Vanished, this, nullptr);
  }
  IndicatorKeeper(const IndicatorKeeper&) = delete;
  IndicatorKeeper& operator=(const IndicatorKeeper&) = delete;
  ~IndicatorKeeper() {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    cancel();
    drop();
  }
  AppIndicator* indicator() const { return indicator_; }

 private:
  static constexpr guint kFirstWaitMs = 5000;
  static constexpr guint kLongestWaitMs = 60000;

  static void Appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto* self = static_cast<IndicatorKeeper*>(data);
    self->present_ = true;
    self->schedule();
  }
  static void Vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<IndicatorKeeper*>(data);
    self->present_ = false;
    self->cancel();
    self->wait_ms_ = kFirstWaitMs;
  }
  static void Changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<IndicatorKeeper*>(data);
    self->connected_ = connected != FALSE;
    if (self->connected_) {
      self->cancel();
      self->wait_ms_ = kFirstWaitMs;
    } else {
      self->schedule();
    }
  }
  static gboolean Due(gpointer data) {
    auto* self = static_cast<IndicatorKeeper*>(data);
    self->retry_ = 0;
    if (self->present_ && !self->connected_) {
      self->drop();
      self->adopt(self->make_(++self->generation_));
      self->wait_ms_ = std::min(self->wait_ms_ * 2, kLongestWaitMs);
      self->schedule();
    }
    return G_SOURCE_REMOVE;
  }

  void adopt(AppIndicator* indicator) {
    indicator_ = indicator;
    connected_ = false;
    changed_ = g_signal_connect(indicator_, "connection-changed", G_CALLBACK(Changed), this);
  }
  // Not disposed here: the library's dispose frees its menu server twice
  // when it runs twice, as it would once a pending call of the old one ends.
  void drop() {
    if (indicator_ == nullptr) return;
    g_signal_handler_disconnect(indicator_, changed_);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  void schedule() {
    if (retry_ == 0 && present_ && !connected_) retry_ = g_timeout_add(wait_ms_, Due, this);
  }
  void cancel() {
    if (retry_ != 0) g_source_remove(retry_);
    retry_ = 0;
  }

  std::function<AppIndicator*(int)> make_;
  int generation_ = 0;
  AppIndicator* indicator_ = nullptr;
  gulong changed_ = 0;
  guint watch_ = 0;
  guint retry_ = 0;
  guint wait_ms_ = kFirstWaitMs;
  bool present_ = false;
  bool connected_ = false;
};

}  // namespace detail

struct Tray::Widgets {
  std::unique_ptr<detail::IndicatorKeeper> keeper;
  AppIndicator* indicator = nullptr;  // the keeper's current one
  std::optional<MenuState> shown;     // the menu state applied last
  GtkWidget* menu = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* show = nullptr;
  GtkWidget* journal = nullptr;
  GtkWidget* announcements = nullptr;
  GtkWidget* refresh = nullptr;
  GtkWidget* activate = nullptr;
  GtkWidget* time_machine = nullptr;
  GtkWidget* product_separator = nullptr;
  GtkWidget* product = nullptr;
  GtkWidget* restart = nullptr;
  GtkWidget* quit = nullptr;
  std::vector<std::unique_ptr<std::function<void()>>> clicks;
};

namespace {

// The indicator without its fallback: where no StatusNotifierItem host runs
// (GNOME without its AppIndicator extension) the tray shows nothing, rather
// than an XEmbed icon, whose code also reads past the end of the icon
// theme's search path.
struct TavrelIndicator {
  AppIndicator parent;
};
struct TavrelIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(TavrelIndicator, tavrel_indicator, APP_INDICATOR_TYPE)

GtkStatusIcon* NoFallback(AppIndicator*) { return nullptr; }
void NoUnfallback(AppIndicator*, GtkStatusIcon*) {}

void tavrel_indicator_class_init(TavrelIndicatorClass* klass) {
  AppIndicatorClass* base = APP_INDICATOR_CLASS(klass);
  base->fallback = NoFallback;
  base->unfallback = NoUnfallback;
}

void tavrel_indicator_init(TavrelIndicator*) {}

void Clicked(GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

GtkWidget* Item(Tray::Widgets& w, GtkWidget* menu, std::function<void()> click) {
  GtkWidget* item = gtk_menu_item_new_with_label("");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  if (click) {
    w.clicks.push_back(std::make_unique<std::function<void()>>(std::move(click)));
    g_signal_connect(item, "activate", G_CALLBACK(Clicked), w.clicks.back().get());
  }
  return item;
}

GtkWidget* Separator(GtkWidget* menu) {
  GtkWidget* item = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  return item;
}

void Label(GtkWidget* item, const std::string& text) {
  if (text != gtk_menu_item_get_label(GTK_MENU_ITEM(item))) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
}

// The kinds whose items may show: none without a trigger, else those the
// trigger serves.
std::function<bool(std::string_view)> servedKinds(const TrayOptions& o) {
  if (!o.trigger) return nullptr;
  if (!o.served) return [](std::string_view) { return true; };
  return o.served;
}

}  // namespace

Tray::Tray(shell::Application& app, std::shared_ptr<const Texts> texts, TrayOptions options)
    : app_(app), options_(std::move(options)), state_(std::move(texts), servedKinds(options_)) {}

Tray::~Tray() {
  if (!widgets_) return;
  widgets_->keeper.reset();
  if (widgets_->menu != nullptr) gtk_widget_destroy(widgets_->menu);
}

base::Result<std::unique_ptr<Tray>> Tray::Create(shell::Application& app, std::shared_ptr<const Texts> texts,
                                                 TrayOptions options, const IconSet& icons) {
  if (base::Status st = WriteIconFolder(icons, options.icon_folder); !st) return base::Fail(st.error());
  auto tray = std::unique_ptr<Tray>(new Tray(app, std::move(texts), std::move(options)));
  auto w = std::make_unique<Widgets>();
  Tray* self = tray.get();
  const auto trigger = [self](std::string kind) {
    return [self, kind] {
      if (self->options_.trigger) self->options_.trigger(kind);
    };
  };
  const auto show = [self] {
    if (self->options_.show) self->options_.show();
  };

  w->menu = gtk_menu_new();
  g_object_ref_sink(w->menu);
  w->status = Item(*w, w->menu, nullptr);
  gtk_widget_set_sensitive(w->status, FALSE);
  Separator(w->menu);
  w->show = Item(*w, w->menu, show);
  w->journal = Item(*w, w->menu, [self, show] {
    if (!self->options_.journal) return show();
    self->options_.journal();
  });
  w->announcements = Item(*w, w->menu, show);
  w->refresh = Item(*w, w->menu, [self] {
    if (self->options_.refresh) self->options_.refresh();
  });
  w->activate = Item(*w, w->menu, trigger("activate"));
  w->time_machine = Item(*w, w->menu, trigger("browse_history"));
  w->product_separator = Separator(w->menu);
  w->product = Item(*w, w->menu, nullptr);
  gtk_menu_item_set_label(GTK_MENU_ITEM(w->product), "Tavrel");
  GtkWidget* submenu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(w->product), submenu);
  w->restart = Item(*w, submenu, trigger("restart_tavrel"));
  w->quit = Item(*w, submenu, trigger("shutdown_tavrel"));

  tray->widgets_ = std::move(w);
  tray->widgets_->shown = tray->state_.Menu();
  // Each indicator the keeper makes shows the menu state applied last.
  tray->widgets_->keeper = std::make_unique<detail::IndicatorKeeper>([self](int generation) {
    Widgets& widgets = *self->widgets_;
    const std::string id = generation == 0 ? self->options_.id : base::Sprintf("%s-%d", self->options_.id, generation);
    widgets.indicator = APP_INDICATOR(g_object_new(tavrel_indicator_get_type(), "id", id.c_str(), "category",
                                                   "ApplicationStatus", "icon-name", "disconnected", "icon-theme-path",
                                                   self->options_.icon_folder.c_str(), nullptr));
    app_indicator_set_status(widgets.indicator, APP_INDICATOR_STATUS_ACTIVE);
    self->apply(widgets.shown);
    app_indicator_set_menu(widgets.indicator, GTK_MENU(widgets.menu));
    return widgets.indicator;
  });
  return tray;
}

void Tray::Observe(const SnapshotFacts& facts) {
  // Decided and posted under one lock, so that two callers' menus reach the
  // GTK thread in the order they were decided (posts run first in, first
  // out). Posting never waits.
  std::lock_guard lock(order_mu_);
  std::vector<platform::Notification> due;
  std::optional<MenuState> menu = state_.Observe(facts, options_.notifier ? &due : nullptr);
  if (menu) app_.Post([this, menu] { apply(menu); });
  // A slow notification server holds up neither the tray nor the next
  // notification; a failed one is not tried again, the policies have it
  // as told.
  for (platform::Notification& n : due) {
    app_.Go("notification", [notifier = options_.notifier, n = std::move(n)](const base::Context& ctx) {
      if (base::Status st = notifier->Notify(ctx, n); !st) {
        shell::Log(base::Sprintf("desktop notification failed: %s", st.error().Message()));
      }
    });
  }
}

void Tray::SetTexts(std::shared_ptr<const Texts> texts) {
  std::lock_guard lock(order_mu_);
  std::optional<MenuState> menu = state_.SetTexts(std::move(texts));
  if (menu) app_.Post([this, menu] { apply(menu); });
}

void Tray::apply(const std::optional<MenuState>& menu) {
  if (!menu || !widgets_ || widgets_->indicator == nullptr) return;
  Widgets& w = *widgets_;
  w.shown = menu;
  Label(w.status, menu->Status);
  Label(w.show, menu->Show);
  Label(w.journal, menu->Journal);
  Label(w.announcements, menu->Announcements);
  gtk_widget_set_visible(w.announcements, menu->AnnouncementsVisible);
  Label(w.refresh, menu->Refresh);
  Label(w.activate, menu->Activate);
  gtk_widget_set_visible(w.activate, menu->ActivateVisible);
  Label(w.time_machine, menu->TimeMachine);
  gtk_widget_set_visible(w.time_machine, menu->TimeMachineVisible);
  gtk_widget_set_visible(w.product_separator, menu->ProductVisible);
  gtk_widget_set_visible(w.product, menu->ProductVisible);
  Label(w.restart, menu->Restart);
  gtk_widget_set_visible(w.restart, menu->RestartVisible);
  Label(w.quit, menu->Quit);
  gtk_widget_set_visible(w.quit, menu->QuitVisible);
  app_indicator_set_title(w.indicator, menu->Title.c_str());
  if (app_indicator_get_icon(w.indicator) == nullptr || menu->Icon != app_indicator_get_icon(w.indicator)) {
    app_indicator_set_icon_full(w.indicator, menu->Icon.c_str(), menu->Status.c_str());
  }
}

}  // namespace tavrel::tray
