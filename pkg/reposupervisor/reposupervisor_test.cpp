// reposupervisor_test.cpp: applications of desired lists (generations,
// validation, keep/stop/hook/start, visiting order, failures), detaching,
// suspending and stopping, and the standard instance's stop sequence.
#include "pkg/reposupervisor/reposupervisor.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/format.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::reposupervisor {
namespace {

using namespace std::chrono_literals;
using base::Context;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Waits for a signal, at most a few seconds, so a broken sequence fails the
// test instead of hanging it.
bool Await(const base::Signal& s) {
  // The limit hangs on a plain background context, not on a context of the test, so advancing a
  // FakeClock as the deadline test does leaves this wait alone.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  // A bool lets test bodies put the wait in ASSERT_TRUE, and lets a clean-up on another task turn
  // false into an error of its own.
  return base::Wait(ctx, {&s}).has_value();
}

// Folds success and failure into one string, so a table can hold the expected outcome as plain
// text; success reads "ok".
std::string ErrorMessage(const base::Status& st) { return st ? std::string("ok") : st.error().Message(); }

// What the starter, its instances, the hook and the observer did, in order.
class Journal {
 public:
  // The hook, the observer, the starter and the instances all record through this one method under
  // mu_, so the order of the lines is the order of the calls.
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Hands over the lines added since the previous Take and leaves the journal empty. Tests call it
  // once after their set-up to drop those lines, then again to check only the step they are about.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Reading and emptying happen under one lock, so a line added by another thread is neither
    // lost nor reported twice.
    return std::exchange(lines_, {});
  }

  // Key text → error text of the next Start or Stop of that key.
  void FailStart(const std::string& key, std::string text) {
    // The entry is not used up by a failing call: Lookup leaves it in the map, so later Starts of
    // the key fail too until ClearFailures. A second FailStart for the key replaces the text.
    std::lock_guard lock(mu_);
    fail_start_[key] = std::move(text);
  }
  void FailStop(const std::string& key, std::string text) {
    std::lock_guard lock(mu_);
    fail_stop_[key] = std::move(text);
  }
  // Drops the planned failures only; lines already recorded stay until Take, which is why some
  // tests call both.
  void ClearFailures() {
    std::lock_guard lock(mu_);
    fail_start_.clear();
    fail_stop_.clear();
  }
  // Binding the map to a reference reads nothing from it, so the locking is left to Lookup. Taking
  // mu_ here as well would lock a non-recursive mutex twice on one thread.
  std::optional<std::string> StartFailure(const std::string& key) { return Lookup(fail_start_, key); }
  std::optional<std::string> StopFailure(const std::string& key) { return Lookup(fail_stop_, key); }

 private:
  // Answers a copy of the text, so the caller can use it after the lock is released, even if
  // ClearFailures empties the map meanwhile.
  std::optional<std::string> Lookup(const std::map<std::string, std::string>& m, const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = m.find(key);
    // No entry means the call should succeed. An entry with an empty text would still be a
    // failure, one with an empty message.
    if (it == m.end()) return std::nullopt;
    return it->second;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  std::map<std::string, std::string> fail_start_;
  std::map<std::string, std::string> fail_stop_;
};

// An instance without any work behind it: Stop leaves a line in the journal and then succeeds or
// fails as the journal was told for this key.
class FakeInstance final : public Instance {
 public:
  FakeInstance(std::shared_ptr<Journal> journal, std::string key)
      : journal_(std::move(journal)), key_(std::move(key)) {}
  base::Status Stop(const Context&) override {
    // Recorded before the failure is looked up, so a refused stop still shows. With FailStop on
    // s/b the journal gets "stop s/b", and the missing "event stopped s/b rw" after it tells that
    // the stop did not count.
    journal_->Add("stop " + key_);
    if (auto text = journal_->StopFailure(key_)) return base::Fail(*text);
    return base::Ok();
  }

