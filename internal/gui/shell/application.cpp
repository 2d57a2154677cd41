// application.cpp: the GtkApplication, its web context, the page scheme and
// the page messages.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>
#include <utility>

#include "internal/gui/shell/page_input.hpp"
#include "internal/gui/shell/sandbox_folders.hpp"
#include "internal/gui/shell/scheme.hpp"
#include "internal/gui/shell/shell.hpp"
#include "internal/gui/shell/worker_pool.hpp"
#include "pkg/base/format.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::shell {

namespace {

constexpr std::string_view kHandlerName = "tavrel";
// A page message is a call, an event or a window operation; none is larger
// than the largest Snapshot a page would hand back.
constexpr size_t kMaxMessageBytes = 8 << 20;
// The web process's memory pressure limit; see NewWebContext.
constexpr guint kWebProcessMemoryLimitMiB = 100;
// See PrepareWebEngineEnvironment. At rest with one folder the pair took the
// program and its children from about 266 to 239 MiB.
constexpr std::pair<const char*, const char*> kWebEngineEnvironment[] = {
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"JSC_useJIT", "false"},
};

struct Posted {
  std::function<void()> fn;
};

gboolean RunPosted(gpointer data) {
  static_cast<Posted*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void FreePosted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

void Log(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // One write a line, so that lines of several threads do not mix.
  const std::string line = std::string(stamp) + " tavrel-gui: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string_view ThemeName(Theme theme) { return theme == Theme::kDark ? "dark" : "light"; }

Theme SystemTheme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return Theme::kLight;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  bool dark = prefer_dark != FALSE;
  if (name != nullptr) {
    gchar* lower = g_ascii_strdown(name, -1);
    dark = dark || g_str_has_suffix(lower, "-dark") || g_str_has_suffix(lower, ":dark");
    g_free(lower);
    g_free(name);
  }
  return dark ? Theme::kDark : Theme::kLight;
}

std::string ThemeScript(Theme theme) {
  const std::string quoted = base::Sprintf("%q", ThemeName(theme));
  return "window.tavrelApplySystemTheme?window.tavrelApplySystemTheme(" + quoted +
         "):document.documentElement.dataset.systemTheme=" + quoted + ";";
}

void PrepareWebEngineEnvironment() {
  for (const auto& [name, value] : kWebEngineEnvironment) g_setenv(name, value, FALSE);
}

std::string StartScript(Theme theme) {
  return ThemeScript(theme) +
         "window.__tavrelSystemLanguages=null;window.dispatchEvent(new Event(\"tavrel:system-languages\"));";
}

struct Application::Impl {
  GtkApplication* gtk = nullptr;
  WebKitWebContext* web = nullptr;
  std::vector<std::unique_ptr<Window>> windows;  // GTK thread
  // The first window's view, which every later one is related to (GTK thread).
  WebKitWebView* first_view = nullptr;
  std::unique_ptr<WorkerPool> pool;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::function<void(Application&, const base::Context&)> setup;
  bool set_up = false;              // GTK thread: setup has run
  bool holder = false;              // this process holds the guard
  std::vector<std::string> launch;  // this launch's argument list, for a hand-over

  std::mutex post_mu;
  bool accepting = true;  // under post_mu
  std::atomic<bool> quitting{false};

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the task's last step
  };
  std::mutex tasks_mu;
  std::vector<Task> tasks;  // under tasks_mu

  // Under tasks_mu: the tasks that have ended are joined (at once, they
  // have nothing left to run), so that short tasks started all along the
  // run (one per notification) do not pile up until its end.
  void ReapEnded() {
    std::erase_if(tasks, [](Task& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
  }

  // Joined outside tasks_mu: a task that is being joined may still start
  // another (a Snapshot published at the end sends its notifications so),
  // which is joined in the next round.
  void JoinTasks() {
    for (;;) {
      std::vector<Task> batch;
      {
        std::lock_guard lock(tasks_mu);
        batch.swap(tasks);
      }
      if (batch.empty()) return;
      for (Task& t : batch) {
        if (t.thread.joinable()) t.thread.join();
      }
    }
  }
};

// The GObject callbacks, with access to the classes' insides.
struct WindowCallbacks {
  static void Startup(GApplication*, gpointer data) {
    auto* self = static_cast<Application*>(data);
    self->theme_ = SystemTheme();
    self->impl_->web = NewWebContext(self);
    // Closing the last window hides it; the hold keeps the program running
    // in the tray until Quit.
    g_application_hold(G_APPLICATION(self->impl_->gtk));
    GtkSettings* settings = gtk_settings_get_default();
    if (settings != nullptr) {
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(ThemeChanged), self);
      g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(ThemeChanged), self);
    }
  }

  // This launch's own command line sets the program up once; a later
  // launch's goes to the second-launch hook, and its launcher ends with 0.
  static int CommandLine(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* self = static_cast<Application*>(data);
    if (g_application_command_line_get_is_remote(line) == FALSE) {
      if (!self->impl_->set_up) {
        self->impl_->set_up = true;
        if (self->impl_->setup) self->impl_->setup(*self, self->impl_->ctx);
      }
      return 0;
    }
    if (!self->options_.second_launch) return 0;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    self->options_.second_launch(std::move(args), cwd != nullptr ? cwd : "");
    return 0;
  }

  // The system theme changed: every window takes its background colour and
  // its page the theme statement, and later loads start with it.
  static void ThemeChanged(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Application*>(data);
    const Theme theme = SystemTheme();
    if (theme == self->theme_) return;
    self->theme_ = theme;
    const std::string script = ThemeScript(theme);
    for (const auto& window : self->impl_->windows) {
      if (window->view_ == nullptr) continue;
      window->InstallScripts();
      const GdkRGBA background = Background(theme);
      webkit_web_view_set_background_color(window->view_, &background);
      webkit_web_view_evaluate_javascript(window->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }

  static GdkRGBA Background(Theme theme) {
    return theme == Theme::kDark ? GdkRGBA{7 / 255.0, 16 / 255.0, 29 / 255.0, 1}
                                 : GdkRGBA{237 / 255.0, 242 / 255.0, 246 / 255.0, 1};
  }

  static void Activate(GApplication*, gpointer) {}

  static WebKitWebContext* NewWebContext(Application* self) {
    const std::filesystem::path& root = self->options_.data_folder;
    for (const std::filesystem::path& dir : {root, root / "data", root / "cache"}) {
      if (base::Status st = privatefile::EnsureDir(dir); !st) Log("web view storage: " + st.error().Message());
    }
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (root / "data").c_str(), "base-cache-directory", (root / "cache").c_str(), nullptr);
    // WebKit sizes its web process's pressure limit from the machine's memory
    // (gigabytes here), so the page's garbage and caches were kept for good.
    // A limit of the program's own makes the process give them back once it
    // passes a third of it; the kill threshold stays off, since a killed web
    // process would restart the whole program.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
    WebKitWebContext* web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                            "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(web, TRUE);
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tavrel");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavrel");
    webkit_web_context_register_uri_scheme(web, "tavrel", ServePage, self, nullptr);
    return web;
  }

  static void ServePage(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Application*>(data);
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    std::optional<std::string> resource;
    if (uri != nullptr) {
      const char* host = g_uri_get_host(uri);
      resource = detail::PageResource(self->options_.resource_prefix, host != nullptr ? host : "", g_uri_get_path(uri));
      g_uri_unref(uri);
    }
    GBytes* bytes = nullptr;
    if (resource) bytes = g_resources_lookup_data(resource->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    int status = 200;
    if (bytes == nullptr) {
      status = 404;
      bytes = g_bytes_new_static("", 0);
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(
        response, status == 200 ? std::string(detail::MediaType(*resource)).c_str() : "text/plain; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: the default
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view uri = target != nullptr ? target : "";
    const std::string origin = std::string(kPageOrigin) + "/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(origin)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Another scheme or a new window: the pages are the program's own and
    // open outside addresses through the host's open operation.
    webkit_policy_decision_ignore(decision);
    Log("navigation refused: " + std::string(uri));
    if (window->app_->options_.refused) window->app_->options_.refused(window->Name(), uri);
    return TRUE;
  }

  static void LoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) window->loaded_.store(false);
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !std::string_view(uri).starts_with(kPageOrigin)) return;
    window->loaded_.store(true);
    for (const auto& hook : window->ready_) hook();
  }

  static void WebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->loaded_.store(false);
    if (!window->app_->options_.web_process_ended) return;
    std::string_view cause = "crashed";
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) cause = "exceeded-memory-limit";
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) cause = "terminated-by-api";
    window->app_->options_.web_process_ended(window->options_.name, cause);
  }

  static gboolean Message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->app_->HandleMessage(window, value, reply);
    return TRUE;
  }

  static gboolean Closing(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (window->options_.on_close) {
      window->options_.on_close();
    } else {
      window->Hide();
    }
    return TRUE;  // the window lives on
  }

  static gboolean StateChanged(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<Window*>(data)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }
};

