// main.cpp: tavrel-gui, the desktop program: its options, the composition of
// the daemon session, the bridge, the window shell and the tray, and its run.
//
// Exit codes: 0 after a normal run, 1 when the window shell's run failed, 2
// for a command-line error.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "cmd/tavrel-gui/local_allocation.hpp"
#include "cmd/tavrel-gui/native_texts.hpp"
#include "cmd/tavrel-gui/test_windows.hpp"
#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/sharing_ports.hpp"
#include "internal/gui/adapters/adapters.hpp"
#include "internal/gui/adapters/lifecycle.hpp"
#include "internal/gui/adapters/realm.hpp"
#include "internal/gui/adapters/service.hpp"
#include "internal/gui/anchorconsent/consent.hpp"
#include "internal/gui/clientactivation/activator.hpp"
#include "internal/gui/localpin/localpin.hpp"
#include "internal/gui/platform/backend.hpp"
#include "internal/gui/platform/picker.hpp"
#include "internal/gui/projectionmirror/store.hpp"
#include "internal/gui/reponames/store.hpp"
#include "internal/gui/shell/instance.hpp"
#include "internal/gui/shell/shell.hpp"
#include "internal/gui/tray/tray.hpp"
#include "internal/gui/watchdog/watchdog.hpp"
#include "internal/gui/windows/head_browser.hpp"
#include "internal/gui/windows/journal_browser.hpp"
#include "internal/gui/windows/pairing.hpp"
#include "internal/gui/windows/progress.hpp"
#include "internal/gui/windows/prompt.hpp"
#include "internal/gui/windows/repository.hpp"
#include "internal/gui/windows/settings.hpp"
#include "internal/gui/windows/time_machine.hpp"
#include "pkg/base/executable.hpp"
#include "pkg/base/flags.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/messagerender/domain_catalogues.hpp"
#include "pkg/opjournal/opjournal.hpp"

namespace tavrel::gui {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

constexpr std::string_view kApplicationID = "com.selvurno.Tavrel";
constexpr std::string_view kPagePrefix = "/tavrel/app";
constexpr std::string_view kMainWindow = "tavrel-main";
constexpr std::string_view kRepositoryWindow = "tavrel-repository";
constexpr std::string_view kPromptWindow = "tavrel-prompt";
constexpr std::string_view kSettingsWindow = "tavrel-settings";
constexpr std::string_view kPairingWindow = "tavrel-pairing";
constexpr std::string_view kTimeMachineWindow = "tavrel-timemachine";
constexpr std::string_view kHeadBrowserWindow = "tavrel-headbrowser";

// Test-only: a script every page runs, and a file that receives the page
// events named "tavrel:test." one JSON line each. Both unset in use.
constexpr const char* kTestScriptVariable = "TAVREL_GUI_TEST_SCRIPT";
constexpr const char* kTestReportVariable = "TAVREL_GUI_TEST_REPORT";
constexpr std::string_view kTestEventPrefix = "tavrel:test.";

struct Options {
  std::string socket;
  std::string activation_state;
};

// The desktop ports the action controller is handed when it joins the
// program: one back end (notifications, opened folders, the autostart
// entry), which the tray notifies through meanwhile; GTK's file chooser over
// the main window as folder and file picker; the activator over the
// client, whose failed steps become lines of the operation journal.
struct DesktopPorts {
  std::shared_ptr<platform::LinuxBackend> backend;
  std::shared_ptr<platform::DialogFolderPicker> picker;
  std::optional<clientactivation::Activator> activator;
  // The main page's journal dialog.
  std::shared_ptr<platform::JournalBrowser> journal;
};

DesktopPorts ComposePorts(shell::Application& app, shell::Window* main, windows::Emitter* main_page,
                          const ipcclient::Client& client, const fs::path& activation_state) {
  DesktopPorts ports;
  ports.backend = std::make_shared<platform::LinuxBackend>(
      platform::LinuxBackendOptions{.application_id = std::string(kApplicationID)});
  ports.picker = platform::NewDialogFolderPicker({.post = [&app](std::function<void()> fn) { app.Post(std::move(fn)); },
                                                  .parent = [main] { return main->Native(); }});
  ports.activator.emplace(clientactivation::Activator(clientactivation::ContractClient(client), activation_state)
                              .WithFailureReporter(clientactivation::JournalReporter()));
  ports.journal = std::make_shared<windows::PageJournal>([main] { main->Show(); }, main_page);
  return ports;
}

// The host's texts over the bridge's native texts.
class TrayTexts : public tray::Texts {
 public:
  explicit TrayTexts(std::shared_ptr<const NativeTexts> texts) : texts_(std::move(texts)) {}
  std::string Localize(std::string_view key, const tray::TextParams& params) const override {
    return texts_->Localize(key, params);
  }

 private:
  std::shared_ptr<const NativeTexts> texts_;
};

// One window's events, for the bridge and for the window services alike.
class WindowEmitter : public SnapshotEmitter, public windows::Emitter {
 public:
  explicit WindowEmitter(shell::Window* window) : window_(window) {}
  bool Emit(std::string_view event, const Value& data) override { return window_->Emit(event, data); }

