// progress.cpp: the open progress items and their event.
#include "internal/gui/windows/progress.hpp"

#include "pkg/base/time.hpp"

namespace tavrel::windows {

using base::json::Value;

// Title and text are written even when empty, while the presentation members are left out. The
// measure appears only once an update has set it, so an item without one is a wait of unknown
// length.
Value ProgressItem::ToJson() const {
  Value v{{"id", ID}};
  if (!PresentationKey.empty()) v["presentation_key"] = PresentationKey;
  if (!PresentationArgs.empty()) {
    Value args = Value::object();
    for (const auto& [k, a] : PresentationArgs) args[k] = a;
    v["presentation_args"] = std::move(args);
  }
  v["title"] = Title;
  v["text"] = Text;
  v["started_at"] = StartedAt;
  if (Measure) {
    v["measure"] = Value{{"files_done", Measure->files_done},
                         {"files_total", Measure->files_total},
                         {"bytes_sent", Measure->bytes_sent},
                         {"bytes_total", Measure->bytes_total}};
  }
  return v;
}

ProgressService::ProgressService(std::shared_ptr<base::Clock> clock)
    : clock_(clock ? std::move(clock) : base::Clock::Real()) {}

void ProgressService::AttachEmitter(Emitter* emitter) {
  std::lock_guard lock(mu_);
  emitter_ = emitter;
}

// Registers the item and sends the new list. Emit takes mu_ itself, so it must run after the
// locked block has ended.
std::pair<uint64_t, platform::CloseProgress> ProgressService::Open(const platform::ProgressRequest& request) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Numbers start at 1 and are not reused, so the map's key order is also the order of opening.
    id = ++next_;
    ProgressItem item;
    item.ID = id;
    item.PresentationKey = request.presentation_key;
    item.PresentationArgs = request.presentation_args;
    item.Title = request.title;
    item.Text = request.text;
    // Cutting to whole seconds keeps a fraction out of the text: 12:00:05.900 is written as
    // 12:00:05.
    const auto now = std::chrono::floor<std::chrono::seconds>(clock_->WallNow());
    item.StartedAt = base::FormatRFC3339Nano(base::LocalZoned(now));
    active_[id] = std::move(item);
  }
  Emit();
  // A close function the caller may call more than once (or copy): only the
  // first call removes the item and sends the change.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  platform::CloseProgress close = [this, id, closed] {
    // The exchange tests and sets the flag in one step, so of two threads closing at once only one
    // goes on. Copies of the function share the flag through the pointer.
    if (closed->exchange(true)) return;
    {
      std::lock_guard lock(mu_);
      active_.erase(id);
    }
    Emit();
  };
  return {id, std::move(close)};
}

base::Result<platform::CloseProgress> ProgressService::ShowProgress(const base::Context&,
                                                                    const platform::ProgressRequest& request) {
  return Open(request).second;
}

base::Result<platform::UpdatableProgress> ProgressService::ShowUpdatableProgress(
    const base::Context&, const platform::ProgressRequest& request) {
  auto [id, close] = Open(request);
  // Keeps the identifier rather than a pointer to the item, since a close may erase the item at
  // any moment between updates.
  platform::UpdateProgress update = [this, id](const platform::ProgressMeasure& m) {
    {
      std::lock_guard lock(mu_);
      auto it = active_.find(id);
      // An update after the close is dropped.
      if (it == active_.end()) return;
      it->second.Measure = m;
    }
    Emit();
  };
  return platform::UpdatableProgress{std::move(update), std::move(close)};
}

std::vector<ProgressItem> ProgressService::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<ProgressItem> out;
  for (const auto& [id, item] : active_) out.push_back(item);
  return out;
}

Value ProgressService::SnapshotJson(const std::vector<ProgressItem>& items) {
  Value list = Value::array();
  for (const ProgressItem& i : items) list.push_back(i.ToJson());
  return Value{{"items", std::move(list)}};
}

// Copies the emitter and the items under the lock and sends after releasing it, so an emitter that
// calls Snapshot does not lock mu_ twice. Each event holds the full list, not a difference.
void ProgressService::Emit() {
  Emitter* emitter = nullptr;
  std::vector<ProgressItem> items;
  {
    std::lock_guard lock(mu_);
    emitter = emitter_;
    // Changes made before an emitter is attached send nothing, but Snapshot still shows them.
    if (emitter == nullptr) return;
    for (const auto& [id, item] : active_) items.push_back(item);
  }
  emitter->Emit(kProgressEvent, SnapshotJson(items));
}

}  // namespace tavrel::windows
