// reposupervisor.hpp: the set of repository instances that should run, per
// server, and the instances themselves.
//
// The daemon hands the supervisor one server's desired list at a time (from
// that server's projection, with the projection's generation); the
// supervisor refuses stale generations, checks the whole list before it
// changes anything, and then stops, keeps or starts one instance per
// repository through the Starter it was built with. It knows nothing of
// Subversion, working copies or the contract: only keys, desired records,
// instances, generations and contexts.
//
// ManagedInstance is the standard instance: a run function on a task of its
// own under its own cancellable context, and a clean-up run once when the
// instance is stopped. Both tasks go through runtime::Go, so a daemon whose
// context carries a task lifetime waits for unfinished runs and stops.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::reposupervisor {

// One attached repository. Compared field by field, byte for byte.
struct Key {
  std::string ServerID;
  std::string RepoID;
  // "<server>/<repo>".
  std::string String() const;
  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;
};

// What should run for one repository.
struct Desired {
  reposupervisor::Key Key;
  std::string Access;  // "r" or "rw"
  std::string State;   // "initializing", "active", "disabled" or "revoked"; only "active" runs
  std::string URL;
  std::string DisplayName;
  std::string EditingPolicy;
  std::chrono::nanoseconds SessionTimeout{0};
  friend bool operator==(const Desired&, const Desired&) = default;
};

struct Event {
  reposupervisor::Key Key;
  std::string Action;  // "started" or "stopped"
  std::string Access;
};

class Instance {
 public:
  virtual ~Instance() = default;
  [[nodiscard]] virtual base::Status Stop(const base::Context& ctx) = 0;
};

class Starter {
 public:
  virtual ~Starter() = default;
  [[nodiscard]] virtual base::Result<std::shared_ptr<Instance>> Start(const base::Context& ctx,
                                                                      const Desired& desired) = 0;
};

using RunFunc = std::function<base::Status(const base::Context&)>;
using CleanupFunc = std::function<base::Status(const base::Context&)>;

class ManagedInstance : public Instance, public std::enable_shared_from_this<ManagedInstance> {
 public:
  // The first call starts the stop sequence (end the instance's context,
  // wait for the run function, run the clean-up on a context that never
  // ends); every call waits for its outcome or for the end of ctx, whichever
  // comes first. The outcome is the clean-up's error, else the run
  // function's own failure, and success when the run ended only because it
  // was cancelled. A caller that gives up leaves the stop task running.
  [[nodiscard]] base::Status Stop(const base::Context& ctx) override;

  // Private state; made only by StartManaged.
  struct State;
  explicit ManagedInstance(std::shared_ptr<State> state) : s_(std::move(state)) {}

 private:
  std::shared_ptr<State> s_;
};

// Starts run on a task under a cancellable child of parent and returns at
// once. Without run: "repository run function is required", nothing started.
[[nodiscard]] base::Result<std::shared_ptr<ManagedInstance>> StartManaged(const base::Context& parent, RunFunc run,
                                                                          CleanupFunc cleanup);

// The transition hook of an application: called with every visited desired
// entry that was not kept, after its old instance stopped and before its new
// one starts. Called with the supervisor's mutex held.
using TransitionHook = std::function<void(const Desired&)>;
// Observer of starts and stops; called with the mutex held.
using EventFunc = std::function<void(const Event&)>;

class Supervisor {
 public:
  explicit Supervisor(std::shared_ptr<Starter> starter, EventFunc on_event = {});

  // An authoritative application of a server's projection: generation must
  // be newer than the stored one, and is stored once every key was visited.
  [[nodiscard]] base::Status ApplyWithTransition(const base::Context& ctx, const std::string& server_id,
                                                 int64_t generation, const std::vector<Desired>& desired,
                                                 const TransitionHook& hook = {});
  // A locally computed re-application at exactly the stored generation.
  [[nodiscard]] base::Status ApplyLocalAttachment(const base::Context& ctx, const std::string& server_id,
                                                  int64_t generation, const std::vector<Desired>& desired,
                                                  const TransitionHook& hook = {});
  // Stops and forgets one key's instance (absent: success).
  [[nodiscard]] base::Status DetachLocal(const base::Context& ctx, const Key& key);
  // Stops and forgets every instance of one server; generations are kept.
  [[nodiscard]] base::Status SuspendServer(const base::Context& ctx, const std::string& server_id);
  // Forgets the stored generation of a server whose enrolment ended: the
  // views of its next enrolment count their generations from the start.
  void ForgetGeneration(const std::string& server_id);
  // Stops and forgets every instance; answers the first stop error.
  [[nodiscard]] base::Status Stop(const base::Context& ctx);

  // What runs now, for tests and status: the desired record of each key.
  std::map<Key, Desired> Live();
  // The stored generation of a server (0 when none).
  int64_t Generation(const std::string& server_id);

 private:
  struct live {
    Desired desired;
    std::shared_ptr<Instance> instance;
  };
  [[nodiscard]] base::Status applyLocked(const base::Context& ctx, const std::string& server_id, int64_t generation,
                                         const std::vector<Desired>& desired, const TransitionHook& hook, bool local);
  void notify(const Key& key, const std::string& action, const std::string& access);

  std::mutex mu_;
  std::shared_ptr<Starter> starter_;
  std::map<std::string, int64_t> generation_;
  std::map<Key, live> live_;
  EventFunc onEvent_;
};

}  // namespace tavrel::reposupervisor
