// How actions word their errors, number their projected actions and wait
// for a folder to settle.
#include <gtest/gtest.h>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/test_fakes.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::actions {
namespace {

using testing::Calls;

// Checks the wording of errors, the numbering of projected actions, the progress fallbacks and the
// settling wait, using controllers that carry just the configuration each test needs. Error tests
// build a daemon response wrapped in an outer error, so the code has to be found among the causes
// and not on the top error. Lifecycle and progress fakes record their calls for later comparison.
// The settling test drives a fake clock from the test body while the wait runs in its own task, so
// the two must take turns.
base::Error DaemonError(std::string code, std::string key, std::string severity, std::string hint,
                        std::map<std::string, std::string> details = {}) {
  ipcclient::ResponseError re;
  re.body.code = std::move(code);
  re.body.message_key = std::move(key);
  re.body.severity = std::move(severity);
  re.body.hint = std::move(hint);
  re.body.details = std::move(details);
  std::string text = re.Text();
  // Wrapped as the adapters' callers see it.
  return base::Wrap(base::Error::WithPayload(std::move(re), std::move(text)), "repo.locate");
}

// The controller has an empty configuration, so the built-in Polish titles and bracketed labels
// appear. Hints leave no trace, even "RETRY", because no hint function is set; that is why one
// expected body serves both methods.
TEST(ErrorWording, CodedErrorsAnywhereInTheChainAreRenderedPlainOnesKeepTheirText) {
  Controller plain{Config{}};
  const struct {
    const char* name;
    base::Error err;
    std::string body;
    std::string title;
    std::string urgency;
  } cases[] = {
      {"code, key and a padded detail",
       DaemonError("REPO-2010", "repo.locate_failed", "ERROR", "NONE", {{"detail", "  folder is gone \n"}}),
       "[REPO-2010 repo.locate_failed]\n\nfolder is gone", "Błąd operacji (locate) — REPO-2010", "critical"},
      {"lower-case severity", DaemonError("REPO-2010", "repo.locate_failed", "error", "RETRY"),
       "[REPO-2010 repo.locate_failed]", "Błąd operacji (locate) — REPO-2010", "normal"},
      {"key only", DaemonError("", "repo.locate_failed", "FATAL", ""), "[repo.locate_failed]", "Błąd operacji (locate)",
       "critical"},
      {"a catalogue fault", errcat::New("head.anchor_busy").Err(), "[HEAD-2026 head.anchor_busy]",
       "Błąd operacji (locate) — HEAD-2026", "normal"},
      {"plain text", base::Wrap(base::Error::New("socket closed"), "daemon unreachable"),
       "daemon unreachable: socket closed", "Błąd operacji (locate)", "normal"},
  };
  // Each case goes through both entry points, which must agree on the body whether the error is
  // coded or plain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain.ActionErrorBody(c.err), c.body);
    const ErrorPresentation shown = plain.OperationErrorPresentation("locate", c.err);
    EXPECT_EQ(shown.title, c.title);
    EXPECT_EQ(shown.body, c.body);
    EXPECT_EQ(shown.urgency, c.urgency);
  }
  // No error at all gives an empty body, not a placeholder.
  EXPECT_EQ(plain.ActionErrorBody(std::nullopt), "");
}

// Configured functions replace the bracketed label. The fake joins code, key and path with
// slashes, so the path "/a" yields a double slash in "REPO-2010/repo.locate_failed//a".
TEST(ErrorWording, TheDomainCatalogueAndHintLabelsWordCodedErrors) {
  Config cfg;
  cfg.DomainText = [](std::string_view code, std::string_view key, const platform::StringMap& details) {
    return std::string(code) + "/" + std::string(key) + "/" + (details.contains("path") ? details.at("path") : "");
  };
  // Mapping "NONE" to an empty label shows that the dash disappears together with the hint.
  cfg.DomainHint = [](std::string_view hint) { return hint == "NONE" ? std::string() : "try " + std::string(hint); };
  Controller c(std::move(cfg));
  const base::Error hinted = DaemonError("REPO-2010", "repo.locate_failed", "ERROR", "RETRY", {{"path", "/a"}});
  EXPECT_EQ(c.OperationErrorPresentation("locate", hinted).body, "REPO-2010/repo.locate_failed//a — try RETRY");
  const base::Error none = DaemonError("REPO-2010", "repo.locate_failed", "ERROR", "NONE");
  EXPECT_EQ(c.OperationErrorPresentation("locate", none).body, "REPO-2010/repo.locate_failed/");
  // An empty outcome key falls back to "repo.locate_failed", and the detail keeps its surrounding
  // spaces.
  EXPECT_EQ(c.LocateErrorBody("", "  moved  "), "REPO-2010/repo.locate_failed/\n\n  moved  ");
}

// The code is the same in every case, so any difference in title or flag comes from the message
// key. The last key matches none of the special ones and must keep the general title.
TEST(ErrorWording, PublicationRefusalsNameTheirCause) {
  Controller c{Config{}};
  const struct {
    std::string key;
    std::string title;
    bool nothing;
  } cases[] = {
      {"shout.invalid_comment", "Nieprawidłowy komentarz wydania", false},
      {"shout.nothing_to_publish", "Brak zmian do opublikowania", true},
      {"shout.read_only", "Repozytorium jest tylko do odczytu", false},
      {"shout.other", "Nie udało się opublikować wydania", false},
  };
  for (const auto& k : cases) {
    const PublishPresentation p = c.PublishErrorPresentation(DaemonError("SHOUT-1", k.key, "ERROR", "NONE"));
    EXPECT_EQ(p.title, k.title) << k.key;
    EXPECT_EQ(p.nothing_to_publish, k.nothing) << k.key;
    EXPECT_EQ(p.body, "[SHOUT-1 " + k.key + "]");
  }
}

