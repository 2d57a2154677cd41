// time_machine.cpp: the time machine window's service: the repositories it
// offers, its focus and the daemon calls behind the page.
#include "internal/gui/windows/time_machine.hpp"

#include <algorithm>
#include <mutex>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::windows {

namespace cv1 = contract::v1;
using base::json::Value;

namespace {

// The first of two texts that is not blank; the second otherwise.
const std::string& FirstNonBlank(const std::string& a, const std::string& b) {
  // Only the test trims: the chosen text is returned with its spaces. The result refers to one of
  // the arguments, so a caller that passes a temporary must copy it within the same expression.
  return base::TrimSpace(a).empty() ? b : a;
}

}  // namespace

// The context event and the page's Context call both send this record, so the page reads one shape
// from either.
Value TimeMachineContext::ToJson() const {
  return Value{{"server_id", ServerID}, {"repo_id", RepoID}, {"sequence", Sequence}};
}

Value TimeMachineRepository::ToJson() const {
  Value v{{"server_id", ServerID}, {"server_name", ServerName}, {"repo_id", RepoID}, {"name", Name}};
  // The key is left out, not sent empty, so the page can test for its presence.
  if (!LocalPath.empty()) v["local_path"] = LocalPath;
  return v;
}

// Works from the dashboard alone, without a daemon call. Both Open and Resolve check against this
// list, so a change to its filter also changes which repositories can be focused and read, not
// just which are shown.
std::vector<TimeMachineRepository> OfferedHistoryRepositories(const TimeMachineDashboard& d) {
  std::vector<TimeMachineRepository> out;
  const bool history = std::ranges::find(d.Capabilities, kHistoryCapability) != d.Capabilities.end();
  // A lost connection, stale data or a missing capability empties the whole list, even when the
  // dashboard still holds repositories.
  if (!d.Connected || d.Stale || !history) return out;
  auto server_label = [&](const std::string& id) -> std::string {
    for (const auto& s : d.Servers) {
      if (s.ID == id) return FirstNonBlank(s.DisplayName, s.ID);
    }
    // An unknown server gives an empty label, which the row below replaces with the server id.
    return {};
  };
  for (const auto& r : d.Repositories) {
    // All three must hold for a row: owned, no purpose set and its server not deleted. A shared
    // repository, for example, fails the first test.
    if (r.Ownership != "owned" || !r.Purpose.empty() || r.ServerDeleted) continue;
    // FirstNonBlank may return a reference to the temporary label; the row copies it before this
    // statement ends, so it must not be split into a stored reference.
    out.push_back({.ServerID = r.ServerID,
                   .ServerName = FirstNonBlank(server_label(r.ServerID), r.ServerID),
                   .RepoID = r.ID,
                   .Name = FirstNonBlank(r.DisplayName, r.ID),
                   .LocalPath = r.LocalPath});
  }
  // Server names compare by exact case and repository names without it, so under one server
  // "alpha" comes before "Beta". Names that differ only in case, such as "Docs" and "docs", count
  // as equal and keep the dashboard's order, which is why the sort is stable.
  std::ranges::stable_sort(out, [](const TimeMachineRepository& a, const TimeMachineRepository& b) {
    if (a.ServerName != b.ServerName) return a.ServerName < b.ServerName;
    return base::ToLower(a.Name) < base::ToLower(b.Name);
  });
  return out;
}

// --- the contract -------------------------------------------------------------

