// assembly_bench.cpp: the cost of one view model of a thousand repositories
// on two servers, each with a status, reservations and an error, as the
// runner builds after every change.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/gui/app/state.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::app::detail {
namespace {

// Builds the state through the same apply functions that the tests use, so its seen orders and
// lookup maps are filled by them and not by hand.
appState thousandRepositories() {
  msgFullSnapshot snap;
  snap.system.Activations = std::vector<cv1::ActivationStatus>{{.ServerID = "home", .DisplayName = "Home"},
                                                               {.ServerID = "work", .DisplayName = "Work"}};
  for (int i = 0; i < 1000; ++i) {
    std::string id = base::Sprintf("repo-%04d", i);
    // Even numbers go to "home" and odd ones to "work", which gives the 500 each that
    // reservationCounts states below.
    std::string server = i % 2 == 0 ? "home" : "work";
    snap.summaries.push_back(cv1::RepoSummary{.ID = id,
                                              .ServerID = server,
                                              .DisplayName = id,
                                              .Attached = true,
                                              .Access = "rw",
                                              .URL = "svn+ssh://" + server + "/" + id,
                                              .LocalPath = "/home/u/" + id});
    cv1::RepoStatus st{.RepoID = id,
                       .ServerID = server,
                       .Access = "rw",
                       .State = "active",
                       .Connectivity = "online",
                       .LocalRevision = i,
                       .HeadRevision = i};
    st.Pending.Modified = i % 7;
    // Holds for 0, 100 and so on up to 900, so ten repositories carry an issue and run through the
    // catalogue lookup.
    if (i % 100 == 0) st.PassportIssues = {{.ID = "p" + id, .Path = "a.txt", .Code = "X-1", .Message = "held"}};
    snap.statuses.push_back(std::move(st));
    // The key must be built from the summary's server and ID, as repoRow looks it up that way.
    snap.repoReservationCounts[reservationKey(server, id)] = 1;
    snap.reservations.push_back(projectReservation(server, cv1::Reservation{.RepoID = id, .Path = "a.txt"}));
  }
  snap.reservationCounts = {{"home", 500}, {"work", 500}};
  snap.serverReservationsKnown = {{"home", true}, {"work", true}};
  for (int i = 0; i < 20; ++i) snap.errors.push_back(cv1::ErrorRecord{.ID = base::Sprintf("e%d", i), .Code = "C"});
  return applyFullSnapshot(applyConnected(newAppState(), {"repo.reservation_list"}), snap);
}

// The state is built once, outside the timed loop. Each pass measures building the view model and
// also destroying it, since vm goes out of scope inside the loop.
void BM_ViewModelOfAThousandRepositories(benchmark::State& bench) {
  appState s = thousandRepositories();
  base::FakeClock clock;
  for (auto _ : bench) {
    ViewModel vm = viewModel(s, clock);
    // Keeps the compiler from dropping the otherwise unused result.
    benchmark::DoNotOptimize(vm);
  }
}
BENCHMARK(BM_ViewModelOfAThousandRepositories)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrel::app::detail
