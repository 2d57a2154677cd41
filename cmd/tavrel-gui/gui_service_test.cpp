// gui_service_test.cpp: the bridge's delivery of one unacknowledged Snapshot,
// its fixtures, page calls, realm branding, local allocation feed and the
// domain catalogues' republication. Views are handed to the change handling
// directly; where the bridge must talk to a daemon, the real contract server
// with stand-in services or a scripted daemon answers (each says why).
#include "cmd/tavrel-gui/gui_service.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cmd/tavrel-gui/fixtures/fixture_views.hpp"
#include "cmd/tavrel-gui/local_allocation.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/standin/scripted_daemon.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/time.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::gui {
namespace {

using base::json::Value;
using ::tavrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr auto kLimit = std::chrono::seconds(20);

// The page's end: every emission with its revision, in order. It can be told
// to report the next emission cancelled, as a window without a page does.
class RecordingEmitter final : public SnapshotEmitter {
 public:
  bool Emit(std::string_view event, const Value& data) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), data});
    cv_.notify_all();
    bool cancel = cancel_next_;
    cancel_next_ = false;
    return cancel;
  }
  void CancelNext() {
    std::lock_guard lock(mu_);
    cancel_next_ = true;
  }
  std::vector<uint64_t> Revisions() {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> out;
    for (const auto& [name, data] : events_) {
      if (name == kSnapshotEvent) out.push_back(data["revision"].get<uint64_t>());
    }
    return out;
  }
  std::vector<std::pair<std::string, Value>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Value>> events_;
  bool cancel_next_ = false;
};

// Every Snapshot the observer got; waits for one that passes a test.
class Observed {
 public:
  std::function<void(const Snapshot&)> Observer() {
    return [this](const Snapshot& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      cv_.notify_all();
    };
  }
  std::optional<Snapshot> WaitFor(const std::function<bool(const Snapshot&)>& pred) {
    std::unique_lock lock(mu_);
    std::optional<Snapshot> found;
    cv_.wait_for(lock, kLimit, [&] {
      for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
        if (pred(*it)) {
          found = *it;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Snapshot> seen_;
};

// Polls cond until it holds; the limit only bounds a failure.
bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A client of a socket nobody listens on: the bridge's runner is not run.
ipcclient::Client nowhere(const testing::TempDir& tmp) {
  return ipcclient::Client{.socket_path = tmp.path() / "none.sock", .client_id = "tavrel-gui"};
}

app::ViewModelRef connectedView() {
  auto views = fixtures::FixtureViews();
  return std::make_shared<const app::ViewModel>(views[0].view);
}

// The connected view after its first folder's head moved to head: news,
// unlike a view that only says that time has passed.
app::ViewModelRef connectedViewAtHead(int64_t head) {
  auto v = std::make_shared<app::ViewModel>(*connectedView());
  v->Repos[0].HeadRev = head;
  return v;
}

// --- delivery ----------------------------------------------------------------

struct Change {};
struct Ack {
  uint64_t revision;
};
struct Pull {};  // the page reloads and asks for the current Snapshot
struct CancelNext {};
struct Detach {};
struct Attach {};
using Step = std::variant<Change, Ack, Pull, CancelNext, Detach, Attach>;

struct DeliveryCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<uint64_t> emitted;  // every Emit, cancelled ones too
};

class Delivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(Delivery, KeepsOneSnapshotUnacknowledged) {
  testing::TempDir tmp;
  auto service = NewGUIServiceWithProjection(nowhere(tmp));
  RecordingEmitter page;
  service->AttachEmitter(&page);
  int64_t head = 100;
  for (const Step& step : GetParam().steps) {
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, Change>) service->OnChange(connectedViewAtHead(++head));
          if constexpr (std::is_same_v<S, Ack>) service->AcknowledgeSnapshot(s.revision);
          if constexpr (std::is_same_v<S, Pull>) static_cast<void>(service->SnapshotJson());
          if constexpr (std::is_same_v<S, CancelNext>) page.CancelNext();
          if constexpr (std::is_same_v<S, Detach>) service->AttachEmitter(nullptr);
          if constexpr (std::is_same_v<S, Attach>) service->AttachEmitter(&page);
        },
        step);
  }
  EXPECT_EQ(page.Revisions(), GetParam().emitted);
}

