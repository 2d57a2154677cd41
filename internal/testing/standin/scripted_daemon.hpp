// scripted_daemon.hpp: a stand-in of the daemon's contract socket for the
// faults a real daemon cannot make on demand (test-only): stalls, a reply to
// another request, garbage lines, sequence gaps, a close in mid-answer. A
// script decides what each connection gets.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/signal.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/contract/v1/envelope.hpp"

namespace tavrel::testing::standin {

// Serves connections one after the other (or, concurrent, each on a thread
// of its own) until it is destroyed. Each request line is kept; the script
// answers on the connection (or not at all) and may wait for the stand-in
// to stop. The connection is closed when the script returns.
class ScriptedDaemon {
 public:
  using Script = std::function<void(int fd, const std::string& line, const base::Signal& stop)>;

  struct Options {
    // False: the script runs before anything is read and gets an empty line.
    bool read_request = true;
    // True: a connection held by its script does not keep the next one
    // waiting, as a client that listens to events while it asks needs.
    bool concurrent = false;
  };

  // Listening has begun when the constructor returns; a socket that cannot
  // be bound ends the process, since no test can go on without it.
  ScriptedDaemon(const std::filesystem::path& path, Script script, Options options);
  ScriptedDaemon(const std::filesystem::path& path, Script script, bool read_request = true)
      : ScriptedDaemon(path, std::move(script), Options{.read_request = read_request}) {}
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;
  ~ScriptedDaemon();

  int accepted() const { return accepted_.load(); }
  std::vector<std::string> lines() const;

 private:
  void Serve(base::UniqueFd c);

  Script script_;
  Options options_;
  base::UniqueFd listener_;
  base::Signal stop_;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  // The threads of concurrent connections, each with the mark it sets when
  // it is done; only the accepting thread touches the list, and joins the
  // done ones as it goes so that a long run does not pile them up.
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections_;
  std::thread thread_;
};

// Scripts and their parts.

// Decodes the request and writes what make gives for it; an undecodable
// request gets nothing.
ScriptedDaemon::Script Answer(std::function<std::string(const contract::v1::Request&)> make);
// The line of a successful answer to q.
std::string OkLine(const contract::v1::Request& q, contract::v1::RawJSON result = {});
void WaitForStop(const base::Signal& stop);
// Reads and drops what the client sends until it closes its end (true) or
// the stand-in stops (false).
bool WaitForClientClose(int fd, const base::Signal& stop);

}  // namespace tavrel::testing::standin
