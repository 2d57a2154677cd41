// The shell in a real WebKitGTK window (a virtual display, a session bus of
// the test's own) with the test page of testdata/page.
#include "internal/gui/shell/shell.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "internal/testing/proc_parent.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::shell {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

// A limit that only bounds a failure: a web process starts in well under a
// second, but a loaded machine under the sanitizers is slow.
constexpr auto kLimit = 60s;

// JSON equality without regard to member order (the page's objects keep
// their own order).
nlohmann::json Plain(const Value& v) { return nlohmann::json::parse(v.dump()); }

struct Seen {
  std::string window;
  std::string event;
  Value data;
};

// What the page sent, in arrival order, for the driver to wait on.
class Recorder {
 public:
  void Add(Seen s) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  void Refused(std::string uri) {
    {
      std::lock_guard lock(mu_);
      refused_.push_back(std::move(uri));
    }
    cv_.notify_all();
  }
  // The next event of that name (taking it and those before it), or nothing
  // by the limit.
  std::optional<Seen> Next(std::string_view event) {
    std::unique_lock lock(mu_);
    std::optional<Seen> found;
    cv_.wait_for(lock, kLimit, [&] {
      while (!seen_.empty()) {
        Seen s = std::move(seen_.front());
        seen_.pop_front();
        all_.push_back(s.event);
        if (s.event == event) {
          found = std::move(s);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<std::string> NextRefusal() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLimit, [&] { return !refused_.empty(); })) return std::nullopt;
    std::string uri = refused_.front();
    refused_.pop_front();
    return uri;
  }
  // Every event name taken or still queued.
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    std::vector<std::string> names = all_;
    for (const Seen& s : seen_) names.push_back(s.event);
    return names;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Seen> seen_;
  std::deque<std::string> refused_;
  std::vector<std::string> all_;
};

// A descriptor of every process this program started, and of theirs, down to
// WebKit's helpers inside their sandbox (visible here by their own numbers):
// each opened while its parent was still the one it was found under, so a
// number used again by another process is never taken.
std::vector<base::UniqueFd> Descendants() {
  std::vector<base::UniqueFd> out;
  std::vector<pid_t> parents{::getpid()};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
      // A task that ends meanwhile fails the read (ESRCH): it has no children.
      std::istringstream children(base::ReadFileLimited(task.path() / "children", 1 << 20).value_or(""));
      for (pid_t child = 0; children >> child;) {
        base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
        if (!fd || testing::ParentOf(child) != parent) continue;
        out.push_back(std::move(fd));
        parents.push_back(child);
      }
    }
  }
  return out;
}

