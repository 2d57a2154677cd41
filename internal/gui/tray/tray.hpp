// tray.hpp: the desktop program's tray item: an ayatana indicator
// (StatusNotifierItem) whose icon, title and menu follow the Snapshots it is
// given. Hosts show the title where a tooltip would be; a click on the icon
// opens the menu, nothing more.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/gui/platform/ports.hpp"
#include "internal/gui/shell/shell.hpp"
#include "internal/gui/tray/icons.hpp"
#include "internal/gui/tray/state.hpp"

namespace tavrel::tray {

struct TrayOptions {
  std::string id = "tavrel-gui";      // the indicator's identifier
  std::filesystem::path icon_folder;  // where the images are written; the indicator's icon theme path
  std::function<void()> show;         // the show action: show, un-minimise, focus the main window
  std::function<void()> refresh;      // asks for an immediate refresh without waiting
  // Asks for a gesture ("activate", "restart_tavrel", ...); empty: the
  // items that would ask for one stay hidden.
  std::function<void(std::string_view kind)> trigger;
  // The kinds trigger serves; null: every kind. The item of a kind it does
  // not serve stays hidden.
  std::function<bool(std::string_view kind)> served;
  // The journal item: shows the main window and asks its page for the
  // journal; empty: the item only shows the window.
  std::function<void()> journal;
  // Where the alerts' notifications go, each sent in a task of its own;
  // null: none are sent.
  std::shared_ptr<platform::Notifier> notifier;
};

class Tray {
 public:
  // GTK thread: writes the icons, creates the indicator with its menu.
  static base::Result<std::unique_ptr<Tray>> Create(shell::Application& app, std::shared_ptr<const Texts> texts,
                                                    TrayOptions options, const IconSet& icons = DefaultIconSet());
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

  // Any thread: one Snapshot, as the bridge's observer hands it over; the
  // notifications it makes due are sent without waiting for them.
  void Observe(const SnapshotFacts& facts);
  // Any thread: the page's language changed.
  void SetTexts(std::shared_ptr<const Texts> texts);
  MenuState Menu() const { return state_.Menu(); }

  struct Widgets;  // the toolkit's objects, in tray.cpp

 private:
  Tray(shell::Application& app, std::shared_ptr<const Texts> texts, TrayOptions options);
  void apply(const std::optional<MenuState>& menu);

  shell::Application& app_;
  TrayOptions options_;
  // Taken before the tray state's own lock and before the application's
  // posting; nothing takes it while holding either.
  std::mutex order_mu_;
  TrayState state_;
  std::unique_ptr<Widgets> widgets_;  // GTK thread
};

}  // namespace tavrel::tray
