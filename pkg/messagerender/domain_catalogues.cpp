// domain_catalogues.cpp: fetching, caching and switching domain catalogues.
#include "pkg/messagerender/domain_catalogues.hpp"

#include <chrono>

#include "pkg/base/unicode.hpp"

namespace tavrel::messagerender {

namespace {
constexpr auto kFetchTimeout = std::chrono::seconds(10);
}  // namespace

DomainCatalogues::DomainCatalogues(std::optional<ipcclient::Client> client)
    : client_(std::move(client)), ctx_(base::Context::Background()) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(ctx_);
}

DomainCatalogues::~DomainCatalogues() {
  cancel_();
  // A task that ends now may still try to start a notification; stopping_
  // refuses it, so the list only shrinks from here.
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

void DomainCatalogues::Start(std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  if (stopping_) return;
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        done});
}

void DomainCatalogues::Use(std::string_view locale) {
  const std::string_view wanted = base::TrimSpace(locale);
  if (!client_ || wanted.empty()) return;
  std::optional<uint64_t> fetch;  // the generation of a fetch to start
  {
    std::lock_guard lock(mu_);
    wanted_ = std::string(wanted);
    if (auto it = by_locale_.find(wanted); it != by_locale_.end()) {
      current_.store(it->second);
    } else if (pending_.contains(wanted)) {
      return;
    } else {
      pending_.insert(wanted_);
      fetch = generation_;
    }
  }
  if (fetch) {
    Start([this, l = std::string(wanted), g = *fetch] { Fetch(l, g); });
  } else {
    Notify();
  }
}

void DomainCatalogues::Refresh() {
  if (!client_) return;
  std::string wanted;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
    by_locale_.clear();
    pending_.clear();
    catalog_id_.clear();
    if (wanted_.empty()) return;
    pending_.insert(wanted_);
    wanted = wanted_;
  }
  Start([this, wanted, generation] { Fetch(wanted, generation); });
}

void DomainCatalogues::OnChanged(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  changed_ = std::move(callback);
}

void DomainCatalogues::Fetch(std::string locale, uint64_t generation) {
  auto [ctx, cancel] = base::Context::WithTimeout(ctx_, kFetchTimeout);
  auto answer = client_->MessagesCatalog(ctx, contract::v1::MessagesCatalogPayload{.Locale = locale});
  cancel();
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    pending_.erase(locale);
    // A failed request leaves everything as it was; the next Use of an
    // uncached locale or the next Refresh asks again.
    if (!answer) return;
    auto catalogue = std::make_shared<const Catalogue>(FromResult(*answer));
    if (!catalog_id_.empty() && catalog_id_ != catalogue->CatalogID) by_locale_.clear();
    catalog_id_ = catalogue->CatalogID;
    // Cached under the locale the daemon served, which is "en" for a locale
    // it has no pack for; asking for that locale again fetches again.
    by_locale_[catalogue->Locale] = catalogue;
    // A stale answer (the user switched language meanwhile) is only cached.
    if (locale != wanted_) return;
    current_.store(std::move(catalogue));
  }
  Notify();
}

void DomainCatalogues::Notify() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    callback = changed_;
  }
  if (callback) Start(std::move(callback));
}

std::string DomainCatalogues::Render(std::string_view code, std::string_view key, const Details* details) const {
  if (auto c = current_.load(); c && c->Ready()) {
    std::string text = c->Render(code, key, details);
    if (!text.empty()) return text;
  }
  return DiagnosticMessage(code, key);
}

std::string DomainCatalogues::Hint(std::string_view hint_code) const {
  auto c = current_.load();
  return c && c->Ready() ? c->Hint(hint_code) : "";
}

void RenderDomainErrors(app::ViewModel* view, const DomainCatalogues* cache, const DetailsOf& details_of) {
  if (view == nullptr || view->Errors.empty() || cache == nullptr) return;
  for (app::ErrorViewModel& e : view->Errors) {
    if (e.MessageKey.empty()) continue;
    const Details* details = details_of ? details_of(e) : (e.Params.empty() ? nullptr : &e.Params);
    std::string text = cache->Render(e.Code, e.MessageKey, details);
    if (text.empty()) continue;
    if (!e.MessageDetail.empty()) text += " — " + e.MessageDetail;
    e.Message = std::move(text);
  }
}

}  // namespace tavrel::messagerender