namespace {

// Sends a page call's answer; GTK thread. The reply's value is made in the
// context the message came from.
void Answer(WebKitScriptMessageReply* reply, JSCContext* context, const base::Result<base::json::Value>& result) {
  if (!result) {
    webkit_script_message_reply_return_error_message(reply, result.error().Message().c_str());
    return;
  }
  const std::string text = base::json::Encode(*result);
  JSCValue* value = jsc_value_new_from_json(context, text.c_str());
  if (value == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "the host's answer is not JSON");
    return;
  }
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// A reply and its context held across threads: released only on the GTK
// thread, where they were made.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

}  // namespace

Application::Application(ApplicationOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  std::tie(impl_->ctx, impl_->cancel) = base::Context::WithCancel(base::Context::Background());
}

Application::~Application() {
  impl_->cancel();
  impl_->JoinTasks();
  if (impl_->pool) impl_->pool->Stop();
  if (impl_->gtk != nullptr) g_object_unref(impl_->gtk);
}

base::Result<std::unique_ptr<Application>> Application::Create(ApplicationOptions options) {
  if (!g_application_id_is_valid(options.id.c_str())) {
    return base::Fail(base::Sprintf("invalid application identifier %q", options.id));
  }
  if (options.resource_prefix.empty() || options.resource_prefix.front() != '/') {
    return base::Fail(base::Sprintf("the page prefix %q is not a resource path", options.resource_prefix));
  }
  if (options.data_folder.empty() || !options.data_folder.is_absolute()) {
    return base::Fail("the web view's data folder must be an absolute path");
  }
  if (!options.calls) return base::Fail("no page call handler");
  if (base::Status st = detail::CheckSandboxRuntimeFolder(g_get_user_runtime_dir()); !st) {
    return base::Fail(st.error());
  }
  return std::unique_ptr<Application>(new Application(std::move(options)));
}

