// intents_stub.cpp: the durable-intent steps of the manager until they are
// built. Every step fails with "passport pending backend unavailable", so a
// backend that offers durable intents cannot take a passport yet; the status
// report and the settledness check of a store are complete.
#include <algorithm>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/passport/manager.hpp"

namespace tavrel::passport {

namespace {

// One shared failure serves the steps that return a PendingOutcome: they hand back a passport with
// this status and change neither the table nor the store. The report and the store check below
// work on real records, by their state and their Pending intent.
base::Status pendingUnavailable() { return base::Fail("passport pending backend unavailable"); }

}  // namespace

// Only the path is filled in; no entry is made in the table, so a failed attempt leaves nothing to
// resume.
PendingOutcome Manager::beginPending(const base::Context&, const std::string& path, const Metadata&, std::string_view,
                                     std::optional<base::WallTime>) {
  Passport p;
  p.Path = path;
  return {p, "", pendingUnavailable()};
}

PendingOutcome Manager::resumePending(const base::Context&, Passport p) {
  return {std::move(p), "", pendingUnavailable()};
}

PendingOutcome Manager::settlePending(const base::Context&, Passport p) {
  return {std::move(p), "", pendingUnavailable()};
}

// The given cause is dropped, and the caller sees the unavailable backend instead.
PendingOutcome Manager::cancelPendingWithCause(const base::Context&, Passport p, base::Error) {
  return {std::move(p), "", pendingUnavailable()};
}

PendingOutcome Manager::cancelPending(const base::Context&, Passport p) {
  return {std::move(p), "", pendingUnavailable()};
}

// Hands the cause straight back; the entry stays in the table and the store is not written.
base::Error Manager::retirePending(const Passport&, base::Error cause) { return cause; }

void Manager::publishPendingLocked() {
  if (!cfg.OnPending) return;
  std::vector<PendingStatus> report;
  for (const auto& [path, p] : passports) {
    if (p.State == kStateReleasing) {
      report.push_back({p.PassportID, p.Path, base::FormatRFC3339Nano(p.IssuedAt), "releasing"});
    } else if (p.State == kStatePending && p.Pending) {
      const LockIntent& in = *p.Pending;
      // Until a ticket exists, the passport's own ID and issue time stand in; a ticket replaces
      // both.
      PendingStatus s{p.PassportID, in.Path, base::FormatRFC3339Nano(p.IssuedAt), in.Stage};
      if (in.Ticket) {
        s.ID = in.Ticket->OperationID;
        auto created = base::ParseRFC3339(in.Ticket->CreatedAt);
        // A creation time that does not parse is reported as stored.
        s.Since = created ? base::FormatRFC3339Nano(created->time) : in.Ticket->CreatedAt;
      }
      report.push_back(std::move(s));
    }
  }
  std::sort(report.begin(), report.end(),
            [](const PendingStatus& a, const PendingStatus& b) { return a.Path < b.Path; });
  // Also called with an empty report, which tells the listener that nothing is pending any more.
  cfg.OnPending(report);
}

base::Status CheckSettledStore(const std::string& store_path) {
  auto bytes = base::ReadFileLimited(store_path, 64 << 20);
  if (!bytes) {
    // A missing store holds no records and so counts as settled; other read errors, and a store
    // that does not decode, are returned as failures.
    if (base::IsNotExist(bytes.error())) return base::Ok();
    return base::Fail(bytes.error());
  }
  auto records = TAVREL_TRY(detail::DecodeStore(*bytes));
  for (const Passport& p : records) {
    // A leftover intent makes the store unsettled whatever the record's state says.
    if (p.State == kStatePending || p.State == kStateReleasing || p.Pending) {
      return base::Fail(errcat::New("passport.replacement_uncertain").Err());
    }
  }
  return base::Ok();
}

}  // namespace tavrel::passport
