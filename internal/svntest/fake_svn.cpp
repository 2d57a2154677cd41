// fake_svn.cpp: the test side of tavrel-fake-svn: its path, scripts and log.
#include "internal/svntest/fake_svn.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "pkg/base/format.hpp"
#include "pkg/base/hex.hpp"

#ifndef TAVREL_FAKE_SVN_BIN
#error "TAVREL_FAKE_SVN_BIN must name the built tavrel-fake-svn"
#endif

namespace tavrel::svntest {
namespace {

// Prepares a script for the fake executable and turns the log of its runs into one record per
// invocation. SetScript has to come before the first run, as it creates the folder and drops the
// old counter and log; Env then points the process at the same script and log paths. ReadFakeLog
// folds the start, stdin and exit lines of a call into one FakeCall, decoding the stdin bytes from
// hex on the way.
base::Result<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return base::Fail("odd hex length");
  auto out = base::DecodeHex(hex);
  if (!out) return base::Fail("bad hex digit");
  return std::move(*out);
}

base::Status WriteText(const std::filesystem::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so the check below also sees a write that fails only then.
  f.close();
  if (!f) return base::Fail(base::Sprintf("write %s: failed", p));
  return base::Ok();
}

}  // namespace

std::filesystem::path FakeSvnBinary() { return TAVREL_FAKE_SVN_BIN; }

base::Result<std::vector<FakeCall>> ReadFakeLog(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(log, ec)) return std::vector<FakeCall>{};
    return base::Fail(base::Sprintf("read %s: cannot open", log));
  }
  // Keyed by call number, since lines of parallel invocations may interleave; the map also gives
  // the sorted result. Lines for calls 2, 1, 2 end up as two records, 1 first.
  std::map<int, FakeCall> calls;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    // Broken JSON, a missing key and a wrong type throw here and come back as a failure with the
    // line number.
    try {
      auto j = nlohmann::json::parse(line);
      int call = j.at("call").get<int>();
      FakeCall& c = calls[call];
      c.call = call;
      const std::string event = j.at("event").get<std::string>();
      if (event == "start") {
        c.argv = j.at("argv").get<std::vector<std::string>>();
        c.env = j.at("env").get<std::map<std::string, std::string>>();
        c.cwd = j.at("cwd").get<std::string>();
      } else if (event == "stdin") {
        auto bytes = FromHex(j.at("hex").get<std::string>());
        if (!bytes) return base::Fail(base::Sprintf("%s:%d: %s", log, number, bytes.error().Message()));
        // Each read action logs its own line, so the bytes are joined in file order.
        c.stdin_data += *bytes;
      } else if (event == "exit") {
        c.exit_code = j.at("code").get<int>();
      } else {
        return base::Fail(base::Sprintf("%s:%d: unknown event %q", log, number, event));
      }
    } catch (const std::exception& e) {
      return base::Fail(base::Sprintf("%s:%d: %s", log, number, e.what()));
    }
  }
  std::vector<FakeCall> out;
  for (auto& [n, c] : calls) out.push_back(std::move(c));
  return out;
}

base::Status FakeSvn::SetScript(std::string_view text) const {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return base::Fail(base::Sprintf("create %s: %s", dir_, ec.message()));
  std::filesystem::remove(script().string() + ".calls", ec);
  std::filesystem::remove(log(), ec);
  return WriteText(script(), text);
}

std::vector<std::string> FakeSvn::Env() const {
  return {std::string(kFakeSvnScriptEnv) + "=" + script().string(), std::string(kFakeSvnLogEnv) + "=" + log().string()};
}

}  // namespace tavrel::svntest