base::Result<bool> Application::Claim(std::vector<std::string> args) {
  if (impl_->gtk != nullptr) return base::Fail("the single-instance guard was already claimed");
  const GApplicationFlags flags = static_cast<GApplicationFlags>(
      (options_.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE) | G_APPLICATION_HANDLES_COMMAND_LINE);
  impl_->gtk = gtk_application_new(options_.id.c_str(), flags);
  g_signal_connect(impl_->gtk, "startup", G_CALLBACK(WindowCallbacks::Startup), this);
  g_signal_connect(impl_->gtk, "activate", G_CALLBACK(WindowCallbacks::Activate), this);
  g_signal_connect(impl_->gtk, "command-line", G_CALLBACK(WindowCallbacks::CommandLine), this);
  impl_->launch = args.empty() ? std::vector<std::string>{"tavrel-gui"} : std::move(args);
  GError* error = nullptr;
  if (g_application_register(G_APPLICATION(impl_->gtk), nullptr, &error) == FALSE) {
    const std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return base::Fail(base::Sprintf("register %s on the session bus: %s", options_.id, message));
  }
  impl_->holder = g_application_get_is_remote(G_APPLICATION(impl_->gtk)) == FALSE;
  return impl_->holder;
}

int Application::HandOver() {
  if (impl_->gtk == nullptr || impl_->holder) return 1;
  std::vector<char*> argv;
  for (std::string& a : impl_->launch) argv.push_back(a.data());
  argv.push_back(nullptr);
  return g_application_run(G_APPLICATION(impl_->gtk), static_cast<int>(argv.size() - 1), argv.data());
}