 private:
  // Shared ownership, because the starter, its instances and the test's lambdas all write to the
  // journal and may be destroyed in different orders.
  std::shared_ptr<Journal> journal_;
  std::string key_;
};

// Builds a FakeInstance per Start and gives it the starter's own journal, so starts and stops of
// all keys end up in one sequence.
class FakeStarter final : public Starter {
 public:
  explicit FakeStarter(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  base::Result<std::shared_ptr<Instance>> Start(const Context&, const Desired& d) override {
    // The text form, such as "s/a", is also what tests pass to FailStart and FailStop; the
    // instance keeps it for its own lines.
    const std::string key = d.Key.String();
    // The access is part of the line so that a restart with another access can be told apart:
    // "start s/a r" against "start s/a rw". As in Stop, the attempt is recorded before it may
    // fail.
    journal_->Add("start " + key + " " + d.Access);
    if (auto text = journal_->StartFailure(key)) return base::Fail(*text);
    return std::make_shared<FakeInstance>(journal_, key);
  }

 private:
  std::shared_ptr<Journal> journal_;
};

Desired RepoOf(const std::string& server, const std::string& repo, const std::string& state = "active") {
  Desired d;
  d.Key = Key{server, repo};
  d.Access = "rw";
  d.State = state;
  d.URL = "file:///srv/svn/" + repo;
  d.DisplayName = "Repository " + repo;
  d.EditingPolicy = "open";
  d.SessionTimeout = 30s;
  return d;
}

// Shorthand for server "s"; "t" and "s-x" serve as the other servers in the tests that need one.
Desired Repo(const std::string& repo, const std::string& state = "active") { return RepoOf("s", repo, state); }

// Works on its own copy of d, so the record passed in stays unchanged and can still be used as the
// starting point of other variants.
template <typename F>
Desired With(Desired d, F change) {
  change(d);
  return d;
}

// Brings an expected list into the shape Live() answers. With a key listed twice, emplace would
// keep the first entry, so expected lists hold each key once.
std::map<Key, Desired> AsMap(const std::vector<Desired>& list) {
  std::map<Key, Desired> m;
  for (const Desired& d : list) m.emplace(d.Key, d);
  return m;
}

class SupervisorTest : public ::testing::Test {
 protected:
  // Declared before sup_ and hook_, because members are initialised in declaration order and both
  // of those copy this pointer.
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  // A stop is expected to report the access the instance had been running with and a start the new
  // one, so going from "rw" to "r" gives "event stopped s/a rw" and later "event started s/a r".
  Supervisor sup_{std::make_shared<FakeStarter>(journal_), [j = journal_](const Event& e) {
                    j->Add("event " + e.Action + " " + e.Key.String() + " " + e.Access);
                  }};
  // Records the state and not the access, since the hook is also called for entries that will not
  // be started, such as disabled ones.
  TransitionHook hook_ = [j = journal_](const Desired& d) { j->Add("hook " + d.Key.String() + " " + d.State); };
  Context ctx_ = Context::Background();
};

// ---------------------------------------------------------------------------
// Generations

struct GenerationCase {
  std::string name;
  bool seeded;  // generation 5 applied first, with s/a running
  bool local;
  // Passed to the call as written, blanks included; the stored generation is read back under "s"
  // whatever stands here.
  std::string server;
  int64_t generation;
  std::string want_error;  // empty: success
  // Expected for "s" after the call. A refused call must show the old value: 5 when seeded, 0 when
  // nothing had been applied.
  int64_t want_generation;
};

// With 5 stored, an authoritative 6 passes because it is greater, while a local 6 fails because it
// has to be equal. A local 0 with nothing stored would equal the stored 0, yet the expected error
// is the one about a positive generation, so that check has to come before the comparison.
TEST_F(SupervisorTest, GenerationRules) {
  const std::vector<GenerationCase> cases = {
      {"same generation again", true, false, "s", 5, "projection generation 5 is not newer than 5", 5},
      {"older generation", true, false, "s", 4, "projection generation 4 is not newer than 5", 5},
      {"newer generation", true, false, "s", 6, "", 6},
      {"server with surrounding blanks", true, false, " s\t", 6, "", 6},
      {"local at the stored generation", true, true, "s", 5, "", 5},
      {"local at another generation", true, true, "s", 6,
       "local attachment generation 6 does not match authoritative generation 5", 5},
      {"local before any authoritative", false, true, "s", 1,
       "local attachment generation 1 does not match authoritative generation 0", 0},
      {"local at generation 0 before any authoritative", false, true, "s", 0,
       "server ID and positive generation are required", 0},
      {"zero generation", false, false, "s", 0, "server ID and positive generation are required", 0},
      {"negative generation", true, false, "s", -7, "server ID and positive generation are required", 5},
      {"blank server", false, false, " \t ", 1, "server ID and positive generation are required", 0},
  };
  for (const GenerationCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<Journal>();
    // A supervisor per case, since a successful case changes what is stored. It has no observer,
    // so the journal holds only lines of the starter and its instances.
    Supervisor sup(std::make_shared<FakeStarter>(journal));
    if (c.seeded) {
      ASSERT_THAT(sup.ApplyWithTransition(ctx_, "s", 5, {Repo("a")}), IsOk());
    }
    const auto before = sup.Live();
    // Drops the seed's own start line; an empty journal after a refusal then means that the
    // refused call stopped and started nothing.
    journal->Take();

    // The next list both changes s/a and adds s/b, so an application that went through cannot be
    // mistaken for one that did nothing.
    const Desired moved = With(Repo("a"), [](Desired& d) { d.URL = "file:///srv/moved"; });
    const std::vector<Desired> next = {moved, Repo("b")};
    base::Status st = c.local ? sup.ApplyLocalAttachment(ctx_, c.server, c.generation, next)
                              : sup.ApplyWithTransition(ctx_, c.server, c.generation, next);
    if (c.want_error.empty()) {
      EXPECT_THAT(st, IsOk());
      // Holds for the padded " s\t" too: the entries carry the server "s", so they pass validation
      // only if the argument is trimmed before it is compared with them.
      EXPECT_EQ(sup.Live(), AsMap(next));
    } else {
      EXPECT_EQ(ErrorMessage(st), c.want_error);
      EXPECT_EQ(sup.Live(), before);
      EXPECT_THAT(journal->Take(), IsEmpty());
    }
    // For " s\t" the expected 6 is found here only if it was stored under the trimmed name; under
    // the padded one this would still read 5.
    EXPECT_EQ(sup.Generation("s"), c.want_generation);
  }
}

// ---------------------------------------------------------------------------
// Validation of the whole list

TEST_F(SupervisorTest, AnInvalidEntryRefusesTheWholeList) {
  struct Case {
    std::string name;
    Desired bad;
    std::string want_error;
  };
  // Entry fields are matched exactly: "RW" and "Active" are refused, and " s" inside a key is not
  // trimmed although the server argument is. The repeated s/a differs in its URL, so it is the key
  // alone that makes a duplicate.
  const std::vector<Case> cases = {
      {"entry of another server", RepoOf("t", "x"), "projection repository key is invalid"},
      {"server identifier not trimmed in the entry", RepoOf(" s", "x"), "projection repository key is invalid"},
      {"empty repository identifier", Repo(""), "projection repository key is invalid"},
      {"unknown access", With(Repo("x"), [](Desired& d) { d.Access = "w"; }), "repository s/x access is invalid"},
      {"access in capitals", With(Repo("x"), [](Desired& d) { d.Access = "RW"; }), "repository s/x access is invalid"},
      {"empty access", With(Repo("x"), [](Desired& d) { d.Access = ""; }), "repository s/x access is invalid"},
      {"unknown state", Repo("x", "paused"), "repository s/x state is invalid"},
      {"state in capitals", Repo("x", "Active"), "repository s/x state is invalid"},
      {"key twice", With(Repo("a"), [](Desired& d) { d.URL = "file:///srv/other"; }), "repository s/a is duplicated"},
  };
  ASSERT_THAT(sup_.ApplyWithTransition(ctx_, "s", 1, {Repo("a"), Repo("b")}), IsOk());
  const auto before = sup_.Live();
  journal_->Take();
  // The cases can share one supervisor because each refusal must leave it as it was. Generation 2
  // can be offered again each time for the same reason: the stored one stays 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Valid entries come first: a supervisor that changed things while it
    // checked would have restarted s/a and stopped s/b by now.
    const Desired moved = With(Repo("a"), [](Desired& d) { d.URL = "file:///srv/moved"; });
    // For the last case the moved s/a is the first use of the key and the bad entry the second.
    // The hook is passed so that an early call to it would show in the journal as well.
    base::Status st = sup_.ApplyWithTransition(ctx_, "s", 2, {moved, Repo("c"), c.bad}, hook_);
    EXPECT_EQ(ErrorMessage(st), c.want_error);
    EXPECT_THAT(journal_->Take(), IsEmpty());
    EXPECT_EQ(sup_.Live(), before);
    EXPECT_EQ(sup_.Generation("s"), 1);
  }
}

// ---------------------------------------------------------------------------
// Keep, stop, hook and start

struct TransitionCase {
  // The before list is applied as generation 1 and the after list as generation 2; only the second
  // application is compared.
  std::string name;
  std::vector<Desired> before;
  std::vector<Desired> after;
  // False passes an empty TransitionHook, which must be skipped and not called: calling an empty
  // std::function throws.
  bool with_hook = true;
  // An empty list here means that the running instance was kept, with neither a hook call nor an
  // event.
  std::vector<std::string> want_journal;
  // Only active entries belong here; a disabled, revoked or initializing one is visited but never
  // live.
  std::vector<Desired> want_live;
};

// A new display name alone keeps the instance, though the live record must take the new name. A
// change of URL, access, editing policy or session time-out restarts it. Keys missing from the new
// list are stopped without a hook call, as there is no desired entry to pass.
TEST_F(SupervisorTest, TransitionsOfOneApplication) {
  const Desired a = Repo("a");
  const Desired b = Repo("b");
  // The order is the point: the old instance is stopped and reported before the hook runs, and the
  // hook runs before the new start, so two instances of one key never overlap. The access case
  // spells out its own list because its start lines say "r".
  const std::vector<std::string> restart_rw = {"stop s/a", "event stopped s/a rw", "hook s/a active", "start s/a rw",
                                               "event started s/a rw"};
  const auto renamed = With(a, [](Desired& d) { d.DisplayName = "Renamed"; });
  const auto moved = With(a, [](Desired& d) { d.URL = "file:///srv/moved"; });
  const auto read_only = With(a, [](Desired& d) { d.Access = "r"; });
  const auto locking = With(a, [](Desired& d) { d.EditingPolicy = "lock_required"; });
  // RepoOf sets 30 seconds, so this differs from the original in the time-out alone.
  const auto longer = With(a, [](Desired& d) { d.SessionTimeout = 45s; });
  const std::vector<TransitionCase> cases = {
      {"display name only", {a}, {renamed}, true, {}, {renamed}},
      {"URL", {a}, {moved}, true, restart_rw, {moved}},
      {"access",
       {a},
       {read_only},
       true,
       {"stop s/a", "event stopped s/a rw", "hook s/a active", "start s/a r", "event started s/a r"},
       {read_only}},
      {"editing policy", {a}, {locking}, true, restart_rw, {locking}},
      {"session time-out", {a}, {longer}, true, restart_rw, {longer}},
      {"URL without a hook",
       {a},
       {moved},
       false,
       {"stop s/a", "event stopped s/a rw", "start s/a rw", "event started s/a rw"},
       {moved}},
      {"active to disabled",
       {a},
       {Repo("a", "disabled")},
       true,
       {"stop s/a", "event stopped s/a rw", "hook s/a disabled"},
       {}},
      {"active to revoked",
       {a},
       {Repo("a", "revoked")},
       true,
       {"stop s/a", "event stopped s/a rw", "hook s/a revoked"},
       {}},
      {"arrives initializing", {}, {Repo("a", "initializing")}, true, {"hook s/a initializing"}, {}},
      {"arrives disabled", {}, {Repo("a", "disabled")}, true, {"hook s/a disabled"}, {}},
      {"arrives active", {}, {a}, true, {"hook s/a active", "start s/a rw", "event started s/a rw"}, {a}},
      {"missing from the newer list", {a, b}, {b}, true, {"stop s/a", "event stopped s/a rw"}, {b}},
      {"empty list", {a, b}, {}, true, {"stop s/a", "event stopped s/a rw", "stop s/b", "event stopped s/b rw"}, {}},
  };
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<Journal>();
    // Each case has its own journal, so it needs its own observer and hook; the fixture's would
    // write to journal_.
    Supervisor sup(std::make_shared<FakeStarter>(journal), [journal](const Event& e) {
      journal->Add("event " + e.Action + " " + e.Key.String() + " " + e.Access);
    });
    TransitionHook hook = [journal](const Desired& d) { journal->Add("hook " + d.Key.String() + " " + d.State); };
    // An empty before list is applied as well: a list without entries is a valid application and
    // still stores generation 1.
    ASSERT_THAT(sup.ApplyWithTransition(ctx_, "s", 1, c.before), IsOk());
    journal->Take();
    EXPECT_THAT(sup.ApplyWithTransition(ctx_, "s", 2, c.after, c.with_hook ? hook : TransitionHook{}), IsOk());
    EXPECT_THAT(journal->Take(), ElementsAreArray(c.want_journal));
    EXPECT_EQ(sup.Live(), AsMap(c.want_live));
    EXPECT_EQ(sup.Generation("s"), 2);
  }
}