base::Result<cv1::RepoHistorySnapshot> ContractTimeMachine::Resolve(const base::Context& ctx,
                                                                    const cv1::RepoHistoryResolvePayload& p) {
  // These adapters hand the client's result on unchanged, errors included;
  // TimeMachineService::call turns errors into page messages.
  return client_.HistoryResolve(ctx, p);
}
base::Result<cv1::RepoHistoryCommitsResult> ContractTimeMachine::Commits(const base::Context& ctx,
                                                                         const cv1::RepoHistoryCommitsPayload& p) {
  return client_.HistoryCommits(ctx, p);
}
base::Result<cv1::RepoHistoryChangesResult> ContractTimeMachine::Changes(const base::Context& ctx,
                                                                         const cv1::RepoHistoryChangesPayload& p) {
  return client_.HistoryChanges(ctx, p);
}
base::Result<cv1::RepoHistoryListResult> ContractTimeMachine::List(const base::Context& ctx,
                                                                   const cv1::RepoHistoryListPayload& p) {
  return client_.HistoryList(ctx, p);
}
base::Result<cv1::RepoHistoryDensityResult> ContractTimeMachine::Density(const base::Context& ctx,
                                                                         const cv1::RepoHistoryDensityPayload& p) {
  return client_.HistoryDensity(ctx, p);
}
base::Result<cv1::RepoHistoryOperation> ContractTimeMachine::Fetch(const base::Context& ctx,
                                                                   const cv1::RepoHistoryFetchPayload& p) {
  return client_.HistoryFetch(ctx, p);
}
base::Result<cv1::RepoHistoryOperation> ContractTimeMachine::OperationState(const base::Context& ctx,
                                                                            const std::string& id) {
  // The contract wants a record even for a lone id, so this and the next two calls wrap it.
  return client_.HistoryOperation(ctx, cv1::RepoHistoryOperationPayload{.OperationID = id});
}
base::Result<cv1::RepoHistoryOperation> ContractTimeMachine::Confirm(const base::Context& ctx, const std::string& id) {
  return client_.HistoryConfirm(ctx, cv1::RepoHistoryOperationPayload{.OperationID = id});
}
base::Result<cv1::RepoHistoryOperation> ContractTimeMachine::Cancel(const base::Context& ctx, const std::string& id) {
  return client_.HistoryCancel(ctx, cv1::RepoHistoryOperationPayload{.OperationID = id});
}

// --- the window ---------------------------------------------------------------

void TimeMachineService::AttachEmitter(Emitter* emitter) {
  // The lock covers the pointer, not the object behind it: Open uses the emitter after unlocking,
  // so it must outlive any Open in progress.
  std::unique_lock lock(mu_);
  emitter_ = emitter;
}

void TimeMachineService::AttachPresentation(std::function<void()> show, std::function<void()> hide) {
  std::unique_lock lock(mu_);
  // Either hook may be empty; Open and Close then skip it.
  show_ = std::move(show);
  hide_ = std::move(hide);
}

void TimeMachineService::AttachPicker(platform::FolderPicker* picker) {
  std::unique_lock lock(mu_);
  picker_ = picker;
}

// An empty repo_id opens the window without choosing a repository and skips the check. A
// repository that is not offered fails before anything changes: the focus, its sequence and the
// window stay as they were.
base::Status TimeMachineService::Open(const std::string& server_id, const std::string& repo_id) {
  if (!repo_id.empty()) {
    const auto rows = Repositories();
    const bool offered = std::ranges::any_of(
        rows, [&](const TimeMachineRepository& r) { return r.ServerID == server_id && r.RepoID == repo_id; });
    if (!offered) return base::Fail(std::string(kNotOfferedByTimeMachine));
  }
  Emitter* emitter = nullptr;
  std::function<void()> show;
  TimeMachineContext focus;
  {
    std::unique_lock lock(mu_);
    // The sequence grows by one on every accepted Open, so a repeated request for the same
    // repository still differs from the last: sequence 3 becomes 4 with equal ids. Reading and
    // replacing it under one exclusive lock keeps two concurrent calls from getting the same
    // number.
    focus_ = TimeMachineContext{.ServerID = server_id, .RepoID = repo_id, .Sequence = focus_.Sequence + 1};
    focus = focus_;
    emitter = emitter_;
    show = show_;
  }
  // The event and the hook run unlocked on copies, so either may call back into Context or Close
  // without a deadlock. The new focus goes out before the window shows, and Context gives the same
  // focus to a page that missed the event.
  if (emitter != nullptr) emitter->Emit(kTimeMachineContextEvent, focus.ToJson());
  if (show) show();
  return base::Ok();
}

std::vector<TimeMachineRepository> TimeMachineService::Repositories() const {
  return OfferedHistoryRepositories(host_.Dashboard());
}

TimeMachineContext TimeMachineService::Context() const {
  std::shared_lock lock(mu_);
  return focus_;
}