base::Status Application::Run(std::function<void(Application&, const base::Context&)> setup) {
  impl_->setup = std::move(setup);
  if (impl_->gtk == nullptr) {
    base::Result<bool> claimed = Claim({});
    if (!claimed) return base::Fail(claimed.error());
  }
  if (!impl_->holder) {
    const int handed = HandOver();
    if (handed != 0) return base::Fail(base::Sprintf("the hand-over to the running instance ended with %d", handed));
    return base::Ok();
  }
  impl_->pool = std::make_unique<WorkerPool>(options_.call_workers, options_.call_queue);
  // The holder's own command line only sets the program up: GApplication
  // must not read the program's own options.
  char name[] = "tavrel-gui";
  char* argv[] = {name, nullptr};
  // An interrupt or a termination ends the run as Quit does, so that the
  // background work stops and the windows go down in order.
  const auto stop = [](gpointer data) -> gboolean {
    static_cast<Application*>(data)->Quit();
    return G_SOURCE_CONTINUE;
  };
  const guint on_int = g_unix_signal_add(SIGINT, stop, this);
  const guint on_term = g_unix_signal_add(SIGTERM, stop, this);
  const int code = g_application_run(G_APPLICATION(impl_->gtk), 1, argv);
  g_source_remove(on_int);
  g_source_remove(on_term);

  // The loop has returned: end the background work, let the calls finish,
  // deliver what they posted, then take the windows down.
  impl_->cancel();
  impl_->JoinTasks();
  impl_->pool->Stop();
  {
    std::lock_guard lock(impl_->post_mu);
    impl_->accepting = false;
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (GtkSettings* settings = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(settings, this);
  for (auto& window : impl_->windows) {
    window->loaded_.store(false);
    if (window->window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window->window_));
    window->window_ = nullptr;
    window->view_ = nullptr;
  }
  impl_->first_view = nullptr;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (impl_->web != nullptr) {
    g_object_unref(impl_->web);
    impl_->web = nullptr;
  }
  if (code != 0) return base::Fail(base::Sprintf("the window shell's loop ended with status %d", code));
  return base::Ok();
}

void Application::Quit() {
  if (impl_->quitting.exchange(true)) return;
  Post([this] {
    g_application_release(G_APPLICATION(impl_->gtk));
    g_application_quit(G_APPLICATION(impl_->gtk));
  });
}

void Application::Post(std::function<void()> fn) {
  std::lock_guard lock(impl_->post_mu);
  if (!impl_->accepting) return;
  // An idle source always queues, even on the GTK thread itself, so a
  // caller never runs the function inside its own stack.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, new Posted{std::move(fn)}, FreePosted);
}

void Application::Go(std::string name, std::function<void(const base::Context&)> fn) {
  static_cast<void>(name);
  std::lock_guard lock(impl_->tasks_mu);
  impl_->ReapEnded();
  auto done = std::make_shared<std::atomic<bool>>(false);
  impl_->tasks.push_back({std::thread([fn = std::move(fn), ctx = impl_->ctx, done] {
                            fn(ctx);
                            done->store(true);
                          }),
                          done});
}

Window* Application::AddWindow(WindowOptions options) {
  auto window = std::unique_ptr<Window>(new Window(this, std::move(options)));
  Window* raw = window.get();
  impl_->windows.push_back(std::move(window));
  raw->Build();
  return raw;
}

Window* Application::Find(std::string_view name) const {
  for (const auto& w : impl_->windows) {
    if (w->Name() == name) return w.get();
  }
  return nullptr;
}

void Application::HandleMessage(Window* window, void* message_value, void* message_reply) {
  auto* value = static_cast<JSCValue*>(message_value);
  auto* reply = static_cast<WebKitScriptMessageReply*>(message_reply);
  JSCContext* context = jsc_value_get_context(value);
  char* text = jsc_value_to_json(value, 0);
  base::Result<base::json::Value> decoded =
      text != nullptr ? base::json::Decode(text, {.max_bytes = kMaxMessageBytes, .reject_duplicate_keys = true})
                      : base::Result<base::json::Value>(base::Fail("the page message is not JSON"));
  g_free(text);
  const auto refuse = [&](std::string why) { webkit_script_message_reply_return_error_message(reply, why.c_str()); };
  if (!decoded) return refuse(decoded.error().Message());
  const base::json::Value& msg = *decoded;
  if (!msg.is_object()) return refuse("the page message is not an object");

  if (msg.contains("call")) {
    const base::json::Value& id = msg["call"];
    if (!id.is_number_unsigned() || id.get<uint64_t>() > UINT32_MAX)
      return refuse("the call identifier is not a 32-bit number");
    base::json::Value args = msg.contains("args") ? msg["args"] : base::json::Value::array();
    if (!args.is_array()) return refuse("the call's arguments are not a list");
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
    std::function<void()> job = [this, pending, id = id.get<uint32_t>(), args = std::move(args)] {
      base::Result<base::json::Value> result = options_.calls(id, args);
      Post([pending, result = std::move(result)] {
        Answer(pending->reply, pending->context, result);
        webkit_script_message_reply_unref(pending->reply);
        g_object_unref(pending->context);
        delete pending;
      });
    };
    if (!impl_->pool->TryPost(job)) {
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
      delete pending;
      return refuse("the host is busy; try again");
    }
    return;
  }
  if (msg.contains("event")) {
    if (!msg["event"].is_string()) return refuse("the event name is not a text");
    if (options_.events) {
      std::function<void()> job = [this, name = window->Name(), event = msg["event"].get<std::string>(),
                                   data = msg.contains("data") ? msg["data"] : base::json::Value()] {
        options_.events(name, event, data);
      };
      if (!impl_->pool->TryPost(job)) return refuse("the host is busy; try again");
    }
    Answer(reply, context, base::json::Value());
    return;
  }
  if (msg.contains("window")) {
    if (!msg["window"].is_string()) return refuse("the window operation is not a text");
    const base::json::Value args = msg.contains("args") ? msg["args"] : base::json::Value::array();
    if (!args.is_array()) return refuse("the window operation's arguments are not a list");
    Answer(reply, context, window->Operate(msg["window"].get<std::string>(), args));
    return;
  }
  if (msg.contains("open")) {
    if (!msg["open"].is_string()) return refuse("the address is not a text");
    // Web and mail links only, so that a page cannot start a local file or
    // another handler.
    const std::string address = msg["open"].get<std::string>();
    const base::Result<std::string> openable = OpenableAddress(address);
    if (!openable) return refuse(base::Sprintf("refusing to open %q: %v", address, openable.error()));
    g_app_info_launch_default_for_uri_async(openable->c_str(), nullptr, nullptr, nullptr, nullptr);
    Answer(reply, context, base::json::Value());
    return;
  }
  refuse("unknown page message");
}

// Window

Window::Window(Application* app, WindowOptions options) : app_(app), options_(std::move(options)) {}

Window::~Window() = default;

void Window::InstallScripts() {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  webkit_user_content_manager_remove_all_scripts(content);
  WebKitUserScript* start =
      webkit_user_script_new(StartScript(app_->theme_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, start);
  webkit_user_script_unref(start);
  if (!app_->options_.test_script.empty()) {
    WebKitUserScript* test =
        webkit_user_script_new(app_->options_.test_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, test);
    webkit_user_script_unref(test);
  }
}

namespace {

// The settings of the first view, which every related view shares. Its
// pages are lists and forms: drawn without the GPU, the web process loads no
// GL driver and keeps no compositing buffers, about a third of the program's
// resting memory. The policy is given before the view exists: set on a
// view already drawing, the web process crashed once the next window opened.
WebKitSettings* FirstViewSettings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

}  // namespace

void Window::Build() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::tavrel", G_CALLBACK(WindowCallbacks::Message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(kHandlerName).c_str(),
                                                                         nullptr);

  // A view related to another shares its web process, and its web context.
  // Every page of the program is ours, served from the one scheme, so
  // nothing is gained by keeping them apart, and each web process more holds
  // its own copy of WebKit's heaps, its sandbox and its bus proxy.
  WebKitWebView* related = app_->impl_->first_view;
  if (related != nullptr) {
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content, nullptr));
  } else {
    WebKitSettings* first = FirstViewSettings();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_->impl_->web, "user-content-manager",
                                         content, "settings", first, nullptr));
    g_object_unref(first);  // the view holds it
  }
  g_object_unref(content);  // the view holds it
  if (app_->impl_->first_view == nullptr) app_->impl_->first_view = view_;
  InstallScripts();
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, app_->options_.devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const GdkRGBA background = WindowCallbacks::Background(app_->theme_);
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(WindowCallbacks::DecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(WindowCallbacks::LoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(WindowCallbacks::WebProcessGone), this);

  window_ = GTK_WINDOW(gtk_application_window_new(app_->impl_->gtk));
  gtk_widget_set_name(GTK_WIDGET(window_), options_.name.c_str());
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  if (options_.min_width > 0 || options_.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options_.min_width;
    geometry.min_height = options_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_keep_above(window_, options_.always_on_top ? TRUE : FALSE);
  gtk_window_set_resizable(window_, options_.fixed_size ? FALSE : TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(WindowCallbacks::Closing), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(WindowCallbacks::StateChanged), this);

  std::string page = options_.page.empty() ? "/" : options_.page;
  if (page.front() != '/') page.insert(page.begin(), '/');
  webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + page).c_str());
  if (!options_.hidden) {
    gtk_window_present(window_);
    visible_.store(true);
  }
}