TEST_F(SupervisorTest, KeysAreVisitedInByteOrderOfTheirTextForms) {
  // A second server with a running instance, there to show that applying a list for "s" does not
  // stop it.
  ASSERT_THAT(sup_.ApplyWithTransition(ctx_, "t", 1, {RepoOf("t", "x")}), IsOk());
  ASSERT_THAT(sup_.ApplyWithTransition(ctx_, "s", 1, {Repo("a5")}), IsOk());
  journal_->Take();

  // s/a5 is only in the running set and is visited among the new keys.
  ASSERT_THAT(
      sup_.ApplyWithTransition(ctx_, "s", 2, {Repo("a9"), Repo("B"), Repo("a6"), Repo("a10"), Repo("a"), Repo("a4")}),
      IsOk());
  // Keeps the starter's and the instances' lines and drops the observer's, which begin with
  // "event"; what remains is one line per visited key.
  std::vector<std::string> touched;
  for (const std::string& line : journal_->Take()) {
    if (line.starts_with("start ") || line.starts_with("stop ")) touched.push_back(line);
  }
  // Order by bytes, not by number or alphabet: 'B' is below 'a', "s/a" comes before the longer
  // "s/a10", and "s/a10" before "s/a4" because '1' is below '4'. The stop of s/a5 falls between a4
  // and a6, so removals are not a pass of their own.
  EXPECT_THAT(touched, ElementsAre("start s/B rw", "start s/a rw", "start s/a10 rw", "start s/a4 rw", "stop s/a5",
                                   "start s/a6 rw", "start s/a9 rw"));
  // Another server's instance and generation are left alone.
  EXPECT_EQ(sup_.Live().count(Key{"t", "x"}), 1u);
  EXPECT_EQ(sup_.Generation("t"), 1);
}

