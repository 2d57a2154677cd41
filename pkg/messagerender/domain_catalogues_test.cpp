// domain_catalogues_test.cpp: the cache against the real contract server and
// its real Polish and English packs; a scripted daemon stands in where the
// answers must change their catalogue identity or hold back, which the real
// server cannot do on demand.
#include "pkg/messagerender/domain_catalogues.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/standin/contract_server.hpp"
#include "internal/testing/standin/scripted_daemon.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/signal.hpp"

namespace tavrel::messagerender {
namespace {

namespace cv1 = contract::v1;
using ::tavrel::testing::IsOk;
using ::testing::HasSubstr;

constexpr auto kLimit = std::chrono::seconds(20);

// Counts the cache's change notifications and waits for the next ones; it
// must outlive the cache, whose tasks call it.
class Changes {
 public:
  void Watch(DomainCatalogues& cache) {
    cache.OnChanged([this] {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    });
  }
  // Waits until n notifications have come in all.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(DomainCatalogues, RendersTheDaemonsPolishAndEnglish) {
  testing::standin::ContractServer server;
  ASSERT_THAT(server.Start(), IsOk());
  Changes changes;
  DomainCatalogues cache(server.Client());
  changes.Watch(cache);

  app::ViewModel view;
  view.Errors = {
      {.ID = "e1",
       .Code = "LOCK-2001",
       .MessageKey = "lock.held_by_other",
       .MessageDetail = "a.txt",
       .Message = "as sent"},
      {.ID = "e2", .Code = "X-1", .Message = "plain text from the daemon"},
  };
  const Details held{{"path", "a.txt"}, {"holder", "ala"}};
  auto details = [&](const app::ErrorViewModel& e) { return e.ID == "e1" ? &held : nullptr; };

  // Before any answer the key shows bracketed, with its detail.
  app::ViewModel before = view;
  RenderDomainErrors(&before, &cache, details);
  EXPECT_EQ(before.Errors[0].Message, "[LOCK-2001 lock.held_by_other] — a.txt");
  EXPECT_EQ(before.Errors[1].Message, "plain text from the daemon");
  EXPECT_EQ(cache.Hint("RETRY"), "");

  cache.Use("pl");
  ASSERT_TRUE(changes.WaitFor(1));
  ASSERT_TRUE(cache.Current());
  EXPECT_EQ(cache.Current()->Locale, "pl");
  EXPECT_EQ(cache.Current()->FallbackLocale, "en");
  EXPECT_FALSE(cache.Current()->CatalogID.empty());
  app::ViewModel pl = view;
  RenderDomainErrors(&pl, &cache, details);
  EXPECT_EQ(pl.Errors[0].Message, "Plik a.txt jest zablokowany przez użytkownika ala. — a.txt");
  EXPECT_EQ(pl.Errors[1].Message, "plain text from the daemon");
  EXPECT_EQ(cache.Hint(" RETRY "), "Spróbuj ponownie");
  // Without parameters the ladder's last rung, which needs none, is taken.
  EXPECT_EQ(cache.Render("LOCK-2001", "lock.held_by_other", nullptr),
            "Ten plik jest zablokowany przez innego użytkownika.");
  EXPECT_EQ(cache.Render("X-9", "no.such.key", nullptr), "Wystąpił nieznany błąd (kod X-9, klucz no.such.key).");

  cache.Use("en");
  ASSERT_TRUE(changes.WaitFor(2));
  EXPECT_EQ(cache.Current()->Locale, "en");
  app::ViewModel en = view;
  RenderDomainErrors(&en, &cache);  // no parameters at all
  EXPECT_EQ(en.Errors[0].Message, "This file is locked by another user. — a.txt");
  // A refusal that carries the daemon's own parameters is worded with them.
  app::ViewModel own = view;
  own.Errors[0].Params = held;
  RenderDomainErrors(&own, &cache);
  EXPECT_EQ(own.Errors[0].Message, "a.txt is locked by ala. — a.txt");
  EXPECT_EQ(cache.Hint("ADMIN_ONLY"), "Contact your administrator");
  EXPECT_EQ(cache.Render("X-9", "no.such.key", nullptr), "An unknown error occurred (code X-9, key no.such.key).");