// Only hides the window. The focus and its sequence stay, so the next Open counts on from them.
void TimeMachineService::Close() {
  std::function<void()> hide;
  {
    std::shared_lock lock(mu_);
    hide = hide_;
  }
  if (hide) hide();
}

base::Error TimeMachineService::message(std::string_view code, std::string_view key) const {
  return base::Error::New(host_.Render(code, key));
}

// The page never sees the underlying error's text: a daemon refusal reads as
// its catalogue message, anything else as the one read failure.
base::Error TimeMachineService::failure(const base::Error& err) const {
  if (const auto* refused = base::As<ipcclient::ResponseError>(err)) {
    return message(refused->body.code, refused->body.message_key);
  }
  return message("HISTORY-1001", "history.read_failed");
}

// The shared path of the daemon calls: take a display call from the host, run fn under a time
// limit, and replace an error by its page message. If the host refuses the display call, fn does
// not run and the host's own error is returned.
template <class R>
base::Result<R> TimeMachineService::call(const std::function<base::Result<R>(const base::Context&)>& fn) {
  TAVREL_TRY(host_.BeginDisplayCall());
  // Set up only after BeginDisplayCall succeeded, so each begin has one end on every return path.
  // Scope exits run in reverse order: the context is cancelled first, then the display call ends.
  base::ScopeExit finish([&] { host_.EndDisplayCall(); });
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kTimeMachineCallLimit);
  base::ScopeExit release([&] { cancel(); });
  base::Result<R> got = fn(ctx);
  if (!got) return base::Fail(failure(got.error()));
  return got;
}

// The list is read afresh, so a repository that left it after the page was drawn is refused
// without a daemon call. Commits, Changes, List and Density are addressed by a snapshot id, so the
// check by server and repository sits here.
base::Result<cv1::RepoHistorySnapshot> TimeMachineService::Resolve(const cv1::RepoHistoryResolvePayload& p) {
  const auto rows = Repositories();
  const bool offered = std::ranges::any_of(
      rows, [&](const TimeMachineRepository& r) { return r.ServerID == p.ServerID && r.RepoID == p.RepoID; });
  if (!offered) return base::Fail(message("HISTORY-2001", "history.forbidden"));
  return call<cv1::RepoHistorySnapshot>([&](const base::Context& ctx) { return daemon_.Resolve(ctx, p); });
}

base::Result<cv1::RepoHistoryCommitsResult> TimeMachineService::Commits(const cv1::RepoHistoryCommitsPayload& p) {
  return call<cv1::RepoHistoryCommitsResult>([&](const base::Context& ctx) { return daemon_.Commits(ctx, p); });
}

base::Result<cv1::RepoHistoryChangesResult> TimeMachineService::Changes(const cv1::RepoHistoryChangesPayload& p) {
  return call<cv1::RepoHistoryChangesResult>([&](const base::Context& ctx) { return daemon_.Changes(ctx, p); });
}

base::Result<cv1::RepoHistoryListResult> TimeMachineService::List(const cv1::RepoHistoryListPayload& p) {
  return call<cv1::RepoHistoryListResult>([&](const base::Context& ctx) { return daemon_.List(ctx, p); });
}

base::Result<cv1::RepoHistoryDensityResult> TimeMachineService::Density(const cv1::RepoHistoryDensityPayload& p) {
  // A copy is sent with both range ends blanked, so whatever a caller puts in From or To does not
  // reach the daemon. The bucket size, offset and cursor pass unchanged.
  cv1::RepoHistoryDensityPayload sent = p;
  sent.From.clear();
  sent.To.clear();
  return call<cv1::RepoHistoryDensityResult>([&](const base::Context& ctx) { return daemon_.Density(ctx, sent); });
}