// s/b is the second key in visiting order, so each case has one key done before the failure and
// one not yet reached.
TEST_F(SupervisorTest, FailuresPartWayKeepEarlierKeysAndTheGeneration) {
  struct Case {
    std::string name;
    std::string fail_start;
    std::string fail_stop;
    std::string want_error;
    std::vector<std::string> want_journal;
    std::vector<std::string> want_urls;  // URL of s/a, s/b, s/c after the failure ("" when not running)
  };
  // When the start fails, the old s/b is already stopped, so nothing runs for it. When the stop
  // fails, s/b stays live with its old URL and gets no event, hook or start. In both cases s/a
  // already has its new URL and s/c keeps its old one.
  const std::vector<Case> cases = {
      {"start fails on the second of three keys",
       "s/b",
       "",
       "start repository s/b: start refused",
       {"stop s/a", "event stopped s/a rw", "hook s/a active", "start s/a rw", "event started s/a rw", "stop s/b",
        "event stopped s/b rw", "hook s/b active", "start s/b rw"},
       {"file:///srv/v2/a", "", "file:///srv/svn/c"}},
      {"stop fails on the second of three keys",
       "",
       "s/b",
       "stop repository s/b: stop refused",
       {"stop s/a", "event stopped s/a rw", "hook s/a active", "start s/a rw", "event started s/a rw", "stop s/b"},
       {"file:///srv/v2/a", "file:///srv/svn/b", "file:///srv/svn/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<Journal>();
    Supervisor sup(std::make_shared<FakeStarter>(journal), [journal](const Event& e) {
      journal->Add("event " + e.Action + " " + e.Key.String() + " " + e.Access);
    });
    TransitionHook hook = [journal](const Desired& d) { journal->Add("hook " + d.Key.String() + " " + d.State); };
    ASSERT_THAT(sup.ApplyWithTransition(ctx_, "s", 1, {Repo("a"), Repo("b"), Repo("c")}), IsOk());
    journal->Take();
    // Planned only after generation 1 is running; set earlier, the failure would hit the first
    // start of s/b and the set-up with it.
    if (!c.fail_start.empty()) journal->FailStart(c.fail_start, "start refused");
    if (!c.fail_stop.empty()) journal->FailStop(c.fail_stop, "stop refused");

    std::vector<Desired> v2;
    for (const char* r : {"a", "b", "c"}) {
      v2.push_back(With(Repo(r), [&](Desired& d) { d.URL = std::string("file:///srv/v2/") + r; }));
    }
    base::Status st = sup.ApplyWithTransition(ctx_, "s", 2, v2, hook);
    EXPECT_EQ(ErrorMessage(st), c.want_error);
    EXPECT_THAT(journal->Take(), ElementsAreArray(c.want_journal));
    const auto live = sup.Live();
    std::vector<std::string> urls;
    for (const char* r : {"a", "b", "c"}) {
      auto it = live.find(Key{"s", r});
      urls.push_back(it == live.end() ? "" : it->second.URL);
    }
    EXPECT_EQ(urls, c.want_urls);
    // Still 1 because not every key was visited. Had 2 been stored, the retry below would be
    // refused as not newer.
    EXPECT_EQ(sup.Generation("s"), 1);

    // The same projection passes the generation test again and completes.
    journal->ClearFailures();
    EXPECT_THAT(sup.ApplyWithTransition(ctx_, "s", 2, v2, hook), IsOk());
    EXPECT_EQ(sup.Live(), AsMap(v2));
    EXPECT_EQ(sup.Generation("s"), 2);
  }
}

TEST_F(SupervisorTest, StartFailureKeepsTheCause) {
  // Static because the member function of the local class below uses it, and a local class cannot
  // use automatic variables of the enclosing function.
  static const base::Error refused = base::Error::New("helper missing");
  class Refusing final : public Starter {
   public:
    base::Result<std::shared_ptr<Instance>> Start(const Context&, const Desired&) override {
      return base::Fail(refused);
    }
  };
  Supervisor sup(std::make_shared<Refusing>());
  base::Status st = sup.ApplyWithTransition(ctx_, "s", 1, {Repo("a")});
  ASSERT_EQ(ErrorMessage(st), "start repository s/a: helper missing");
  // The message alone would not prove this, since a prefix can be put before a text while the
  // cause is dropped. Is finds the original error inside the wrapped one.
  EXPECT_TRUE(base::Is(st.error(), refused));
}

// ---------------------------------------------------------------------------
// Detach, suspend, stop

TEST_F(SupervisorTest, DetachLocal) {
  // Nothing is running yet, and an absent key counts as success, so these errors can only come
  // from a check of the key made before the lookup. A part made of blanks counts as empty.
  for (const Key& bad : {Key{"", "a"}, Key{"s", " "}, Key{"\t", "a"}, Key{"", ""}}) {
    EXPECT_EQ(ErrorMessage(sup_.DetachLocal(ctx_, bad)), "repository key is invalid");
  }
  ASSERT_THAT(sup_.ApplyWithTransition(ctx_, "s", 3, {Repo("a"), Repo("b")}), IsOk());
  journal_->Take();

  // Absent keys, also one that only matches after trimming, are no error.
  EXPECT_THAT(sup_.DetachLocal(ctx_, Key{"s", "zz"}), IsOk());
  // " s" is not blank, so the key passes the check, but the lookup takes it as it stands and does
  // not find the running s/a.
  EXPECT_THAT(sup_.DetachLocal(ctx_, Key{" s", "a"}), IsOk());
  EXPECT_THAT(journal_->Take(), IsEmpty());

  journal_->FailStop("s/a", "stop refused");
  EXPECT_EQ(ErrorMessage(sup_.DetachLocal(ctx_, Key{"s", "a"})), "stop repository s/a: stop refused");
  // A refused stop leaves the instance in the live set, so the same detach can be tried again.
  EXPECT_EQ(sup_.Live().count(Key{"s", "a"}), 1u);
  journal_->ClearFailures();
  journal_->Take();

  EXPECT_THAT(sup_.DetachLocal(ctx_, Key{"s", "a"}), IsOk());
  EXPECT_THAT(journal_->Take(), ElementsAre("stop s/a", "event stopped s/a rw"));
  EXPECT_EQ(sup_.Live(), AsMap({Repo("b")}));
  // Detaching leaves the generation at 3, the exact value the local re-application has to name.
  EXPECT_EQ(sup_.Generation("s"), 3);
  // A local re-application at the stored generation brings it back.
  EXPECT_THAT(sup_.ApplyLocalAttachment(ctx_, "s", 3, {Repo("a"), Repo("b")}), IsOk());
  // Only s/a appears: s/b was still running with an equal record and is kept.
  EXPECT_THAT(journal_->Take(), ElementsAre("start s/a rw", "event started s/a rw"));
}

TEST_F(SupervisorTest, SuspendServer) {
  EXPECT_EQ(ErrorMessage(sup_.SuspendServer(ctx_, " \n")), "server ID is required");
  // Listed as c, a, b so that the order of the stops below cannot come from the order of the list.
  ASSERT_THAT(sup_.ApplyWithTransition(ctx_, "s", 4, {Repo("c"), Repo("a"), Repo("b")}), IsOk());
  ASSERT_THAT(sup_.ApplyWithTransition(ctx_, "t", 1, {RepoOf("t", "x")}), IsOk());
  journal_->Take();

  journal_->FailStop("s/b", "stop refused");
  // Suspending ends at the first refused stop: s/a is gone, while s/b, which refused, and s/c,
  // which was not reached, both stay live. Supervisor::Stop behaves differently and carries on.
  EXPECT_EQ(ErrorMessage(sup_.SuspendServer(ctx_, "s")), "suspend repository s/b: stop refused");
  EXPECT_THAT(journal_->Take(), ElementsAre("stop s/a", "event stopped s/a rw", "stop s/b"));
  EXPECT_EQ(sup_.Live(), AsMap({Repo("b"), Repo("c"), RepoOf("t", "x")}));

  journal_->ClearFailures();
  // The padded name is trimmed here, unlike the parts of a key given to DetachLocal. The call
  // takes up what the failed one left, s/b and s/c.
  EXPECT_THAT(sup_.SuspendServer(ctx_, " s "), IsOk());
  EXPECT_THAT(journal_->Take(), ElementsAre("stop s/b", "event stopped s/b rw", "stop s/c", "event stopped s/c rw"));
  EXPECT_EQ(sup_.Live(), AsMap({RepoOf("t", "x")}));

  // The generation survives: the same projection is stale as an
  // authoritative one and exact as a local one.
  EXPECT_EQ(sup_.Generation("s"), 4);
  EXPECT_EQ(ErrorMessage(sup_.ApplyWithTransition(ctx_, "s", 4, {Repo("a")})),
            "projection generation 4 is not newer than 4");
  EXPECT_THAT(sup_.ApplyLocalAttachment(ctx_, "s", 4, {Repo("a"), Repo("b"), Repo("c")}), IsOk());
  EXPECT_EQ(sup_.Live(), AsMap({Repo("a"), Repo("b"), Repo("c"), RepoOf("t", "x")}));
}

// A server enrolled again counts its generations from the start: once its
// old one is forgotten, the first view of the new enrolment applies.
TEST_F(SupervisorTest, AForgottenGenerationTakesTheNextEnrolmentsFirstView) {
  ASSERT_THAT(sup_.ApplyWithTransition(ctx_, "s", 5, {Repo("a")}), IsOk());
  ASSERT_THAT(sup_.ApplyWithTransition(ctx_, "t", 3, {RepoOf("t", "x")}), IsOk());
  // Stops s/a before the generation is forgotten. Otherwise the later list, which lacks s/a, would
  // add its stop to the journal checked below.
  ASSERT_THAT(sup_.SuspendServer(ctx_, "s"), IsOk());
  journal_->Take();
  sup_.ForgetGeneration(" s ");
  EXPECT_EQ(sup_.Generation("s"), 0);
  EXPECT_EQ(sup_.Generation("t"), 3);
  // With 5 still stored, generation 1 would be refused as not newer.
  EXPECT_THAT(sup_.ApplyWithTransition(ctx_, "s", 1, {Repo("b")}), IsOk());
  EXPECT_THAT(journal_->Take(), ElementsAre("start s/b rw", "event started s/b rw"));
  EXPECT_EQ(sup_.Generation("s"), 1);
  EXPECT_EQ(ErrorMessage(sup_.ApplyWithTransition(ctx_, "t", 1, {RepoOf("t", "x")})),
            "projection generation 1 is not newer than 3");
}

TEST_F(SupervisorTest, StopVisitsEveryInstanceAndAnswersTheFirstError) {
  // "s-x/x" sorts before "s/a" by text ('-' is below '/'), although server
  // "s" sorts before server "s-x".
  ASSERT_THAT(sup_.ApplyWithTransition(ctx_, "s-x", 2, {RepoOf("s-x", "x")}), IsOk());
  ASSERT_THAT(sup_.ApplyWithTransition(ctx_, "s", 1, {Repo("b"), Repo("a"), Repo("c")}), IsOk());
  journal_->Take();
  // Two failures with different texts, so the first error can be told from the last one.
  journal_->FailStop("s/b", "b refused");
  journal_->FailStop("s/c", "c refused");

  // The bare text of the instance's error, without the "stop repository s/b:" that DetachLocal
  // puts in front.
  EXPECT_EQ(ErrorMessage(sup_.Stop(ctx_)), "b refused");
  // Even the refused stops are followed by a stopped event, and no instance stays live.
  // DetachLocal and SuspendServer keep an instance whose stop failed.
  EXPECT_THAT(journal_->Take(), ElementsAre("stop s-x/x", "event stopped s-x/x rw", "stop s/a", "event stopped s/a rw",
                                            "stop s/b", "event stopped s/b rw", "stop s/c", "event stopped s/c rw"));
  EXPECT_THAT(sup_.Live(), IsEmpty());
  EXPECT_EQ(sup_.Generation("s"), 1);
  EXPECT_EQ(sup_.Generation("s-x"), 2);
  // Nothing is left to stop, and the earlier error is not remembered, so a second Stop succeeds.
  EXPECT_THAT(sup_.Stop(ctx_), IsOk());
}

// Starts managed instances whose run waits for its context and whose
// clean-up records the key; the clean-up of one key waits for a gate.
class ManagedStarter final : public Starter {
 public:
  // The context given to Start becomes the parent of the managed instance. The clean-up uses this,
  // so the starter has to outlive every stop sequence; the test holds it until the lifetime's Wait
  // has returned.
  base::Result<std::shared_ptr<Instance>> Start(const Context& ctx, const Desired& d) override {
    const std::string key = d.Key.String();
    auto started = StartManaged(
        ctx,
        [](const Context& c) {
          // Blocks until the instance's context ends. Returning that context's error marks the end
          // as a cancellation, which Stop does not count as a failure.
          c.Done().WaitForever();
          return c.Err();
        },
        [this, key](const Context&) -> base::Status {
          // Only this key is held up: it first reports that its clean-up was reached and then
          // waits at the gate, which lets the test act while the stop is half done.
          if (key == blocked_key) {
            blocked_entered.Fire();
            if (!Await(gate)) return base::Fail("gate never opened");
          }
          // Clean-ups of different instances run on separate tasks and can overlap, so the shared
          // list needs the lock.
          std::lock_guard lock(mu);
          cleaned.push_back(key);
          return base::Ok();
        });
    if (!started) return base::Fail(started.error());
    // Turns the pointer to ManagedInstance into the base pointer that the Starter interface
    // answers.
    return std::shared_ptr<Instance>(*started);
  }

  // Set before any instance is started and not changed afterwards, which is why clean-ups read it
  // without mu.
  std::string blocked_key;
  base::Signal blocked_entered;
  base::Signal gate;
  std::mutex mu;
  std::vector<std::string> cleaned;
};

TEST(SupervisorStopTest, DeadlineDuringTheFirstStopStillRemovesEveryInstance) {
  // Declared first, so it is destroyed last: the contexts below carry a pointer to it.
  runtime::Lifetime lifetime;
  // With this clock the 35 second deadline passes when the test says so and costs no real time.
  auto clock = std::make_shared<base::FakeClock>();
  const Context daemon = runtime::WithLifetime(Context::Background(clock), &lifetime);
  auto starter = std::make_shared<ManagedStarter>();
  starter->blocked_key = "s/a";
  std::vector<std::string> events;
  {
    // The observer appends without a lock of its own. Its calls come under the supervisor's mutex,
    // and the test reads the list only after the future has delivered its result.
    Supervisor sup(starter, [&](const Event& e) { events.push_back(e.Action + " " + e.Key.String()); });
    ASSERT_THAT(sup.ApplyWithTransition(daemon, "s", 1, {Repo("a"), Repo("b"), Repo("c")}), IsOk());

    auto [stop_ctx, cancel] = Context::WithTimeout(daemon, 35s);
    // Needs its own thread, since Stop blocks on s/a until this thread moves the clock.
    auto stopped = std::async(std::launch::async, [&sup, stop_ctx = stop_ctx] { return sup.Stop(stop_ctx); });
    // Moving the clock only after s/a has reached its clean-up makes sure that the deadline falls
    // in the middle of the first stop.
    ASSERT_TRUE(Await(starter->blocked_entered));
    clock->Advance(35s);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    base::Status st = stopped.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded())) << st.error().Message();
    // s/a is removed while its clean-up still waits at the gate. s/b and s/c are stopped with a
    // context that has already ended, and are removed all the same.
    EXPECT_THAT(sup.Live(), IsEmpty());
    EXPECT_THAT(events,
                ElementsAre("started s/a", "started s/b", "started s/c", "stopped s/a", "stopped s/b", "stopped s/c"));
  }
  // The stop sequences that were given up on run to their end, and the
  // lifetime waits for them.
  starter->gate.Fire();
  // The supervisor was destroyed with the block above, so the pending stop sequences must finish
  // without it.
  lifetime.Wait();
  std::lock_guard lock(starter->mu);
  // A set, because the order of the clean-ups depends on how the tasks are scheduled; the size
  // check after it shows that none ran twice.
  EXPECT_THAT(std::set<std::string>(starter->cleaned.begin(), starter->cleaned.end()),
              ElementsAre("s/a", "s/b", "s/c"));
  EXPECT_EQ(starter->cleaned.size(), 3u);
}