  // Back to the cached Polish pack at once.
  cache.Use("pl");
  EXPECT_EQ(cache.Current()->Locale, "pl");
}

TEST(DomainCatalogues, ALocaleWithoutAPackIsServedInEnglishAndCachedAsEnglish) {
  testing::standin::ContractServer server;
  ASSERT_THAT(server.Start(), IsOk());
  Changes changes;
  DomainCatalogues cache(server.Client());
  changes.Watch(cache);
  cache.Use("xx");
  // The answer names "en", not the wanted "xx", so it is cached only.
  cache.Use("en");
  ASSERT_TRUE(changes.WaitFor(1));
  EXPECT_EQ(cache.Current()->Locale, "en");
}

// A stand-in daemon answering messages.catalog with a small pack of the
// asked locale and the catalogue identity of the moment; it can hold its
// answers back until released.
class FakeCatalogue {
 public:
  FakeCatalogue()
      : daemon_(tmp_ / "d.sock", testing::standin::Answer([this](const cv1::Request& q) { return Answer(q); }),
                testing::standin::ScriptedDaemon::Options{.concurrent = true}) {}

  ipcclient::Client Client() const { return ipcclient::Client{.socket_path = tmp_ / "d.sock", .client_id = "t"}; }
  void SetCatalogID(std::string id) {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
  }
  // Requests that arrive from now on wait for Allow or Release.
  void Hold() {
    std::lock_guard lock(mu_);
    allowed_ = requests_;
  }
  // The first n requests may be answered.
  void Allow(int n) {
    std::lock_guard lock(mu_);
    allowed_ = n;
    cv_.notify_all();
  }
  void Release() { Allow(std::numeric_limits<int>::max()); }
  // Waits until n answers have been written in all.
  bool WaitForAnswers(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return answered_ >= n; });
  }
  // Waits until n requests have arrived in all.
  bool WaitForRequests(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return requests_ >= n; });
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::string Answer(const cv1::Request& q) {
    auto payload = cv1::Unmarshal<cv1::MessagesCatalogPayload>(q.payload);
    std::string locale = payload ? payload->Locale : "";
    std::unique_lock lock(mu_);
    const int number = ++requests_;
    cv_.notify_all();
    cv_.wait_for(lock, kLimit, [&] { return number <= allowed_; });
    cv1::MessagesCatalogResult r{
        .Schema = "tavrel.domain-catalog/v1", .CatalogID = id_, .Locale = locale, .FallbackLocale = "en"};
    r.Messages.emplace();
    (*r.Messages)["greeting"] = {.Text = locale + " " + id_};
    (*r.Messages)["request"] = {.Text = std::to_string(number)};
    ++answered_;
    cv_.notify_all();
    return testing::standin::OkLine(q, cv1::Marshal(r));
  }

  testing::TempDir tmp_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string id_ = "catalogue-A";
  int allowed_ = std::numeric_limits<int>::max();
  int requests_ = 0;
  int answered_ = 0;
  testing::standin::ScriptedDaemon daemon_;  // last: stopped before the fields it reads
};

TEST(DomainCatalogues, ACachedLocaleCostsNoRequestAndOneFetchRunsPerLocale) {
  FakeCatalogue daemon;
  Changes changes;
  DomainCatalogues cache(daemon.Client());
  changes.Watch(cache);

  daemon.Hold();
  cache.Use("pl");
  ASSERT_TRUE(daemon.WaitForRequests(1));
  cache.Use("pl");  // the fetch in flight serves this one too
  daemon.Release();
  ASSERT_TRUE(changes.WaitFor(1));
  EXPECT_EQ(daemon.requests(), 1);

  cache.Use("de");
  ASSERT_TRUE(changes.WaitFor(2));
  EXPECT_EQ(cache.Render("C", "greeting", nullptr), "de catalogue-A");
  cache.Use("pl");
  EXPECT_EQ(cache.Render("C", "greeting", nullptr), "pl catalogue-A") << "installed from the cache at once";
  ASSERT_TRUE(changes.WaitFor(3));
  EXPECT_EQ(daemon.requests(), 2);
}

