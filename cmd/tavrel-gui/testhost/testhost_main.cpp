// tavrel-gui-testhost: the real bridge and daemon session without a window,
// for the page tests. Page messages come in as JSON lines on standard input
// and their answers, and the bridge's page events, go out as JSON lines on
// standard output; the program ends at the end of its input.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "cmd/tavrel-gui/native_texts.hpp"
#include "cmd/tavrel-gui/session_files.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/flags.hpp"
#include "pkg/base/json.hpp"
#include "pkg/messagerender/domain_catalogues.hpp"

namespace {

using tavrel::base::json::Value;

// One line per message, written whole and flushed at once.
class Lines {
 public:
  void Write(const Value& v) {
    std::string text = tavrel::base::json::Encode(v) + "\n";
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

// The page's end of the events: every event is taken, none cancelled.
class LineEmitter final : public tavrel::gui::SnapshotEmitter {
 public:
  explicit LineEmitter(Lines& out) : out_(out) {}
  bool Emit(std::string_view event, const Value& data) override {
    Value line = Value::object();
    line["event"] = std::string(event);
    line["data"] = data;
    out_.Write(line);
    return false;
  }

 private:
  Lines& out_;
};

// An intent as its line shows it: every field, snake_case, empty ones left
// out.
Value intentJson(const tavrel::tray::Intent& i) {
  Value v = Value::object();
  auto put = [&v](const char* name, const std::string& value) {
    if (!value.empty()) v[name] = value;
  };
  put("action_id", i.ActionID);
  put("kind", i.Kind);
  put("notice_id", i.NoticeID);
  put("repo_id", i.RepoID);
  put("server_id", i.ServerID);
  put("reservation_id", i.ReservationID);
  put("lock_release_request_id", i.LockReleaseRequestID);
  put("recovery_operation_id", i.RecoveryOperationID);
  put("channel_id", i.ChannelID);
  if (!i.ChannelIDs.empty()) v["channel_ids"] = i.ChannelIDs;
  put("path", i.Path);
  return v;
}

Value answer(const Value& id, const tavrel::base::Result<Value>& result) {
  Value line = Value::object();
  line["id"] = id;
  if (result) {
    line["result"] = *result;
  } else {
    line["error"] = result.error().Message();
  }
  return line;
}

// One page message: a call by identifier or a page event.
Value handle(tavrel::gui::GUIService& service, const tavrel::gui::PageCalls& calls, std::string_view text) {
  auto decoded = tavrel::base::json::Decode(text, {.max_bytes = 4 << 20, .reject_duplicate_keys = true});
  if (!decoded) return answer(nullptr, tavrel::base::Fail(decoded.error()));
  const Value& msg = *decoded;
  if (!msg.is_object()) return answer(nullptr, tavrel::base::Fail("a message must be a JSON object"));
  Value id = msg.contains("id") ? msg["id"] : Value(nullptr);
  if (msg.contains("call")) {
    const Value& call = msg["call"];
    if (!call.is_number_unsigned() || call.get<uint64_t>() > UINT32_MAX) {
      return answer(id, tavrel::base::Fail("call must be a 32-bit identifier"));
    }
    Value args = msg.contains("args") ? msg["args"] : Value::array();
    return answer(id, calls.Dispatch(static_cast<uint32_t>(call.get<uint64_t>()), args));
  }
  if (msg.contains("event")) {
    if (!msg["event"].is_string()) return answer(id, tavrel::base::Fail("event must be a name"));
    if (msg["event"].get<std::string>() == tavrel::gui::kNativeLanguageEvent) {
      service.OnNativeLanguage(msg.contains("data") ? msg["data"] : Value(nullptr));
    }
    return answer(id, Value(nullptr));
  }
  return answer(id, tavrel::base::Fail("a message holds a call or an event"));
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  std::string activation_state;
  std::string locales;
  int test_intents = 0;
  tavrel::base::FlagSet flags("tavrel-gui-testhost");
  flags.String("socket", &socket, "the daemon's contract socket");
  flags.String("activation-state", &activation_state, "the folder of the client profiles");
  // The pages' own catalogues, so that the page's language report switches
  // the host's texts and the daemon's wording as in the program.
  locales = TAVREL_GUI_LOCALES;
  flags.String("locales", &locales, "the pages' locale folder");
  flags.Int("test-intents", &test_intents, "1: attach an intents queue and write each intent taken as a line");
  auto outcome = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!outcome.ok || socket.empty() || activation_state.empty()) {
    std::cerr << (outcome.ok ? "tavrel-gui-testhost: --socket and --activation-state are required\n"
                             : flags.Report(outcome));
    return outcome.help ? 0 : 2;
  }

  tavrel::ipcclient::Client client;
  client.socket_path = socket;
  client.client_id = std::string(tavrel::ipcclient::kGUIClientID);
  auto files = tavrel::gui::OpenSessionFiles(activation_state);
  for (const auto& problem : files.Problems) std::cerr << "tavrel-gui: " << problem << "\n";

  auto service = tavrel::gui::NewGUIServiceWithProjection(
      client, {.Mirror = files.Mirror, .OfflineActivations = std::move(files.OfflineActivations)});
  auto catalogues = std::make_shared<tavrel::messagerender::DomainCatalogues>(client);
  service->SetDomainCatalogues(catalogues);
  auto loaded = tavrel::gui::NativeTexts::Load(locales);
  if (!loaded.status) {
    std::cerr << "tavrel-gui: native GUI catalogue unavailable: " << loaded.status.error().Message() << "\n";
  }
  service->SetPresentationLanguage(loaded.texts);
  catalogues->Use("en");

  Lines out;
  LineEmitter emitter(out);
  service->AttachEmitter(&emitter);
  tavrel::gui::PageCalls calls(*service);

  auto [ctx, cancel] = tavrel::base::Context::WithCancel(tavrel::base::Context::Background());
  std::thread run([&service, ctx = ctx] {
    auto status = service->Run(ctx);
    if (!status) std::cerr << "tavrel-gui: " << status.error().Message() << "\n";
  });
  // The test's consumer of the intents: takes each one as it comes.
  std::thread consumer;
  if (test_intents == 1) {
    auto intents = std::make_shared<tavrel::gui::IntentQueue>(tavrel::gui::kIntentQueueCapacity);
    service->AttachActions(intents);
    consumer = std::thread([intents, &out, ctx = ctx] {
      for (;;) {
        auto got = intents->Receive(ctx);
        if (!got || !*got) return;
        Value line = Value::object();
        line["intent"] = intentJson(**got);
        out.Write(line);
      }
    });
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    out.Write(handle(*service, calls, line));
  }
  cancel();
  run.join();
  if (consumer.joinable()) consumer.join();
  service->AttachEmitter(nullptr);
  return 0;
}
