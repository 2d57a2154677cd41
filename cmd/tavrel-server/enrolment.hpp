// enrolment.hpp: the durable records of enrolments in progress, the
// invitation tokens this server issued, and the one-time codes it sends.
//
// One enrolment per onboarding request identifier, in
// enrolments/<request id>/ (0700): enrolment.json and the worker's private
// key worker_ed25519 (0600, created exclusively). A request sent again with
// the same identifier finds its record and gets the same answer; the record
// keeps everything the answer is made of.
//
// Stages of an enrolment:
//   "awaiting_delivery"  accepted, its one-time code not yet delivered (a
//                        resent request makes a new code and tries again)
//   "awaiting_code"      the code is out; the tunnel account takes it once
//   "deploying"          a tunnel session is bound (deploy request and
//                        reconnect key recorded); the worker generates and
//                        proves the installation identity
//   "active"             the client is registered and its service
//                        repository exists
// A resume (reconnect answer) may run the worker again from "deploying" or
// "active".
//
// An enrolment still "awaiting_delivery" or "awaiting_code" when its
// lifetime ends is removed with what it made (Sweep, onboard_limits.hpp).
//
// Invitation tokens are kept only as their SHA-256 (invitations/<hash>.json);
// a token is used by one onboarding request and then refused for any other,
// unless that request's enrolment expired unused.
// One-time codes are kept only as their SHA-256 too, and cleared when used.
//
// Every read-modify-write runs under the state folder's lock; callers that
// talk to the network in between re-read the record afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/tavrel-server/state.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::server {

inline constexpr std::string_view kEnrolmentAwaitingDelivery = "awaiting_delivery";
inline constexpr std::string_view kEnrolmentAwaitingCode = "awaiting_code";
inline constexpr std::string_view kEnrolmentDeploying = "deploying";
inline constexpr std::string_view kEnrolmentActive = "active";

struct Enrolment {
  std::string OnboardingRequestID;  // canonical UUID; names the folder
  std::string Email;                // canonical; e-mail enrolments
  std::string InvitationTokenHash;  // invitation enrolments
  std::string ProposedRealmID;      // invitation enrolments
  std::string State;
  std::string OneTimeCodeHash;  // SHA-256 hex of the normalised code; empty once used
  std::string WorkerPublicKey;  // "ssh-ed25519 <base64>"
  int AssignedReversePort = 0;
  std::string OperationID;         // the deployment the worker asks for (canonical UUID)
  std::string ClientID;            // the client this enrolment makes (canonical UUID)
  std::string DeployRequestID;     // canonical; from the first tunnel session
  std::string ReconnectPublicKey;  // "ssh-ed25519 <base64>"; from the first tunnel session
  std::string ProofKey;            // the reported installation key awaiting its proof
  bool ProofSeen = false;          // the proof command ran with ProofKey
  std::string Source;              // where the request came from (OnboardSource); empty when not known
  std::string CreatedAt;           // RFC 3339; when the request was first taken; its lifetime starts there

  // Whether it still waits for its one-time code to be used.
  bool Pending() const;
};

struct InvitationRecord {
  std::string TokenHash;  // names the file
  std::string ServerID;
  std::string ServerAddress;
  std::string Email;                // where its one-time code goes; empty: the outbox
  std::string OnboardingRequestID;  // the request that used it; empty while unused
};

class EnrolmentStore {
 public:
  explicit EnrolmentStore(State state) : state_(std::move(state)) {}
  const State& state() const { return state_; }

  // The record of a request identifier (any UUID form), or nothing.
  [[nodiscard]] base::Result<std::optional<Enrolment>> Read(std::string_view request_id) const;
  // Every record, in no particular order.
  [[nodiscard]] base::Result<std::vector<Enrolment>> List() const;
  // Caller holds the lock.
  [[nodiscard]] base::Status Write(const Enrolment& e) const;
  std::filesystem::path WorkerKeyFile(std::string_view request_id) const;

  // Clears away, in this order, what killed requests left (a folder
  // without its record, a scratch name) and every pending enrolment whose
  // lifetime ended by now, with everything it made: the outbox messages of
  // its code, its invitation's binding (the invitation may be used again),
  // then its folder with record and worker key at once (renamed aside, then
  // removed), which frees its reverse port and its code. A kill at any step
  // leaves the enrolment whole or gone, and the next sweep finishes the
  // work. A pending record from before lifetimes were kept begins its
  // lifetime now. Answers the records that remain. Caller holds the lock.
  [[nodiscard]] base::Result<std::vector<Enrolment>> Sweep(base::WallTime now, std::chrono::seconds lifetime) const;

  [[nodiscard]] base::Result<std::optional<InvitationRecord>> ReadInvitation(std::string_view token_hash) const;
  // Caller holds the lock.
  [[nodiscard]] base::Status WriteInvitation(const InvitationRecord& rec) const;

 private:
  std::filesystem::path Folder(std::string_view request_id) const;
  [[nodiscard]] base::Status Remove(const Enrolment& e) const;
  State state_;
};

// A fresh one-time code: 12 characters of the RFC 4648 base32 alphabet from
// the system's secure source. The caller wipes it.
[[nodiscard]] base::Result<std::string> NewOneTimeCode();
// SHA-256 hex of an answer as a user may type it: surrounding blanks, inner
// blanks and hyphens dropped, letters upper-cased.
std::string OneTimeCodeHash(std::string_view answer);

// Delivers one message with a one-time code: through the mail command (the
// message on its standard input, "sendmail -t" style, so the recipient is
// the To header) when one is set and there is a recipient, else into the
// outbox folder as one file. The address must already be canonical.
// purpose: the line before the code, telling what the code confirms.
// Errors: "mail command failed: %w", and the file errors of the outbox.
inline constexpr std::string_view kEnrolmentCodePurpose =
    "Enter this code when Tavrel asks for it to finish connecting your computer:";
[[nodiscard]] base::Status DeliverOneTimeCode(const State& state, const Settings& settings, std::string_view to,
                                              std::string_view request_id, std::string_view code,
                                              std::string_view purpose = kEnrolmentCodePurpose);
// The code in a delivered message (the line "One-time code: ..."), or empty.
std::string OneTimeCodeIn(std::string_view message);

// A free TCP port on 127.0.0.1 that no other enrolment was given, from
// ReversePortRange of the kernel's local port range when that leaves room.
[[nodiscard]] base::Result<int> PickReversePort(const std::vector<Enrolment>& others);
// The ports reverse ports are chosen from, given the text of
// /proc/sys/net/ipv4/ip_local_port_range ("low<blank>high"): 10000 up to
// below low; {0, 0} when fewer than 1000 ports lie there. An unreadable text
// counts as the usual range from 32768.
std::pair<int, int> ReversePortRange(std::string_view local_port_range);

}  // namespace tavrel::server
