// shell.hpp: the desktop program's window shell over GTK 3 and WebKitGTK.
//
// One Application (a GtkApplication) owns one web context and the web-view
// windows of the program, whose pages all run in one web process. Pages are
// files of a GResource bundle served on the "tavrel" scheme
// (tavrel://app/<path>) with a content security policy on every response;
// nothing outside that scheme is ever loaded. A page talks to the host by one
// message handler with replies: calls run on a bounded worker pool, never on
// the GTK thread, and their replies and the host's events are posted to the
// GTK thread without anyone waiting for them.
//
// Threads: Run, the setup hook, AddWindow and Window::Native/View belong to
// the GTK thread; Post, Quit, Go and every other Window operation may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

using GtkWindow = struct _GtkWindow;
using WebKitWebView = struct _WebKitWebView;

namespace tavrel::shell {

// The scheme and host every page is served from.
inline constexpr std::string_view kPageOrigin = "tavrel://app";
// Sent with every page file. Images may also be data URLs: the pairing code
// reaches its page as one; the pages write every outside text as text, so
// none can make an image of its own.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; img-src 'self' data:";

// A page call: its identifier and positional arguments; the result is the
// reply, an error the rejection's text. May block.
using CallHandler = std::function<base::Result<base::json::Value>(uint32_t id, const base::json::Value& args)>;
// An event a page sent: the sending window's name, the event and its data.
using EventHandler =
    std::function<void(std::string_view window, std::string_view event, const base::json::Value& data)>;

// The program's standard log: standard error, each line the local date and
// time, "tavrel-gui:" and the message.
void Log(std::string_view message);

// Sets what the web engine reads from the environment, of this process and
// of the web processes it starts, where the user has not set it already:
// pages are painted without acceleration, so the engine's buffer-sharing
// renderer only holds graphics buffers of its own; and the pages are the
// program's own small scripts, so they run without the script compiler,
// whose code and profiles cost more memory than they save time. Call before
// the program starts a thread: the environment is not safe to change while
// another thread reads it.
void PrepareWebEngineEnvironment();

enum class Theme { kLight, kDark };
// "light" or "dark".
std::string_view ThemeName(Theme theme);
// What the platform says, light when it says nothing.
Theme SystemTheme();
// The statement that applies the system theme to a page.
std::string ThemeScript(Theme theme);
// The script every page runs at the start of every load: applies the system
// theme and announces that the host gives no system language list. When the
// system theme changes, every window's page runs the new theme statement
// and takes its background colour.
std::string StartScript(Theme theme);

struct ApplicationOptions {
  std::string id;                     // the application's identifier on the session bus
  bool unique = true;                 // one instance per session bus
  std::string resource_prefix;        // GResource path holding the page files
  std::filesystem::path data_folder;  // the web context's storage and cache, owner-only
  CallHandler calls;
  EventHandler events;  // may be empty
  size_t call_workers = 4;
  size_t call_queue = 64;  // calls waiting for a worker; more are refused
  bool devtools = false;
  // A script every page runs once its document is parsed, after the start
  // script; empty for none. Only tests set one.
  std::string test_script;
  // Called for every navigation the shell refused (tests, logs); may be empty.
  std::function<void(std::string_view window, std::string_view uri)> refused;
  // In the instance that holds the guard, on the GTK thread: a later launch's
  // argument list (program path first) and working folder. May be empty.
  std::function<void(std::vector<std::string> args, std::string cwd)> second_launch;
  // On the GTK thread, when the web process drawing a window's page ended:
  // the window's name and the cause ("crashed", "exceeded-memory-limit",
  // "terminated-by-api"). May be empty.
  std::function<void(std::string_view window, std::string_view cause)> web_process_ended;
};

struct WindowOptions {
  std::string name;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::string page = "/";  // path under the page origin
  bool hidden = true;
  // Kept above the other windows (the prompt and the pairing code).
  bool always_on_top = false;
  // The user cannot resize it; the host still can (Resize).
  bool fixed_size = false;
  // Each show puts the window in the middle of its monitor's work area.
  bool centre_on_show = false;
  // Called on the GTK thread when the user closes the window, which then
  // stays as it is: the service behind it decides (a secondary window's
  // Cancel hides it). Empty: a close hides the window.
  std::function<void()> on_close;
};

class Application;

class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  const std::string& Name() const { return options_.name; }

  // Sends a host event to the page; true when it was cancelled because no
  // page is loaded to take it. Never waits for the page.
  bool Emit(std::string_view event, const base::json::Value& data);
  // Show, un-minimise and focus.
  void Show();
  // Hides the window; the page stays loaded.
  void Hide();
  void SetTitle(std::string title);
  // Sets the window's size (also of a fixed-size window).
  void Resize(int width, int height);
  bool Visible() const { return visible_.load(); }
  bool PageLoaded() const { return loaded_.load(); }
  // GTK thread: hook runs on the GTK thread each time a page finished loading.
  void OnReady(std::function<void()> hook);

  // GTK thread only.
  GtkWindow* Native() const { return window_; }
  WebKitWebView* View() const { return view_; }

 private:
  friend class Application;
  friend struct WindowCallbacks;
  Window(Application* app, WindowOptions options);
  void Build();           // GTK thread
  void InstallScripts();  // GTK thread: the start script (and a test's) for later loads
  void Centre();          // GTK thread
  base::Result<base::json::Value> Operate(std::string_view op, const base::json::Value& args);

  Application* app_;
  WindowOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> loaded_{false};
  std::atomic<bool> visible_{false};
  bool fullscreen_ = false;                   // GTK thread
  std::vector<std::function<void()>> ready_;  // GTK thread
};

class Application {
 public:
  // Checks the options; GTK is not touched until Run.
  static base::Result<std::unique_ptr<Application>> Create(ApplicationOptions options);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // Takes the single-instance guard on the session bus (main thread, once,
  // before Run): true when this process now holds it, false when another
  // instance does, to which HandOver then passes this launch. args is this
  // launch's argument list, program path first. A non-unique application
  // always holds. Run claims with the program's name alone when no claim was
  // made.
  base::Result<bool> Claim(std::vector<std::string> args);
  // A launch whose claim found another holder: hands its argument list and
  // working folder to that holder and returns the hand-over's exit code (0
  // once the holder took it).
  int HandOver();

  // Runs the GTK loop until Quit. setup runs once on the GTK thread when the
  // application starts, with the application's context (which ends when the
  // loop has returned): it creates the windows and starts the background
  // work. Afterwards every task started with Go is joined, the call workers
  // are stopped and what was posted meanwhile is delivered.
  base::Status Run(std::function<void(Application&, const base::Context&)> setup);
  // Ends Run; any thread.
  void Quit();

  // GTK thread: a new window with its page (loaded at once, shown unless hidden).
  Window* AddWindow(WindowOptions options);
  // The window of that name, or null.
  Window* Find(std::string_view name) const;

  // Runs fn on the GTK thread later; dropped once the application has ended.
  void Post(std::function<void()> fn);
  // Starts a background task with the application's context; joined after the loop.
  void Go(std::string name, std::function<void(const base::Context&)> fn);

  const ApplicationOptions& Options() const { return options_; }
  Theme CurrentTheme() const { return theme_; }

 private:
  friend class Window;
  friend struct WindowCallbacks;
  struct Impl;
  explicit Application(ApplicationOptions options);
  void HandleMessage(Window* window, void* message_value, void* reply);

  ApplicationOptions options_;
  Theme theme_ = Theme::kLight;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::shell
