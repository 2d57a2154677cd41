// The Explorer anchor commands over the daemon's dispatcher, and the anchor
// admission the lifecycle service asks.
//
// The precheck, consent and release functions and the lifecycle service are
// stand-ins that record their calls: the real ones belong to the Explorer
// provider (pkg/anchors) and the lifecycle service, which need the
// cloud-files helper and a provisioner to refuse on demand. The journals of
// unfinished local work are real files in a temporary working copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/fake_services.hpp"
#include "pkg/ipcserver/head.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;
using ::testing::ElementsAre;
using AnchorCalls = std::vector<std::string>;

constexpr char kAnchorServer[] = "s1";
constexpr char kAnchorRepo[] = "r1";
constexpr char kAnchorURL[] = "svn+ssh://h/r1";
constexpr char kAnchorBlock[] = "0123456789abcdef0123456789ABCDEF";

std::string AnchorPayload(const base::json::Value& v) { return base::json::Encode(v); }

// A lifecycle service that begins anchor attachments, each call one line.
struct AnchorLifecycle : fakes::RepoLifecycle, AnchorAttacher {
  AnchorCalls calls;
  std::optional<base::Error> begin_fails, approve_fails;

  R BeginAnchorAttach(S server, S repo, S local_path, bool required) override {
    calls.push_back(base::Sprintf("BeginAnchorAttach %s %s %s required=%t", server, repo, local_path, required));
    if (begin_fails) return base::Fail(*begin_fails);
    return cv1::RepoLifecycleResult{.OperationID = "op-anchor", .LocalPath = local_path, .State = "unattached"};
  }
  R ApproveAttach(S op, S server, S repo, S url, S access) override {
    calls.push_back(base::Sprintf("ApproveAttach %s %s %s %s %s", op, server, repo, url, access));
    if (approve_fails) return base::Fail(*approve_fails);
    return cv1::RepoLifecycleResult{.OperationID = op, .LocalPath = "/canonical/anchor", .State = "attaching"};
  }
};

// One daemon with an activated server, a lifecycle service offering anchor
// attachments and recording Explorer functions.
struct AnchorWorld {
  tavrel::testing::TempDir tmp;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  Server server{tmp / "d.sock", clock};
  std::shared_ptr<AnchorLifecycle> lifecycle = std::make_shared<AnchorLifecycle>();
  AnchorCalls prechecked;
  std::optional<base::Error> precheck_fails;
  AnchorCalls consented;
  std::optional<base::Error> consent_fails;
  AnchorCalls released;
  // Runs inside the release function before it answers.
  std::function<base::Status()> release_answer = [] { return base::Status(base::Ok()); };
  // What was left of each call's budget when it began.
  std::vector<base::Clock::Duration> budgets;

  AnchorWorld() {
    server.RegisterActivation(cv1::ActivationStatus{.ServerID = kAnchorServer});
    server.SetRepositoryLifecycleService(lifecycle);
    server.SetAnchorPrecheck([this](const std::string& path) -> base::Status {
      prechecked.push_back(path);
      if (precheck_fails) return base::Fail(*precheck_fails);
      return base::Ok();
    });
    server.SetAnchorConsent([this](const Ctx& ctx, const cv1::RepoAnchorConsentPayload& p) -> base::Status {
      Budget(ctx);
      consented.push_back(base::Sprintf("%s %s %s allow=%t", p.ServerID, p.RepoID, p.BlockID, p.Allow));
      if (consent_fails) return base::Fail(*consent_fails);
      return base::Ok();
    });
    server.SetAnchorRelease([this](const Ctx& ctx, const std::string& server_id, const std::string& repo_id,
                                   const std::string& path) -> base::Status {
      Budget(ctx);
      released.push_back(base::Sprintf("%s %s [%s]", server_id, repo_id, path));
      return release_answer();
    });
  }

  void Budget(const Ctx& ctx) {
    EXPECT_FALSE(ctx.IsDone());
    if (auto d = ctx.Deadline()) budgets.push_back(*d - clock->Now());
  }