// WebKit's network and web processes outlive the application that started
// them, for the rest of the program, and write a case's storage after the
// case has ended: a case's folder removed with the case came back. So the
// cases keep their storage in folders of one folder of the program, removed
// once those processes are ended.
class WebStorage : public ::testing::Environment {
 public:
  static std::filesystem::path NextFolder() {
    static int serial = 0;
    WebStorage& env = *instance;
    if (!env.dir_) env.dir_ = std::make_unique<testing::TempDir>();
    return env.dir_->path() / ("webview-" + std::to_string(++serial));
  }
  void TearDown() override {
    if (!dir_) return;
    const std::vector<base::UniqueFd> processes = Descendants();
    for (const base::UniqueFd& p : processes) ::syscall(SYS_pidfd_send_signal, p.get(), SIGKILL, nullptr, 0);
    for (const base::UniqueFd& p : processes) {
      struct pollfd ended {
        p.get(), POLLIN, 0
      };
      // The limit only bounds a failure: a killed process ends at once.
      EXPECT_EQ(::poll(&ended, 1, 60'000), 1) << "a process of the program outlived SIGKILL";
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    dir_.reset();
  }

 private:
  static WebStorage* const instance;
  std::unique_ptr<testing::TempDir> dir_;  // made with the first case's folder
};
// Owned by GoogleTest, which tears it down after the last case.
WebStorage* const WebStorage::instance =
    static_cast<WebStorage*>(::testing::AddGlobalTestEnvironment(new WebStorage()));

class ShellTest : public ::testing::Test {
 protected:
  // Runs the application with one window showing page; drive runs on a task
  // of its own with that window, and the application ends when it returns.
  void RunWith(std::string page, const std::function<void(Window&)>& drive,
               const std::function<void(WindowOptions&)>& shape = {}) {
    static int serial = 0;
    ApplicationOptions options;
    options.id = "org.tavrel.ShellTest" + std::to_string(++serial);
    options.unique = false;
    options.resource_prefix = "/tavrel/shelltest";
    options.data_folder = WebStorage::NextFolder();
    options.call_workers = 2;
    options.calls = [this](uint32_t id, const Value& args) -> base::Result<Value> {
      {
        std::lock_guard lock(mu_);
        call_threads_.push_back(std::this_thread::get_id());
      }
      if (id == 7) return Value{{"id", id}, {"args", args}};
      return base::Fail("unknown page call " + std::to_string(id));
    };
    options.events = [this](std::string_view window, std::string_view event, const Value& data) {
      recorder_.Add({std::string(window), std::string(event), data});
    };
    options.refused = [this](std::string_view, std::string_view uri) { recorder_.Refused(std::string(uri)); };
    base::Result<std::unique_ptr<Application>> app = Application::Create(std::move(options));
    ASSERT_TRUE(app.has_value()) << app.error().Message();
    gtk_thread_ = std::this_thread::get_id();
    app_ = app->get();
    base::Status st = (*app)->Run([&](Application& a, const base::Context&) {
      WindowOptions window{.name = "tavrel-test", .title = "Test", .page = page, .hidden = false};
      if (shape) shape(window);
      Window* w = a.AddWindow(std::move(window));
      // Nothing is loaded yet: an event now has no page to take it.
      emitted_before_load_ = w->Emit("echo", Value("early"));
      a.Go("driver", [&a, w, &drive](const base::Context&) {
        base::ScopeExit quit([&] { a.Quit(); });
        drive(*w);
      });
    });
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    app_ = nullptr;
  }

  // Asks the page to run a host message and returns its "answer" event.
  Value Ask(Window& w, std::string_view what, Value data) {
    EXPECT_FALSE(w.Emit(what, data));
    std::optional<Seen> answer = recorder_.Next("answer");
    return answer ? answer->data : Value("no answer");
  }
  nlohmann::json AskPlain(Window& w, std::string_view what, Value data) { return Plain(Ask(w, what, std::move(data))); }

  Recorder recorder_;
  Application* app_ = nullptr;  // while RunWith runs
  std::thread::id gtk_thread_;
  bool emitted_before_load_ = false;
  std::mutex mu_;
  std::vector<std::thread::id> call_threads_;
};

TEST_F(ShellTest, PageCallsEventsAndWindowOperationsRoundTrip) {
  RunWith("/", [&](Window& w) {
    std::optional<Seen> ready = recorder_.Next("ready");
    ASSERT_TRUE(ready.has_value()) << "the page never reported ready";
    EXPECT_EQ(ready->window, "tavrel-test");
    // The start script ran before the page's own: theme set, no language list.
    EXPECT_EQ(ready->data["page"], "/");
    EXPECT_TRUE(ready->data["theme"] == "light" || ready->data["theme"] == "dark") << ready->data.dump();
    EXPECT_TRUE(ready->data["languages"].is_null()) << ready->data.dump();

    const Value markup = {{"text", "<b>\"x\"</b>\u2028</script>"}, {"n", 3}};
    ASSERT_FALSE(w.Emit("echo", markup)) << "a loaded page must take the event";
    std::optional<Seen> delivered = recorder_.Next("delivered");
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(Plain(delivered->data), Plain(markup));

    EXPECT_EQ(AskPlain(w, "call", {{"id", 7}, {"args", {1, "a", nullptr}}}),
              Plain(Value{{"result", {{"id", 7}, {"args", {1, "a", nullptr}}}}}));
    EXPECT_EQ(Ask(w, "call", {{"id", 99}, {"args", Value::array()}}), (Value{{"error", "unknown page call 99"}}));
    EXPECT_EQ(Ask(w, "call", {{"id", -1}, {"args", Value::array()}}),
              (Value{{"error", "the call identifier is not a 32-bit number"}}));

    const Value size = Ask(w, "window", {{"op", "size"}});
    EXPECT_TRUE(size["result"]["width"].is_number() && size["result"]["height"].is_number()) << size.dump();
    EXPECT_EQ(Ask(w, "window", {{"op", "setSize"}, {"args", {"wide", 2}}}),
              (Value{{"error", "setSize takes two numbers"}}));
    EXPECT_EQ(Ask(w, "window", {{"op", "fly"}}), (Value{{"error", "unknown window operation \"fly\""}}));
    EXPECT_EQ(Ask(w, "window", {{"op", "isFullscreen"}}), (Value{{"result", false}}));
    EXPECT_EQ(Ask(w, "open", "file:///etc/passwd"),
              (Value{{"error", "refusing to open \"file:///etc/passwd\": the scheme \"file\" is not opened"}}));

    EXPECT_TRUE(w.Visible());
    EXPECT_EQ(Ask(w, "window", {{"op", "hide"}}), (Value{{"result", nullptr}}));
    EXPECT_FALSE(w.Visible());
    // Hidden, the page stays loaded and still takes events.
    EXPECT_FALSE(w.Emit("echo", Value(1)));
    EXPECT_TRUE(recorder_.Next("delivered").has_value());
  });
  EXPECT_TRUE(emitted_before_load_) << "an event before any page loaded must be reported cancelled";
  std::lock_guard lock(mu_);
  // The call with an invalid identifier never reached the handler.
  ASSERT_EQ(call_threads_.size(), 2u);
  for (const std::thread::id& t : call_threads_) EXPECT_NE(t, gtk_thread_) << "a page call ran on the GTK thread";
}

// What the program sets before its first thread, here with one of the
// engine's settings given by the user, whose own value must stand.
const bool kWebEngineEnvironmentPrepared = [] {
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  ::unsetenv("JSC_useJIT");
  PrepareWebEngineEnvironment();
  return true;
}();

// The environment of every web process this program started, each a list of
// its NAME=value lines.
std::vector<std::vector<std::string>> WebProcessEnvironments() {
  std::vector<std::vector<std::string>> out;
  for (const base::UniqueFd& process : Descendants()) {
    std::istringstream info(
        base::ReadFileLimited("/proc/self/fdinfo/" + std::to_string(process.get()), 4096).value_or(""));
    pid_t pid = 0;
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("Pid:")) pid = std::stoi(line.substr(4));
    }
    if (pid <= 0 || testing::NameOf(pid) != "WebKitWebProces") continue;
    const std::string text = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/environ", 1 << 20).value_or("");
    std::vector<std::string>& lines = out.emplace_back();
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\0', at), text.size());
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  }
  return out;
}

TEST_F(ShellTest, TheWebProcessRunsWithTheEnginesSettingsWhereTheUserGaveNone) {
  ASSERT_TRUE(kWebEngineEnvironmentPrepared);
  RunWith("/", [&](Window& w) {
    ASSERT_TRUE(recorder_.Next("ready").has_value()) << "the page never reported ready";
    // The page's script runs without the compiler.
    EXPECT_EQ(AskPlain(w, "call", {{"id", 7}, {"args", {2}}}), Plain(Value{{"result", {{"id", 7}, {"args", {2}}}}}));
    const std::vector<std::vector<std::string>> environments = WebProcessEnvironments();
    ASSERT_FALSE(environments.empty()) << "no web process found below the program";
    for (const std::vector<std::string>& lines : environments) {
      const auto has = [&](std::string_view line) { return std::ranges::find(lines, line) != lines.end(); };
      EXPECT_TRUE(has("JSC_useJIT=false"));
      EXPECT_TRUE(has("WEBKIT_DISABLE_DMABUF_RENDERER=0")) << "the user's own value was replaced";
      EXPECT_FALSE(has("WEBKIT_DISABLE_DMABUF_RENDERER=1"));
    }
  });
}

TEST_F(ShellTest, NavigationOffTheSchemeIsRefused) {
  RunWith("/", [&](Window& w) {
    ASSERT_TRUE(recorder_.Next("ready").has_value());
    ASSERT_FALSE(w.Emit("navigate", Value("https://example.invalid/elsewhere")));
    std::optional<std::string> refused = recorder_.NextRefusal();
    ASSERT_TRUE(refused.has_value()) << "the navigation was not refused";
    EXPECT_EQ(*refused, "https://example.invalid/elsewhere");
    // The page is still ours and alive.
    ASSERT_FALSE(w.Emit("echo", Value("still here")));
    std::optional<Seen> delivered = recorder_.Next("delivered");
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(delivered->data, "still here");
  });
}

TEST_F(ShellTest, ThePolicyKeepsInlineScriptsFromRunning) {
  RunWith("/inline.html", [&](Window& w) {
    std::optional<Seen> ready = recorder_.Next("ready");
    ASSERT_TRUE(ready.has_value()) << "the page's own module did not run";
    EXPECT_EQ(ready->data["page"], "/inline.html");
    // An event round trip after the page has run all it was going to run.
    ASSERT_FALSE(w.Emit("echo", Value("after")));
    ASSERT_TRUE(recorder_.Next("delivered").has_value());
    for (const std::string& name : recorder_.All()) EXPECT_NE(name, "inline-ran") << "an inline script ran";
  });
}

// Runs fn on the GTK thread and waits for its answer.
template <typename F>
auto OnGtk(Application& app, F fn) {
  using T = decltype(fn());
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  app.Post([done, fn] { done->set_value(fn()); });
  if (answer.wait_for(kLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the GTK thread did not answer";
    return T{};
  }
  return answer.get();
}

// Asks the GTK thread until pred holds there; the close request and the hide
// are both carried out later on that thread.
bool EventuallyOnGtk(Application& app, const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (OnGtk(app, pred)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Tasks come and go all along the run, and one still running when the loop
// has ended may start another: Run joins that one too rather than hang.
TEST_F(ShellTest, TasksStartedByEndingTasksAreJoinedToo) {
  std::atomic<int> short_ran = 0;
  std::atomic<bool> late_ran = false;
  RunWith("/", [&](Window&) {
    Application& a = *app_;
    for (int i = 0; i < 50; ++i) a.Go("short", [&](const base::Context&) { ++short_ran; });
    a.Go("ending", [&a, &late_ran](const base::Context& ctx) {
      ctx.Done().WaitForever();
      a.Go("late", [&late_ran](const base::Context& late) { late_ran = late.IsDone(); });
    });
  });
  EXPECT_EQ(short_ran.load(), 50);
  EXPECT_TRUE(late_ran.load()) << "the late task ran with the ended context";
}

TEST_F(ShellTest, ClosingHidesTheWindowAndTheApplicationKeepsRunning) {
  Application* app = nullptr;
  RunWith("/", [&](Window& w) {
    ASSERT_TRUE(recorder_.Next("ready").has_value());
    app = app_;
    // The window manager's close: the window hides, nothing ends.
    EXPECT_TRUE(OnGtk(*app, [&] {
      gtk_window_close(w.Native());
      return true;
    }));
    EXPECT_TRUE(EventuallyOnGtk(*app, [&] { return gtk_widget_get_visible(GTK_WIDGET(w.Native())) == FALSE; }));
    EXPECT_FALSE(w.Visible());
    ASSERT_FALSE(w.Emit("echo", Value("hidden"))) << "the page must stay loaded";
    std::optional<Seen> delivered = recorder_.Next("delivered");
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(delivered->data, "hidden");
    w.Show();
    EXPECT_TRUE(EventuallyOnGtk(*app, [&] { return gtk_widget_get_visible(GTK_WIDGET(w.Native())) != FALSE; }));
    EXPECT_TRUE(w.Visible());
  });
  EXPECT_NE(app, nullptr);
}

// A secondary window: kept above, not resizable by the user, put in the
// middle at each show, and its close goes to the service behind it, which
// decides; the native title bar stays.
TEST_F(ShellTest, ASecondaryWindowsCloseGoesToItsHookAndItStaysAsItIs) {
  std::atomic<int> closes{0};
  RunWith(
      "/",
      [&](Window& w) {
        ASSERT_TRUE(recorder_.Next("ready").has_value());
        Application* app = app_;
        EXPECT_TRUE(OnGtk(*app, [&] {
          return gtk_window_get_resizable(w.Native()) == FALSE && gtk_window_get_decorated(w.Native()) != FALSE;
        }));
        EXPECT_TRUE(OnGtk(*app, [&] {
          gtk_window_close(w.Native());
          return true;
        }));
        EXPECT_TRUE(EventuallyOnGtk(*app, [&] { return closes.load() == 1; }));
        EXPECT_TRUE(OnGtk(*app, [&] { return gtk_widget_get_visible(GTK_WIDGET(w.Native())) != FALSE; }));
        // The host sizes a fixed window itself, and a show centres it.
        w.Resize(640, 430);
        w.Hide();
        w.Show();
        EXPECT_TRUE(EventuallyOnGtk(*app, [&] {
          int width = 0;
          int height = 0;
          gtk_window_get_size(w.Native(), &width, &height);
          return width == 640 && height == 430 && gtk_widget_get_visible(GTK_WIDGET(w.Native())) != FALSE;
        }));
      },
      [&](WindowOptions& o) {
        o.width = 500;
        o.height = 300;
        o.always_on_top = true;
        o.fixed_size = true;
        o.centre_on_show = true;
        o.on_close = [&closes] { closes.fetch_add(1); };
      });
}

TEST_F(ShellTest, ASystemThemeChangeReachesThePageAndTheBackground) {
  RunWith("/", [&](Window& w) {
    std::optional<Seen> ready = recorder_.Next("ready");
    ASSERT_TRUE(ready.has_value());
    const std::string before = ready->data["theme"];
    const bool to_dark = before == "light";
    // The platform's preference flips, as a desktop's theme switch does.
    OnGtk(*app_, [&] {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", to_dark ? TRUE : FALSE, nullptr);
      return true;
    });
    ASSERT_FALSE(w.Emit("theme", Value()));
    std::optional<Seen> theme = recorder_.Next("theme");
    ASSERT_TRUE(theme.has_value());
    EXPECT_EQ(theme->data, to_dark ? "dark" : "light");
    const double red = OnGtk(*app_, [&] {
      GdkRGBA rgba{};
      webkit_web_view_get_background_color(w.View(), &rgba);
      return rgba.red;
    });
    EXPECT_NEAR(red * 255, to_dark ? 7 : 237, 0.5);
    OnGtk(*app_, [&] {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", to_dark ? FALSE : TRUE, nullptr);
      return true;
    });
  });
}

}  // namespace
}  // namespace tavrel::shell
