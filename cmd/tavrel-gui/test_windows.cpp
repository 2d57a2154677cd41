// test_windows.cpp: test-only: the steps of the windows switch.
#include "cmd/tavrel-gui/test_windows.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/signal.hpp"

// The ports' records read by their members' names, absent members left as
// they are. Test-only: the switch's file is the test's own.
namespace tavrel::platform {
// The conversions sit in the namespace of the records because the library finds them by the
// record's type. A key that names no member is ignored, so a misspelled name leaves that member at
// its default, while a known member with a value of the wrong type throws. A record held in
// another's list stands before its holder, so its conversion is declared by the time the holder's
// needs it.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FolderProblem, kind, path, since, code, reason, remedy, holder, more)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PublicShareSummary, can_resend, public_url, state_key, channel_id,
                                                address, state, source_root, recipients, password, revision)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PublicShareDialogRequest, text_key, title, text, server_id, repo_id,
                                                repository_name, focus_channel_id, direct_entry, shares)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(RealmGrantRecipient, realm_id, alias, access, state)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(RealmGrantDialogRequest, text_key, title, text, recipients)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(UploadChannelSummary, state_key, channel_id, address, state, recipients,
                                                require_otp)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(UploadChannelDialogRequest, can_manage_invitations, direct_entry,
                                                server_id, repo_id, repository_name, text_key, title, text, channels)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(QuarantineItem, upload_id, original_name, av_verdict, size,
                                                remaining_hours)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(QuarantineDialogRequest, text_key, text_prefix, title, text, server_id,
                                                repo_id, repository_name, items, direct_entry)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ShelfItem, upload_id, repo_path, original_name, size, revision,
                                                accepted_at)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ShelfDialogRequest, can_import, text_key, text_prefix, title, text,
                                                server_id, repo_id, repository_name, channel_id, shelf_name, items,
                                                direct_entry)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SettingsFolder, state_key, access_key, editing_key, last_commit_at,
                                                can_fold_inactive, id, name, local_path, state, access, editing,
                                                can_manage_grants, can_set_editing_policy, lock_required,
                                                can_manage_public_shares, can_manage_upload_channels,
                                                can_review_quarantine, can_browse_history, can_connect, can_detach,
                                                can_delete, conversion_error, conversion_recovery_path)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SettingsServer, id, name, address, realm, client_id,
                                                can_set_realm_visibility, can_set_realm_branding, can_claim_realm_alias,
                                                can_pair_mobile, can_add_folder, can_set_session_timeout,
                                                session_timeout_min, folders)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SettingsDialogRequest, text_key, title, text, focus_repo_id, servers)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ConfirmRequest, presentation_key, presentation_args, title, text,
                                                confirm_text, cancel_text)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PromptTextRequest, multiline, max_length, presentation_key,
                                                presentation_args, title, text, label, placeholder, default_value,
                                                secret)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(InfoRequest, presentation_key, presentation_args, title, text)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ChoiceOption, value, label)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ChoiceRequest, presentation_key, presentation_args, title, text,
                                                options, default_value, confirm_text, cancel_text)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ProgressRequest, presentation_key, presentation_args, title, text)
}  // namespace tavrel::platform