 private:
  shell::Window* window_;
};

tray::SnapshotFacts TrayFacts(const Snapshot& s) {
  tray::SnapshotFacts f;
  f.Revision = s.Revision;
  f.Connected = s.Connected;
  f.Stale = s.Stale;
  f.IconState = s.IconState;
  f.Capabilities = s.Capabilities;
  f.Repositories = static_cast<int64_t>(s.Repositories.size());
  f.Reservations = static_cast<int64_t>(s.Reservations.size());
  f.ReservationState = s.ReservationStatus.State;
  f.UnavailableServers = static_cast<int64_t>(s.ReservationStatus.Unavailable.size());
  f.MirrorServers = static_cast<int64_t>(s.ReservationStatus.Offline.size());
  f.StaleServers = static_cast<int64_t>(s.ReservationStatus.Stale.size());
  for (const NoticeProjection& n : s.Notices) {
    f.UnreadNotices += n.Acked ? 0 : 1;
    f.Notices.push_back({n.ID, n.ServerID, n.Source, n.Stale, n.RepoID, n.Title, n.Acked});
  }
  for (const app::IconCause& c : s.IconCauses) f.IconCauses.push_back({c.ServerID, c.RepoID, c.Reason});
  for (const RepoProjection& r : s.Repositories) {
    f.Repos.push_back({r.ID, r.ServerID, r.DisplayName, r.Ownership, r.Purpose, r.ServerDeleted, r.Access,
                       r.IntentResolutionRequired});
  }
  for (const ServerProjection& v : s.Servers) f.Servers.push_back({v.ID, v.DisplayName, v.RealmAlias});
  for (const ActivityProjection& a : s.Activity) f.Activity.push_back({a.RepoID, a.Path, a.Stage, a.Revision});
  return f;
}

// The pages' locale files, read out of the page bundle.
NativeTexts::Loaded LoadNativeTexts() {
  const std::string locales = std::string(kPagePrefix) + "/locales";
  std::vector<NativeTexts::CatalogueFile> files;
  char** names = g_resources_enumerate_children(locales.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  for (char** n = names; n != nullptr && *n != nullptr; ++n) {
    GBytes* bytes = g_resources_lookup_data((locales + "/" + *n).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) continue;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    files.push_back({*n, std::string(data, size)});
    g_bytes_unref(bytes);
  }
  g_strfreev(names);
  return NativeTexts::FromFiles(std::move(files));
}

// The test report's file, written by the page event handler's threads.
class TestReport {
 public:
  explicit TestReport(const char* path) {
    if (path != nullptr && *path != '\0') out_.open(path, std::ios::app);
  }
  void Write(std::string_view event, const Value& data) {
    if (!out_.is_open()) return;
    std::lock_guard lock(mu_);
    out_ << base::json::Encode(Value{{"event", event}, {"data", data}}) << '\n' << std::flush;
  }

 private:
  std::mutex mu_;
  std::ofstream out_;
};

std::string ReadScript(const char* path) {
  if (path == nullptr || *path == '\0') return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The offline activations of the stored profiles, in the profile list's order.
std::vector<contract::v1::ActivationStatus> OfflineActivations(const std::vector<clientprofile::Profile>& profiles) {
  std::vector<contract::v1::ActivationStatus> out;
  for (const clientprofile::Profile& p : profiles) {
    contract::v1::ActivationStatus a;
    a.ServerID = p.ServerID;
    a.DisplayName = base::TrimSpace(p.DisplayName).empty() ? p.ServerID : p.DisplayName;
    a.Address = p.Address;
    a.ClientID = p.ClientID;
    a.SSHPort = p.SSHPort;
    out.push_back(std::move(a));
  }
  return out;
}

// This computer's repository names. A store whose file could not be read
// starts empty and is attached all the same; a rename reaches the folder
// window when it shows that repository.
void OpenRepoNames(GUIService& service, windows::RepositoryService& repository, const fs::path& activation_state) {
  reponames::Opened names = reponames::Store::Open(reponames::PathBeside(activation_state));
  if (!names.status) shell::Log("repository names: " + names.status.error().Message());
  service.AttachRepoNames(std::move(names.store), [&repository](const std::string& server_id,
                                                                const std::string& repo_id, const std::string& name) {
    repository.RenameContext(server_id, repo_id, name);
  });
}

// The dashboard bridge as the settings window reads it. A switch is refused
// while the display is being restored; the bridge has no admission of its
// own for a display call yet, so none is held across the call.
class SettingsDashboardView : public windows::SettingsDashboard {
 public:
  explicit SettingsDashboardView(GUIService& service) : service_(service) {}
  app::ViewModelRef ViewModel() const override { return service_.ViewModel(); }
  ServerStatus DashboardStatus(std::string_view server_id) const override {
    const Snapshot s = service_.CurrentSnapshot();
    ServerStatus out{.Revision = s.Revision, .VirtualFolders = std::nullopt};
    for (const ServerProjection& v : s.Servers) {
      if (v.ID == server_id) out.VirtualFolders = v.VirtualFolders;
    }
    return out;
  }
  bool BeginDisplayCall() override { return !service_.RecoveringDisplay(); }
  void EndDisplayCall() override {}
  void RefreshNow() override { service_.Refresh(); }

 private:
  GUIService& service_;
};

// The time machine's view of the host: the dashboard's repositories, the
// display admission (as the settings window's, none is held across a call
// yet), the daemon's wording and the host's texts.
class TimeMachineHostView : public windows::TimeMachineHost {
 public:
  explicit TimeMachineHostView(GUIService& service) : service_(service) {}
  base::Status BeginDisplayCall() override {
    if (service_.RecoveringDisplay()) return base::Fail(service_.LocalizeText("ui.unavailable", "niedostępne"));
    return base::Ok();
  }
  void EndDisplayCall() override {}
  windows::TimeMachineDashboard Dashboard() const override {
    const Snapshot s = service_.CurrentSnapshot();
    windows::TimeMachineDashboard d{.Connected = s.Connected, .Stale = s.Stale, .Capabilities = s.Capabilities};
    for (const ServerProjection& v : s.Servers) d.Servers.push_back({.ID = v.ID, .DisplayName = v.DisplayName});
    for (const RepoProjection& r : s.Repositories) {
      d.Repositories.push_back({.ID = r.ID,
                                .ServerID = r.ServerID,
                                .DisplayName = r.DisplayName,
                                .LocalPath = r.LocalPath,
                                .Ownership = r.Ownership,
                                .Purpose = r.Purpose,
                                .ServerDeleted = r.ServerDeleted});
    }
    return d;
  }
  std::string Render(std::string_view code, std::string_view key) const override {
    return service_.DomainMessage(code, key);
  }
  std::string Text(std::string_view key, std::string_view fallback) const override {
    return service_.LocalizeText(key, fallback);
  }
  std::string HomeFolder() const override {
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "";
  }

 private:
  GUIService& service_;
};

// The local PIN store, opened once; one that cannot open costs only mobile
// pairing, which then reports itself unavailable.
std::optional<localpin::Store> OpenPINStore() {
  base::Result<localpin::Store> opened = localpin::Store::Open(localpin::DefaultRoot());
  if (opened) return std::move(*opened);
  shell::Log(base::Sprintf("tavrel-gui: local PIN store unavailable: %v", opened.error().Message()));
  return std::nullopt;
}

// The dashboard's Snapshot as the server browser reads it.
windows::HeadBrowserView HeadBrowserViewOf(const Snapshot& s) {
  windows::HeadBrowserView v;
  v.connected = s.Connected;
  v.stale = s.Stale;
  v.capabilities.insert(s.Capabilities.begin(), s.Capabilities.end());
  for (const RepoProjection& r : s.Repositories) {
    v.repositories.push_back({.server_id = r.ServerID,
                              .id = r.ID,
                              .display_name = r.DisplayName,
                              .purpose = r.Purpose,
                              .server_deleted = r.ServerDeleted,
                              .access = r.Access,
                              .attached = r.Attached,
                              .sparse = r.Sparse,
                              .local_path = r.LocalPath});
  }
  for (const ServerProjection& server : s.Servers) v.servers.push_back({server.ID, server.DisplayName});
  return v;
}

// The server browser's side of the host, but for its window and pickers,
// which exist only once the windows do: the bridge's Snapshot, its display
// admission, the daemon's catalogue for coded messages and the flows'
// texts. The prompt and progress items are wired by WindowServices.
windows::HeadBrowserHost HeadBrowserHooks(GUIService& service, windows::TextLookup text,
                                          std::shared_ptr<const messagerender::DomainCatalogues> domain) {
  windows::HeadBrowserHost host;
  host.begin_display_call = [&service, text]() -> base::Result<std::function<void()>> {
    if (service.RecoveringDisplay()) return base::Fail(text("ui.unavailable", "niedostępne"));
    return std::function<void()>([] {});
  };
  host.projection = [&service] { return HeadBrowserViewOf(service.CurrentSnapshot()); };
  host.render = [domain](std::string_view code, std::string_view key, const platform::StringMap& args) {
    if (args.empty()) return domain->Render(code, key, nullptr);
    const messagerender::Details details(args.begin(), args.end());
    return domain->Render(code, key, &details);
  };
  host.text = std::move(text);
  return host;
}

// The window services of the secondary windows built so far, and the ports
// the action controller will take over them.
struct WindowServices {
  WindowServices(const ipcclient::Client& client, GUIService& service, windows::TextLookup text,
                 std::shared_ptr<const messagerender::DomainCatalogues> domain)
      : head_daemon(client),
        head_browser(&head_daemon, WithPrompts(HeadBrowserHooks(service, text, std::move(domain)))),
        virtual_folders(client),
        dashboard(service),
        server_settings(&virtual_folders, &dashboard),
        history_daemon(client),
        history_host(service),
        begin(client),
        pins(OpenPINStore()),
        pairing_flow({.text = std::move(text),
                      .begin = &begin,
                      .pins = pins ? &*pins : nullptr,
                      .prompter = &prompt,
                      .presenter = &pairing,
                      .servers = [&service] {
                        std::vector<windows::PairingServer> servers;
                        for (const ServerProjection& v : service.CurrentSnapshot().Servers) {
                          servers.push_back({v.ID, v.DisplayName, v.Address});
                        }
                        return windows::PairingServerOptions(servers);
                      }}) {}

  // The folder flows ask and report through the prompt window and show
  // their work as progress items of the main window.
  windows::HeadBrowserHost WithPrompts(windows::HeadBrowserHost host) {
    host.prompter = &prompt;
    host.progress = &progress;
    host.folder_complete = [this](const base::Context& ctx, std::string_view action, int64_t completed, int64_t total) {
      base::Status shown =
          prompt.ShowInfo(ctx, windows::HeadBrowserService::FolderCompletionInfo(action, completed, total));
      base::IgnoreError(shown, "the flow's outcome stands whether or not its information was shown");
    };
    return host;
  }

  windows::RepositoryService repository;
  windows::PromptService prompt;
  windows::ProgressService progress;
  windows::ContractHeadBrowser head_daemon;
  windows::HeadBrowserService head_browser;
  windows::ContractVirtualFolders virtual_folders;
  SettingsDashboardView dashboard;
  windows::SettingsService server_settings;
  windows::ContractTimeMachine history_daemon;
  TimeMachineHostView history_host;
  windows::TimeMachineService time_machine{history_daemon, history_host};
  windows::TimeMachineBrowserAdapter history{time_machine};
  windows::SettingsBrowserRouter settings{repository, &server_settings};
  windows::RealmGrantBrowserAdapter grants{repository, &prompt};
  windows::PairingService pairing{nullptr, windows::kPairingDisplayGrace};
  windows::ContractPairingBegin begin;
  std::optional<localpin::Store> pins;
  windows::MobilePairingLauncher pairing_flow;
};

// The folder, prompt, server settings and pairing windows of the program's
// window table: hidden at start, each show centred, a close turned into the
// service's Cancel. The prompt is kept above and sized to its question by
// the host; the pairing window is kept above at a fixed size.
struct SecondaryWindows {
  shell::Window* repository = nullptr;
  shell::Window* prompt = nullptr;
  shell::Window* settings = nullptr;
  shell::Window* pairing = nullptr;
  shell::Window* head_browser = nullptr;
  std::unique_ptr<WindowEmitter> repository_events;
  std::unique_ptr<WindowEmitter> prompt_events;
  std::unique_ptr<WindowEmitter> settings_events;
  std::unique_ptr<WindowEmitter> pairing_events;
  shell::Window* time_machine = nullptr;
  std::unique_ptr<WindowEmitter> time_machine_events;
  std::unique_ptr<WindowEmitter> head_browser_events;
};

// The time machine: hidden at start, shown without centring, a close from
// the system only hiding it.
void AddTimeMachine(shell::Application& a, WindowServices& w, SecondaryWindows& out) {
  out.time_machine = a.AddWindow({.name = std::string(kTimeMachineWindow),
                                  .title = "Pliki w czasie — Tavrel",
                                  .width = 1320,
                                  .height = 880,
                                  .min_width = 900,
                                  .min_height = 640,
                                  .page = "/timemachine.html",
                                  .hidden = true});
  out.time_machine_events = std::make_unique<WindowEmitter>(out.time_machine);
  w.time_machine.AttachEmitter(out.time_machine_events.get());
  shell::Window* window = out.time_machine;
  w.time_machine.AttachPresentation([window] { window->Show(); }, [window] { window->Hide(); });
}

void AddSettingsAndPairing(shell::Application& a, WindowServices& w, SecondaryWindows& out) {
  out.settings = a.AddWindow({.name = std::string(kSettingsWindow),
                              .title = "Ustawienia serwera Tavrel",
                              .width = 940,
                              .height = 720,
                              .min_width = 760,
                              .min_height = 560,
                              .page = "/settings.html",
                              .hidden = true,
                              .centre_on_show = true,
                              .on_close = [&w] { w.server_settings.Cancel(); }});
  out.pairing = a.AddWindow({.name = std::string(kPairingWindow),
                             .title = "Tavrel",
                             .width = 520,
                             .height = 620,
                             .min_width = 520,
                             .min_height = 620,
                             .page = "/pairing.html",
                             .hidden = true,
                             .always_on_top = true,
                             .fixed_size = true,
                             .centre_on_show = true,
                             .on_close = [&w] { w.pairing.Cancel(); }});
  out.settings_events = std::make_unique<WindowEmitter>(out.settings);
  out.pairing_events = std::make_unique<WindowEmitter>(out.pairing);
  w.server_settings.AttachEmitter(out.settings_events.get());
  w.pairing.AttachEmitter(out.pairing_events.get());
  shell::Window* settings = out.settings;
  shell::Window* pairing = out.pairing;
  w.server_settings.AttachPresentation([settings] { settings->Show(); }, [settings] { settings->Hide(); });
  w.pairing.AttachPresentation([pairing] { pairing->Show(); }, [pairing] { pairing->Hide(); });
}

SecondaryWindows AddSecondaryWindows(shell::Application& a, WindowServices& w) {
  SecondaryWindows out;
  out.repository = a.AddWindow({.name = std::string(kRepositoryWindow),
                                .title = "Działania folderu Tavrel",
                                .width = 1040,
                                .height = 720,
                                .min_width = 780,
                                .min_height = 560,
                                .page = "/repository.html",
                                .hidden = true,
                                .centre_on_show = true,
                                .on_close = [&w] { w.repository.Cancel(); }});
  out.prompt = a.AddWindow({.name = std::string(kPromptWindow),
                            .title = "Tavrel",
                            .width = 640,
                            .height = 430,
                            .min_width = 520,
                            .min_height = 340,
                            .page = "/prompt.html",
                            .hidden = true,
                            .always_on_top = true,
                            .fixed_size = true,
                            .centre_on_show = true,
                            .on_close = [&w] { w.prompt.Cancel(); }});
  out.repository_events = std::make_unique<WindowEmitter>(out.repository);
  out.prompt_events = std::make_unique<WindowEmitter>(out.prompt);
  w.repository.AttachEmitter(out.repository_events.get());
  w.prompt.AttachEmitter(out.prompt_events.get());
  shell::Window* repository = out.repository;
  shell::Window* prompt = out.prompt;
  w.repository.AttachPresentation([repository] { repository->Show(); }, [repository] { repository->Hide(); });
  w.prompt.AttachPresentation(
      [prompt, &w] {
        const windows::WindowSize size = windows::PromptWindowSize(w.prompt.Snapshot());
        prompt->Resize(size.width, size.height);
        prompt->Show();
      },
      [prompt] { prompt->Hide(); });
  AddSettingsAndPairing(a, w, out);
  AddTimeMachine(a, w, out);
  return out;
}

// The server browser's window title in the pages' language.
std::string HeadBrowserTitle(const NativeTexts& texts) {
  const std::string title = texts.Text("window.headBrowser");
  return title == "[window.headBrowser]" ? std::string("Przeglądaj na serwerze — Tavrel") : title;
}

// The server browser of the window table: hidden at start; a close hides it,
// so that its page and focus stay for the next Open. Its pickers and the
// opener of files are the desktop ports'.
shell::Window* AddHeadBrowser(shell::Application& a, WindowServices& w, const DesktopPorts& ports,
                              SecondaryWindows& out) {
  out.head_browser = a.AddWindow({.name = std::string(kHeadBrowserWindow),
                                  .title = "Przeglądaj na serwerze — Tavrel",
                                  .width = 1040,
                                  .height = 760,
                                  .min_width = 720,
                                  .min_height = 520,
                                  .page = "/headbrowser.html",
                                  .hidden = true,
                                  .centre_on_show = true,
                                  .on_close = {}});
  out.head_browser_events = std::make_unique<WindowEmitter>(out.head_browser);
  shell::Window* window = out.head_browser;
  std::shared_ptr<platform::LinuxBackend> backend = ports.backend;
  w.head_browser.AttachWindow({.emitter = out.head_browser_events.get(),
                               .show = [window] { window->Show(); },
                               .hide = [window] { window->Hide(); },
                               .picker = ports.picker.get(),
                               .open = [backend](const base::Context& ctx,
                                                 const std::string& path) { return backend->OpenFolder(ctx, path); }});
  return window;
}

// Test-only: the windows opened through their ports from a file of steps.
void StartTestWindows(shell::Application& a, WindowServices& w, const DesktopPorts& desktop, TestReport& report) {
  const char* steps = std::getenv(kTestWindowsVariable);
  if (steps == nullptr || *steps == '\0') return;
  auto ports = std::make_shared<TestWindowPorts>();
  ports->settings = &w.settings;
  ports->shares = &w.repository;
  ports->grants = &w.grants;
  ports->uploads = &w.repository;
  ports->quarantine = &w.repository;
  ports->shelf = &w.repository;
  ports->prompter = &w.prompt;
  ports->chooser = &w.prompt;
  ports->progress = &w.progress;
  ports->history = &w.history;
  ports->journal = desktop.journal.get();
  ports->pair_mobile = [&w](const base::Context& ctx, const std::string& server_id) {
    return w.pairing_flow.Launch(ctx, server_id);
  };
  ports->emit = [&a](std::string_view window, std::string_view event, const Value& data) {
    if (shell::Window* target = a.Find(window)) target->Emit(event, data);
  };
  ports->show = [&a](std::string_view window) {
    if (shell::Window* target = a.Find(window)) target->Show();
  };
  ports->report = [&report](std::string_view event, const Value& data) { report.Write(event, data); };
  ports->go = [&a](std::string name, std::function<void(const base::Context&)> fn) {
    a.Go(std::move(name), std::move(fn));
  };
  a.Go("test windows",
       [ports, path = std::string(steps)](const base::Context& ctx) { RunTestWindows(ctx, path, *ports); });
}

// A port the controller holds without owning it: the object outlives the
// controller, which is destroyed first.
template <typename T>
std::shared_ptr<T> Held(T& object) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

// Action feedback on the dashboard page: the urgency is the page's level.
class ActionNotifier : public platform::Notifier {
 public:
  explicit ActionNotifier(GUIService& service) : service_(service) {}
  base::Status Notify(const base::Context&, const platform::Notification& n) override {
    service_.EmitActionFeedback(n.urgency, n.title, n.body);
    return base::Ok();
  }

 private:
  GUIService& service_;
};

// The presentation runner's pending actions, through the bridge.
class BridgeLifecycle : public actions::ActionLifecycle {
 public:
  explicit BridgeLifecycle(GUIService& service) : service_(service) {}
  void AwaitActionProjection(std::string id) override { service_.AwaitActionProjection(std::move(id)); }
  void FinishAction(std::string id) override { service_.FinishAction(std::move(id)); }
  bool StartAction(app::PendingAction action) override { return service_.StartAction(std::move(action)); }

 private:
  GUIService& service_;
};

// The server detach port with its forced drop, which the action offers when
// the server does not confirm the detach.
class ServerDetachPorts : public actions::ServerDetacher, public actions::ServerForceDropper {
 public:
  explicit ServerDetachPorts(const adapters::ServiceClient& client) : detach_(client), drop_(client) {}
  base::Status DetachServer(const base::Context& ctx, const std::string& server_id) override {
    return detach_.DetachServer(ctx, server_id);
  }
  base::Status ForceDropServer(const base::Context& ctx, const std::string& server_id) override {
    return drop_.ForceDropServer(ctx, server_id);
  }

 private:
  adapters::ServerDetachAdapter detach_;
  adapters::ServerForceDropAdapter drop_;
};

// The controller with its ports: the adapters over the one client, the
// window services' ports and the desktop ports, all outliving it.
struct ActionPorts {
  explicit ActionPorts(const ipcclient::Client& client) : contract(client) {}
  adapters::ServiceClient contract;
  adapters::UpdateAdapter update{contract};
  adapters::StackLifecycleAdapter stack{contract};
  ServerDetachPorts server_detach{contract};
  adapters::SessionTimeoutAdapter session_timeouts{contract};
  adapters::RecoveryDismissAdapter recovery_dismiss{&contract};
  adapters::RealmAliasAdapter realm_aliases{contract};
  adapters::LockReleaseAdapter lock_releases{contract};
  adapters::PublicShareAdapter public_shares{contract};
  adapters::LifecycleRepairAdapter lifecycle_repair{contract};
  std::unique_ptr<adapters::LifecycleAdapters> repositories;
  std::shared_ptr<actions::IntentQueue> intents = std::make_shared<actions::IntentQueue>(actions::kIntentQueueCapacity);
  std::unique_ptr<actions::Controller> controller;
};

// Builds the controller over the adapters, the windows' services and the
// held desktop ports, and attaches its queue to the bridge, so that a gesture
// of a served kind is queued from now on. Before the tray is made: its
// gesture items show only once a queue is attached.
std::unique_ptr<ActionPorts> ConfigureActions(shell::Application& a, GUIService& service,
                                              const ipcclient::Client& client, WindowServices& w,
                                              const DesktopPorts& ports) {
  auto out = std::make_unique<ActionPorts>(client);
  actions::Config cfg;
  cfg.Text = [&service](std::string_view key, std::string_view fallback) {
    return service.LocalizeText(key, fallback);
  };
  cfg.Plural = [&service](std::string_view key, int64_t count, std::string_view fallback) {
    return service.LocalizePlural(key, count, fallback);
  };
  cfg.DomainText = [&service](std::string_view code, std::string_view key, const platform::StringMap& details) {
    const messagerender::Details d(details.begin(), details.end());
    return service.DomainMessage(code, key, details.empty() ? nullptr : &d);
  };
  cfg.DomainHint = [&service](std::string_view hint) { return service.DomainHint(hint); };
  cfg.Intents = out->intents;
  cfg.ViewModel = [&service] {
    app::ViewModelRef view = service.ViewModel();
    return view ? *view : app::ViewModel{};
  };
  cfg.Opener = ports.backend;
  cfg.FolderPicker = ports.picker;
  cfg.Prompter = Held<platform::Prompter>(w.prompt);
  cfg.ConsentPrompter = std::make_shared<adapters::ConsentPromptAdapter>(cfg.Prompter);
  cfg.Progress = Held<platform::ProgressPresenter>(w.progress);
  cfg.Notifier = std::make_shared<ActionNotifier>(service);
  cfg.SettingsBrowser = Held<platform::SettingsBrowser>(w.settings);
  cfg.HistoryBrowser = Held<platform::HistoryBrowser>(w.history);
  cfg.JournalBrowser = ports.journal;
  cfg.Updater = Held<actions::Updater>(out->update);
  cfg.Stack = Held<actions::StackLifecycle>(out->stack);
  cfg.ServerDetacher = Held<actions::ServerDetacher>(out->server_detach);
  cfg.SessionTimeouts = Held<actions::SessionTimeoutManager>(out->session_timeouts);
  cfg.RecoveryDismisser = Held<actions::RecoveryDismisser>(out->recovery_dismiss);
  cfg.RealmAliases = Held<actions::RealmAliasManager>(out->realm_aliases);
  cfg.LockReleases = Held<actions::LockReleaseManager>(out->lock_releases);
  cfg.PublicShares = Held<actions::PublicShareManager>(out->public_shares);
  cfg.RepositoryRepairer = Held<actions::RepositoryLifecycleRepairer>(out->lifecycle_repair);
  out->repositories = std::make_unique<adapters::LifecycleAdapters>(client);
  out->repositories->Install(cfg);
  base::Result<fs::path> self = base::ExecutablePath();
  cfg.AnchorRepairer =
      adapters::NewAnchorRepairer(self ? *self : fs::path(), std::make_shared<winlayer::UserElevator>());
  cfg.Reconnect = [&service] { service.Reconnect(); };
  cfg.Refresh = [&service] { service.Refresh(); };
  cfg.Lifecycle = std::make_shared<BridgeLifecycle>(service);
  cfg.Shutdown = [&a] { a.Quit(); };
  out->controller = std::make_unique<actions::Controller>(std::move(cfg));
  service.AttachActions(out->intents, [](std::string_view kind) { return actions::OperatedKinds().contains(kind); });
  return out;
}

// The start hook of the action loop, on the application's context. The
// display watchdog goes beside it: before a recovery it asks
// controller.PauseIfIdle (with its one-second limit), and a recovery that
// stops after that calls controller.Resume.
void StartActionLoop(shell::Application& a, actions::Controller& controller) {
  a.Go("action loop", [&controller](const base::Context& ctx) { controller.Run(ctx); });
}

// The small window icon (title bar and window switcher) of the main window,
// from the tray's image of a working program; a failure is one line of the
// operation journal.
void SetWindowIcon(shell::Window* window, const fs::path& icon_folder) {
  const fs::path icon = icon_folder / "active.png";
  GError* error = nullptr;
  if (gtk_window_set_icon_from_file(window->Native(), icon.c_str(), &error)) return;
  const std::string cause = error != nullptr ? error->message : "no image";
  if (error != nullptr) g_error_free(error);
  opjournal::RecordFailure("interface", "Okno nie dostało małej ikony (Alt-Tab, pasek tytułu)",
                           base::Error::New(icon.string() + ": " + cause));
}

// The titles that follow the pages' language; the main and prompt windows
// keep "Tavrel".
void RelocaliseTitles(shell::Application& a, const NativeTexts& texts) {
  const std::pair<std::string_view, std::string_view> titled[] = {
      {kSettingsWindow, "window.settings"},
      {kRepositoryWindow, "window.repository"},
      {kPairingWindow, "window.pairing"},
      {kTimeMachineWindow, "window.timeMachine"},
  };
  for (const auto& [name, key] : titled) {
    shell::Window* w = a.Find(name);
    const std::string title = texts.Text(key);
    if (w != nullptr && title != "[" + std::string(key) + "]") w->SetTitle(title);
  }
}

// The composition's page calls and events, which the application reaches
// only once the composition exists: a second launch hands itself over
// before any store is opened.
struct PageHooks {
  shell::CallHandler calls;
  shell::EventHandler events;
};

// What a second launch raises: the main window, once it has been ready at
// least once; before that, nothing.
class MainPanelRaiser {
 public:
  void Set(std::function<void()> show) {
    std::lock_guard lock(mu_);
    show_ = std::move(show);
  }
  void Raise() {
    std::function<void()> show;
    {
      std::lock_guard lock(mu_);
      show = show_;
    }
    if (show) show();
  }

 private:
  std::mutex mu_;
  std::function<void()> show_;
};

// One restart at most, asked for by the watchdog or an action: the loop
// ends, and the program starts its successor once everything is down.
class RestartRequest {
 public:
  void Ask(shell::Application& app) {
    requested_.store(true);
    app.Quit();
  }
  bool Asked() const { return requested_.load(); }

 private:
  std::atomic<bool> requested_{false};
};

// Before anything else: a restart's successor waits for the instance it
// replaces. A wait that fails or runs out is one journal line, and start-up
// goes on; the claim of the guard then tries once more.
shell::Predecessor AwaitPredecessor() {
  constexpr std::string_view kGaveUp = "Restart klienta nie doczekał się końca poprzedniej instancji";
  base::Result<shell::Predecessor> found = shell::Predecessor::FromEnvironment();
  if (!found) {
    opjournal::RecordFailure(std::string(opjournal::kScopeInterface), std::string(kGaveUp), found.error());
    return {};
  }
  if (base::Status waited = found->Await(*base::Clock::Real()); !waited) {
    opjournal::RecordFailure(std::string(opjournal::kScopeInterface), std::string(kGaveUp), waited.error());
  }
  return std::move(*found);
}

// Once the loop has ended on a restart's request: the successor, from the
// path this program was started from, with the arguments of this start but
// an Explorer request.
void StartSuccessor(const std::vector<std::string>& args) {
  base::Result<fs::path> program = base::ExecutablePath();
  base::Status started = program ? shell::StartSuccessor(*program, shell::SuccessorArguments(args))
                                 : base::Status(base::Fail(program.error()));
  if (started) return;
  watchdog::RecordDisplayHealth("restart_failed", started.error().Message());
  shell::Log(base::Sprintf("restart: %v", started.error().Message()));
}

// A native text of the language in use; the Polish fallback where its
// catalogue has none (the catalogue answers "[key]" for a missing key).
std::string NativeText(const GUIService& service, std::string_view key, std::string_view fallback) {
  std::string text = service.LocalizeText(key, fallback);
  return text == "[" + std::string(key) + "]" ? std::string(fallback) : text;
}

// The display watchdog over the program's windows: a recovery waits while a
// secondary window is shown or a progress item is open, and closes the
// admission of gestures and display calls before the restart.
void StartDisplayWatchdog(shell::Application& a, GUIService& service, WindowServices& w,
                          const SecondaryWindows& secondary, const DesktopPorts& ports, actions::Controller& controller,
                          watchdog::BrowserProcesses& browsers, RestartRequest& restart,
                          const fs::path& activation_state) {
  base::Result<fs::path> journal = opjournal::Dir();
  if (!journal) return;
  auto deps = std::make_shared<watchdog::Deps>();
  deps->journal_dir = *journal;
  deps->budget_path = activation_state / watchdog::kBudgetName;
  deps->version = ClientVersion();
  deps->clock = base::Clock::Real();
  deps->root = ::getpid();
  deps->browsers = &browsers;
  const std::vector<shell::Window*> dialogs{secondary.settings, secondary.repository,   secondary.prompt,
                                            secondary.pairing,  secondary.time_machine, secondary.head_browser};
  deps->admit = [&service, &w, &controller, dialogs] {
    for (const shell::Window* d : dialogs) {
      if (d != nullptr && d->Visible()) return false;
    }
    return service.BeginDisplayRecovery([&w, &controller] {
      if (!w.progress.Snapshot().empty()) return false;
      // An action running or queued keeps the window; an idle loop stays
      // paused until the restart or until the recovery stops.
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
      const bool paused = controller.PauseIfIdle(ctx);
      cancel();
      return paused;
    });
  };
  deps->restart = [&restart, &a] { restart.Ask(a); };
  deps->resume = [&service, &controller] {
    service.EndDisplayRecovery();
    controller.Resume();
  };
  std::shared_ptr<platform::LinuxBackend> backend = ports.backend;
  deps->notify = [backend](const std::string& body, bool critical) {
    const platform::Notification n{
        .id = "display-recovery",
        .group = "interface",
        .title = "Tavrel",
        .body = body,
        .urgency = std::string(critical ? platform::kUrgencyCritical : platform::kUrgencyNormal)};
    static_cast<void>(backend->Notify(base::Context::Background(), n));
  };
  deps->text = [&service](std::string_view key, std::string_view fallback) {
    return NativeText(service, key, fallback);
  };
  a.Go("display watchdog", [deps](const base::Context& ctx) { watchdog::WatchDisplayHealth(ctx, *deps); });
}

// The questions about the download holds of virtual folders: one
// notification and one question per hold, asked in the prompt window while
// the display is not being restored.
void StartAnchorConsents(shell::Application& a, GUIService& service, WindowServices& w, const DesktopPorts& ports,
                         const ipcclient::Client& client) {
  auto daemon = std::make_shared<anchorconsent::ContractDaemon>(client);
  auto consents = std::make_shared<anchorconsent::Consents>(anchorconsent::Deps{
      .view = [&service] { return service.ViewModel(); },
      .daemon = daemon.get(),
      .chooser = &w.prompt,
      .prompter = &w.prompt,
      .notifier = ports.backend.get(),
      .begin_display_call = [&service]() -> base::Result<std::function<void()>> {
        if (service.RecoveringDisplay()) {
          return base::Fail(NativeText(service, "display.recovering", "Tavrel is restoring its window."));
        }
        return std::function<void()>([] {});
      },
      .text = [&service](std::string_view key,
                         std::string_view fallback) { return NativeText(service, key, fallback); },
      .clock = base::Clock::Real()});
  a.Go("anchor consents", [daemon, consents](const base::Context& ctx) { consents->Run(ctx); });
}

// The application, claimed for this launch: a second launch finds the
// holder here, before the composition opens or prunes any store.
base::Result<shell::Claimed> ClaimInstance(const Options& opts, shell::Predecessor& predecessor, PageHooks& hooks,
                                           MainPanelRaiser& raiser, watchdog::BrowserProcesses& browsers,
                                           const std::vector<std::string>& args) {
  const fs::path beside = fs::path(base::CleanPath(opts.activation_state)).parent_path();
  const std::string test_script = ReadScript(std::getenv(kTestScriptVariable));
  const auto make = [&]() -> base::Result<std::unique_ptr<shell::Application>> {
    shell::ApplicationOptions o;
    o.id = std::string(kApplicationID);
    o.resource_prefix = std::string(kPagePrefix);
    o.data_folder = beside / "gui" / "webview";
    o.calls = [&hooks](uint32_t id, const Value& call_args) -> base::Result<Value> {
      if (!hooks.calls) return base::Fail("the program is starting");
      return hooks.calls(id, call_args);
    };
    o.events = [&hooks](std::string_view window, std::string_view event, const Value& data) {
      if (hooks.events) hooks.events(window, event, data);
    };
    o.second_launch = [&raiser](std::vector<std::string> launch, std::string cwd) {
      shell::Log(base::Sprintf("a second launch from %q with %d arguments raises the main window", cwd,
                               static_cast<int>(launch.size())));
      raiser.Raise();
    };
    o.web_process_ended = [&browsers](std::string_view window, std::string_view cause) {
      shell::Log(base::Sprintf("the web process of %s ended: %s", window, cause));
      browsers.Ended(cause);
    };
    o.test_script = test_script;
    return shell::Application::Create(std::move(o));
  };
  return shell::ClaimAfter(predecessor, *base::Clock::Real(), make, args);
}

int ComposeAndRun(const Options& opts, shell::Application& application, PageHooks& hooks, MainPanelRaiser& raiser,
                  watchdog::BrowserProcesses& browsers, RestartRequest& restart) {
  ipcclient::Client client;
  client.socket_path = opts.socket;
  client.timeout = std::chrono::seconds(10);
  client.client_id = std::string(ipcclient::kGUIClientID);

  const fs::path activation_state = base::CleanPath(opts.activation_state);
  const fs::path beside = activation_state.parent_path();

  GUIServiceOptions service_options;
  base::Result<std::shared_ptr<projectionmirror::Store>> mirror =
      projectionmirror::Store::Open(projectionmirror::RootBeside(activation_state));
  if (mirror) {
    service_options.Mirror = *mirror;
  } else {
    shell::Log(base::Sprintf("projection mirror unavailable: %s", mirror.error().Message()));
  }
  base::Result<std::vector<clientprofile::Profile>> profiles = clientprofile::List(activation_state);
  if (profiles) {
    service_options.OfflineActivations = OfflineActivations(*profiles);
    // Only a profile list that was read may remove the other servers' files.
    if (service_options.Mirror) {
      std::vector<std::string> active;
      for (const auto& a : service_options.OfflineActivations) active.push_back(a.ServerID);
      projectionmirror::Store::PruneResult pruned = service_options.Mirror->Prune(active);
      if (!pruned.status) shell::Log("projection mirror prune: " + pruned.status.error().Message());
    }
  } else {
    shell::Log("offline activation projection unavailable: " + profiles.error().Message());
  }

  std::unique_ptr<GUIService> service = NewGUIServiceWithProjection(client, std::move(service_options));
  auto domain = std::make_shared<messagerender::DomainCatalogues>(client);
  service->SetDomainCatalogues(domain);
  service->SetLocalAllocation(NewLocalAllocationMeter(activation_state));
  NativeTexts::Loaded loaded = LoadNativeTexts();
  if (!loaded.status) shell::Log("native GUI catalogue unavailable: " + loaded.status.error().Message());
  // The host's own texts, and the daemon's messages with them, start in
  // English and follow the page's report.
  std::shared_ptr<const NativeTexts> texts = loaded.texts->WithLocale("en");
  std::mutex language_mu;  // the texts of the language in use, read by the event threads
  // The flows' texts in the language in use, the Polish text where the
  // catalogue has none.
  windows::TextLookup lookup = [&texts, &language_mu](std::string_view key, std::string_view fallback) {
    std::lock_guard lock(language_mu);
    const std::string text = texts->Text(key);
    return text == "[" + std::string(key) + "]" ? std::string(fallback) : text;
  };
  auto window_services = std::make_unique<WindowServices>(client, *service, std::move(lookup), domain);
  OpenRepoNames(*service, window_services->repository, activation_state);
  service->AttachProgress(&window_services->progress);
  service->SetPresentationLanguage(texts);
  domain->Use(texts->Locale());
  PageCalls calls(*service);
  calls.Add(window_services->repository.PageMethods());
  calls.Add(window_services->prompt.PageMethods());
  calls.Add(window_services->server_settings.PageMethods());
  calls.Add(window_services->pairing.PageMethods());
  calls.Add(window_services->time_machine.PageMethods());
  calls.Add(window_services->head_browser.PageMethods());
  // The server browser's window, once it exists (under language_mu); its
  // title follows the language of the pages.
  shell::Window* head_window = nullptr;

  TestReport report(std::getenv(kTestReportVariable));
  std::unique_ptr<tray::Tray> tray_item;

  hooks.calls = [&calls](uint32_t id, const Value& args) { return calls.Dispatch(id, args); };
  // The application whose window titles follow the language, set on the GTK
  // thread and read by the event threads.
  std::atomic<shell::Application*> titled{nullptr};
  hooks.events = [&](std::string_view window, std::string_view event, const Value& data) {
    if (event.starts_with(kTestEventPrefix)) return report.Write(event, data);
    if (window != kMainWindow || event != kNativeLanguageEvent) return;
    if (!service->OnNativeLanguage(data)) return;
    std::lock_guard lock(language_mu);
    texts = texts->WithLocale(data.get<std::string>());
    if (tray_item) tray_item->SetTexts(std::make_shared<TrayTexts>(texts));
    if (shell::Application* a = titled.load()) RelocaliseTitles(*a, *texts);
    if (head_window != nullptr) head_window->SetTitle(HeadBrowserTitle(*texts));
  };

  std::unique_ptr<WindowEmitter> emitter;
  SecondaryWindows secondary;
  DesktopPorts ports;
  std::unique_ptr<ActionPorts> action_ports;
  base::Status run = application.Run([&](shell::Application& a, const base::Context&) {
    shell::Window* main = a.AddWindow({.name = std::string(kMainWindow),
                                       .title = "Tavrel",
                                       .width = 1180,
                                       .height = 780,
                                       .min_width = 820,
                                       .min_height = 620,
                                       .page = "/",
                                       .hidden = true});
    emitter = std::make_unique<WindowEmitter>(main);
    main->OnReady([&raiser, main] { raiser.Set([main] { main->Show(); }); });
    service->AttachEmitter(emitter.get());
    window_services->progress.AttachEmitter(emitter.get());
    secondary = AddSecondaryWindows(a, *window_services);
    {
      std::lock_guard lock(language_mu);
      RelocaliseTitles(a, *texts);
    }
    titled.store(&a);
    ports = ComposePorts(a, main, emitter.get(), client, activation_state);
    window_services->time_machine.AttachPicker(ports.picker.get());
    shell::Window* head = AddHeadBrowser(a, *window_services, ports, secondary);
    {
      std::lock_guard lock(language_mu);
      head_window = head;
    }
    action_ports = ConfigureActions(a, *service, client, *window_services, ports);
    tray::TrayOptions tray_options;
    tray_options.icon_folder = beside / "gui" / "tray-icons";
    tray_options.show = [main] { main->Show(); };
    tray_options.refresh = [&service] { service->Refresh(); };
    // A gesture item shows once its kind has an operation.
    tray_options.trigger = service->TrayGestures();
    tray_options.served = [](std::string_view kind) { return actions::OperatedKinds().contains(kind); };
    tray_options.journal = [journal = ports.journal] {
      static_cast<void>(journal->ShowJournal(base::Context::Background(), {}));
    };
    tray_options.notifier = ports.backend;
    std::shared_ptr<const NativeTexts> start_texts;
    {
      std::lock_guard lock(language_mu);
      start_texts = texts;
    }
    base::Result<std::unique_ptr<tray::Tray>> made =
        tray::Tray::Create(a, std::make_shared<TrayTexts>(start_texts), std::move(tray_options));
    if (made) {
      std::lock_guard lock(language_mu);
      tray_item = std::move(*made);
      tray::Tray* t = tray_item.get();
      service->AttachSnapshotObserver([t](const Snapshot& s) { t->Observe(TrayFacts(s)); });
    } else {
      shell::Log("tray unavailable: " + made.error().Message());
    }
    a.Go("bridge", [&service](const base::Context& ctx) {
      if (base::Status st = service->Run(ctx); !st && !ctx.IsDone()) shell::Log("bridge: " + st.error().Message());
    });
    StartActionLoop(a, *action_ports->controller);
    main->OnReady([main, icons = beside / "gui" / "tray-icons", first = std::make_shared<bool>(true)] {
      if (!std::exchange(*first, false)) return;
      SetWindowIcon(main, icons);
    });
    StartTestWindows(a, *window_services, ports, report);
    StartDisplayWatchdog(a, *service, *window_services, secondary, ports, *action_ports->controller, browsers, restart,
                         activation_state);
    StartAnchorConsents(a, *service, *window_services, ports, client);
  });
  // The controller goes first: its ports are the bridge's and the windows'.
  action_ports.reset();
  // The bridge goes next: its last catalogue and branding tasks may still
  // call the tray and the window, which stay until it has waited for them.
  service.reset();
  // The window services go before their windows: a prompt's delayed hide
  // must not reach a window that is gone.
  window_services.reset();
  {
    std::lock_guard lock(language_mu);
    tray_item.reset();
  }
  ports = DesktopPorts();
  raiser.Set(nullptr);
  if (!run) {
    shell::Log(run.error().Message());
    return 1;
  }
  return 0;
}

int RunInterface(const Options& opts, const std::vector<std::string>& args) {
  shell::Predecessor predecessor = AwaitPredecessor();
  PageHooks hooks;
  MainPanelRaiser raiser;
  watchdog::BrowserProcesses browsers;
  base::Result<shell::Claimed> claimed = ClaimInstance(opts, predecessor, hooks, raiser, browsers, args);
  if (!claimed) {
    shell::Log(claimed.error().Message());
    return 1;
  }
  if (!claimed->holder) return claimed->app->HandOver();
  RestartRequest restart;
  const int code = ComposeAndRun(opts, *claimed->app, hooks, raiser, browsers, restart);
  claimed->app.reset();
  if (code == 0 && restart.Asked()) StartSuccessor(args);
  return code;
}

int Main(int argc, char** argv) {
  shell::PrepareWebEngineEnvironment();
  // The path of this start, before anything can replace the program.
  static_cast<void>(base::ExecutablePath());
  Options opts;
  opts.socket = ipcclient::DefaultSocketPath().string();
  opts.activation_state = clientprofile::DefaultRoot().string();
  base::FlagSet flags("tavrel-gui");
  flags.String("socket", &opts.socket, "ścieżka do gniazda IPC demona");
  flags.String("activation-state", &opts.activation_state, "katalog stanu aktywacji klienta");
  const std::vector<std::string> args(argv + 1, argv + argc);
  const base::FlagSet::Outcome parsed = flags.Parse(args);
  if (!parsed.ok) {
    std::fputs(flags.Report(parsed).c_str(), stderr);
    return 2;
  }
  std::vector<std::string> launch{argv[0]};
  launch.insert(launch.end(), args.begin(), args.end());
  return RunInterface(opts, launch);
}

}  // namespace
}  // namespace tavrel::gui

int main(int argc, char** argv) { return tavrel::gui::Main(argc, argv); }