// Does not use call, since it waits for a person and not the daemon: it has its own limit,
// kTimeMachinePickLimit, but holds a display call in the same way.
base::Result<std::string> TimeMachineService::ChooseDestination() {
  TAVREL_TRY(host_.BeginDisplayCall());
  base::ScopeExit finish([&] { host_.EndDisplayCall(); });
  platform::FolderPicker* picker = nullptr;
  {
    // Only the pointer is read under the lock. Holding it while the picker is open would block
    // Open and the attach methods until the user has chosen.
    std::shared_lock lock(mu_);
    picker = picker_;
  }
  if (picker == nullptr) {
    return base::Fail(host_.Text("timeMachine.pickerUnavailable", "Wybór folderu jest niedostępny"));
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kTimeMachinePickLimit);
  base::ScopeExit release([&] { cancel(); });
  const platform::PickFolderRequest request{
      .title = host_.Text("timeMachine.chooseDestination", "Wybierz folder, w którym powstanie kopia"),
      .initial_dir = host_.HomeFolder()};
  base::Result<platform::PickFolderResult> picked = picker->PickFolder(ctx, request);
  if (!picked) return base::Fail(picked.error());
  // Backing out is a success with an empty text, so the page must take an empty path as no choice
  // and not as a folder.
  if (picked->cancelled) return std::string();
  return picked->path;
}

// A destination is a POSIX absolute path; a relative one never reaches the
// daemon, whose own checks (an existing folder, outside every working copy,
// room for the copy) decide the rest.
base::Result<cv1::RepoHistoryOperation> TimeMachineService::Fetch(const cv1::RepoHistoryFetchPayload& p) {
  if (!base::IsAbsPath(p.DestinationParent)) {
    return base::Fail(message("HISTORY-2005", "history.destination_refused"));
  }
  return call<cv1::RepoHistoryOperation>([&](const base::Context& ctx) { return daemon_.Fetch(ctx, p); });
}

// The three operation calls pass the id on as given, even an empty one, and leave its judgement to
// the daemon.
base::Result<cv1::RepoHistoryOperation> TimeMachineService::Operation(const std::string& id) {
  return call<cv1::RepoHistoryOperation>([&](const base::Context& ctx) { return daemon_.OperationState(ctx, id); });
}

base::Result<cv1::RepoHistoryOperation> TimeMachineService::Confirm(const std::string& id) {
  return call<cv1::RepoHistoryOperation>([&](const base::Context& ctx) { return daemon_.Confirm(ctx, id); });
}

base::Result<cv1::RepoHistoryOperation> TimeMachineService::Cancel(const std::string& id) {
  return call<cv1::RepoHistoryOperation>([&](const base::Context& ctx) { return daemon_.Cancel(ctx, id); });
}

// --- the page's calls -----------------------------------------------------------

namespace {

constexpr std::string_view kService = "TimeMachineService";

// The positional arguments of a call as texts; an integer's place is left
// empty for IntegerArg to read.
base::Result<std::vector<std::string>> Texts(std::string_view method, const Value& args, size_t count) {
  // The count must match exactly; extra arguments are refused as well as missing ones. The callers
  // then index the result, and IntegerArg the array, without a further bounds check.
  if (!args.is_array() || args.size() != count) {
    return base::Fail(std::string(method) + ": want " + std::to_string(count) + " arguments");
  }
  std::vector<std::string> out;
  for (const Value& a : args) {
    if (a.is_string()) {
      out.push_back(a.get<std::string>());
    } else if (a.is_number_integer()) {
      // The empty entry keeps later positions aligned: for Changes, ["s1", 7, "c"] gives "s1", ""
      // and "c", so the cursor is still at 2 while IntegerArg reads the 7 from the original array.
      out.push_back({});
    } else {
      return base::Fail(std::string(method) + ": arguments must be texts or integers");
    }
  }
  return out;
}

// Call it after Texts has accepted the same array: the index itself is not checked here.
base::Result<int64_t> IntegerArg(std::string_view method, const Value& args, size_t at) {
  if (!args[at].is_number_integer()) return base::Fail(std::string(method) + ": argument must be an integer");
  return args[at].get<int64_t>();
}

template <class R>
base::Result<Value> Answer(base::Result<R> got) {
  // An error passes through with its text as it is, since the service methods have already worded
  // it for the page.
  if (!got) return base::Fail(got.error());
  return cv1::ToJSON(*got);
}

}  // namespace