// Records each call, including a start it refuses; clearing accept makes StartAction return false,
// as a runner that cannot take the action would.
class RecordingLifecycle : public ActionLifecycle {
 public:
  void AwaitActionProjection(std::string id) override { awaited.Add(std::move(id)); }
  void FinishAction(std::string id) override { finished.Add(std::move(id)); }
  bool StartAction(app::PendingAction action) override {
    started.Add(action);
    return accept;
  }
  Calls<std::string> awaited;
  Calls<std::string> finished;
  Calls<app::PendingAction> started;
  bool accept = true;
};

TEST(ProjectedActions, ConsecutiveNumbersAfterTheKindAndRefreshWithoutARunner) {
  auto runner = std::make_shared<RecordingLifecycle>();
  auto clock = std::make_shared<base::FakeClock>();
  Config cfg;
  cfg.Lifecycle = runner;
  cfg.Clock = clock;
  Controller c(std::move(cfg));
  // Two actions of the same kind must get different ids, here ending in 1 and 2.
  const std::string first = c.StartProjectedAction({.Kind = "dismiss_recovery"});
  const std::string second = c.StartProjectedAction({.Kind = "dismiss_recovery"});
  EXPECT_EQ(first, "dismiss_recovery:1");
  EXPECT_EQ(second, "dismiss_recovery:2");
  // The fake clock has not moved since the start, so the recorded time must equal its present wall
  // time.
  EXPECT_EQ(runner->started.Items()[0].StartedAt.time_since_epoch(), clock->WallNow().time_since_epoch());
  // Different ids go to await and finish, so a mix-up of the two calls would show in the recorded
  // lists.
  c.AwaitProjectedAction(first);
  c.FinishProjectedAction(second);
  EXPECT_EQ(runner->awaited.Items(), std::vector<std::string>{first});
  EXPECT_EQ(runner->finished.Items(), std::vector<std::string>{second});
  // A full runner queue registers nothing: the action refreshes instead.
  runner->accept = false;
  // A refused start returns an empty id even though the runner has seen the action.
  EXPECT_EQ(c.StartProjectedAction({.Kind = "dismiss_recovery"}), "");

  Calls<bool> refreshes;
  Config bare;
  bare.Refresh = [&refreshes] { refreshes.Add(true); };
  // With no lifecycle configured, start returns an empty id, and awaiting that id must refresh
  // exactly once.
  Controller without(std::move(bare));
  EXPECT_EQ(without.StartProjectedAction({.Kind = "x_kind"}), "");
  without.AwaitProjectedAction("");
  EXPECT_EQ(refreshes.Size(), 1u);
}

// Implements the plain presenter interface without the updater one, which sends
// ShowUpdatableProgressKey down its fallback path. The close function captures this object, so the
// fake must outlive the item.
class PlainProgress : public platform::ProgressPresenter {
 public:
  base::Result<platform::CloseProgress> ShowProgress(const base::Context&,
                                                     const platform::ProgressRequest& request) override {
    shown.Add(request.presentation_key);
    return platform::CloseProgress([this] { closed.Add(true); });
  }
  Calls<std::string> shown;
  Calls<bool> closed;
};

TEST(ProgressItems, WithoutCountsAnUpdatableItemStillShowsAndIgnoresUpdates) {
  auto progress = std::make_shared<PlainProgress>();
  Config cfg;
  cfg.Progress = progress;
  Controller c(std::move(cfg));
  platform::UpdatableProgress item =
      c.ShowUpdatableProgressKey(base::Context::Background(), "progress.x", {}, "Tytuł", "Tekst");
  // The update has nowhere to go but must still be callable; the real item is shown once and
  // closed once.
  item.update({.files_done = 1, .files_total = 2, .bytes_sent = 0, .bytes_total = 0});
  item.close();
  EXPECT_EQ(progress->shown.Items(), std::vector<std::string>{"progress.x"});
  EXPECT_EQ(progress->closed.Size(), 1u);
  Controller none{Config{}};
  // With no presenter, the returned close function is called straight away to prove that it is
  // usable.
  none.ShowProgressKey(base::Context::Background(), "progress.x", {}, "", "")();
}

// The view model stays empty, so the folder counts as busy at every read and the deadline alone
// can end the wait.
TEST(SettlingWait, AFolderNeverListedIsWaitedForEverySecondUntilTheDeadline) {
  auto clock = std::make_shared<base::FakeClock>();
  Calls<bool> reads;
  Config cfg;
  cfg.Clock = clock;
  cfg.CreationStatusPollTimeout = std::chrono::seconds(5);
  cfg.ViewModel = [&reads] {
    reads.Add(true);
    return app::ViewModel{};
  };
  Controller c(std::move(cfg));
  runtime::Lifetime life;
  Calls<bool> returned;
  // The wait blocks on the fake clock, so it runs in its own task while the test body moves the
  // time.
  runtime::Go(runtime::WithLifetime(base::Context::Background(), &life), "settle", [&] {
    c.AwaitRepositorySettled(base::Context::Background(), "/home/u/new/");
    returned.Add(true);
  });
  // One read per second of the fake clock, then the deadline.
  for (size_t second = 1; second <= 5; ++second) {
    ASSERT_TRUE(reads.WaitFor(second));
    while (clock->PendingTimers() == 0) ASSERT_EQ(returned.Size(), 0u);
    clock->Advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(returned.WaitFor(1));
  // The task uses locals by reference, so it has to be finished before they go out of scope.
  life.Wait();
  // Reads fall at 0 to 4 seconds; at 5 the deadline test fails before a sixth read.
  EXPECT_EQ(reads.Size(), 5u);
}

}  // namespace
}  // namespace tavrel::actions
