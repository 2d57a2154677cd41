// The lifecycle adapters' echo rules against a daemon stand-in that answers
// what each row scripts (a real daemon cannot echo another operation,
// state or plan on demand), the clients that lack an optional operation,
// and the deadline of the long commands.
#include "internal/gui/adapters/lifecycle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "internal/testing/standin/scripted_daemon.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::adapters {
namespace {

using testing::standin::OkLine;
using testing::standin::ScriptedDaemon;

// A stand-in that answers each command with the result scripted for it
// (none when unscripted) and keeps the requests it was sent.
class StandIn {
 public:
  // Every command is answered as a success, and one that is not scripted gets a success with no
  // result. That is how the rows without a record are made: the request goes through and the
  // adapter finds nothing in the answer.
  explicit StandIn(std::map<std::string, std::string> results = {})
      : results_(std::move(results)),
        daemon_(tmp_ / "tavrel.sock", testing::standin::Answer([this](const cv1::Request& q) {
                  // The answers are given while the test's own thread may be reading the requests,
                  // so the list is changed only under the lock.
                  std::lock_guard lock(mu_);
                  // Recorded before the lookup, so a command nobody scripted also shows up in the
                  // list the rows compare.
                  requests_.push_back(q);
                  auto it = results_.find(q.command);
                  return OkLine(q, it == results_.end() ? "" : it->second);
                })) {}
  RepositoryContractClient Client() const {
    ipcclient::Client c;
    c.socket_path = tmp_ / "tavrel.sock";
    c.timeout = std::chrono::seconds(30);
    c.client_id = "tavrel-gui";
    return RepositoryContractClient(c);
  }
  // Returns a copy taken under the lock, which stays as it was whatever the daemon is sent later.
  std::vector<cv1::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  testing::TempDir tmp_;
  std::map<std::string, std::string> results_;
  mutable std::mutex mu_;
  std::vector<cv1::Request> requests_;
  // Declared last on purpose: its handler uses the results, the mutex and the request list, and
  // its socket lies in the temporary directory. Members are built in order and destroyed in
  // reverse, so the daemon starts after all of these and is gone before them.
  ScriptedDaemon daemon_;
};

// "ok", "ok:<value>" or the error's text.
std::string Outcome(const base::Status& st) { return st ? std::string("ok") : st.error().Message(); }
// For a result holding a string this overload is preferred to the template below, so the
// operation's id becomes part of the outcome. An adapter that returned another id would give
// "ok:op-2" where "ok:op-1" is expected.
std::string Outcome(const base::Result<std::string>& r) { return r ? "ok:" + *r : r.error().Message(); }
// For the other result types only success or the error's text is compared; their contents are
// checked in cases of their own.
template <typename T>
std::string Outcome(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error().Message();
}

using Call = std::function<std::string(const RepositoryContractClient&)>;

// One call against one scripted daemon. The last two fields are optional checks and apply to the
// last request only, which for an attach is the approval and not the intent.
struct Row {
  const char* name;
  Call call;
  // From command to the JSON of its result. A command left out is still answered, with success and
  // no record.
  std::map<std::string, std::string> answers;
  std::vector<std::string> commands;  // sent, in order
  std::string outcome;
  std::string payload = "";  // of the last request, when given
  // The dash means that the envelope is not checked. An empty string cannot mean that, because it
  // is itself an expected value: a creation has no repository to name yet.
  std::string envelope_repo = "-";
};

void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StandIn daemon(row.answers);
    EXPECT_EQ(row.call(daemon.Client()), row.outcome);
    const std::vector<cv1::Request> sent = daemon.Requests();
    std::vector<std::string> commands;
    for (const cv1::Request& q : sent) commands.push_back(q.command);
    // The whole sequence is compared, so a row also proves what was not sent. An attach whose
    // intent came back without an operation must show the intent alone, with no approval after it.
    EXPECT_EQ(commands, row.commands);
    // The checks below read the last request, and there is none in an empty list.
    if (sent.empty()) continue;
    if (!row.payload.empty()) {
      // Compared as decoded JSON, so spacing in the text does not matter but the set of fields
      // does. An adapter that sent an extra field, say delete_local with a plain detach, would
      // fail the row.
      EXPECT_EQ(*base::json::Decode(sent.back().payload), *base::json::Decode(row.payload)) << sent.back().payload;
    }
    if (row.envelope_repo != "-") {
      EXPECT_EQ(sent.back().repo_id, row.envelope_repo);
    }
  }
}

const base::Context kCtx = base::Context::Background();