// ---------------------------------------------------------------------------
// ManagedInstance

TEST(ManagedInstanceTest, RunFunctionIsRequired) {
  runtime::Lifetime lifetime;
  std::atomic<int> cleanups{0};
  auto r = StartManaged(runtime::WithLifetime(Context::Background(), &lifetime), nullptr, [&](const Context&) {
    ++cleanups;
    return base::Ok();
  });
  // ErrorMessage takes a Status, so transform drops the value type and passes the error on
  // unchanged.
  EXPECT_EQ(ErrorMessage(r.transform([](auto&&) {})), "repository run function is required");
  // Lets any task that was started after all run to its end first, so the zero below is not merely
  // read too early.
  lifetime.Wait();
  EXPECT_EQ(cleanups.load(), 0);
}

// kFailsAtOnce and kOkAtOnce return without looking at the context; the others wait until it ends
// and differ in what they answer then.
enum class RunEnd {
  kCancelled,
  kCancelledWrapped,
  kCancelledWrappedTwice,
  kLookalike,
  kFails,
  kFailsAtOnce,
  kOkAtOnce
};
// kNone hands over an empty CleanupFunc, so Stop must cope with having nothing to call.
enum class CleanupKind { kNone, kOk, kFails };

TEST(ManagedInstanceTest, OutcomeOfStop) {
  struct Case {
    std::string name;
    RunEnd run;
    CleanupKind cleanup;
    std::string want;  // "ok" or the error text
  };
  // A cancellation is recognised by the error itself, also through wrapping, and not by its text:
  // the lookalike says "context canceled" but is another error, so Stop reports it. A clean-up
  // error comes before whatever the run answered.
  const std::vector<Case> cases = {
      {"cancelled, no clean-up", RunEnd::kCancelled, CleanupKind::kNone, "ok"},
      {"cancelled, clean-up succeeds", RunEnd::kCancelled, CleanupKind::kOk, "ok"},
      {"cancellation wrapped", RunEnd::kCancelledWrapped, CleanupKind::kOk, "ok"},
      {"cancellation wrapped twice", RunEnd::kCancelledWrappedTwice, CleanupKind::kNone, "ok"},
      {"same text as cancellation, other error", RunEnd::kLookalike, CleanupKind::kOk, "context canceled"},
      {"run fails when stopped", RunEnd::kFails, CleanupKind::kNone, "disk full"},
      {"run failed before the stop", RunEnd::kFailsAtOnce, CleanupKind::kOk, "disk full"},
      {"run ended by itself", RunEnd::kOkAtOnce, CleanupKind::kOk, "ok"},
      {"clean-up fails after cancellation", RunEnd::kCancelled, CleanupKind::kFails, "flush failed"},
      {"clean-up error wins over the run's", RunEnd::kFails, CleanupKind::kFails, "flush failed"},
      {"clean-up error wins over an early failure", RunEnd::kFailsAtOnce, CleanupKind::kFails, "flush failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Lifetime lifetime;
    // The parent has a deadline: the clean-up must not inherit it.
    auto [parent, cancel] = Context::WithTimeout(runtime::WithLifetime(Context::Background(), &lifetime), 1h);
    // Atomics, because the run and the clean-up write these on other tasks while the test reads
    // them.
    std::atomic<bool> run_returned{false};
    std::atomic<int> cleanups{0};
    std::atomic<bool> cleanup_saw_run_end{false}, cleanup_ctx_free{false}, cleanup_has_lifetime{false};
    // Refers to locals of the loop body, which is why each round ends by waiting for the lifetime
    // before they go away.
    RunFunc run = [&, kind = c.run](const Context& ctx) -> base::Status {
      base::Status out = base::Ok();
      switch (kind) {
        case RunEnd::kFailsAtOnce: out = base::Fail("disk full"); break;
        case RunEnd::kOkAtOnce: break;
        default:
          ctx.Done().WaitForever();
          if (kind == RunEnd::kCancelled) out = ctx.Err();
          // The %w keeps the cancellation reachable inside the new error, as Wrap does below; both
          // must still count as a cancellation.
          if (kind == RunEnd::kCancelledWrapped) out = base::Fail(base::Errorf("poll: %w", ctx.Err().error()));
          if (kind == RunEnd::kCancelledWrappedTwice) {
            out = base::Fail(base::Wrap(base::Wrap(ctx.Err().error(), "pull"), "update loop"));
          }
          if (kind == RunEnd::kLookalike) out = base::Fail("context canceled");
          if (kind == RunEnd::kFails) out = base::Fail("disk full");
      }
      // Set as the last step before the return, so a clean-up that reads true knows the run had
      // come to its end.
      run_returned = true;
      return out;
    };
    CleanupFunc cleanup;
    if (c.cleanup != CleanupKind::kNone) {
      cleanup = [&, fails = c.cleanup == CleanupKind::kFails](const Context& ctx) -> base::Status {
        ++cleanups;
        cleanup_saw_run_end = run_returned.load();
        // The parent has a one hour deadline and the instance's own context has just been
        // cancelled; the clean-up's context must show neither.
        cleanup_ctx_free = !ctx.IsDone() && !ctx.Deadline().has_value();
        // Values still carry over from the parent: work the clean-up starts through its context is
        // counted by the same lifetime.
        cleanup_has_lifetime = runtime::LifetimeOf(ctx) == &lifetime;
        // One branch is spelled out as a Status because the conditional operator needs a common
        // type for both.
        return fails ? base::Status(base::Fail("flush failed")) : base::Ok();
      };
    }
    auto inst = StartManaged(parent, run, cleanup);
    ASSERT_THAT(inst, IsOk());
    EXPECT_EQ(ErrorMessage((*inst)->Stop(Context::Background())), c.want);
    // Every later Stop answers the same at once.
    EXPECT_EQ(ErrorMessage((*inst)->Stop(Context::Background())), c.want);
    if (c.cleanup != CleanupKind::kNone) {
      // One, although Stop was called twice above.
      EXPECT_EQ(cleanups.load(), 1);
      EXPECT_TRUE(cleanup_saw_run_end.load());
      EXPECT_TRUE(cleanup_ctx_free.load());
      EXPECT_TRUE(cleanup_has_lifetime.load());
    }
    lifetime.Wait();
  }
}

TEST(ManagedInstanceTest, ConcurrentStopsRunTheCleanupOnce) {
  std::atomic<int> cleanups{0};
  base::Signal entered, gate;
  auto inst = StartManaged(
      Context::Background(),
      [](const Context& ctx) {
        ctx.Done().WaitForever();
        return ctx.Err();
      },
      [&](const Context&) -> base::Status {
        ++cleanups;
        entered.Fire();
        if (!Await(gate)) return base::Fail("gate never opened");
        // Fails on purpose: with a distinct error, every caller can be seen to get the shared
        // outcome and not a default success.
        return base::Fail("flush failed");
      });
  ASSERT_THAT(inst, IsOk());
  std::vector<std::future<base::Status>> stops;
  for (int i = 0; i < 4; ++i) {
    // The async policy gives each call its own thread; a deferred call would not run until get(),
    // and wait_for would not report it as ready. Each lambda holds its own pointer to the
    // instance.
    stops.push_back(std::async(std::launch::async, [m = *inst] { return m->Stop(Context::Background()); }));
  }
  // At this point some callers may be waiting and others may not have entered Stop yet; both kinds
  // must get the same outcome.
  ASSERT_TRUE(Await(entered));
  gate.Fire();
  for (auto& f : stops) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ErrorMessage(f.get()), "flush failed");
  }
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_EQ(ErrorMessage((*inst)->Stop(Context::Background())), "flush failed");
  EXPECT_EQ(cleanups.load(), 1);
}