TEST(DomainCatalogues, AChangedCatalogueIdentityEmptiesTheCache) {
  FakeCatalogue daemon;
  Changes changes;
  DomainCatalogues cache(daemon.Client());
  changes.Watch(cache);
  cache.Use("pl");
  ASSERT_TRUE(changes.WaitFor(1));
  cache.Use("en");
  ASSERT_TRUE(changes.WaitFor(2));
  EXPECT_EQ(daemon.requests(), 2);

  // The daemon's catalogue set changes; the next answer carries its new
  // identity and every locale cached before is outdated.
  daemon.SetCatalogID("catalogue-B");
  cache.Use("de");
  ASSERT_TRUE(changes.WaitFor(3));
  EXPECT_EQ(cache.Render("C", "greeting", nullptr), "de catalogue-B");
  cache.Use("pl");
  ASSERT_TRUE(daemon.WaitForRequests(4)) << "Polish must be fetched again";
  ASSERT_TRUE(changes.WaitFor(4));
  EXPECT_EQ(cache.Render("C", "greeting", nullptr), "pl catalogue-B");
  cache.Use("de");
  EXPECT_EQ(cache.Render("C", "greeting", nullptr), "de catalogue-B") << "kept: it came with the new identity";
  EXPECT_EQ(daemon.requests(), 4);
}

TEST(DomainCatalogues, RefreshForgetsTheCacheButKeepsTheWordingUntilTheAnswer) {
  FakeCatalogue daemon;
  Changes changes;
  DomainCatalogues cache(daemon.Client());
  changes.Watch(cache);
  cache.Refresh();  // nothing wanted yet: no request
  cache.Use("pl");
  ASSERT_TRUE(changes.WaitFor(1));
  EXPECT_EQ(daemon.requests(), 1);

  daemon.Hold();
  cache.Refresh();
  ASSERT_TRUE(daemon.WaitForRequests(2));
  EXPECT_EQ(cache.Render("C", "greeting", nullptr), "pl catalogue-A");
  daemon.SetCatalogID("catalogue-B");
  daemon.Release();
  ASSERT_TRUE(changes.WaitFor(2));
  EXPECT_EQ(cache.Render("C", "greeting", nullptr), "pl catalogue-B");
}

TEST(DomainCatalogues, AnAnswerOfAnEndedConnectionIsDropped) {
  FakeCatalogue daemon;
  Changes changes;
  DomainCatalogues cache(daemon.Client());
  changes.Watch(cache);
  daemon.Hold();
  cache.Use("pl");
  ASSERT_TRUE(daemon.WaitForRequests(1));
  cache.Refresh();  // a new connection: the held answer belongs to the old one
  ASSERT_TRUE(daemon.WaitForRequests(2));
  daemon.Allow(1);
  ASSERT_TRUE(daemon.WaitForAnswers(1));
  daemon.Release();
  ASSERT_TRUE(changes.WaitFor(1));
  EXPECT_EQ(cache.Render("C", "request", nullptr), "2");
}

TEST(DomainCatalogues, WithoutADaemonTextsStayBracketed) {
  testing::TempDir tmp;
  DomainCatalogues unreachable(ipcclient::Client{.socket_path = tmp / "none.sock", .client_id = "t"});
  unreachable.Use("pl");
  DomainCatalogues absent(std::nullopt);
  absent.Use("pl");
  absent.Refresh();
  for (const DomainCatalogues* c : {&unreachable, &absent}) {
    EXPECT_EQ(c->Render("LOCK-2001", "lock.held_by_other", nullptr), "[LOCK-2001 lock.held_by_other]");
    EXPECT_EQ(c->Hint("RETRY"), "");
  }
  app::ViewModel view;
  view.Errors = {{.Code = "A-1", .MessageKey = "a.b", .Message = "sent"}};
  RenderDomainErrors(&view, nullptr);
  EXPECT_EQ(view.Errors[0].Message, "sent") << "no cache: nothing is rendered";
  RenderDomainErrors(&view, &absent);
  EXPECT_EQ(view.Errors[0].Message, "[A-1 a.b]");
  RenderDomainErrors(nullptr, &absent);
}

}  // namespace
}  // namespace tavrel::messagerender