const DeliveryCase kDeliveryCases[] = {
    {"ChangesWhileUnacknowledgedCollapseIntoTheNewest",
     {Change{}, Change{}, Change{}, Change{}, Ack{1}, Ack{4}, Change{}},
     {1, 4, 5}},
    {"AnOlderOrNewerAcknowledgementIsIgnored",
     {Change{}, Change{}, Change{}, Ack{0}, Ack{4}, Change{}, Ack{1}},
     {1, 4}},
    {"AReloadedPageThatAcknowledgesTheCurrentOneFreesDeliveryWithoutAnEmission",
     {Change{}, Change{}, Change{}, Pull{}, Ack{3}, Change{}},
     {1, 4}},
    {"AnAcknowledgementInsideTheRangeEmitsTheNewest", {Change{}, Change{}, Change{}, Ack{2}}, {1, 3}},
    {"ACancelledEmissionLeavesNothingPending", {CancelNext{}, Change{}, Change{}}, {1, 2}},
    {"WithoutAPageNothingIsEmittedOrPending", {Detach{}, Change{}, Change{}, Attach{}, Change{}}, {3}},
    {"AnAcknowledgementWhileNothingIsPendingChangesNothing", {Change{}, Ack{1}, Ack{1}, Change{}, Change{}}, {1, 2}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Delivery, ::testing::ValuesIn(kDeliveryCases),
                         [](const auto& info) { return info.param.name; });

TEST(Delivery, ConcurrentChangesKeepRevisionsRisingAndTheLastOneIsDeliveredOnAcknowledgement) {
  testing::TempDir tmp;
  auto service = NewGUIServiceWithProjection(nowhere(tmp));
  RecordingEmitter page;
  service->AttachEmitter(&page);
  std::vector<app::ViewModelRef> views;
  for (int64_t head = 1; head <= 100; ++head) views.push_back(connectedViewAtHead(head));
  {
    std::vector<std::jthread> writers;
    for (size_t t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (size_t i = 0; i < 25; ++i) service->OnChange(views[t * 25 + i]);
      });
    }
  }
  EXPECT_EQ(service->CurrentSnapshot().Revision, 100u);
  // The first emission carries whichever Snapshot was current when it went.
  auto first = page.Revisions();
  ASSERT_EQ(first.size(), 1u);
  service->AcknowledgeSnapshot(first[0]);
  auto after = page.Revisions();
  ASSERT_EQ(after.size(), first[0] == 100 ? 1u : 2u);
  EXPECT_EQ(after.back(), 100u);
}

TEST(GUIService, AnObserverGetsTheCurrentSnapshotAtOnceAndEveryNewOne) {
  testing::TempDir tmp;
  auto service = NewGUIServiceWithProjection(nowhere(tmp));
  Observed seen;
  service->AttachSnapshotObserver(seen.Observer());
  ASSERT_EQ(seen.Count(), 1u);
  EXPECT_TRUE(seen.WaitFor([](const Snapshot& s) { return s.Revision == 0 && s.IconState == "disconnected"; }));
  service->OnChange(connectedView());
  EXPECT_TRUE(seen.WaitFor([](const Snapshot& s) { return s.Revision == 1 && s.Connected; }));
  EXPECT_EQ(service->ViewModel()->Repos.size(), 2u);
}

TEST(GUIService, ActionFeedbackGoesToThePageWithoutAnEmptyMessage) {
  testing::TempDir tmp;
  auto service = NewGUIServiceWithProjection(nowhere(tmp));
  service->EmitActionFeedback("info", "dropped", "no page yet");
  RecordingEmitter page;
  service->AttachEmitter(&page);
  service->EmitActionFeedback("error", "Nie udało się", "");
  service->EmitActionFeedback("info", "Gotowe", "Plik zapisany");
  auto events = page.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "tavrel:action-feedback");
  EXPECT_EQ(base::json::Encode(events[0].second, {.escape_html = false}),
            R"({"level":"error","title":"Nie udało się"})");
  EXPECT_EQ(base::json::Encode(events[1].second, {.escape_html = false}),
            R"({"level":"info","title":"Gotowe","message":"Plik zapisany"})");
}

// --- at rest -------------------------------------------------------------------

// A later refresh of a view at rest: the daemon's uptime, the refresh time
// and the first folder's cycle have all moved on, the cycle in its phase.
void timePasses(app::ViewModel& v, int seconds) {
  v.UptimeSec += seconds;
  v.LastRefresh += std::chrono::seconds(seconds);
  cv1::CycleStatus& c = v.Repos[0].Cycle;
  c.CycleID += static_cast<uint64_t>(seconds);
  auto at = [&](std::string_view t) {
    auto parsed = base::ParseRFC3339(t);
    return parsed ? base::FormatRFC3339Nano(parsed->time + std::chrono::seconds(seconds)) : std::string(t);
  };
  c.LastTickAt = at(c.LastTickAt);
  c.NextTickAt = at(c.NextTickAt);
}

struct RestStep {
  std::function<void(app::ViewModel&)> change;  // of the view before
  bool snapshot;                                // a new Snapshot, emitted
};

struct RestCase {
  std::string name;
  std::vector<RestStep> steps;  // after the connected view was shown
};

class AtRest : public ::testing::TestWithParam<RestCase> {};

// Each step's view reaches the gestures; only news makes a Snapshot, and
// that Snapshot is the whole projection of its view.
TEST_P(AtRest, OnlyNewsMakesASnapshot) {
  testing::TempDir tmp;
  auto clock = std::make_shared<base::FakeClock>(fixtures::FixtureNow());
  auto service = NewGUIServiceWithProjection(nowhere(tmp), {.Clock = clock});
  RecordingEmitter page;
  service->AttachEmitter(&page);
  Observed seen;
  service->AttachSnapshotObserver(seen.Observer());
  app::ViewModel view = *connectedView();
  service->OnChange(std::make_shared<const app::ViewModel>(view));
  service->AcknowledgeSnapshot(1);
  app::ViewModel shown = view;
  std::vector<uint64_t> emitted = {1};
  uint64_t revision = 1;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    SCOPED_TRACE(i);
    const RestStep& step = GetParam().steps[i];
    step.change(view);
    clock->Advance(2s);
    service->OnChange(std::make_shared<const app::ViewModel>(view));
    if (step.snapshot) {
      shown = view;
      emitted.push_back(++revision);
      service->AcknowledgeSnapshot(revision);
    }
    EXPECT_EQ(service->ViewModel()->UptimeSec, view.UptimeSec);
    EXPECT_EQ(service->ViewModel()->LastRefresh, view.LastRefresh);
    const Snapshot current = service->CurrentSnapshot();
    EXPECT_EQ(current.Revision, revision);
    EXPECT_EQ(current.UptimeSec, shown.UptimeSec);
    EXPECT_EQ(current.LastRefresh, ProjectViewModelAt(clock->WallNow(), {}, shown).LastRefresh);
    EXPECT_EQ(current.Repositories.at(0).Cycle, shown.Repos[0].Cycle);
  }
  EXPECT_EQ(page.Revisions(), emitted);
  EXPECT_EQ(seen.Count(), emitted.size() + 1);  // and the one at attachment
}

