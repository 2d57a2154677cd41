// activator.hpp: the enrolment of this desktop client with a server, carried
// out by the daemon.
//
// The user pastes an invitation; Begin decodes it and asks the daemon to
// begin; the user then types the one-time code the server mailed and Finish
// asks the daemon to finish. Enrolments the daemon holds as begun are listed
// by Pending and taken up again by Resume. The activator shows no dialogs
// (the action controller prompts) and keeps no state between calls: the
// daemon holds the enrolment and is told the state folder every time. It is
// immutable after construction and may be used from several tasks at once.
//
// Every per-server path is built through clientprofile::ServerDir, so an
// identifier that would not name exactly one folder of the state folder
// (which may come from the daemon's own list of pending enrolments) fails
// the step with ServerDir's error before anything is sent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::clientactivation {

namespace cv1 = contract::v1;

// One server being activated.
struct ActivationTarget {
  std::string ServerID;
  std::string Address;
  friend bool operator==(const ActivationTarget&, const ActivationTarget&) = default;
};

// What an activation yields.
struct ActivationResult {
  std::string RealmID;
  std::string RealmAlias;
  friend bool operator==(const ActivationResult&, const ActivationResult&) = default;
};

// The daemon's side of an activation. An answer without a result is
// nullopt.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<std::optional<cv1::ActivationCommandResult>> ActivationBegin(
      const base::Context& ctx, const cv1::ActivationBeginPayload& payload) const = 0;
  virtual base::Result<std::optional<cv1::ActivationCommandResult>> ActivationFinish(
      const base::Context& ctx, const cv1::ActivationFinishPayload& payload) const = 0;
  virtual base::Result<std::optional<cv1::ActivationPendingResult>> ActivationPending(
      const base::Context& ctx, const cv1::ActivationPendingPayload& payload) const = 0;
  virtual base::Result<std::optional<cv1::ActivationCommandResult>> ActivationResume(
      const base::Context& ctx, const cv1::ActivationResumePayload& payload) const = 0;
};

// The contract client as the activator's Client.
std::shared_ptr<const Client> ContractClient(ipcclient::Client client);

// Called with the step ("finish") and the error of a failed step.
using FailureReporter = std::function<void(std::string_view step, const base::Error& err)>;

// The program's reporter: the failure as one line of the operation journal
// under the scope "activation".
FailureReporter JournalReporter();

// Errors of the activator's own.
inline constexpr std::string_view kNotConfigured = "profil aktywacji nie jest skonfigurowany";
inline constexpr std::string_view kEmptyResult = "daemon returned an empty activation result";
inline constexpr std::string_view kEmptyInventory = "daemon returned an empty activation inventory";

// How long each step may take; a shorter deadline of the caller's wins.
inline constexpr std::chrono::seconds kPendingLimit{5};
inline constexpr std::chrono::seconds kBeginLimit{20};
inline constexpr std::chrono::minutes kFinishLimit{30};
inline constexpr std::chrono::minutes kResumeLimit{30};

// The known-hosts file name inside a server's profile folder.
inline constexpr std::string_view kKnownHostsFile = "known_hosts";

class Activator {
 public:
  // root: the activation state folder (the program's activation-state
  // option); it is cleaned here.
  Activator(std::shared_ptr<const Client> client, std::filesystem::path root);

  // Decodes the invitation (its error returned as is) and asks the daemon to
  // begin with it; the invitation's server.
  [[nodiscard]] base::Result<ActivationTarget> Begin(const base::Context& ctx, std::string_view invitation) const;
  // Asks the daemon to finish with the one-time code. The activator's copy of
  // the code is wiped before Finish returns, whatever happened; the caller's
  // buffer is the caller's. A daemon failure goes to the reporter.
  [[nodiscard]] base::Result<ActivationResult> Finish(const base::Context& ctx, const ActivationTarget& target,
                                                      std::string_view code) const;
  // The enrolments the daemon holds as begun, in its order.
  [[nodiscard]] base::Result<std::vector<ActivationTarget>> Pending(const base::Context& ctx) const;
  // Takes a begun enrolment up again.
  [[nodiscard]] base::Result<ActivationResult> Resume(const base::Context& ctx, const ActivationTarget& target) const;

  // The same activator with its failure reporter set.
  [[nodiscard]] Activator WithFailureReporter(FailureReporter report) const;

  // The known-hosts path named for a server: known_hosts in its profile
  // folder. Errors: ServerDir's.
  [[nodiscard]] base::Result<std::string> KnownHostsPath(std::string_view server_id) const;

  // For tests: the buffer Finish copied the code into, after its last call
  // on this thread.
  static const std::string& LastCodeCopyForTest();

 private:
  [[nodiscard]] base::Status Validate(std::string_view server_id, std::string_view address) const;

  std::shared_ptr<const Client> client_;
  std::filesystem::path root_;
  FailureReporter report_;
};

}  // namespace tavrel::clientactivation