// An adapter may report an operation as started only under an id the daemon gave it. Each kind of
// start therefore has a row with an id and one with an empty id, and the readers of a status have
// one with no record at all.
TEST(LifecycleEchoes, CreationAttachmentAndAnchorsStartOnlyTheOperationTheDaemonNamed) {
  const Call create = [](const RepositoryContractClient& c) {
    return Outcome(RepositoryCreateAdapter(c).CreateRepository(kCtx, "home", "Oferta", "/desk/Oferta"));
  };
  // The same command as a plain creation. The only difference in the payload is archive_path,
  // which the row for the plain creation shows to be left out and not sent empty.
  const Call archive = [](const RepositoryContractClient& c) {
    return Outcome(RepositoryCreateAdapter(c).CreateRepositoryFromArchive(kCtx, "home", "Oferta", "/desk/Oferta",
                                                                          "/tmp/oferta.tar"));
  };
  const Call creation = [](const RepositoryContractClient& c) {
    return Outcome(RepositoryCreateAdapter(c).CreationStatus(kCtx, "op-1"));
  };
  // The only call here that sends two commands. The approval is built from the id in the answer to
  // the intent, so the intent has to be checked before anything is approved.
  const Call attach = [](const RepositoryContractClient& c) {
    return Outcome(RepositoryAttachAdapter(c).AttachRepository(kCtx, "home", "r1", "/desk/r1"));
  };
  const Call attachment = [](const RepositoryContractClient& c) {
    return Outcome(RepositoryAttachAdapter(c).AttachmentStatus(kCtx, "op-1"));
  };
  const Call anchor = [](const RepositoryContractClient& c) {
    return Outcome(RepositoryAttachAdapter(c).CreateAnchor(kCtx, "home", "r1", "/desk/r1"));
  };
  const Call locate = [](const RepositoryContractClient& c) {
    return Outcome(RepositoryLocateAdapter(c).LocateRepository(kCtx, "home", "r1", "/old/r1"));
  };
  const Call located = [](const RepositoryContractClient& c) {
    return Outcome(RepositoryLocateAdapter(c).LocateStatus(kCtx, "op-1"));
  };
  const Call relocate = [](const RepositoryContractClient& c) {
    return Outcome(RepositoryRelocateAdapter(c).RelocateRepository(kCtx, "home", "r1", "/new/r1"));
  };
  // Both ways to relocate send repo.relocate with move_existing set. The recovery one adds
  // preserve_recovery, and the payloads of the rows hold the two apart.
  const Call recovery = [](const RepositoryContractClient& c) {
    return Outcome(RepositoryRelocateAdapter(c).RelocateRecoveryRepository(kCtx, "home", "r1", "/new/r1"));
  };
  const Call relocated = [](const RepositoryContractClient& c) {
    return Outcome(RepositoryRelocateAdapter(c).RelocationStatus(kCtx, "op-1"));
  };
  const std::string op1 = R"({"operation_id":"op-1","server_id":"home","local_path":"/desk/r1","state":"queued"})";
  // Differs from the first answer in nothing but the id, so the row that uses it fails the adapter
  // for the id alone.
  const std::string op2 = R"({"operation_id":"op-2","server_id":"home","local_path":"/desk/r1","state":"queued"})";
  // A record that is there but names no operation. This is another case than no record, yet a
  // start must refuse both.
  const std::string blank = R"({"operation_id":"","server_id":"home","local_path":"","state":"queued"})";
  // Take the row that approves another operation: the intent answers op-1, the approval is sent
  // and answers op-2, and the adapter returns an error instead of either id, since following op-2
  // would follow something nobody asked for. In the plain attach row both answers say op-1, the
  // approval's payload carries op-1 with the server and the repository, and the outcome is
  // ok:op-1.
  RunRows({
      {"create",
       create,
       {{"repo.create_request", op1}},
       {"repo.create_request"},
       "ok:op-1",
       R"({"server_id":"home","display_name":"Oferta","local_path":"/desk/Oferta"})",
       ""},
      {"create without an operation",
       create,
       {{"repo.create_request", blank}},
       {"repo.create_request"},
       "daemon returned an empty repository operation"},
      {"create from an archive",
       archive,
       {{"repo.create_request", op1}},
       {"repo.create_request"},
       "ok:op-1",
       R"({"server_id":"home","display_name":"Oferta","local_path":"/desk/Oferta","archive_path":"/tmp/oferta.tar"})"},
      {"creation status without a record",
       creation,
       {},
       {"repo.lifecycle_status"},
       "daemon returned an empty repository operation",
       R"({"operation_id":"op-1"})"},
      {"attach",
       attach,
       {{"repo.attach_intent", op1}, {"repo.attach_approve", op1}},
       {"repo.attach_intent", "repo.attach_approve"},
       "ok:op-1",
       R"({"operation_id":"op-1","server_id":"home","repo_id":"r1"})",
       "r1"},
      {"attach approving another operation",
       attach,
       {{"repo.attach_intent", op1}, {"repo.attach_approve", op2}},
       {"repo.attach_intent", "repo.attach_approve"},
       "daemon returned an invalid repository attachment approval"},
      {"attach approved with no record",
       attach,
       {{"repo.attach_intent", op1}},
       {"repo.attach_intent", "repo.attach_approve"},
       "daemon returned an invalid repository attachment approval"},
      {"attach intent without an operation",
       attach,
       {{"repo.attach_intent", blank}},
       {"repo.attach_intent"},
       "daemon returned an empty repository attachment intent"},
      {"attachment status without a record",
       attachment,
       {},
       {"repo.lifecycle_status"},
       "daemon returned an empty repository attachment operation"},
      {"anchor",
       anchor,
       {{"repo.anchor_create", R"({"local_path":"/desk/r1","state":"attaching","operation_id":"a-1"})"}},
       {"repo.anchor_create"},
       "ok:a-1",
       R"({"server_id":"home","repo_id":"r1","local_path":"/desk/r1"})",
       "r1"},
      {"anchor without an operation",
       anchor,
       {{"repo.anchor_create", R"({"local_path":"/desk/r1","state":"attaching"})"}},
       {"repo.anchor_create"},
       "daemon returned an empty anchor operation"},
      {"locate",
       locate,
       {{"repo.locate", op1}},
       {"repo.locate"},
       "ok:op-1",
       R"({"server_id":"home","repo_id":"r1","existing_local_path":"/old/r1"})"},
      {"locate without an operation",
       locate,
       {{"repo.locate", blank}},
       {"repo.locate"},
       "daemon returned an empty repository locate operation"},
      {"locate status without a record",
       located,
       {},
       {"repo.lifecycle_status"},
       "daemon returned an empty repository operation"},
      {"relocate moves the working copy",
       relocate,
       {{"repo.relocate", op1}},
       {"repo.relocate"},
       "ok:op-1",
       R"({"server_id":"home","repo_id":"r1","new_local_path":"/new/r1","move_existing":true})"},
      {"recovery relocation moves it too",
       recovery,
       {{"repo.relocate", op1}},
       {"repo.relocate"},
       "ok:op-1",
       R"({"server_id":"home","repo_id":"r1","new_local_path":"/new/r1","move_existing":true,"preserve_recovery":true})"},
      {"relocate without an operation",
       relocate,
       {{"repo.relocate", blank}},
       {"repo.relocate"},
       "daemon returned an empty repository relocation operation"},
      {"relocation status without a record",
       relocated,
       {},
       {"repo.lifecycle_status"},
       "daemon returned an empty repository operation"},
  });
}