// The fixture's server storage and the daemon's memory reading, as a step
// sets them.
cv1::StorageCapacityStatus& storageOf(app::ViewModel& v) { return *v.Servers[0].StorageCapacity; }

std::string fixtureTime(int seconds) {
  return base::FormatRFC3339Nano(fixtures::FixtureNow() + std::chrono::seconds(seconds));
}

void measureMemory(app::ViewModel& v, uint64_t private_bytes, int at) {
  v.MemorySafety = cv1::MemorySafetyStatus{
      .Phase = "normal", .PrivateBytes = private_bytes, .PhysicalBytes = 8ull << 30, .MeasuredAt = fixtureTime(at)};
}

// The storage measured again at at, valid until until, with used bytes less
// free.
void measureStorage(app::ViewModel& v, uint64_t fewer_free, int at, int until) {
  cv1::StorageCapacityStatus& c = storageOf(v);
  c.AvailableBytes -= fewer_free;
  c.MeasuredAt = fixtureTime(at);
  c.ExpiresAt = fixtureTime(until);
}

const RestCase kRestCases[] = {
    {"TheSameViewAgain", {{[](app::ViewModel&) {}, false}}},
    {"TheDaemonsUptime", {{[](app::ViewModel& v) { v.UptimeSec += 2; }, false}}},
    {"TheRefreshTime", {{[](app::ViewModel& v) { v.LastRefresh += 2s; }, false}}},
    {"ACycleTickInTheSamePhase",
     {{[](app::ViewModel& v) {
         const int64_t uptime = v.UptimeSec;
         const base::WallTime refreshed = v.LastRefresh;
         timePasses(v, 2);
         v.UptimeSec = uptime;
         v.LastRefresh = refreshed;
       },
       false}}},
    {"AMinuteOfRefreshes",
     {{[](app::ViewModel& v) { timePasses(v, 2); }, false},
      {[](app::ViewModel& v) { timePasses(v, 2); }, false},
      {[](app::ViewModel& v) { timePasses(v, 56); }, false}}},
    {"ACycleStartsToRunAndEnds",
     {{[](app::ViewModel& v) {
         timePasses(v, 2);
         v.Repos[0].Cycle.Phase = "running";
       },
       true},
      {[](app::ViewModel& v) { timePasses(v, 2); }, false},
      {[](app::ViewModel& v) {
         timePasses(v, 2);
         v.Repos[0].Cycle.Phase = "idle";
       },
       true}}},
    {"TheFirstCycleBegins",
     {{[](app::ViewModel& v) { v.Repos[0].Cycle = cv1::CycleStatus{}; }, true},
      {[](app::ViewModel& v) { timePasses(v, 2); }, true},
      {[](app::ViewModel& v) { timePasses(v, 2); }, false}}},
    {"TheFirstRefresh",
     {{[](app::ViewModel& v) { v.LastRefresh = base::WallTime{}; }, true},
      {[](app::ViewModel& v) { v.LastRefresh = fixtures::FixtureNow(); }, true},
      {[](app::ViewModel& v) { v.LastRefresh += 2s; }, false}}},
    {"AConnectionLostAfterQuietRefreshesShowsTheLastRefresh",
     {{[](app::ViewModel& v) { timePasses(v, 2); }, false},
      {[](app::ViewModel& v) { timePasses(v, 2); }, false},
      {[](app::ViewModel& v) {
         v.Connected = false;
         v.Stale = true;
       },
       true}}},
    {"AStaleViewAfterQuietRefreshesShowsTheLastRefresh",
     {{[](app::ViewModel& v) { timePasses(v, 2); }, false}, {[](app::ViewModel& v) { v.Stale = true; }, true}}},
    {"ACommitAmongRefreshes",
     {{[](app::ViewModel& v) { timePasses(v, 2); }, false},
      {[](app::ViewModel& v) {
         timePasses(v, 2);
         v.Repos[0].HeadRev += 1;
         v.Repos[0].LocalRev += 1;
       },
       true},
      {[](app::ViewModel& v) { timePasses(v, 2); }, false}}},
    {"ASharesListingBehindKnownShares",
     {{[](app::ViewModel& v) { v.PublicSharesKnown = true; }, true},
      {[](app::ViewModel& v) { v.PublicSharesLoading = true; }, false},
      {[](app::ViewModel& v) { v.PublicSharesLoading = false; }, false}}},
    {"ASharesListingWhileNoneAreKnown",
     {{[](app::ViewModel& v) { v.PublicSharesLoading = true; }, true},
      {[](app::ViewModel& v) { v.PublicSharesLoading = false; }, true}}},
    {"TheDaemonsMemoryReadAgain",
     {{[](app::ViewModel& v) { measureMemory(v, 3u << 20, 0); }, true},
      {[](app::ViewModel& v) {
         timePasses(v, 2);
         measureMemory(v, (3u << 20) + 4096, 60);
       },
       false},
      {[](app::ViewModel& v) { v.MemorySafety->Phase = "warning"; }, true}}},
    // The fixture's storage: 500 GiB, 120 free, fresh for an hour from
    // ten minutes ago.
    {"AServersStorageMeasuredAgainInTheSamePercent",
     {{[](app::ViewModel& v) { measureStorage(v, 1 << 20, -540, 3060); }, false},
      {[](app::ViewModel& v) { measureStorage(v, 1 << 20, -480, 3120); }, false}}},
    {"AServersStorageFillsByAPercentOrMore",
     {{[](app::ViewModel& v) { measureStorage(v, 10ull << 30, -540, 3060); }, true}}},
    {"AServersStorageTurnsStale", {{[](app::ViewModel& v) { storageOf(v).State = "stale"; }, true}}},
    // A fresh gauge goes stale at the page once its deadline passes: a new
    // one is news past half the shown validity.
    {"AServersStorageMeasuredAgainPastHalfItsValidity",
     {{[](app::ViewModel& v) { measureStorage(v, 50ull << 30, 0, 6); }, true},
      {[](app::ViewModel& v) { measureStorage(v, 0, 4, 10); }, true},
      {[](app::ViewModel& v) { measureStorage(v, 0, 5, 11); }, false}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, AtRest, ::testing::ValuesIn(kRestCases),
                         [](const auto& info) { return info.param.name; });

// After refreshes that changed nothing, the news carries the time of the
// refresh that brought it, not that of the Snapshot it replaces.
TEST(AtRest, TheNextNewsCarriesItsOwnRefreshTime) {
  testing::TempDir tmp;
  auto clock = std::make_shared<base::FakeClock>(fixtures::FixtureNow());
  auto service = NewGUIServiceWithProjection(nowhere(tmp), {.Clock = clock});
  app::ViewModel view = *connectedView();
  view.LastRefresh = base::WallTime(std::chrono::seconds(1772712000));  // 2026-03-05T12:00:00Z
  service->OnChange(std::make_shared<const app::ViewModel>(view));
  const std::string first = service->CurrentSnapshot().LastRefresh;
  for (int i = 0; i < 3; ++i) {
    timePasses(view, 20);
    service->OnChange(std::make_shared<const app::ViewModel>(view));
  }
  EXPECT_EQ(service->CurrentSnapshot().LastRefresh, first);
  EXPECT_EQ(service->CurrentSnapshot().Revision, 1u);

  timePasses(view, 5);
  view.Repos[0].HeadRev += 1;
  service->OnChange(std::make_shared<const app::ViewModel>(view));
  const Snapshot news = service->CurrentSnapshot();
  EXPECT_EQ(news.Revision, 2u);
  EXPECT_EQ(news.LastRefresh,
            base::FormatRFC3339Nano(base::LocalZoned(base::WallTime(std::chrono::seconds(1772712065)))));
  EXPECT_NE(news.LastRefresh, first);
  EXPECT_EQ(news.UptimeSec, view.UptimeSec);
  EXPECT_EQ(news.Repositories.at(0).Cycle, view.Repos[0].Cycle);
}

// The meter's values as the bridge puts them into a Snapshot: a folder
// measured again to the same bytes says only that time has passed.
TEST(AtRest, AFolderMeasuredAgainIsNewsOnlyWhenItsBytesOrStateMove) {
  Snapshot shown = ProjectViewModelAt(fixtures::FixtureNow(), {}, *connectedView());
  shown.Servers.at(0).LocalAllocation = AllocationValue{4096, true, "ready", "2026-03-05T11:59:00Z"};
  Snapshot again = shown;
  again.Servers[0].LocalAllocation->MeasuredAt = "2026-03-05T12:04:00Z";
  EXPECT_TRUE(OnlyTimeHasPassed(shown, again, fixtures::FixtureNow()));
  Snapshot grown = again;
  grown.Servers[0].LocalAllocation->Bytes = 8192;
  EXPECT_FALSE(OnlyTimeHasPassed(shown, grown, fixtures::FixtureNow()));
  Snapshot partial = again;
  partial.Servers[0].LocalAllocation->State = "partial";
  EXPECT_FALSE(OnlyTimeHasPassed(shown, partial, fixtures::FixtureNow()));
}

// --- fixtures ------------------------------------------------------------------

TEST(Fixtures, TheBridgePublishesExactlyTheFixturesItsWriterMakes) {
  testing::TempDir tmp;
  auto clock = std::make_shared<base::FakeClock>(fixtures::FixtureNow());
  {
    auto service = NewGUIServiceWithProjection(nowhere(tmp), {.Clock = clock});
    EXPECT_EQ(base::json::Encode(service->SnapshotJson(), {.indent = 2, .trailing_newline = true}),
              fixtures::FixtureText(nullptr));
  }
  for (const auto& f : fixtures::FixtureViews()) {
    SCOPED_TRACE(f.file);
    auto service = NewGUIServiceWithProjection(nowhere(tmp), {.Clock = clock});
    RecordingEmitter page;
    service->AttachEmitter(&page);
    service->OnChange(std::make_shared<const app::ViewModel>(f.view));
    auto events = page.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(base::json::Encode(events[0].second, {.indent = 2, .trailing_newline = true}),
              fixtures::FixtureText(&f.view));
  }
}

TEST(Fixtures, TheHostileFixtureCarriesItsMarkupOnlyAsEscapedText) {
  auto views = fixtures::FixtureViews();
  const auto& hostile = views[2];
  ASSERT_EQ(hostile.file, "snapshot-hostile.json");
  std::string text = fixtures::FixtureText(&hostile.view);
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_EQ(text.find('>'), std::string::npos);
  EXPECT_THAT(text, HasSubstr(R"(\u003cscript\u003e)"));
  auto back = base::json::Decode(text, {.max_bytes = 1 << 24});
  ASSERT_THAT(back, IsOk());
  EXPECT_THAT((*back)["servers"][0]["display_name"].get<std::string>(), HasSubstr("<script>"));
  EXPECT_THAT((*back)["errors"][0]["message"].get<std::string>(), HasSubstr("onerror="));
}

TEST(Fixtures, AThousandRepositoriesHaveAboutSeventyKeysEach) {
  auto views = fixtures::FixtureViews();
  const auto& many = views[3];
  Value v = fixtures::FixtureSnapshot(&many.view).ToJson();
  ASSERT_EQ(v["repositories"].size(), 1000u);
  EXPECT_EQ(v["servers"].size(), 4u);
  size_t keys = 0;
  for (const auto& row : v["repositories"][0].items()) {
    keys += 1 + (row.value().is_object() ? row.value().size() : 0);
  }
  EXPECT_GE(keys, 60u);
  EXPECT_LE(keys, 80u);
}

// --- page calls ------------------------------------------------------------------

TEST(PageCalls, IdentifiersAreTheFNVHashesThePagesUse) {
  EXPECT_EQ(PageMethodId("GUIService", "Snapshot"), 1886500514u);
  EXPECT_EQ(PageMethodId("GUIService", "AcknowledgeSnapshot"), 1985692882u);
  EXPECT_EQ(PageMethodId("GUIService", "Trigger"), 2848325702u);
  EXPECT_EQ(PageMethodId("GUIService", "Refresh"), 2696308997u);
  EXPECT_EQ(PageMethodId("GUIService", "Reconnect"), 4122126279u);
}

TEST(PageCalls, DispatchServesTheBridgeAndNamesWhatItCannot) {
  testing::TempDir tmp;
  auto service = NewGUIServiceWithProjection(nowhere(tmp));
  RecordingEmitter page;
  service->AttachEmitter(&page);
  PageCalls calls(*service);
  service->OnChange(connectedViewAtHead(43));
  service->OnChange(connectedViewAtHead(44));

  auto snapshot = calls.Dispatch(1886500514u, Value::array());
  ASSERT_THAT(snapshot, IsOk());
  EXPECT_EQ((*snapshot)["revision"], 2);
  // A page's number may arrive as floating point.
  auto ack = calls.Dispatch(1985692882u, Value::parse("[1.0]"));
  ASSERT_THAT(ack, IsOk());
  EXPECT_TRUE(ack->is_null());
  EXPECT_THAT(page.Revisions(), ElementsAre(1, 2));
  EXPECT_THAT(calls.Dispatch(2696308997u, Value::array()), IsOk());
  EXPECT_THAT(calls.Dispatch(4122126279u, Value::array()), IsOk());

  struct Bad {
    uint32_t id;
    const char* args;
    const char* error;
  };
  for (const Bad& bad :
       {Bad{PageMethodId("SettingsService", "DashboardVirtualFolders"), "[]", "unknown page call"},
        Bad{7u, "[]", "unknown page call 7"}, Bad{1985692882u, "[]", "AcknowledgeSnapshot: a revision is required"},
        Bad{1985692882u, "[-1]", "whole number"}, Bad{1985692882u, "[1.5]", "whole number"},
        Bad{1985692882u, R"(["2"])", "whole number"}}) {
    auto r = calls.Dispatch(bad.id, Value::parse(bad.args));
    ASSERT_FALSE(r.has_value()) << bad.args;
    EXPECT_THAT(r.error().Message(), HasSubstr(bad.error));
  }
}

// --- local allocation ---------------------------------------------------------------

// The meter is a port whose measuring loop lives with the desktop windows;
// this one records what the bridge hands it and answers set values.
class RecordingMeter final : public LocalAllocationMeter {
 public:
  void Update(std::vector<AllocationRoot> roots, bool busy) override {
    std::lock_guard lock(mu_);
    roots_ = std::move(roots);
    busy_ = busy;
  }
  std::map<std::string, AllocationValue> Values() const override {
    std::lock_guard lock(mu_);
    return values_;
  }
  void Run(const base::Context& ctx, std::function<void()>) override { ctx.Done().WaitForever(); }
  void Set(std::map<std::string, AllocationValue> values) {
    std::lock_guard lock(mu_);
    values_ = std::move(values);
  }
  std::vector<AllocationRoot> Roots() const {
    std::lock_guard lock(mu_);
    return roots_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<AllocationRoot> roots_;
  bool busy_ = false;
  std::map<std::string, AllocationValue> values_;
};

TEST(LocalAllocation, RootsAreTheAttachedFoldersWithHintsInsideThem) {
  app::ViewModel v;
  app::RepoViewModel a;
  a.ID = "a";
  a.ServerID = "s";
  a.Attached = true;
  a.LocalPath = "/home/ala/Desk";
  a.LocalRev = 42;
  app::RepoViewModel unattached = a;
  unattached.ID = "b";
  unattached.Attached = false;
  v.Repos = {a, unattached};
  v.Activity = {{.RepoID = "a", .Path = "docs/plan.txt", .UpdatedAt = "2026-03-05T10:00:00Z"},
                {.RepoID = "a", .Path = "docs/old.txt", .UpdatedAt = "2026-03-05T09:00:00Z"},
                {.RepoID = "a", .Path = "/home/ala/Desk/top.txt", .UpdatedAt = "2026-03-05T08:00:00Z"},
                {.RepoID = "a", .Path = "../outside.txt", .UpdatedAt = "2026-03-05T11:00:00Z"},
                {.RepoID = "a", .Path = "/elsewhere/x.txt", .UpdatedAt = "2026-03-05T11:00:00Z"},
                {.RepoID = "a", .Path = "nul/x.txt", .UpdatedAt = "2026-03-05T11:00:00Z"}};
  auto [roots, busy] = AllocationRoots(v);
  EXPECT_FALSE(busy);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].Path, "/home/ala/Desk");
  EXPECT_EQ(roots[0].Hints,
            (std::map<std::string, std::string>{
                {".", "2026-03-05T08:00:00Z"}, {".svn", "42:"}, {".tavrel", "42:"}, {"docs", "2026-03-05T10:00:00Z"}}));
  v.Repos[0].CurrentOp = "working_copy_missing";
  EXPECT_FALSE(AllocationRoots(v).second);
  v.Repos[0].CurrentOp = "publish";
  EXPECT_TRUE(AllocationRoots(v).second);
}

TEST(LocalAllocation, ServersGetTheMetersValueOrAPlaceholderAndAChangeMakesARevision) {
  testing::TempDir tmp;
  auto service = NewGUIServiceWithProjection(nowhere(tmp));
  auto meter = std::make_shared<RecordingMeter>();
  meter->Set({{"srv-1", AllocationValue{.Bytes = 1024, .Known = true, .State = "partial"}}});
  service->SetLocalAllocation(meter);
  RecordingEmitter page;
  service->AttachEmitter(&page);
  Observed seen;
  service->AttachSnapshotObserver(seen.Observer());

  auto v = std::make_shared<app::ViewModel>(*connectedView());
  app::ServerViewModel quiet = v->Servers[0];
  quiet.ID = "srv-quiet";
  v->Servers.push_back(quiet);
  service->OnChange(v);
  EXPECT_EQ(meter->Roots().size(), 1u);
  Snapshot s = service->CurrentSnapshot();
  EXPECT_EQ(s.Servers[0].LocalAllocation, (AllocationValue{.Bytes = 1024, .Known = true, .State = "partial"}));
  EXPECT_EQ(s.Servers[1].LocalAllocation, (AllocationValue{.Bytes = 0, .Known = true, .State = "ready"}));

  meter->Set({});
  service->AcknowledgeSnapshot(1);
  service->AllocationChanged();
  s = service->CurrentSnapshot();
  EXPECT_EQ(s.Revision, 2u);
  EXPECT_EQ(s.Servers[0].LocalAllocation->State, "ready");
  EXPECT_THAT(page.Revisions(), ElementsAre(1, 2));
  EXPECT_EQ(seen.Count(), 2u);  // the meter's change does not reach the observer
}

// The bridge with the real meter attached: its values reach the Snapshot
// through the meter's change callback. The meter's task is run here as the
// bridge's Run starts it, without the daemon session's runner, whose views
// of no daemon would take the folders away again.
TEST(LocalAllocation, TheAttachedMeterMeasuresFoldersIntoTheSnapshot) {
  testing::TempDir tmp;
  testing::WriteFile(tmp / "one" / "a.txt", std::string(3000, 'a'));
  testing::WriteFile(tmp / "two" / "sub" / "b.txt", std::string(90000, 'b'));
  auto meter = std::make_shared<LocalAllocationPort>(
      localallocation::ManagerOptions{.CachePath = LocalAllocationCachePath(tmp / "profiles"),
                                      .Clock = nullptr,
                                      .Probe = nullptr,
                                      .Bounds = {.Pace = 0ns}});
  auto service = NewGUIServiceWithProjection(nowhere(tmp));
  service->SetLocalAllocation(meter);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  runtime::Lifetime life;
  runtime::Go(runtime::WithLifetime(ctx, &life), "meter",
              [&, ctx = ctx] { meter->Run(ctx, [&] { service->AllocationChanged(); }); });
  base::ScopeExit stop([&] {
    cancel();
    life.Wait();
  });

  auto v = std::make_shared<app::ViewModel>(*connectedView());
  ASSERT_FALSE(v->Servers.empty());
  ASSERT_FALSE(v->Repos.empty());
  const std::string first = v->Servers[0].ID;
  app::ServerViewModel other = v->Servers[0];
  other.ID = "srv-two";
  v->Servers.push_back(other);
  app::RepoViewModel repo = v->Repos[0];
  repo.Attached = true;
  repo.CurrentOp.reset();
  repo.PublishProgress.reset();
  repo.ReconcileProgress.reset();
  auto at = [&](std::string id, std::string server, const std::filesystem::path& folder) {
    app::RepoViewModel r = repo;
    r.ID = std::move(id);
    r.ServerID = std::move(server);
    r.LocalPath = folder.string();
    return r;
  };
  // Two repositories of one server on one folder, one of another on its own.
  v->Repos = {at("a", first, tmp / "one"), at("b", first, tmp / "one"), at("c", "srv-two", tmp / "two")};
  v->PendingActions.clear();
  v->Activity.clear();
  service->OnChange(v);

  auto serverValue = [&](const std::string& id) -> std::optional<AllocationValue> {
    for (const auto& s : service->CurrentSnapshot().Servers) {
      if (s.ID == id) return s.LocalAllocation;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] {
    auto two = serverValue("srv-two");
    return two && two->Known;
  }));
  int64_t blocks = 0;
  for (const auto& p : {tmp / "two", tmp / "two" / "sub", tmp / "two" / "sub" / "b.txt"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    blocks += static_cast<int64_t>(st.st_blocks) * 512;
  }
  const AllocationValue two = *serverValue("srv-two");
  EXPECT_EQ(two.Bytes, blocks);
  EXPECT_EQ(two.State, "ready");
  EXPECT_FALSE(two.MeasuredAt.empty());
  EXPECT_EQ(serverValue(first), (AllocationValue{.Bytes = 0, .Known = false, .State = "partial", .MeasuredAt = ""}));
}

// --- realm branding -----------------------------------------------------------------

// A scripted daemon answering "realm.public_branding_get" per server and
// counting what it was asked, and nothing else: a real daemon cannot serve
// several realms of chosen answers, nor say how often it was asked. The
// bridge's runner finds no daemon session there and leaves the views to the
// test.
class CountingBranding {
 public:
  CountingBranding()
      : daemon_(tmp_.path() / "d.sock", testing::standin::Answer([this](const cv1::Request& q) { return Answer(q); }),
                testing::standin::ScriptedDaemon::Options{.concurrent = true}) {}
  ipcclient::Client Client() const {
    return ipcclient::Client{.socket_path = tmp_.path() / "d.sock", .client_id = "tavrel-gui"};
  }
  std::map<std::string, int> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::string Answer(const cv1::Request& q) {
    if (q.command != "realm.public_branding_get") return "";
    auto payload = cv1::Unmarshal<cv1::RealmPublicBrandingGetPayload>(q.payload);
    if (!payload) return "";
    std::lock_guard lock(mu_);
    const std::string& id = payload->ServerID;
    ++asked_[id];
    if (id == "srv-fails") return "";  // the connection closes unanswered
    cv1::RealmPublicBrandingResult r;
    if (id != "srv-empty") r.Branding.LeadingColor = id == "srv-a" ? "#00aa11" : "#123abc";
    return testing::standin::OkLine(q, cv1::Marshal(r));
  }

  testing::TempDir tmp_;
  std::mutex mu_;
  std::map<std::string, int> asked_;
  testing::standin::ScriptedDaemon daemon_;  // last: stopped before the fields it reads
};

app::ServerViewModel realmServer(std::string id, std::string realm) {
  app::ServerViewModel s;
  s.ID = std::move(id);
  s.DisplayName = s.ID;
  s.RealmID = std::move(realm);
  s.ViewSyncedAt = "2026-03-05T11:00:00Z";
  return s;
}

std::string accentOf(const Snapshot& s, std::string_view id) {
  for (const auto& server : s.Servers) {
    if (server.ID == id) return server.AccentColor;
  }
  return "<absent>";
}

TEST(RealmBranding, EachServersRealmIsFetchedOnceAndItsColourApplied) {
  CountingBranding daemon;
  auto service = NewGUIServiceWithProjection(daemon.Client(), {.Periodic = -1s});
  Observed seen;
  service->AttachSnapshotObserver(seen.Observer());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { EXPECT_THAT(service->Run(ctx), IsOk()); });
  base::ScopeExit stop([&] {
    cancel();
    run.join();
  });

  // The runner's first view shows that the run has begun: fetches need its
  // context.
  ASSERT_TRUE(eventually([&] { return seen.Count() >= 2; }));

  auto v = std::make_shared<app::ViewModel>();
  v->Connected = true;
  // The same realm on two servers is two keys; a blank realm is none.
  v->Servers = {realmServer("srv-a", "realm-x"), realmServer("srv-b", "realm-x"), realmServer("srv-fails", "r"),
                realmServer("srv-empty", "r"), realmServer("srv-none", " ")};
  auto branded = [](const Snapshot& s) {
    return accentOf(s, "srv-a") == "#00AA11" && accentOf(s, "srv-b") == "#123ABC";
  };
  // Until both fetches are answered the colours wait for the next change;
  // the fetches started by the first change are the only ones.
  ASSERT_TRUE(eventually([&] {
    service->OnChange(v);
    return daemon.Asked().size() == 4 && branded(service->CurrentSnapshot());
  }));
  // A reconnection asks for nothing again, the failed fetch included.
  auto offline = std::make_shared<app::ViewModel>(*v);
  offline->Connected = false;
  service->OnChange(offline);
  service->OnChange(v);
  auto last = seen.WaitFor([&](const Snapshot& s) { return s.Connected && branded(s); });
  ASSERT_TRUE(last);
  EXPECT_EQ(accentOf(*last, "srv-fails"), "");
  EXPECT_EQ(accentOf(*last, "srv-empty"), "");
  EXPECT_EQ(accentOf(*last, "srv-none"), "");
  EXPECT_EQ(daemon.Asked(),
            (std::map<std::string, int>{{"srv-a", 1}, {"srv-b", 1}, {"srv-empty", 1}, {"srv-fails", 1}}));

  // A colour saved in the settings replaces the fetched one; a server
  // without a realm is ignored.
  service->RememberCurrentRealmBranding("srv-a", "#abcdef");
  service->RememberCurrentRealmBranding("srv-none", "#abcdef");
  EXPECT_EQ(accentOf(service->CurrentSnapshot(), "srv-a"), "#ABCDEF");
  EXPECT_EQ(accentOf(service->CurrentSnapshot(), "srv-none"), "");
}