void Window::OnReady(std::function<void()> hook) { ready_.push_back(std::move(hook)); }

bool Window::Emit(std::string_view event, const base::json::Value& data) {
  if (!loaded_.load()) return true;
  std::string script = "globalThis.__tavrelDeliver?.(" + base::json::Encode(base::json::Value(std::string(event))) +
                       "," + base::json::Encode(data) + ");";
  app_->Post([this, script = std::move(script)] {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
  return false;
}

void Window::Show() {
  visible_.store(true);
  app_->Post([this] {
    if (window_ == nullptr) return;
    if (options_.centre_on_show) Centre();
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
  });
}

void Window::Hide() {
  visible_.store(false);
  app_->Post([this] {
    if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
  });
}

void Window::Centre() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* monitor =
      native != nullptr ? gdk_display_get_monitor_at_window(display, native) : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  gtk_window_move(window_, area.x + std::max(0, (area.width - width) / 2),
                  area.y + std::max(0, (area.height - height) / 2));
}

void Window::Resize(int width, int height) {
  app_->Post([this, width, height] {
    if (window_ == nullptr || width < 1 || height < 1) return;
    gtk_window_resize(window_, width, height);
  });
}

void Window::SetTitle(std::string title) {
  app_->Post([this, title = std::move(title)] {
    if (window_ != nullptr) gtk_window_set_title(window_, title.c_str());
  });
}

base::Result<base::json::Value> Window::Operate(std::string_view op, const base::json::Value& args) {
  using base::json::Value;
  const auto number = [&](size_t i) -> std::optional<int> {
    if (i >= args.size()) return std::nullopt;
    return WindowCoordinate(args[i]);
  };
  if (op == "isMaximised") return Value(gtk_window_is_maximized(window_) != FALSE);
  if (op == "isFullscreen") return Value(fullscreen_);
  if (op == "size" || op == "position") {
    int a = 0;
    int b = 0;
    if (op == "size") {
      gtk_window_get_size(window_, &a, &b);
      return Value{{"width", a}, {"height", b}};
    }
    gtk_window_get_position(window_, &a, &b);
    return Value{{"x", a}, {"y", b}};
  }
  if (op == "workArea") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = native != nullptr ? gdk_display_get_monitor_at_window(display, native)
                                            : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return base::Fail("no monitor");
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return Value{{"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height}};
  }
  if (op == "setSize" || op == "setPosition") {
    const std::optional<int> a = number(0);
    const std::optional<int> b = number(1);
    if (!a || !b) return base::Fail(base::Sprintf("%s takes two numbers", op));
    if (op == "setSize") {
      if (*a < 1 || *b < 1) return base::Fail("setSize takes a positive width and height");
      gtk_window_resize(window_, *a, *b);
    } else {
      gtk_window_move(window_, *a, *b);
    }
    return Value();
  }
  if (op == "minimise") {
    gtk_window_iconify(window_);
    return Value();
  }
  if (op == "toggleMaximise") {
    if (gtk_window_is_maximized(window_) != FALSE) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
    return Value();
  }
  if (op == "hide") {
    Hide();
    return Value();
  }
  return base::Fail(base::Sprintf("unknown window operation %q", op));
}

}  // namespace tavrel::shell