// Lists the calls open to the page under their names, with arguments by position. The handlers
// capture this service, so it must outlive them.
std::vector<NamedPageMethod> TimeMachineService::PageMethods() {
  auto method = [](std::string name, PageMethod fn) {
    return NamedPageMethod{std::string(kService), std::move(name), std::move(fn)};
  };
  // Builds the handler for the methods that take one operation id and differ only in the member
  // called. The handler keeps name as a view, so pass a literal or other text that lives as long.
  auto by_operation = [this](std::string_view name, auto member) {
    return [this, name, member](const Value& args) -> base::Result<Value> {
      auto a = TAVREL_TRY(Texts(name, args, 1));
      return Answer((this->*member)(a[0]));
    };
  };
  return {
      method("Repositories",
             [this](const Value&) -> base::Result<Value> {
               // Starts as an array so that having nothing to offer still answers with an empty
               // list.
               Value rows = Value::array();
               for (const auto& r : Repositories()) rows.push_back(r.ToJson());
               return rows;
             }),
      method("Context", [this](const Value&) -> base::Result<Value> { return Context().ToJson(); }),
      method("Resolve",
             [this](const Value& args) -> base::Result<Value> {
               // The position alone gives an argument its meaning, so the page's order must stay
               // server, repository, moment, boundary.
               auto a = TAVREL_TRY(Texts("Resolve", args, 4));
               return Answer(Resolve({.ServerID = a[0], .RepoID = a[1], .MomentUTC = a[2], .Boundary = a[3]}));
             }),
      method("Commits",
             [this](const Value& args) -> base::Result<Value> {
               auto a = TAVREL_TRY(Texts("Commits", args, 4));
               return Answer(Commits({.SnapshotID = a[0], .From = a[1], .To = a[2], .Cursor = a[3]}));
             }),
      method("Changes",
             [this](const Value& args) -> base::Result<Value> {
               auto a = TAVREL_TRY(Texts("Changes", args, 3));
               // a[1] is only the empty placeholder; the number has to come from args. A text such
               // as "7" gets past Texts but is refused here.
               const int64_t revision = TAVREL_TRY(IntegerArg("Changes", args, 1));
               return Answer(Changes({.SnapshotID = a[0], .Revision = revision, .Cursor = a[2]}));
             }),
      method("List",
             [this](const Value& args) -> base::Result<Value> {
               auto a = TAVREL_TRY(Texts("List", args, 3));
               return Answer(List({.SnapshotID = a[0], .Path = a[1], .Cursor = a[2]}));
             }),
      method("Density",
             [this](const Value& args) -> base::Result<Value> {
               auto a = TAVREL_TRY(Texts("Density", args, 4));
               // Places 1 and 2 are the integers: ["s1", 24, 120, ""] asks for buckets of 24 hours
               // at an offset of 120 minutes, from an empty cursor.
               const int64_t hours = TAVREL_TRY(IntegerArg("Density", args, 1));
               const int64_t offset = TAVREL_TRY(IntegerArg("Density", args, 2));
               return Answer(Density({.SnapshotID = a[0],
                                      .BucketHours = static_cast<int>(hours),
                                      .UTCOffsetMinutes = static_cast<int>(offset),
                                      .Cursor = a[3]}));
             }),
      method("ChooseDestination",
             [this](const Value&) -> base::Result<Value> { return Value(TAVREL_TRY(ChooseDestination())); }),
      method("Fetch",
             [this](const Value& args) -> base::Result<Value> {
               // Takes one record with named fields in place of positional texts; a record that
               // does not parse ends the call before the destination is looked at.
               const Value* record = TAVREL_TRY(OneRecordArg("Fetch", args));
               cv1::RepoHistoryFetchPayload p;
               TAVREL_TRY(cv1::FromJSON(*record, p));
               return Answer(Fetch(p));
             }),
      method("Operation", by_operation("Operation", &TimeMachineService::Operation)),
      method("Confirm", by_operation("Confirm", &TimeMachineService::Confirm)),
      method("Cancel", by_operation("Cancel", &TimeMachineService::Cancel)),
      method("Close",
             [this](const Value&) -> base::Result<Value> {
               Close();
               // Closing has no result of its own, so the page gets null as its success.
               return Value(nullptr);
             }),
  };
}

}  // namespace tavrel::windows