// --- domain catalogues ------------------------------------------------------------

// A scripted daemon answering "messages.catalog" with one message naming the
// locale and the catalogue identity of the moment: a real daemon cannot
// change its catalogue identity on demand.
class FakeCatalogue {
 public:
  FakeCatalogue()
      : daemon_(tmp_.path() / "d.sock", testing::standin::Answer([this](const cv1::Request& q) { return Answer(q); }),
                testing::standin::ScriptedDaemon::Options{.concurrent = true}) {}
  ipcclient::Client Client() const {
    return ipcclient::Client{.socket_path = tmp_.path() / "d.sock", .client_id = "tavrel-gui"};
  }
  void SetCatalogID(std::string id) {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Whether n requests have been answered within a bound.
  bool WaitAsked(size_t n) {
    std::unique_lock lock(mu_);
    return answered_.wait_for(lock, std::chrono::seconds(20), [&] { return asked_.size() >= n; });
  }

 private:
  std::string Answer(const cv1::Request& q) {
    if (q.command != "messages.catalog") return "";
    auto payload = cv1::Unmarshal<cv1::MessagesCatalogPayload>(q.payload);
    std::lock_guard lock(mu_);
    std::string locale = payload ? payload->Locale : "";
    asked_.push_back(locale);
    cv1::MessagesCatalogResult r{
        .Schema = "tavrel.domain-catalog/v1", .CatalogID = id_, .Locale = locale, .FallbackLocale = "en"};
    r.Messages.emplace();
    (*r.Messages)["repo.refused"] = {.Text = locale + " " + id_ + " {path}"};
    r.Params["repo.refused"] = {{.Name = "path", .Kind = "path"}};
    answered_.notify_all();
    return testing::standin::OkLine(q, cv1::Marshal(r));
  }

  testing::TempDir tmp_;
  std::mutex mu_;
  std::condition_variable answered_;
  std::string id_ = "A";
  std::vector<std::string> asked_;
  testing::standin::ScriptedDaemon daemon_;  // last: stopped before the fields it reads
};

std::shared_ptr<const NativeTexts> languages(std::initializer_list<const char*> locales) {
  auto all = std::make_shared<NativeTexts::Catalogues>();
  for (const char* l : locales) (*all)[l] = {};
  return std::make_shared<const NativeTexts>(all, "en");
}

TEST(DomainCatalogues, TheViewIsWordedAgainWhenTheCatalogueChangesAndANewIdentityEmptiesTheCache) {
  FakeCatalogue daemon;
  testing::TempDir tmp;
  auto service = NewGUIServiceWithProjection(nowhere(tmp));
  auto cache = std::make_shared<messagerender::DomainCatalogues>(daemon.Client());
  service->SetDomainCatalogues(cache);
  service->SetPresentationLanguage(languages({"en", "pl", "de"}));
  Observed seen;
  service->AttachSnapshotObserver(seen.Observer());
  auto message = [](const Snapshot& s) { return s.Errors.empty() ? std::string() : s.Errors[0].Message; };
  auto worded = [&](std::string text) {
    return seen.WaitFor([&](const Snapshot& s) { return message(s) == text; }).has_value();
  };

  auto v = std::make_shared<app::ViewModel>();
  v->Connected = true;
  v->Errors = {{.ID = "repo-status:r",
                .Code = "REPO-1",
                .MessageKey = "repo.refused",
                .MessageDetail = "r",
                .Params = {{"path", "/home/ala/Desk"}}}};
  cache->Use("en");
  service->OnChange(v);  // the first connection fetches the wanted locale again
  ASSERT_TRUE(worded("en A /home/ala/Desk — r"));
  // The view may be worded from the first answer already: the fetch again
  // comes before the next locale is asked for.
  ASSERT_TRUE(daemon.WaitAsked(2));

  ASSERT_TRUE(service->OnNativeLanguage(Value("pl")));
  ASSERT_TRUE(worded("pl A /home/ala/Desk — r"));
  EXPECT_FALSE(service->OnNativeLanguage(Value("pl")));  // the same locale again
  EXPECT_FALSE(service->OnNativeLanguage(Value("fr")));  // no catalogue for it
  EXPECT_FALSE(service->OnNativeLanguage(Value(3)));
  EXPECT_EQ(service->LocalizeText("missing.key", "fallback"), "[missing.key]");

  daemon.SetCatalogID("B");
  ASSERT_TRUE(service->OnNativeLanguage(Value("en")));  // cached: no request
  ASSERT_TRUE(worded("en A /home/ala/Desk — r"));
  ASSERT_TRUE(service->OnNativeLanguage(Value("de")));
  ASSERT_TRUE(worded("de B /home/ala/Desk — r"));
  // The new identity emptied the cache: Polish is asked for again.
  ASSERT_TRUE(service->OnNativeLanguage(Value("pl")));
  ASSERT_TRUE(worded("pl B /home/ala/Desk — r"));
  EXPECT_THAT(daemon.Asked(), ElementsAre("en", "en", "pl", "de", "pl"));
}

}  // namespace
}  // namespace tavrel::gui