namespace tavrel::gui {

namespace {

using base::json::Value;
using Plain = nlohmann::json;

// Holds for one awaited file, not for the run: each wait, and each file of a follow, starts the
// five minutes anew.
constexpr auto kAwaitLimit = std::chrono::minutes(5);

// Callers name R themselves, since it can't be deduced from a lambda passed as a std::function.
// The json function is called only when there is a value.
template <class R>
Value resultOf(const base::Result<R>& r, const std::function<Value(const R&)>& json) {
  if (!r) return Value{{"error", r.error().Message()}};
  return Value{{"result", json(*r)}};
}

// The port's call with the step's request, as a JSON answer.
Value callPort(const base::Context& ctx, const TestWindowPorts& p, const std::string& port, const Plain& request) {
  using namespace platform;
  // Each branch asks for the name and for the port itself, so a port left null falls through to
  // the error at the end, as an unknown name does.
  if (port == "settings" && p.settings) {
    return resultOf<SettingsDialogResult>(
        p.settings->ShowSettings(ctx, request.get<SettingsDialogRequest>()), [](const auto& r) {
          return Value{{"action", r.action}, {"repo_id", r.repo_id}, {"repo_ids", r.repo_ids}};
        });
  }
  if (port == "public_shares" && p.shares) {
    return resultOf<PublicShareDialogResult>(p.shares->ShowPublicShares(ctx, request.get<PublicShareDialogRequest>()),
                                             [](const auto& r) {
                                               // The answer's "id" is whatever the dialog acts on:
                                               // channel_id here and for upload channels, realm_id
                                               // for grants, upload_id for quarantine and shelf.
                                               return Value{{"action", r.action}, {"id", r.channel_id}};
                                             });
  }
  if (port == "realm_grants" && p.grants) {
    return resultOf<RealmGrantDialogResult>(p.grants->ShowRealmGrants(ctx, request.get<RealmGrantDialogRequest>()),
                                            [](const auto& r) {
                                              return Value{{"action", r.action}, {"id", r.realm_id}};
                                            });
  }
  if (port == "upload_channels" && p.uploads) {
    return resultOf<UploadChannelDialogResult>(
        p.uploads->ShowUploadChannels(ctx, request.get<UploadChannelDialogRequest>()), [](const auto& r) {
          return Value{{"action", r.action}, {"id", r.channel_id}};
        });
  }
  if (port == "quarantine" && p.quarantine) {
    return resultOf<QuarantineDialogResult>(p.quarantine->ShowQuarantine(ctx, request.get<QuarantineDialogRequest>()),
                                            [](const auto& r) {
                                              return Value{{"action", r.action}, {"id", r.upload_id}};
                                            });
  }
  if (port == "shelf" && p.shelf) {
    return resultOf<ShelfDialogResult>(p.shelf->ShowShelf(ctx, request.get<ShelfDialogRequest>()), [](const auto& r) {
      return Value{{"action", r.action}, {"id", r.upload_id}};
    });
  }
  if (port == "confirm" && p.prompter) {
    // A refusal is an answer, not an error: resultOf tests whether the call succeeded, not the
    // bool inside, so a "no" comes out as {"result":false}.
    return resultOf<bool>(p.prompter->Confirm(ctx, request.get<ConfirmRequest>()),
                          [](const bool& r) { return Value(r); });
  }
  if (port == "text" && p.prompter) {
    return resultOf<PromptTextResult>(p.prompter->PromptText(ctx, request.get<PromptTextRequest>()), [](const auto& r) {
      return Value{{"value", r.value}, {"cancelled", r.cancelled}};
    });
  }
  if (port == "info" && p.prompter) {
    base::Status st = p.prompter->ShowInfo(ctx, request.get<InfoRequest>());
    // A Status carries no value, so success is written as a null result; the test tells the
    // outcomes apart by which key is present.
    return st ? Value{{"result", nullptr}} : Value{{"error", st.error().Message()}};
  }
  if (port == "choice" && p.chooser) {
    return resultOf<ChoiceResult>(p.chooser->ChooseOne(ctx, request.get<ChoiceRequest>()), [](const auto& r) {
      return Value{{"value", r.value}, {"chosen", r.chosen}};
    });
  }
  if (port == "history" && p.history) {
    // Read key by key, with an empty string for an absent one; the request is an object even when
    // the step gave none, which value() needs.
    const HistoryOpenRequest open{.server_id = request.value("server_id", std::string()),
                                  .repo_id = request.value("repo_id", std::string())};
    base::Status st = p.history->OpenHistory(ctx, open);
    return st ? Value{{"result", nullptr}} : Value{{"error", st.error().Message()}};
  }
  if (port == "journal" && p.journal) {
    // The step's request is not read for this port.
    base::Status st = p.journal->ShowJournal(ctx, {});
    return st ? Value{{"result", nullptr}} : Value{{"error", st.error().Message()}};
  }
  if (port == "pair_mobile" && p.pair_mobile) {
    base::Status st = p.pair_mobile(ctx, request.value("server_id", std::string()));
    return st ? Value{{"result", nullptr}} : Value{{"error", st.error().Message()}};
  }
  return Value{{"error", "no such port: " + port}};
}

bool awaitFile(const base::Context& ctx, const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + kAwaitLimit;
  std::error_code ec;
  // Looks before testing the context or the limit, so a file already there succeeds at once. With
  // ec a failed look does not throw; it counts as not there yet and the polling goes on.
  while (!std::filesystem::exists(path, ec)) {
    if (ctx.IsDone() || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The wall time in milliseconds, as the pages' Date.now() counts it.
int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The script is parsed with one JSON library and the ports take the other's values, so the data
// crosses as text. Text that the second one can't decode becomes null.
Value plainToValue(const Plain& v) {
  base::Result<Value> got = base::json::Decode(v.dump());
  return got ? *got : Value(nullptr);
}

}  // namespace

namespace {

// The steps of one file, run in order; an open waits for the previous open's
// call to return, as the controller opens a window after the answer of the
// one before.
class StepRunner {
 public:
  // The signal starts out fired, so the first open has nothing to wait for. Both arguments are
  // kept by reference and have to outlive the runner.
  StepRunner(const base::Context& ctx, const TestWindowPorts& ports) : ctx_(ctx), ports_(ports) { previous_.Fire(); }
  StepRunner(const StepRunner&) = delete;
  StepRunner& operator=(const StepRunner&) = delete;
  // The last open's task still reads ports: they go when this returns. Its
  // call ends with the application's context at the latest.
  ~StepRunner() {
    // Waits on the background context because a wait on ctx_ could give up while the task still
    // uses ports. The last signal is enough: each open waited for the one before it, so no earlier
    // task can still be running.
    base::IgnoreError(base::Wait(base::Context::Background(), {&previous_}),
                      "a background wait ends only by its signal");
  }

  // False once the steps are to end (the context ended, a wait gave up).
  bool Run(const Plain& s) {
    // Counts from 1 and includes steps that open nothing. If a follow is step 2, its 1.json is
    // step 3; the file that ends it is not counted.
    ++step_;
    if (ctx_.IsDone()) return false;
    // The first key found decides, so a step with both "open" and "show" only opens. A missing
    // request becomes an empty object, which leaves the record at its defaults.
    if (s.contains("open")) return open(s.at("open").get<std::string>(), s.value("request", Plain::object()));
    if (s.contains("await_file")) return awaitFile(ctx_, s.at("await_file").get<std::string>());
    if (s.contains("follow")) return follow(s.at("follow").get<std::string>());
    if (s.contains("show")) {
      // Called unchecked, as are emit, report and go, so these four have to be set; the other
      // ports may be left empty.
      ports_.show(s.at("show").get<std::string>());
    } else if (s.contains("emit")) {
      ports_.emit(s.at("emit").get<std::string>(), s.at("event").get<std::string>(),
                  plainToValue(s.value("data", Plain())));
    } else if (s.contains("progress") && ports_.progress) {
      base::Result<platform::CloseProgress> close =
          ports_.progress->ShowProgress(ctx_, s.at("progress").get<platform::ProgressRequest>());
      // Only items that did open are numbered: if the first fails and the second opens,
      // {"close_progress":1} closes the second.
      if (close) opened_.push_back(*close);
    } else if (s.contains("close_progress")) {
      const size_t n = s.at("close_progress").get<size_t>();
      // N counts from 1, and a number outside the list is ignored. The closer stays in the list
      // after the call, so later numbers don't shift.
      if (n >= 1 && n <= opened_.size()) opened_[n - 1]();
    }
    return true;
  }

 private:
  // Returns once the task is started, not when the window closes, so the steps after it can act on
  // the open window.
  bool open(const std::string& port, const Plain& request) {
    // On giving up, previous_ is left as it was, so the destructor still waits for the task that
    // is running.
    if (!base::Wait(ctx_, {&previous_})) return false;
    base::Signal done;
    // A new signal for each open, since the old one has fired and would hold nobody back. The task
    // fires done, and the next open or the destructor waits for it through previous_.
    previous_ = done;
    // The task outlives this call and, in a follow, the parsed step too, so port, request and the
    // step number are copied. Only ports is a reference, kept valid by the destructor's wait.
    ports_.go("test window " + port, [&ports = ports_, port, request, step = step_, done](const base::Context& c) {
      ports.report("tavrel:test.window-open", Value{{"step", step}, {"port", port}, {"at", wallMs()}});
      Value answer;
      // A request that doesn't fit its record throws here. Caught, it becomes the answer's error
      // and the task still reaches Fire, without which the next open and the destructor would go
      // on waiting.
      try {
        answer = callPort(c, ports, port, request);
      } catch (const std::exception& e) {
        answer = Value{{"error", e.what()}};
      }
      answer["step"] = step;
      answer["port"] = port;
      ports.report("tavrel:test.window-result", answer);
      // Has to come last: once it fires, the runner may be destroyed and ports may go with it.
      done.Fire();
    });
    return true;
  }

  // The steps the test writes as it goes, one a file: DIR/1.json, DIR/2.json
  // and on, each run once it exists, until one is {"end":true}. They count
  // as steps of their own after this one.
  bool follow(const std::string& dir) {
    // The file number is separate from step_ and starts at 1 in each follow.
    for (int n = 1;; ++n) {
      const std::string file = (std::filesystem::path(dir) / (std::to_string(n) + ".json")).string();
      if (!awaitFile(ctx_, file)) return false;
      base::Result<std::string> text = base::ReadFileLimited(file, 1 << 20);
      if (!text) {
        ports_.report("tavrel:test.window-error", Value{{"error", text.error().Message()}});
        return false;
      }
      // Malformed text throws past this method to RunTestWindows, which reports it and ends the
      // whole run, not just this follow.
      const Plain s = Plain::parse(*text);
      // Ends only the follow: true lets the steps after it in the outer file go on.
      if (s.value("end", false)) return true;
      // A followed file may itself hold a follow; a false from any depth ends the run.
      if (!Run(s)) return false;
    }
  }

  const base::Context& ctx_;
  const TestWindowPorts& ports_;
  base::Signal previous_;
  int step_ = 0;
  // The closers in the order their items opened.
  std::vector<platform::CloseProgress> opened_;
};

}  // namespace

// Runs the steps on the caller's thread and returns only after the last opened window's call has
// returned as well.
void RunTestWindows(const base::Context& ctx, const std::string& path, const TestWindowPorts& ports) {
  base::Result<std::string> text = base::ReadFileLimited(path, 1 << 20);
  if (!text) return ports.report("tavrel:test.window-error", Value{{"error", text.error().Message()}});
  // Stands outside the try so that a bad step is reported at once; inside it, the destructor would
  // first wait for the window still open.
  StepRunner runner(ctx, ports);
  try {
    // The whole file is parsed before the first step, so a syntax error runs nothing, while a step
    // that lacks a needed key throws only when it is reached, after the earlier ones ran.
    const Plain doc = Plain::parse(*text);
    for (const Plain& s : doc.at("steps")) {
      // A wait that gave up or an ended context stops the run here without a report.
      if (!runner.Run(s)) break;
    }
  } catch (const std::exception& e) {
    ports.report("tavrel:test.window-error", Value{{"error", e.what()}});
  }
}

}  // namespace tavrel::gui
