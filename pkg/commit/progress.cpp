// progress.cpp: the publish progress of a running commit and the last-commit record.
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string_view>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/commit/attempt_internal.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/service_internal.hpp"

namespace tavrel::commit {

namespace {

// Least time between two intermediate reports. The first report and those with every file done
// ignore it.
constexpr auto kProgressSpacing = std::chrono::milliseconds(500);
constexpr auto kLogDeadline = std::chrono::seconds(5);
constexpr auto kFutureSlack = std::chrono::minutes(5);

}  // namespace

base::json::Value ToJSON(const PublishProgress& p) {
  base::json::Value v = base::json::Value::object();
  v["files_done"] = p.files_done;
  v["files_total"] = p.files_total;
  v["bytes_sent"] = p.bytes_sent;
  v["bytes_total"] = p.bytes_total;
  v["started_at"] = p.started_at;
  return v;
}

// Totals are fixed here, before the transfer, and the returned pair shares one hook: the first
// function reports progress, the second ends it by sending nullopt. Without views the first is
// null, so a caller must test it, while the second can still be called.
std::pair<client::CommitProgressFunc, std::function<void()>> PublicationAttempter::startPublishProgress(
    const std::vector<detail::pendingEntry>& batch, const std::set<std::string>& selected) {
  if (!s_.views()) return {nullptr, [] {}};
  PublishProgress base;
  for (const detail::pendingEntry& pe : batch) {
    const detail::stageItem& it = *pe.item;
    if (!selected.count(it.Rel) || it.IsDir || it.Op == OpType::Deleted || it.Op == OpType::RenameUncertain) continue;
    ++base.files_total;
    struct stat st;
    // A file that is gone or not regular by now still counts in files_total but adds no bytes.
    if (::stat(it.Abs.c_str(), &st) == 0 && S_ISREG(st.st_mode)) base.bytes_total += st.st_size;
  }
  base.started_at = base::FormatRFC3339(s_.now());
  auto hook = [views = s_.d_.views](const std::optional<PublishProgress>& p) { views->OnPublishProgress(p); };
  hook(base);
  struct State {
    std::mutex mu;
    bool reported = false;
    base::Clock::TimePoint last{};
  };
  // A std::function must be copyable and a mutex is not. Through the shared pointer, copies of fn
  // also keep one common throttle.
  auto state = std::make_shared<State>();
  auto clock = s_.clock();
  client::CommitProgressFunc fn = [state, clock, hook, base](const client::CommitProgress& p) {
    // Held through the hook call, so concurrent callbacks deliver their reports one at a time.
    std::lock_guard lock(state->mu);
    const int done = static_cast<int>(std::min<int64_t>(p.FilesDone, base.files_total));
    const auto now = clock->Now();
    // With files left, calls at 0, 200 and 600 ms send the first and third: 200 ms is too soon,
    // and 600 is measured from the last report sent, not from the dropped one.
    if (done < base.files_total && state->reported && now - state->last < kProgressSpacing) return;
    state->reported = true;
    state->last = now;
    PublishProgress r = base;
    r.files_done = done;
    r.bytes_sent = std::min(p.BytesSent, base.bytes_total);
    hook(r);
  };
  return {fn, [hook] { hook(std::nullopt); }};
}

void PublicationAttempter::recordLastCommit(const base::Context& ctx, const std::string& wc, int64_t revision,
                                            std::string_view receipt) {
  // The helper's commit receipt carries the new revision's date: the log is
  // read (another connection to the server) only for a receipt without one,
  // such as the command line's text.
  std::optional<std::string> date;
  if (auto doc = base::json::Decode(receipt); doc && doc->is_object()) {
    auto r = doc->find("revision");
    auto d = doc->find("date");
    // The date counts only for the same revision: a receipt for 41 while recording 42 leaves date
    // empty, and the log is consulted instead.
    if (r != doc->end() && r->is_number_integer() && r->get<int64_t>() == revision && d != doc->end() &&
        d->is_string()) {
      date = d->get<std::string>();
    }
  }
  recordLastCommitDate(ctx, wc, revision, std::move(date));
}

void PublicationAttempter::recordLastCommitDate(const base::Context& ctx, const std::string& wc, int64_t revision,
                                                std::optional<std::string> date) {
  if (revision <= 0) return;
  auto* reader = client::Offering(s_.Cli.get(), client::Operation::kLogMessages);
  if (!date && !reader) return;
  const std::filesystem::path path = StateDir(wc) / "last_commit.json";
  // A record that already holds this revision with a parseable date is kept, even if the caller
  // passes another date. One that cannot be read or parsed falls through and is written anew.
  if (auto bytes = base::ReadFileLimited(path, kMaxLastCommitBytes)) {
    if (auto doc = base::json::Decode(*bytes); doc && doc->is_object()) {
      auto r = doc->find("revision");
      auto d = doc->find("date");
      if (r != doc->end() && r->is_number_integer() && r->get<int64_t>() == revision && d != doc->end() &&
          d->is_string() && base::ParseRFC3339(d->get<std::string>())) {
        return;
      }
    }
  }
  if (!date) {
    auto [lctx, cancel] = base::Context::WithTimeout(ctx, kLogDeadline);
    auto log = reader->LogMessages(lctx, s_.RepoURL.empty() ? wc : s_.RepoURL, revision, revision);
    cancel();
    if (!log) return;
    for (const client::LogMessage& m : *log) {
      if (m.Revision != revision) continue;
      date = m.Date;
      break;
    }
    if (!date) return;
  }
  auto t = base::ParseRFC3339(*date);
  // An unparseable, zero or far-future date leaves the old record in place. With the clock at
  // 12:00, 12:04 is accepted and 12:06 is not.
  if (!t || t->time == WallTime{} || t->time > s_.now() + kFutureSlack) return;
  base::json::Value v = base::json::Value::object();
  v["revision"] = revision;
  v["date"] = base::FormatRFC3339Nano(t->time);
  // A failed write is only logged, since the caller gets no result from here.
  if (auto st = s_.writeStateString(path, base::json::Encode(v)); !st) {
    s_.Logger.Warnf("last commit metadata: %v", st.error());
  }
}

}  // namespace tavrel::commit