  cv1::Response Ask(const std::string& command, const std::string& payload) {
    return server.dispatchAdmitted(RequestOf(command, "q1", payload));
  }

  std::shared_ptr<RepoState> Offered(const std::string& state = "active", const std::string& policy = "optional") {
    return server.RegisterProjectedRepoPolicy(kAnchorRepo, "Repo", kAnchorURL, kAnchorServer, "rw", state, "", policy,
                                              false);
  }
  // Attached with its working copy at local.
  std::shared_ptr<RepoState> Attached(const std::string& local) {
    auto rec = server.RegisterRepoAccess(kAnchorRepo, kAnchorURL, local, kAnchorServer, "rw");
    server.RegisterProjectedRepoPolicy(kAnchorRepo, "Repo", kAnchorURL, kAnchorServer, "rw", "active", "", "optional",
                                       true);
    return rec;
  }
};

std::string CreatePayload(const std::string& local_path, const std::string& repo = kAnchorRepo) {
  return AnchorPayload({{"server_id", kAnchorServer}, {"repo_id", repo}, {"local_path", local_path}});
}

TEST(AnchorCreate, RefusesInOrderWithTheAnswersOfEachStep) {
  const base::Error under_provider = errcat::New("head.anchor_under_provider", {{"provider", "Dropbox"}}).Err();
  struct Case {
    std::string name;
    std::function<void(AnchorWorld&)> arrange;
    std::string payload;
    cv1::ErrorBody want;
    // Whether the precheck and the lifecycle service were reached.
    bool prechecked;
    bool begun;
  };
  const auto offered = [](AnchorWorld& w) { w.Offered(); };
  const Case cases[] = {
      {"no payload, nothing wired", [](AnchorWorld& w) { w.server.SetAnchorPrecheck(nullptr); }, "",
       ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE"), false, false},
      {"no repository", offered, AnchorPayload({{"server_id", kAnchorServer}, {"local_path", "/x"}}),
       ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE"), false, false},
      {"not an object", offered, "[1]", ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE"), false, false},
      {"no precheck, unknown repository", [](AnchorWorld& w) { w.server.SetAnchorPrecheck(nullptr); },
       CreatePayload("/x", "unknown"), ErrBody("HEAD-2009", "head.anchor_unavailable", "ERROR", "NONE"), false, false},
      {"unknown repository", offered, CreatePayload("/x", "unknown"),
       ErrBody("PROTO-0005", "proto.repo_not_found", "ERROR", "NONE"), false, false},
      {"server not activated",
       [](AnchorWorld& w) {
         w.server.RemoveServer(kAnchorServer);
         w.Offered();
       },
       CreatePayload("/x"), ErrBody("HEAD-2001", "head.forbidden", "ERROR", "NONE"), false, false},
      {"attached, before the folder is looked at", [](AnchorWorld& w) { w.Attached("/wc"); }, CreatePayload("  "),
       ErrBody("HEAD-2010", "head.anchor_attached", "ERROR", "NONE"), false, false},
      {"blank folder", offered, CreatePayload(" \t "),
       ErrBody("HEAD-2005", "head.anchor_required", "ERROR", "REQUIRE_ACTION"), false, false},
      {"precheck refuses",
       [](AnchorWorld& w) {
         w.Offered();
         w.precheck_fails = base::Error::New("the anchor folder must be an absolute path");
       },
       CreatePayload("rel"),
       ErrBody("HEAD-2011", "head.anchor_refused", "ERROR", "REQUIRE_ACTION",
               {{"detail", "the anchor folder must be an absolute path"}}),
       true, false},
      {"precheck finds another provider",
       [&](AnchorWorld& w) {
         w.Offered();
         w.precheck_fails = base::Wrap(under_provider, "precheck");
       },
       CreatePayload("/x"),
       ErrBody("HEAD-2013", "head.anchor_under_provider", "ERROR", "REQUIRE_ACTION", {{"provider", "Dropbox"}}), true,
       false},
      {"no lifecycle service",
       [](AnchorWorld& w) {
         w.Offered();
         w.server.SetRepositoryLifecycleService(nullptr);
       },
       CreatePayload("/x"), ErrBody("REPO-0001", "repo.lifecycle_unavailable", "ERROR", "RETRY"), true, false},
      {"lifecycle service without anchors",
       [](AnchorWorld& w) {
         w.Offered();
         w.server.SetRepositoryLifecycleService(std::make_shared<fakes::RepoLifecycle>());
       },
       CreatePayload("/x"), ErrBody("REPO-0001", "repo.lifecycle_unavailable", "ERROR", "RETRY"), true, false},
      {"not active yet", [](AnchorWorld& w) { w.Offered("initializing"); }, CreatePayload("/x"),
       ErrBody("REPO-2004", "repo.not_attachable", "ERROR", "RETRY"), true, false},
      {"lock wait ran out before anything began",
       [](AnchorWorld& w) {
         w.Offered();
         w.lifecycle->begin_fails = base::Wrap(commit::ErrLocalStatusBusy(), "anchor turn");
       },
       CreatePayload("/x"), ErrBody("HEAD-2026", "head.anchor_busy", "INFO", "RETRY_LOCAL"), true, true},
      {"busy after a local intent began",
       [](AnchorWorld& w) {
         w.Offered();
         w.lifecycle->begin_fails = base::Error::WithPayload(cv1::RepoLifecycleResult{.OperationID = "op-half"},
                                                             "begun", {commit::ErrLocalStatusBusy()});
       },
       CreatePayload("/x"),
       ErrBody("REPO-2002", "repo.invalid_local_intent", "ERROR", "REQUIRE_ACTION", {{"detail", "begun"}}), true, true},
      {"admission refused after the wait",
       [](AnchorWorld& w) {
         w.Offered();
         w.lifecycle->begin_fails = errcat::Of("HEAD-2020", "head.folder_unavailable").Err();
       },
       CreatePayload("/x"), ErrBody("HEAD-2020", "head.folder_unavailable", "ERROR", "NONE"), true, true},
      {"virtual folders off",
       [](AnchorWorld& w) {
         w.Offered();
         w.lifecycle->begin_fails = base::Error::New("virtual folders are disabled");
       },
       CreatePayload("/x"),
       ErrBody("REPO-2002", "repo.invalid_local_intent", "ERROR", "REQUIRE_ACTION",
               {{"detail", "virtual folders are disabled"}}),
       true, true},
      {"approval fails",
       [](AnchorWorld& w) {
         w.Offered();
         w.lifecycle->approve_fails = base::Error::New("repository attachment access must be r or rw");
       },
       CreatePayload("/x"),
       ErrBody("REPO-2005", "repo.attachment_approval_failed", "ERROR", "REQUIRE_ACTION",
               {{"detail", "repository attachment access must be r or rw"}}),
       true, true},
  };
  for (const auto& c : cases) {
    AnchorWorld w;
    c.arrange(w);
    auto r = w.Ask("repo.anchor_create", c.payload);
    ASSERT_TRUE(r.error.has_value()) << c.name;
    EXPECT_EQ(*r.error, c.want) << c.name;
    EXPECT_EQ(r.request_id, "q1") << c.name;
    EXPECT_EQ(!w.prechecked.empty(), c.prechecked) << c.name;
    EXPECT_EQ(!w.lifecycle->calls.empty(), c.begun) << c.name;
  }
}

TEST(AnchorCreate, BeginsAndApprovesWithTheTrimmedFolderAndTheServersURLAndAccess) {
  for (const auto& [policy, required] : {std::pair{"required", true}, std::pair{"optional", false}}) {
    AnchorWorld w;
    w.Offered("active", policy);
    auto r = w.Ask("repo.anchor_create", CreatePayload("  /home/u/Anchor \n"));
    ASSERT_EQ(r.status, "ok") << policy;
    EXPECT_EQ(r.result, R"({"local_path":"/canonical/anchor","state":"attaching","operation_id":"op-anchor"})");
    EXPECT_THAT(w.prechecked, ElementsAre("/home/u/Anchor"));
    EXPECT_THAT(w.lifecycle->calls,
                ElementsAre(base::Sprintf("BeginAnchorAttach s1 r1 /home/u/Anchor required=%t", required),
                            base::Sprintf("ApproveAttach op-anchor s1 r1 %s rw", kAnchorURL)));
  }
}

TEST(AnchorAdmission, AdmitsOnlyAnActiveUnattachedBrowsableRepositoryWhileThePrecheckIsWired) {
  struct Case {
    std::string name;
    std::function<void(AnchorWorld&)> arrange;
    bool admitted;
  };
  const Case cases[] = {
      {"admitted", [](AnchorWorld& w) { w.Offered(); }, true},
      {"unknown", [](AnchorWorld&) {}, false},
      {"not activated",
       [](AnchorWorld& w) {
         w.server.RemoveServer(kAnchorServer);
         w.Offered();
       },
       false},
      {"upload shelf", [](AnchorWorld& w) { w.Offered()->SetPurpose("upload_shelf"); }, false},
      {"attached meanwhile", [](AnchorWorld& w) { w.Attached("/wc"); }, false},
      {"disabled", [](AnchorWorld& w) { w.Offered("disabled"); }, false},
      {"no precheck",
       [](AnchorWorld& w) {
         w.Offered();
         w.server.SetAnchorPrecheck(nullptr);
       },
       false},
  };
  for (const auto& c : cases) {
    AnchorWorld w;
    c.arrange(w);
    base::Status st = w.server.ValidateAnchorAdmission(kAnchorServer, kAnchorRepo);
    ASSERT_EQ(st.has_value(), c.admitted) << c.name;
    if (st) continue;
    const errcat::Fault* fault = errcat::Find(st.error());
    ASSERT_NE(fault, nullptr) << c.name;
    EXPECT_EQ(cv1::BodyOf(*fault), ErrBody("HEAD-2020", "head.folder_unavailable", "ERROR", "NONE")) << c.name;
  }
}

std::string ConsentPayload(const std::string& block, bool allow) {
  return AnchorPayload({{"server_id", kAnchorServer}, {"repo_id", kAnchorRepo}, {"block_id", block}, {"allow", allow}});
}

TEST(AnchorConsent, RefusesInOrderAndReportsEveryConsentFailureWithoutDetails) {
  const cv1::ErrorBody invalid = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");
  const cv1::ErrorBody required = ErrBody("HEAD-2005", "head.anchor_required", "ERROR", "NONE");
  struct Case {
    std::string name;
    std::function<void(AnchorWorld&)> arrange;
    std::string payload;
    cv1::ErrorBody want;
    bool consented;
  };
  const auto attached = [](AnchorWorld& w) { w.Attached("/wc"); };
  const Case cases[] = {
      {"empty", attached, "", invalid, false},
      {"31 digits", attached, ConsentPayload(std::string(kAnchorBlock).substr(1), true), invalid, false},
      {"33 digits", attached, ConsentPayload(std::string(kAnchorBlock) + "0", true), invalid, false},
      {"not hexadecimal", attached, ConsentPayload("0123456789abcdef0123456789abcdeg", true), invalid, false},
      {"unknown repository", [](AnchorWorld&) {}, ConsentPayload(kAnchorBlock, true),
       ErrBody("PROTO-0005", "proto.repo_not_found", "ERROR", "NONE"), false},
      {"no consent function",
       [](AnchorWorld& w) {
         w.Attached("/wc");
         w.server.SetAnchorConsent(nullptr);
       },
       ConsentPayload(kAnchorBlock, true), required, false},
      {"not attached", [](AnchorWorld& w) { w.Offered(); }, ConsentPayload(kAnchorBlock, true), required, false},
      {"relative working copy", [](AnchorWorld& w) { w.Attached("wc"); }, ConsentPayload(kAnchorBlock, true), required,
       false},
      {"expired block",
       [](AnchorWorld& w) {
         w.Attached("/wc");
         w.consent_fails = base::Error::New("download consent expired or belongs to a different provider session");
       },
       ConsentPayload(kAnchorBlock, true), ErrBody("HEAD-2006", "head.materialize_failed", "ERROR", "NONE"), true},
  };
  for (const auto& c : cases) {
    AnchorWorld w;
    c.arrange(w);
    auto r = w.Ask("repo.anchor_consent", c.payload);
    ASSERT_TRUE(r.error.has_value()) << c.name;
    EXPECT_EQ(*r.error, c.want) << c.name;
    EXPECT_EQ(!w.consented.empty(), c.consented) << c.name;
  }
}

TEST(AnchorConsent, EchoesTheAppliedAnswerAlsoWhenItRefuses) {
  for (const bool allow : {true, false}) {
    AnchorWorld w;
    w.Attached("/wc");
    auto r = w.Ask("repo.anchor_consent", ConsentPayload(kAnchorBlock, allow));
    ASSERT_EQ(r.status, "ok");
    EXPECT_EQ(r.result, base::Sprintf(R"({"allowed":%t})", allow));
    EXPECT_THAT(w.consented, ElementsAre(base::Sprintf("s1 r1 %s allow=%t", kAnchorBlock, allow)));
    EXPECT_THAT(w.budgets, ElementsAre(std::chrono::duration_cast<base::Clock::Duration>(10s)));
  }
}

TEST(FileReleaseSelection, RefusesMetadataSegmentsAndCharactersWindowsReadsOtherwise) {
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {"a/b.txt", true},    {"x.svn/.svnx", true}, {".tavrelrc", true}, {"a/.svn/x", false},
      {"A/.TAVREL", false}, {".Svn", false},       {"a:b", false},      {"a\\b", false},
      {"a\tb", false},      {"a\rb", false},       {"a\nb", false},     {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::fileReleaseSelection(c.path), c.accepted) << base::Sprintf("%q", c.path);
  }
}

// An attached anchor whose working copy is a real folder, so the journals
// of unfinished local work can be left in it.
struct AnchorReleaseWorld : AnchorWorld {
  fs::path wc = tmp / "wc";
  AnchorReleaseWorld() {
    fs::create_directories(commit::StateDir(wc));
    Attached(wc.string());
  }
  void Leave(const char* journal) { std::ofstream(commit::StateDir(wc) / journal) << "{}"; }
};

std::string ReleasePayload(const std::string& path) {
  return AnchorPayload({{"server_id", kAnchorServer}, {"repo_id", kAnchorRepo}, {"path", path}});
}

TEST(AnchorRelease, RefusesPathsThatAreNotOneCleanFileOfTheRepository) {
  for (const std::string path : {"a/.svn/x", "A/.TAVREL", "a:b", "a\tb", "a/b/", " a/b", "", "a//b", "a\\b", "./a"}) {
    AnchorReleaseWorld w;
    auto r = w.Ask("repo.anchor_release", ReleasePayload(path));
    ASSERT_TRUE(r.error.has_value()) << base::Sprintf("%q", path);
    EXPECT_EQ(*r.error, ErrBody("HEAD-2002", "head.bad_path", "ERROR", "NONE")) << base::Sprintf("%q", path);
    EXPECT_TRUE(w.released.empty());
  }
  AnchorReleaseWorld w;
  auto r = w.Ask("repo.anchor_release", ReleasePayload("a/b.txt"));
  ASSERT_EQ(r.status, "ok");
  EXPECT_EQ(r.result, base::Sprintf(R"({"local_path":"%s","path":"a/b.txt","state":"attached"})", w.wc.string()));
  EXPECT_THAT(w.released, ElementsAre("s1 r1 [a/b.txt]"));
  EXPECT_THAT(w.budgets, ElementsAre(std::chrono::duration_cast<base::Clock::Duration>(1800s)));
}

TEST(AnchorRelease, RefusesInOrderBeforeTheReleaseFunctionRuns) {
  const cv1::ErrorBody recovery = ErrBody("HEAD-2019", "head.folder_recovery_required", "ERROR", "REQUIRE_ACTION");
  struct Case {
    std::string name;
    std::function<void(AnchorReleaseWorld&)> arrange;
    std::string payload;
    cv1::ErrorBody want;
  };
  const Case cases[] = {
      {"no repository", [](AnchorReleaseWorld&) {}, AnchorPayload({{"server_id", kAnchorServer}, {"path", "a"}}),
       ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE")},
      {"unknown repository", [](AnchorReleaseWorld&) {},
       AnchorPayload({{"server_id", kAnchorServer}, {"repo_id", "other"}, {"path", "a"}}),
       ErrBody("PROTO-0005", "proto.repo_not_found", "ERROR", "NONE")},
      {"no release function, bad path", [](AnchorReleaseWorld& w) { w.server.SetAnchorRelease(nullptr); },
       ReleasePayload("a/.svn"), ErrBody("HEAD-2014", "head.release_unavailable", "ERROR", "NONE")},
      {"bad path of an unattached repository", [](AnchorReleaseWorld& w) { w.Offered(); }, ReleasePayload("a/"),
       ErrBody("HEAD-2002", "head.bad_path", "ERROR", "NONE")},
      {"not attached", [](AnchorReleaseWorld& w) { w.server.MarkRepoDetached(kAnchorServer, kAnchorRepo); },
       ReleasePayload("a"), ErrBody("HEAD-2005", "head.anchor_required", "ERROR", "REQUIRE_ACTION")},
      {"remote tree move unfinished", [](AnchorReleaseWorld& w) { w.Leave(commit::kRemoteTreeJournal); },
       ReleasePayload("a"), recovery},
      {"remote file deletion unfinished", [](AnchorReleaseWorld& w) { w.Leave(commit::kRemoteFileDeleteJournal); },
       ReleasePayload("a"), recovery},
  };
  for (const auto& c : cases) {
    AnchorReleaseWorld w;
    c.arrange(w);
    auto r = w.Ask("repo.anchor_release", c.payload);
    ASSERT_TRUE(r.error.has_value()) << c.name;
    EXPECT_EQ(*r.error, c.want) << c.name;
    EXPECT_TRUE(w.released.empty()) << c.name;
  }
}

TEST(AnchorRelease, ARefusedReleaseIsJudgedByItsErrorAndTheJournalsLeftBehind) {
  struct Case {
    std::string name;
    std::function<base::Status(AnchorReleaseWorld&)> answer;
    cv1::ErrorBody want;
  };
  const cv1::ErrorBody recovery = ErrBody("HEAD-2019", "head.folder_recovery_required", "ERROR", "REQUIRE_ACTION");
  const cv1::ErrorBody pending = ErrBody("HEAD-2016", "head.release_pending", "ERROR", "RETRY");
  const Case cases[] = {
      {"tree move pending",
       [](AnchorReleaseWorld&) { return base::Status(base::Fail(base::Wrap(commit::ErrRemoteTreePending(), "x"))); },
       recovery},
      {"file deletion pending",
       [](AnchorReleaseWorld&) { return base::Status(base::Fail(commit::ErrRemoteFileDeletePending())); }, recovery},
      {"tree journal appeared meanwhile",
       [](AnchorReleaseWorld& w) {
         w.Leave(commit::kRemoteTreeJournal);
         return base::Status(base::Fail("working copy writer is busy"));
       },
       recovery},
      {"release recovery pending",
       [](AnchorReleaseWorld&) { return base::Status(base::Fail(base::Wrap(commit::ErrFileReleasePending(), "x"))); },
       pending},
      {"release journal left behind",
       [](AnchorReleaseWorld& w) {
         w.Leave(commit::kFileReleaseJournal);
         return base::Status(base::Fail("release interrupted"));
       },
       pending},
      {"working-copy recovery marker",
       [](AnchorReleaseWorld& w) {
         w.Leave(commit::kWorkingCopyRecoveryMarker);
         return base::Status(base::Fail("release interrupted"));
       },
       pending},
      {"anything else", [](AnchorReleaseWorld&) { return base::Status(base::Fail(commit::ErrLocalStatusBusy())); },
       ErrBody("HEAD-2015", "head.release_refused", "ERROR", "RETRY")},
  };
  for (const auto& c : cases) {
    AnchorReleaseWorld w;
    w.release_answer = [&w, &c] { return c.answer(w); };
    auto r = w.Ask("repo.anchor_release", ReleasePayload("docs/big.iso"));
    ASSERT_TRUE(r.error.has_value()) << c.name;
    EXPECT_EQ(*r.error, c.want) << c.name;
    EXPECT_THAT(w.released, ElementsAre("s1 r1 [docs/big.iso]")) << c.name;
  }
}

TEST(AnchorCommands, TheCapabilitiesFollowTheWiredFunctions) {
  AnchorWorld w;
  const auto caps = [&] { return w.server.capabilities(); };
  EXPECT_THAT(caps(), ::testing::IsSupersetOf({"repo.explorer_anchor", "repo.anchor_consent", "repo.anchor_release"}));
  w.server.SetAnchorPrecheck(nullptr);
  w.server.SetAnchorConsent(nullptr);
  w.server.SetAnchorRelease(nullptr);
  for (const char* cap : {"repo.explorer_anchor", "repo.anchor_consent", "repo.anchor_release"}) {
    EXPECT_THAT(caps(), ::testing::Not(::testing::Contains(cap)));
  }
}

TEST(AnchorCommands, LiveAnchorStateShowsInTheStatusOnlyWhileAttached) {
  AnchorReleaseWorld w;
  auto rec = w.server.repoByID(kAnchorRepo);
  ASSERT_NE(rec, nullptr);
  rec->SetAnchorBlocksSource([] {
    return std::vector<cv1::AnchorDownloadBlock>{{.ID = kAnchorBlock, .Program = "indexer.exe", .Files = 40}};
  });
  rec->SetAnchorDamageSource([] { return cv1::AnchorDamage{.Entries = 1, .Sample = {"a.txt"}}; });
  rec->SetAnchorRuntimeSource(
      [] { return cv1::AnchorRuntimeStatus{.Phase = "connected", .Since = "2026-01-02T03:04:05Z"}; });
  const auto status = [&] {
    auto r = w.server.dispatchAdmitted(cv1::Request{.protocol = std::string(cv1::kProtocol),
                                                    .request_id = "st",
                                                    .client_id = "test",
                                                    .command = "repo.status",
                                                    .repo_id = kAnchorRepo});
    EXPECT_EQ(r.status, "ok") << r.result;
    return base::json::Decode(r.result).value_or(base::json::Value{});
  };
  auto attached = status();
  EXPECT_EQ(base::json::Encode(attached["anchor_download_blocks"]),
            base::Sprintf(R"([{"id":"%s","program":"indexer.exe","files":40}])", kAnchorBlock));
  EXPECT_EQ(base::json::Encode(attached["anchor_damage"]), R"({"entries":1,"sample":["a.txt"]})");
  EXPECT_EQ(base::json::Encode(attached["anchor_runtime"]), R"({"phase":"connected","since":"2026-01-02T03:04:05Z"})");

  w.server.MarkRepoDetached(kAnchorServer, kAnchorRepo);
  auto detached = status();
  for (const char* key : {"anchor_download_blocks", "anchor_damage", "anchor_runtime"}) {
    EXPECT_FALSE(detached.contains(key)) << key;
  }
}

}  // namespace
}  // namespace tavrel::ipcserver