// One answer from the daemon is read through six methods, and each hands on a different part of
// it. The case fixes which part, so that a reader does not begin to fill a field that its port
// leaves empty.
TEST(LifecycleEchoes, StatusReadersFillWhatTheirPortReturns) {
  const std::string answer =
      R"({"operation_id":"op-1","server_id":"home","local_path":"/d","state":"error","last_error":"disk full",)"
      R"("last_error_key":"repo.import_failed","import_progress":{"files_done":2,"files_total":5,"bytes_sent":10,)"
      R"("bytes_total":40,"started_at":""}})";
  StandIn daemon(std::map<std::string, std::string>{{"repo.lifecycle_status", answer}});
  const RepositoryContractClient client = daemon.Client();
  using S = actions::LifecycleStatus;
  // The four counts of the scripted answer. The start time is not among them, because the measure
  // compared here has no use for it.
  const platform::ProgressMeasure measure{.files_done = 2, .files_total = 5, .bytes_sent = 10, .bytes_total = 40};
  const auto same = [](const S& a, const S& b) {
    // Turns a measure into a list so that two of them can be compared. None becomes an empty list,
    // which differs from a measure of four zeros, so a reader that returned zeros in place of
    // nothing would be noticed.
    const auto m = [](const std::optional<platform::ProgressMeasure>& p) {
      return p ? std::vector<int64_t>{p->files_done, p->files_total, p->bytes_sent, p->bytes_total}
               : std::vector<int64_t>{};
    };
    return a.state == b.state && a.last_error_key == b.last_error_key && a.last_error == b.last_error &&
           m(a.progress) == m(b.progress);
  };
  RepositoryCreateAdapter create(client);
  RepositoryAttachAdapter attach(client);
  RepositoryLocateAdapter locate(client);
  RepositoryRelocateAdapter relocate(client);
  // The calls are made while the table is built, one after the other, and their results are judged
  // in the loop below. State and error text come through everywhere. The key comes only with the
  // creation fault and the locate status, the measure only with the creation progress and the
  // creation fault.
  const struct {
    const char* name;
    base::Result<S> got;
    S want;
  } rows[] = {
      {"creation", create.CreationStatus(kCtx, "op-1"), {"error", "", "disk full", std::nullopt}},
      {"creation progress", create.CreationProgress(kCtx, "op-1"), {"error", "", "disk full", measure}},
      {"creation fault", create.CreationFault(kCtx, "op-1"), {"error", "repo.import_failed", "disk full", measure}},
      {"attachment", attach.AttachmentStatus(kCtx, "op-1"), {"error", "", "disk full", std::nullopt}},
      {"locate", locate.LocateStatus(kCtx, "op-1"), {"error", "repo.import_failed", "disk full", std::nullopt}},
      {"relocation", relocate.RelocationStatus(kCtx, "op-1"), {"error", "", "disk full", std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The result is read by dereferencing it on the next line, so a failed call has to stop the
    // case first.
    ASSERT_TRUE(row.got) << row.got.error().Message();
    EXPECT_TRUE(same(*row.got, row.want));
  }
  // An import that has not counted its files shows no measure.
  StandIn uncounted(std::map<std::string, std::string>{
      {"repo.lifecycle_status",
       R"({"operation_id":"op-1","server_id":"home","local_path":"/d","state":"importing",)"
       R"("import_progress":{"files_done":0,"files_total":0,"bytes_sent":0,"bytes_total":0,"started_at":""}})"}});
  // The fault reader is the one to ask here because it does pass a measure on when there is one,
  // as the table above shows. With both totals at 0 it must give none, so that no progress of 0
  // out of 0 is shown.
  base::Result<S> fault = RepositoryCreateAdapter(uncounted.Client()).CreationFault(kCtx, "op-1");
  ASSERT_TRUE(fault);
  EXPECT_FALSE(fault->progress);
}

// The two answers are held to different rules. A conversion is handed on as it came, even if it
// names another server and repository, while a shortcut is accepted only for the server and
// repository asked about and, for a change, only for the attachment named.
TEST(LifecycleEchoes, ConversionAndShortcutAnswersAreReadAsTheirScopeAllows) {
  // Spells out the three outcomes: an error, a success with no conversion to report, and a
  // conversion with its four identifying fields. The request asks about home and r1, so a reply
  // about another scope can be seen in the text.
  const Call convert = [](const RepositoryContractClient& c) -> std::string {
    auto r = RepositoryRelocateAdapter(c).WCConversion(
        kCtx, {.server_id = "home", .repo_id = "r1", .action = "begin", .source_path = "/desk/r1", .operation_id = ""});
    if (!r) return r.error().Message();
    if (!*r) return "ok:none";
    // The parts are joined by slashes and the source path begins with one, which is why the
    // expected text has two in a row: office, r2, /x and c-9 give office/r2//x/c-9.
    return "ok:" + (*r)->server_id + "/" + (*r)->repo_id + "/" + (*r)->source_path + "/" + (*r)->operation_id;
  };
  // Without a visibility the call is a read, with one it is a change. The arguments are captured
  // by value because the returned call runs later, inside RunRows.
  const auto shortcut = [](std::optional<bool> visible, std::string wc_id) -> Call {
    return [visible, wc_id](const RepositoryContractClient& c) -> std::string {
      auto r = RepositoryRelocateAdapter(c).ExplorerShortcut(kCtx, "home", "r1", visible, wc_id);
      if (!r) return r.error().Message();
      return std::string("ok:") + (r->visible ? "shown/" : "hidden/") + r->wc_id;
    };
  };
  const char* kMismatch = "Explorer shortcut response scope mismatch";
  // The visibility in the answer is fixed at true, so what differs between the rows is the scope:
  // the server, the repository or the attachment.
  const auto status = [](const char* server, const char* repo, const char* wc) {
    return std::map<std::string, std::string>{
        {"repo.explorer_shortcut", std::string(R"({"server_id":")") + server + R"(","repo_id":")" + repo +
                                       R"(","visible":true,"wc_id":")" + wc + R"("})"}};
  };
  // Example: a change sent for wc-7 and answered for wc-8 is a mismatch, since the setting landed
  // on an attachment the user was not looking at. A read has no attachment to compare and takes
  // the one it is told, but it must be told one, because a later change needs that id. For the
  // shortcut an answer without a record is a mismatch as well, whereas for the conversion it is a
  // valid "none".
  RunRows({
      {"conversion as the daemon reports it, unchecked",
       convert,
       {{"repo.wc_conversion",
         R"({"operation_id":"c-9","server_id":"office","repo_id":"r2","source_path":"/x","running":true,)"
         R"("can_begin":false,"can_retry":false,"can_rollback":false,"counters_known":false,"done":0,"total":0})"}},
       {"repo.wc_conversion"},
       "ok:office/r2//x/c-9",
       R"({"server_id":"home","repo_id":"r1","action":"begin","source_path":"/desk/r1"})",
       "r1"},
      {"no conversion reported", convert, {}, {"repo.wc_conversion"}, "ok:none"},
      {"shortcut read takes any attachment",
       shortcut(std::nullopt, ""),
       status("home", "r1", "wc-7"),
       {"repo.explorer_shortcut"},
       "ok:shown/wc-7",
       R"({"server_id":"home","repo_id":"r1"})",
       "r1"},
      {"shortcut change of the attachment seen",
       shortcut(true, "wc-7"),
       status("home", "r1", "wc-7"),
       {"repo.explorer_shortcut"},
       "ok:shown/wc-7",
       R"({"server_id":"home","repo_id":"r1","visible":true,"wc_id":"wc-7"})"},
      {"shortcut change landing on another attachment",
       shortcut(true, "wc-7"),
       status("home", "r1", "wc-8"),
       {"repo.explorer_shortcut"},
       kMismatch},
      {"shortcut of another repository",
       shortcut(std::nullopt, ""),
       status("home", "r2", "wc-7"),
       {"repo.explorer_shortcut"},
       kMismatch},
      {"shortcut of another server",
       shortcut(std::nullopt, ""),
       status("office", "r1", "wc-7"),
       {"repo.explorer_shortcut"},
       kMismatch},
      {"shortcut read naming no attachment",
       shortcut(std::nullopt, ""),
       status("home", "r1", ""),
       {"repo.explorer_shortcut"},
       kMismatch},
      {"shortcut without a record", shortcut(false, "wc-7"), {}, {"repo.explorer_shortcut"}, kMismatch},
  });
}

// Here the transport's success is not enough. The daemon can answer without an error and still
// report in the record that the work was not done, so each adapter must look at the state before
// it says ok.
TEST(LifecycleEchoes, DetachDeleteAndDumpLoadSucceedOnlyOnTheStateTheyAskedFor) {
  // The flag picks the command and with it the state that counts as done: repo.detach needs
  // "detached", repo.delete needs "deleted" or the separate mark that the server's part is
  // complete.
  const auto detach = [](bool deletion) -> Call {
    return [deletion](const RepositoryContractClient& c) {
      return Outcome(RepositoryDetachAdapter(c).DetachRepository(kCtx, "home", "r1", deletion));
    };
  };
  // Goes out as repo.detach with delete_local set. The discard flag is sent only when it is true,
  // so work that was not published is given up only if the caller says so.
  const auto local = [](bool discard) -> Call {
    return [discard](const RepositoryContractClient& c) {
      return Outcome(RepositoryDetachAdapter(c).DetachRepositoryDeletingLocal(kCtx, "home", "r1", discard));
    };
  };
  const Call load = [](const RepositoryContractClient& c) {
    return Outcome(RepositoryDumpLoadAdapter(c).LoadDump(kCtx, "home", "r1"));
  };
  // The fields each answer has in common. The second argument is pasted in before the closing
  // brace and therefore has to begin with a comma.
  const auto result = [](const std::string& command, const std::string& more) {
    return std::map<std::string, std::string>{
        {command, R"({"operation_id":"op-1","server_id":"home","repo_id":"r1","local_path":"/d")" + more + "}"}};
  };
  // When the state is not the one wanted, the daemon's last_error becomes the outcome, and only
  // without one does the adapter use its own sentence. The exception is a deletion with
  // server_delete_completed: in that row the state is "failed" and the error "cleanup failed", yet
  // the outcome is ok, because the repository is gone from the server. A deletion that ends as
  // "detached" is not confirmed, for the server may still have it. A dump load is content with
  // "queued", as it only has to be accepted.
  RunRows({
      {"detach",
       detach(false),
       result("repo.detach", R"(,"state":"detached")"),
       {"repo.detach"},
       "ok",
       R"({"server_id":"home","repo_id":"r1"})",
       "r1"},
      {"detach failed with the daemon's text",
       detach(false),
       result("repo.detach", R"(,"state":"failed","last_error":"working copy is locked")"),
       {"repo.detach"},
       "working copy is locked"},
      {"detach in another state",
       detach(false),
       result("repo.detach", R"(,"state":"queued")"),
       {"repo.detach"},
       "daemon did not complete repository detach"},
      {"detach without a record",
       detach(false),
       {},
       {"repo.detach"},
       "daemon returned an empty repository detach result"},
      {"delete completed on the server whatever the state",
       detach(true),
       result("repo.delete", R"(,"state":"failed","last_error":"cleanup failed","server_delete_completed":true)"),
       {"repo.delete"},
       "ok",
       R"({"server_id":"home","repo_id":"r1"})"},
      {"delete", detach(true), result("repo.delete", R"(,"state":"deleted")"), {"repo.delete"}, "ok"},
      {"delete refused with the daemon's text",
       detach(true),
       result("repo.delete", R"(,"state":"failed","last_error":"server refused")"),
       {"repo.delete"},
       "server refused"},
      {"delete unconfirmed",
       detach(true),
       result("repo.delete", R"(,"state":"detached")"),
       {"repo.delete"},
       "daemon did not confirm server repository deletion"},
      {"local delete",
       local(true),
       result("repo.detach", R"(,"state":"detached")"),
       {"repo.detach"},
       "ok",
       R"({"server_id":"home","repo_id":"r1","delete_local":true,"discard_unpublished":true})"},
      {"local delete keeping unpublished work",
       local(false),
       result("repo.detach", R"(,"state":"detached")"),
       {"repo.detach"},
       "ok",
       R"({"server_id":"home","repo_id":"r1","delete_local":true})"},
      {"local delete unconfirmed",
       local(false),
       result("repo.detach", R"(,"state":"attached")"),
       {"repo.detach"},
       "daemon did not confirm the detachment"},
      {"local delete failed with the daemon's text",
       local(false),
       result("repo.detach", R"(,"state":"attached","last_error":"folder is busy")"),
       {"repo.detach"},
       "folder is busy"},
      {"local delete without a record",
       local(false),
       {},
       {"repo.detach"},
       "daemon returned an empty repository detach result"},
      {"dump load with today's ignore rules and no count",
       load,
       result("repo.load_dump", R"(,"state":"queued")"),
       {"repo.load_dump"},
       "ok",
       R"({"server_id":"home","repo_id":"r1","apply_current_ignore_policy":true})",
       "r1"},
      {"dump load without a record",
       load,
       {},
       {"repo.load_dump"},
       "daemon returned an empty repository dump-load result"},
  });
}

// The user decides on a plan seen earlier, so the answer must name that same plan and the state
// that fits the choice. Otherwise the decision could be reported as taken when it was applied to
// something else or not at all.
TEST(LifecycleEchoes, DecisionsOnIntentsAndHeldCommitsNeedTheirPlanEchoed) {
  const Call plan = [](const RepositoryContractClient& c) {
    return Outcome(IntentResolverAdapter(c).PlanIntents(kCtx, "r1"));
  };
  // The plan is p-1 in every call, so a row makes a mismatch through the scripted answer alone.
  const auto apply = [](std::string choice) -> Call {
    return [choice](const RepositoryContractClient& c) {
      return Outcome(IntentResolverAdapter(c).ApplyIntents(kCtx, "r1", "p-1", choice));
    };
  };
  // Planning commits to nothing, but the plan shown must be of the repository asked about. The
  // rows answer for r2 when r1 was asked and expect a refusal.
  const Call recovery_plan = [](const RepositoryContractClient& c) {
    return Outcome(IntentResolverAdapter(c).PlanCommitRecovery(kCtx, "r1"));
  };
  const auto recover = [](std::string choice) -> Call {
    return [choice](const RepositoryContractClient& c) {
      return Outcome(IntentResolverAdapter(c).ApplyCommitRecovery(kCtx, "r1", "p-1", choice));
    };
  };
  // An answer holds the two things that are checked, the plan's id and the state. A row changes
  // one and leaves the other right, so it is clear which of them the adapter objected to.
  const auto decided = [](const std::string& command, const char* plan_id, const char* state) {
    return std::map<std::string, std::string>{
        {command, std::string(R"({"plan_id":")") + plan_id + R"(","state":")" + state + R"("})"}};
  };
  const char* kIntent = "invalid intent decision response";
  const char* kRecovery = "invalid commit recovery response";
  // The one choice whose success is a different state. It is complete only when the answer says
  // "rebuilt", where the other choice tried here is done when it is "queued".
  const char* kRebuild = "server_rebuild_preserve_local";
  // The state is judged together with the choice. For the rebuild, "rebuilt" is ok and "queued" is
  // refused; for "discard" it is the other way round, so a rebuild reported for a choice that
  // asked for none is refused too. An adapter that took either state for either choice would pass
  // two of these four rows and fail the other two. An intent decision knows only "queued", and
  // "applied" is refused.
  RunRows({
      {"intent plan of another repository",
       plan,
       {{"repo.intent.plan", R"({"plan_id":"p-1","repo_id":"r2","choice":"","expires_at":"","paths":null})"}},
       {"repo.intent.plan"},
       "invalid intent plan response",
       "",
       "r1"},
      {"intent plan without a record", plan, {}, {"repo.intent.plan"}, "invalid intent plan response"},
      {"intent decision queued",
       apply("keep_local"),
       decided("repo.intent.apply", "p-1", "queued"),
       {"repo.intent.apply"},
       "ok",
       R"({"plan_id":"p-1","choice":"keep_local"})",
       "r1"},
      {"intent decision on another plan",
       apply("keep_local"),
       decided("repo.intent.apply", "p-2", "queued"),
       {"repo.intent.apply"},
       kIntent},
      {"intent decision not queued",
       apply("keep_local"),
       decided("repo.intent.apply", "p-1", "applied"),
       {"repo.intent.apply"},
       kIntent},
      {"commit recovery plan of another repository",
       recovery_plan,
       {{"repo.commit_recovery.plan",
         R"({"plan_id":"p-1","repo_id":"r2","transaction_id":"t","choice":"","first_revision":1,"head_revision":2,)"
         R"("paths":null,"expires_at":""})"}},
       {"repo.commit_recovery.plan"},
       "invalid commit recovery plan response",
       "",
       "r1"},
      {"rebuild done",
       recover(kRebuild),
       decided("repo.commit_recovery.apply", "p-1", "rebuilt"),
       {"repo.commit_recovery.apply"},
       "ok",
       std::string(R"({"plan_id":"p-1","choice":")") + kRebuild + R"("})",
       "r1"},
      {"rebuild only queued",
       recover(kRebuild),
       decided("repo.commit_recovery.apply", "p-1", "queued"),
       {"repo.commit_recovery.apply"},
       kRecovery},
      {"another choice queued",
       recover("discard"),
       decided("repo.commit_recovery.apply", "p-1", "queued"),
       {"repo.commit_recovery.apply"},
       "ok"},
      {"another choice claiming a rebuild",
       recover("discard"),
       decided("repo.commit_recovery.apply", "p-1", "rebuilt"),
       {"repo.commit_recovery.apply"},
       kRecovery},
      {"recovery of another plan",
       recover("discard"),
       decided("repo.commit_recovery.apply", "p-2", "queued"),
       {"repo.commit_recovery.apply"},
       kRecovery},
      {"recovery without a record", recover("discard"), {}, {"repo.commit_recovery.apply"}, kRecovery},
  });
}

// The cases above look at the refusals; this one checks that an accepted plan arrives with its
// fields in the right places. The values all differ, such as revision 4 first and 9 as head, so
// two swapped fields would show.
TEST(LifecycleEchoes, PlansBecomeThePortsRecords) {
  StandIn daemon(std::map<std::string, std::string>{
      {"repo.intent.plan",
       R"({"plan_id":"p-1","repo_id":"r1","choice":"keep_local","expires_at":"2027-01-02T00:00:00Z",)"
       R"("paths":[{"path":"a.txt","operation":"modify","size":12,"sha256":"ab"},)"
       R"({"path":"b","operation":"delete"}]})"},
      {"repo.commit_recovery.plan",
       R"({"plan_id":"p-2","repo_id":"r1","transaction_id":"t-3","choice":"rebase","first_revision":4,)"
       R"("head_revision":9,"paths":["a.txt"],"expires_at":"2027-01-02T00:00:00Z","conflicts":["b"],)"
       R"("conflict_copy":"b.mine","archive":"/tmp/held.tar"})"}});
  const RepositoryContractClient client = daemon.Client();
  IntentResolverAdapter resolver(client);
  base::Result<actions::IntentResolutionPlan> plan = resolver.PlanIntents(kCtx, "r1");
  ASSERT_TRUE(plan) << plan.error().Message();
  // The deleted path comes without a size and must read as 0. The checksum and the expiry time of
  // the answer are not part of the record expected here.
  EXPECT_EQ(*plan, (actions::IntentResolutionPlan{.id = "p-1",
                                                  .repo_id = "r1",
                                                  .choice = "keep_local",
                                                  .paths = {{.path = "a.txt", .operation = "modify", .size = 12},
                                                            {.path = "b", .operation = "delete", .size = 0}}}));
  base::Result<actions::CommitRecoveryPlan> held = resolver.PlanCommitRecovery(kCtx, "r1");
  ASSERT_TRUE(held) << held.error().Message();
  // The optional fields, conflicts, conflict_copy and archive, are filled in this answer, whereas
  // the recovery plan in the rows above leaves them out.
  EXPECT_EQ(*held, (actions::CommitRecoveryPlan{.plan_id = "p-2",
                                                .repo_id = "r1",
                                                .transaction_id = "t-3",
                                                .choice = "rebase",
                                                .first_revision = 4,
                                                .head_revision = 9,
                                                .paths = {"a.txt"},
                                                .conflicts = {"b"},
                                                .conflict_copy = "b.mine",
                                                .archive = "/tmp/held.tar"}));
  // Both plans name their repository in the envelope and send nothing else.
  for (const cv1::Request& q : daemon.Requests()) {
    // With no payload, the envelope is the only place that says which repository is meant.
    EXPECT_EQ(q.repo_id, "r1") << q.command;
    // Nothing to send may be written as no text, as null or as an empty object, and any of the
    // three will do. A field of any kind would not.
    EXPECT_TRUE(q.payload.empty() || q.payload == "null" || q.payload == "{}") << q.command << ": " << q.payload;
  }
}

// A client of only the operations an adapter always uses: the optional
// ones are missing, so their adapters must refuse without sending.
class PlainClient : public RepositoryAttachClient, public RepositoryRelocateClient, public RepositoryDetachClient {
 public:
  explicit PlainClient(const RepositoryContractClient& full) : full_(full) {}
  Answer<cv1::RepoLifecycleResult> RepoLifecycleStatus(const base::Context& ctx,
                                                       const cv1::RepoLifecycleStatusPayload& p) const override {
    return full_.RepoLifecycleStatus(ctx, p);
  }
  Answer<cv1::RepoLifecycleResult> RepoAttachIntent(const base::Context& ctx,
                                                    const cv1::RepoAttachIntentPayload& p) const override {
    return full_.RepoAttachIntent(ctx, p);
  }
  Answer<cv1::RepoLifecycleResult> RepoAttachApprove(const base::Context& ctx,
                                                     const cv1::RepoAttachApprovePayload& p) const override {
    return full_.RepoAttachApprove(ctx, p);
  }
  Answer<cv1::RepoLifecycleResult> RepoRelocate(const base::Context& ctx,
                                                const cv1::RepoRelocatePayload& p) const override {
    return full_.RepoRelocate(ctx, p);
  }
  Answer<cv1::RepoLifecycleResult> RepoDetach(const base::Context& ctx,
                                              const cv1::RepoDetachPayload& p) const override {
    // An adapter without the operation for deleting the folder could still reach this plain
    // detach. It must not use it instead, as the files would then stay while the caller believed
    // them deleted.
    return full_.RepoDetach(ctx, p);
  }
  Answer<cv1::RepoLifecycleResult> RepoDelete(const base::Context& ctx,
                                              const cv1::RepoDetachPayload& p) const override {
    return full_.RepoDelete(ctx, p);
  }

 private:
  // Held by reference and not owned, so the full client has to outlive this one.
  const RepositoryContractClient& full_;
};

// Four optional operations, each asked of a client that lacks it. The adapter has to answer with
// its own sentence, since the daemon was not asked and has no refusal to pass on.
TEST(LifecycleEchoes, AnOperationTheClientLacksIsRefusedBeforeAnythingIsSent) {
  StandIn daemon;
  const RepositoryContractClient full = daemon.Client();
  const PlainClient plain(full);
  EXPECT_EQ(Outcome(RepositoryAttachAdapter(plain).CreateAnchor(kCtx, "home", "r1", "/d")),
            "daemon client cannot create Explorer anchors");
  EXPECT_EQ(
      Outcome(RepositoryRelocateAdapter(plain).WCConversion(
          kCtx, {.server_id = "home", .repo_id = "r1", .action = "begin", .source_path = "/d", .operation_id = ""})),
      "daemon does not support working-copy conversion");
  EXPECT_EQ(Outcome(RepositoryRelocateAdapter(plain).ExplorerShortcut(kCtx, "home", "r1", true, "wc-1")),
            "Explorer shortcut setting is unavailable");
  EXPECT_EQ(Outcome(RepositoryDetachAdapter(plain).DetachRepositoryDeletingLocal(kCtx, "home", "r1", false)),
            "daemon client cannot delete a detached folder");
  EXPECT_TRUE(daemon.Requests().empty());
}

// Keeps the deadline each detach and dump load was sent under (a fake: the
// contract client's use of it is its own suite's).
class DeadlineClient : public RepositoryDetachClient,
                       public RepositoryLocalDeleteClient,
                       public RepositoryDumpLoadClient {
 public:
  // Each method answers with the state its adapter takes for success, so the calls get through and
  // only the deadline is left to look at.
  Answer<cv1::RepoLifecycleResult> RepoDetach(const base::Context& ctx, const cv1::RepoDetachPayload&) const override {
    return Keep(ctx, "detached");
  }
  Answer<cv1::RepoLifecycleResult> RepoDelete(const base::Context& ctx, const cv1::RepoDetachPayload&) const override {
    return Keep(ctx, "deleted");
  }
  Answer<cv1::RepoLifecycleResult> RepoDetachDeletingLocal(const base::Context& ctx,
                                                           const cv1::RepoDetachPayload&) const override {
    return Keep(ctx, "detached");
  }
  Answer<cv1::RepoLifecycleResult> RepoLoadDump(const base::Context& ctx,
                                                const cv1::RepoLoadDumpPayload&) const override {
    return Keep(ctx, "queued");
  }
  // Mutable because the client's methods are const and yet have to record. An entry without a
  // value means that the call came with no deadline at all, which is kept apart from a wrong one.
  mutable std::vector<std::optional<base::Clock::TimePoint>> deadlines;

 private:
  // Takes the deadline from the context as the adapter passed it on, which is where the adapter's
  // own limit has to show. Only the state of the record is filled in.
  Answer<cv1::RepoLifecycleResult> Keep(const base::Context& ctx, std::string state) const {
    deadlines.push_back(ctx.Deadline());
    cv1::RepoLifecycleResult r;
    r.State = std::move(state);
    // Wrapped in an optional because an answer may also come without a record, which the adapters
    // would refuse.
    return std::optional<cv1::RepoLifecycleResult>(r);
  }
};

// Long commands get a limit from the adapter even when the caller set none, but the limit may only
// shorten the wait. It must not push back a deadline the caller already has.
TEST(LifecycleEchoes, LongCommandsRunUnderTheirOwnDeadlineAndKeepAnEarlierOne) {
  // A clock under the test's control, so that four calls made one after the other have exactly the
  // same deadline and it can be compared for equality, without a margin.
  auto clock = std::make_shared<base::FakeClock>();
  // This context has no deadline, so one that reaches the client can only come from the adapter.
  const base::Context ctx = base::Context::Background(clock);
  DeadlineClient client;
  RepositoryDetachAdapter detacher(client);
  RepositoryDumpLoadAdapter loader(client);
  // The first of four calls that cover the long commands: detach, deletion from the server, detach
  // with the local files, and dump load. Each adds one entry to the list.
  ASSERT_TRUE(detacher.DetachRepository(ctx, "home", "r1", false));
  ASSERT_TRUE(detacher.DetachRepository(ctx, "home", "r1", true));
  ASSERT_TRUE(detacher.DetachRepositoryDeletingLocal(ctx, "home", "r1", true));
  ASSERT_TRUE(loader.LoadDump(ctx, "home", "r1"));
  const std::optional<base::Clock::TimePoint> limit = clock->Now() + kLongLifecycleLimit;
  // Compares the list as a whole with four times the same limit, so a command sent twice or
  // without a limit fails as surely as a wrong time.
  EXPECT_EQ(client.deadlines, decltype(client.deadlines)(4, limit));
  // A caller who must be answered sooner keeps its own deadline.
  auto [soon, release] = base::Context::WithTimeout(ctx, std::chrono::seconds(5));
  ASSERT_TRUE(loader.LoadDump(soon, "home", "r1"));
  // Releasing the context does not touch what is compared next, as the recorded deadline is a
  // point in time and not a link to the context.
  release();
  EXPECT_EQ(client.deadlines.back(), clock->Now() + std::chrono::seconds(5));
}

// A relocator that offers nothing beyond relocation.
class PlainRelocator : public actions::RepositoryRelocator {
 public:
  base::Result<std::string> RelocateRepository(const base::Context&, const std::string&, const std::string&,
                                               const std::string&) override {
    // These methods are here only because the interface requires them. The case below looks at
    // which ports are set and does not call them.
    return base::Fail(base::Error::New("not here"));
  }
  base::Result<actions::LifecycleStatus> RelocationStatus(const base::Context&, const std::string&) override {
    return base::Fail(base::Error::New("not here"));
  }
};

// Checks the wiring alone. The client has no socket to speak to and no port is called, so the
// pointers are all that matters.
TEST(LifecycleComposition, TheControllerGetsEachPortAndTheRelocatorsOptionalOnesOnlyWhenItOffersThem) {
  LifecycleAdapters adapters(ipcclient::Client{});
  actions::Config cfg;
  adapters.Install(cfg);
  EXPECT_EQ(cfg.RepositoryCreator.get(), &adapters.create);
  EXPECT_EQ(cfg.RepositoryAttacher.get(), &adapters.attach);
  EXPECT_EQ(cfg.RepositoryLocator.get(), &adapters.locate);
  // One adapter stands behind three ports, relocation, conversion and the shortcut. The last two
  // are optional extras of the relocator, so they have to change whenever the relocator does.
  EXPECT_EQ(cfg.RepositoryRelocator.get(), &adapters.relocate);
  EXPECT_EQ(cfg.RepositoryConverter.get(), &adapters.relocate);
  EXPECT_EQ(cfg.ExplorerShortcut.get(), &adapters.relocate);
  EXPECT_EQ(cfg.RepositoryDetacher.get(), &adapters.detach);
  EXPECT_EQ(cfg.RepositoryDumpLoader.get(), &adapters.dump_load);
  EXPECT_EQ(cfg.IntentResolver.get(), &adapters.intents);
  // The controller holds them without owning them.
  EXPECT_EQ(cfg.RepositoryCreator.use_count(), 0);

  // Installed over a configuration that is already filled. The two optional ports still point to
  // the former adapter at this moment and have to be cleared, otherwise conversions and shortcut
  // changes would go on reaching a relocator that has been replaced.
  InstallRelocator(cfg, std::make_shared<PlainRelocator>());
  EXPECT_NE(cfg.RepositoryRelocator, nullptr);
  EXPECT_EQ(cfg.RepositoryConverter, nullptr);
  EXPECT_EQ(cfg.ExplorerShortcut, nullptr);
}

}  // namespace
}  // namespace tavrel::adapters
