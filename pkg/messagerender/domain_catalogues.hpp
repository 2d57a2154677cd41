// domain_catalogues.hpp: the desktop program's cache of the daemon's domain
// catalogues: which locale the interface wants, one fetch per locale and
// connection, the catalogue in use, and the wording of a view's errors.
//
// Lock order: mu_ before tasks_mu_ is never needed; each is taken alone, and
// no callback or request runs while either is held.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/gui/app/view_model.hpp"
#include "pkg/base/context.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/messagerender/catalogue.hpp"

namespace tavrel::messagerender {

class DomainCatalogues {
 public:
  // client absent: the cache does nothing and every text is bracketed.
  explicit DomainCatalogues(std::optional<ipcclient::Client> client);
  DomainCatalogues(const DomainCatalogues&) = delete;
  DomainCatalogues& operator=(const DomainCatalogues&) = delete;
  // Breaks off the fetches in flight and waits for every task of the cache.
  ~DomainCatalogues();

  // Makes locale (trimmed; empty: ignored) the wanted one: installed at once
  // when cached, else fetched unless a fetch of it already runs.
  void Use(std::string_view locale);
  // Forgets every cached catalogue (the one in use stays until the answer)
  // and fetches the wanted locale again; for every new daemon connection.
  void Refresh();
  // Runs, as a task of its own, after every change of the catalogue in use.
  void OnChanged(std::function<void()> callback);

  // The catalogue in use's rendering, else DiagnosticMessage. Any thread.
  std::string Render(std::string_view code, std::string_view key, const Details* details) const;
  // The catalogue in use's hint text, else empty. Any thread.
  std::string Hint(std::string_view hint_code) const;
  // The catalogue in use; null before the first answer.
  std::shared_ptr<const Catalogue> Current() const { return current_.load(); }

 private:
  void Fetch(std::string locale, uint64_t generation);
  void Notify();
  void Start(std::function<void()> task);

  const std::optional<ipcclient::Client> client_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<std::shared_ptr<const Catalogue>> current_;

  mutable std::mutex mu_;  // the fields below
  std::function<void()> changed_;
  std::string wanted_;
  std::string catalog_id_;
  uint64_t generation_ = 0;
  std::map<std::string, std::shared_ptr<const Catalogue>, std::less<>> by_locale_;
  std::set<std::string, std::less<>> pending_;

  // Fetches and notifications, joined as new ones start and at the end.
  std::mutex tasks_mu_;  // the two fields below
  bool stopping_ = false;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
};

// Looks up the daemon's parameters of one error; null or absent: none.
using DetailsOf = std::function<const Details*(const app::ErrorViewModel&)>;

// Words the errors of a view about to be published: an error with a message
// key gets the rendered text, followed by " — " and its MessageDetail when
// there is one; the others keep the daemon's Message. Nothing happens
// without a view or a cache. details_of gives each error's parameters
// (without it, each error's own Params, so that the daemon's named values
// fill the message's placeholders).
void RenderDomainErrors(app::ViewModel* view, const DomainCatalogues* cache, const DetailsOf& details_of = {});

}  // namespace tavrel::messagerender
