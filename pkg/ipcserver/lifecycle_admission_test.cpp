// lifecycle_admission_test.cpp: the relocation admission and the conversion
// readiness over the contract server's registries.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Serves both as the projected URL in Docs() and as the default URL of a case, so a case that sets
// neither compares equal strings.
constexpr char kURL[] = "svn+ssh://files.example/repos/docs";
// Every check in ValidateRelocationAdmission fails with this one text, so the cases show that a
// request is refused but not which check refused it.
constexpr char kRefused[] = "repository relocation authority is no longer available";

// The baseline passes every admission check: a non-empty URL, access "rw", state "active" and no
// purpose. Each case then spoils a single condition, which makes that condition the only possible
// cause of its refusal.
ProjectedRepo Docs() {
  ProjectedRepo p;
  p.ID = "docs";
  p.DisplayName = "Docs";
  p.URL = kURL;
  p.Access = "rw";
  p.State = "active";
  p.Attached = true;
  return p;
}

// The URL comparison is exact: "docs" against "Docs" in the last path segment is already enough to
// refuse.
TEST(RelocationAdmission, OnlyAnActiveProjectionAtTheSameURLAdmits) {
  struct Case {
    const char* name;
    std::function<void(ProjectedRepo&)> change;
    bool activated = true;
    std::string url = kURL;
    std::string server = "s1";
    // Refusal is the default, so a case that expects admission has to say so.
    bool admitted = false;
  };
  const std::vector<Case> cases = {
      {.name = "active, same URL", .change = [](ProjectedRepo&) {}, .admitted = true},
      {.name = "read-only access", .change = [](ProjectedRepo& p) { p.Access = "r"; }, .admitted = true},
      {.name = "URL differs in letter case",
       .change = [](ProjectedRepo&) {},
       .url = "svn+ssh://files.example/repos/Docs"},
      {.name = "another server", .change = [](ProjectedRepo&) {}, .server = "s2"},
      {.name = "server not activated", .change = [](ProjectedRepo&) {}, .activated = false},
      {.name = "initializing", .change = [](ProjectedRepo& p) { p.State = "initializing"; }},
      {.name = "disabled", .change = [](ProjectedRepo& p) { p.State = "disabled"; }},
      {.name = "no access", .change = [](ProjectedRepo& p) { p.Access = ""; }},
      {.name = "an active upload shelf", .change = [](ProjectedRepo& p) { p.Purpose = "upload_shelf"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::testing::TempDir tmp;
    // A fresh server for each case keeps activations and projections from leaking into the next
    // one.
    Server server{tmp / "s.sock"};
    // Activation and projection are registered for "s1" only. The "another server" case asks for
    // "s2", where the repository lookup finds nothing.
    if (c.activated) server.RegisterActivation(cv1::ActivationStatus{.ServerID = "s1"});
    ProjectedRepo p = Docs();
    c.change(p);
    server.ReconcileProjectedRepos("s1", {p});
    const base::Status st = server.ValidateRelocationAdmission(c.server, "docs", c.url);
    if (c.admitted) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, FailsWith(kRefused));
    }
  }
  // A repository nobody registered is refused as well.
  tavrel::testing::TempDir tmp;
  // The activation is present here, so the refusal can only come from the failed repository
  // lookup.
  Server server{tmp / "s.sock"};
  server.RegisterActivation(cv1::ActivationStatus{.ServerID = "s1"});
  EXPECT_THAT(server.ValidateRelocationAdmission("s1", "docs", kURL), FailsWith(kRefused));
}

// Readiness waits only for the server's view to settle: every settled state
// counts, whatever it allows.
TEST(ConversionAuthority, ReadyOnceTheActivatedServerHasASettledProjection) {
  struct Case {
    const char* name;
    std::string state;
    bool activated = true;
    std::string server = "s1";
    // Not ready is the default. The three settled states set it to true, including "disabled" and
    // "revoked", which the relocation admission would refuse.
    bool ready = false;
  };
  const std::vector<Case> cases = {
      {.name = "active", .state = "active", .ready = true},
      {.name = "disabled", .state = "disabled", .ready = true},
      {.name = "revoked", .state = "revoked", .ready = true},
      {.name = "initializing", .state = "initializing"},
      {.name = "no projected state", .state = ""},
      {.name = "server not activated", .state = "active", .activated = false},
      {.name = "another server", .state = "active", .server = "s2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::testing::TempDir tmp;
    Server server{tmp / "s.sock"};
    if (c.activated) server.RegisterActivation(cv1::ActivationStatus{.ServerID = "s1"});
    ProjectedRepo p = Docs();
    // Only the state varies. Access and URL stay valid throughout because readiness does not look
    // at them.
    p.State = c.state;
    server.ReconcileProjectedRepos("s1", {p});
    EXPECT_EQ(server.ConversionAuthorityReady(c.server, "docs"), c.ready);
  }

  // A running instance registered before any projection arrived has no
  // projected state yet; an unknown repository is never ready.
  tavrel::testing::TempDir tmp;
  Server server{tmp / "s.sock"};
  server.RegisterActivation(cv1::ActivationStatus{.ServerID = "s1"});
  EXPECT_FALSE(server.ConversionAuthorityReady("s1", "docs"));
  // The repository now exists and its server is activated, yet its projected state is still empty,
  // so readiness stays false.
  server.RegisterRepoAccess("docs", kURL, (tmp / "docs").string(), "s1", "rw");
  EXPECT_FALSE(server.ConversionAuthorityReady("s1", "docs"));
  // The projection brings the state "active" to the instance registered above, and the same
  // question now gets true.
  server.ReconcileProjectedRepos("s1", {Docs()});
  EXPECT_TRUE(server.ConversionAuthorityReady("s1", "docs"));
}

}  // namespace
}  // namespace tavrel::ipcserver
