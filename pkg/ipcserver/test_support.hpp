// test_support.hpp: a raw contract connection, an event subscriber read as
// raw lines and a server in a temporary folder, for the tests of this
// package and of the daemon's wiring.
#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contractwire/wire.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/socket_server.hpp"

namespace tavrel::ipcserver::testsupport {

namespace cv1 = contract::v1;

inline contractwire::Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// A connection that writes and reads lines by hand.
struct Raw {
  base::UniqueFd fd;
  std::unique_ptr<contractwire::LineReader> reader;

  explicit Raw(const std::filesystem::path& path) {
    auto c = contractwire::Dial(path, std::chrono::seconds(2));
    if (!c) ADD_FAILURE() << c.error().Message();
    if (c) fd = std::move(*c);
    reader = std::make_unique<contractwire::LineReader>(fd.get(), 4096, 64 << 20);
  }
  bool Send(std::string_view bytes) {
    return contractwire::WriteAll(fd.get(), bytes, In(std::chrono::seconds(5))).has_value();
  }
  // The next line, or nullopt when the stream ended, failed or stayed
  // silent for the wait.
  std::optional<std::string> Line(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto l = reader->Next(In(wait));
    if (!l || !*l) return std::nullopt;
    return **l;
  }
  // True when the daemon closed the connection (no further line).
  bool Closed(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto l = reader->Next(In(wait));
    return l.has_value() && !l->has_value();
  }
};

// One event as it crossed the socket; payload is the raw JSON text of the
// member, empty when the member is absent (so null and absent stay apart).
struct SeenEvent {
  std::string type;
  std::string repo_id;
  std::string payload;
  bool operator==(const SeenEvent&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const SeenEvent& s) {
  return os << "{" << s.type << " " << s.repo_id << " " << s.payload << "}";
}

// The event emitted after the action under test, so that reading up to it
// tells "no event" without a time-out.
inline constexpr char kEventMarker[] = "test.marker";

// A request as a handler receives it, for the tests that call handlers
// without a socket between.
inline cv1::Request RequestOf(std::string command, std::string id, std::string payload = "") {
  return cv1::Request{.protocol = std::string(cv1::kProtocol),
                      .request_id = std::move(id),
                      .client_id = "test",
                      .command = std::move(command),
                      .repo_id = "",
                      .payload = std::move(payload)};
}

inline std::string RequestLine(std::string_view command, std::string_view id = "r1") {
  return cv1::EncodeRequest(RequestOf(std::string(command), std::string(id))) + "\n";
}

// A subscriber on the real socket at sock, read as raw lines; null (after
// a reported failure) when the subscription was not accepted.
inline std::unique_ptr<Raw> Subscribe(const std::filesystem::path& sock) {
  auto raw = std::make_unique<Raw>(sock);
  if (!raw->Send(RequestLine("events.subscribe", "sub"))) {
    ADD_FAILURE() << "events.subscribe was not sent";
    return nullptr;
  }
  auto ok = raw->Line();
  if (!ok.has_value() || ok->find(R"("status":"ok")") == std::string::npos) {
    ADD_FAILURE() << "events.subscribe was not accepted: " << ok.value_or("(no answer)");
    return nullptr;
  }
  return raw;
}

// Every event server emitted to the subscriber since the last call, in
// order: emits the marker and reads up to it.
inline std::vector<SeenEvent> EventsUpToMarker(Server& server, Raw& raw) {
  server.NewRepoEvent("", kEventMarker);
  std::vector<SeenEvent> out;
  for (;;) {
    auto line = raw.Line();
    if (!line) {
      ADD_FAILURE() << "event stream ended";
      return out;
    }
    auto v = base::json::Decode(*line);
    if (!v) {
      ADD_FAILURE() << v.error().Message();
      return out;
    }
    const std::string type = v->value("type", "");
    if (type == kEventMarker) return out;
    std::string payload = v->contains("payload") ? base::json::Encode((*v)["payload"]) : "";
    out.push_back(SeenEvent{type, v->value("repo_id", ""), payload});
  }
}

// Answers every command with its own name as the result's "command".
inline cv1::Response EchoHandler(const cv1::Request& req) {
  base::json::Value v = {{"command", req.command}};
  return cv1::OkResponse(req.request_id, base::json::Encode(v));
}

inline SocketOptions EchoOptions(const std::filesystem::path& sock) {
  SocketOptions o;
  o.socket_path = sock;
  o.handler = EchoHandler;
  return o;
}

inline ipcclient::Client ClientOf(const std::filesystem::path& sock) {
  return ipcclient::Client{.socket_path = sock, .timeout = std::chrono::seconds(2), .client_id = "test"};
}

// A daemon serving its real dispatcher on a socket in a temporary folder, on
// a fake clock.
struct ServedDaemon : ::testing::Test {
  tavrel::testing::TempDir tmp;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  Server daemon{tmp / "d.sock", clock};

  void SetUp() override {
    auto st = daemon.Start(ctx);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  void TearDown() override { daemon.Stop(); }

  cv1::Response Ask(std::string_view command, std::string_view repo_id = "", cv1::RawJSON payload = {}) {
    // Answers over large logs take a while under the sanitizers on a busy
    // machine: a generous time-out, unlike the connection tests.
    auto client = ClientOf(tmp / "d.sock");
    client.timeout = std::chrono::seconds(60);
    auto r = client.Exchange(ctx, command, repo_id, std::move(payload));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : cv1::Response{};
  }
};

inline cv1::ErrorBody ErrBody(std::string code, std::string key, std::string severity, std::string hint,
                              std::map<std::string, std::string> details = {}) {
  return cv1::ErrorBody{.code = std::move(code),
                        .severity = std::move(severity),
                        .hint = std::move(hint),
                        .message_key = std::move(key),
                        .details = std::move(details)};
}

}  // namespace tavrel::ipcserver::testsupport