TEST(ManagedInstanceTest, ACallerThatGivesUpLeavesTheStopRunningInTheLifetime) {
  runtime::Lifetime lifetime;
  const Context daemon = runtime::WithLifetime(Context::Background(), &lifetime);
  std::atomic<bool> cleaned{false};
  base::Signal entered, gate;
  auto inst = StartManaged(
      daemon,
      [](const Context& ctx) {
        ctx.Done().WaitForever();
        return ctx.Err();
      },
      [&](const Context&) -> base::Status {
        entered.Fire();
        if (!Await(gate)) return base::Fail("gate never opened");
        cleaned = true;
        return base::Ok();
      });
  ASSERT_THAT(inst, IsOk());

  auto [ended, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before Stop is called, so the caller gives up at once instead of part way through.
  cancel();
  base::Status st = (*inst)->Stop(ended);
  ASSERT_FALSE(st);
  // The error of the caller's own context, not the outcome of the stop sequence, which is still
  // open.
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  // The call that gave up still started the sequence.
  ASSERT_TRUE(Await(entered));
  EXPECT_FALSE(cleaned.load());
  gate.Fire();
  lifetime.Wait();
  EXPECT_TRUE(cleaned.load());
  // The earlier give-up was not stored as the outcome: a caller that waits gets the real one,
  // success.
  EXPECT_THAT((*inst)->Stop(Context::Background()), IsOk());
}

TEST(ManagedInstanceTest, RunTaskIsCountedByTheLifetime) {
  runtime::Lifetime lifetime;
  std::atomic<bool> finished{false};
  auto inst = StartManaged(
      runtime::WithLifetime(Context::Background(), &lifetime),
      [&](const Context& ctx) {
        // Sees the values of its parent.
        EXPECT_EQ(runtime::LifetimeOf(ctx), &lifetime);
        // Long enough that a lifetime not counting the run would return from Wait before finished
        // is set.
        std::this_thread::sleep_for(30ms);
        finished = true;
        return base::Ok();
      },
      nullptr);
  ASSERT_THAT(inst, IsOk());
  lifetime.Wait();
  EXPECT_TRUE(finished.load());
  // Stop also works on a run that ended long before, here without any clean-up to call.
  EXPECT_THAT((*inst)->Stop(Context::Background()), IsOk());
}

TEST(ManagedInstanceTest, ParentEndDoesNotRunTheCleanup) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  std::atomic<int> cleanups{0};
  base::Signal run_ended;
  auto inst = StartManaged(
      parent,
      [&](const Context& ctx) {
        ctx.Done().WaitForever();
        run_ended.Fire();
        return ctx.Err();
      },
      [&](const Context&) {
        ++cleanups;
        return base::Ok();
      });
  ASSERT_THAT(inst, IsOk());
  cancel_parent();
  // Shows that the parent's cancellation reached the run through the child context.
  ASSERT_TRUE(Await(run_ended));
  // Gives a clean-up started by mistake time to show up in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cleanups.load(), 0);
  // The run had ended through its parent and not through Stop, and that too counts as a
  // cancellation. The clean-up is still owed, and this call runs it.
  EXPECT_THAT((*inst)->Stop(Context::Background()), IsOk());
  EXPECT_EQ(cleanups.load(), 1);
}

}  // namespace
}  // namespace tavrel::reposupervisor
