/*
 * Keeps the server's enrolment and invitation records as JSON files and supplies what a new
 * enrolment needs: a one-time code, its delivery and a reverse port. Enrolments pass through Read
 * and Write, whose decoder and encoder must agree, so a field added to one side must be added to
 * the other. Sweep walks the enrolment folders, drops leftovers and expired records, and relies on
 * Remove to undo an enrolment step by step. The store has no cache: the files are the shared
 * state, and writers must hold the state folder's lock.
 */
#include "cmd/tavrel-server/enrolment.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "cmd/tavrel-server/server_util.hpp"
#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/identity.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {

namespace {

namespace fs = std::filesystem;
using base::json::Value;

constexpr std::string_view kEnrolmentSchema = "tavrel-server.enrolment/v1";
constexpr std::string_view kInvitationSchema = "tavrel-server.invitation/v1";
constexpr size_t kRecordCap = 1 << 20;
// Accepts lower-case hex only, so a hash has one spelling and one file name, and a text that
// passes can hold no slash or dot when it becomes part of a path.
bool IsHex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Turns file bytes into a record and checks it; file serves only to name the record in errors.
// Keys that EncodeEnrolment leaves out when empty are read as optional here and come back as empty
// strings, so a record survives the round trip.
base::Result<Enrolment> DecodeEnrolment(std::string_view bytes, const std::string& file) {
  auto v = TAVREL_TRY_WRAP(base::json::Decode(bytes, {.max_bytes = kRecordCap}), file);
  base::json::ObjectReader r(v, file);
  if (TAVREL_TRY(r.String("schema")) != kEnrolmentSchema)
    return base::Fail(base::Errorf("%s: unsupported schema", file));
  Enrolment e;
  const auto opt = [&](std::string_view key) -> base::Result<std::string> {
    return TAVREL_TRY(r.OptionalString(key)).value_or("");
  };
  e.OnboardingRequestID = TAVREL_TRY(r.String("onboarding_request_id"));
  e.Email = TAVREL_TRY(opt("email"));
  e.InvitationTokenHash = TAVREL_TRY(opt("invitation_token_hash"));
  e.ProposedRealmID = TAVREL_TRY(opt("proposed_realm_id"));
  e.State = TAVREL_TRY(r.String("state"));
  e.OneTimeCodeHash = TAVREL_TRY(opt("one_time_code_hash"));
  e.WorkerPublicKey = TAVREL_TRY(r.String("worker_public_key"));
  e.AssignedReversePort = static_cast<int>(TAVREL_TRY(r.Int("assigned_reverse_port")));
  e.OperationID = TAVREL_TRY(r.String("operation_id"));
  e.ClientID = TAVREL_TRY(r.String("client_id"));
  e.DeployRequestID = TAVREL_TRY(opt("deploy_request_id"));
  e.ReconnectPublicKey = TAVREL_TRY(opt("reconnect_public_key"));
  e.ProofKey = TAVREL_TRY(opt("proof_key"));
  e.ProofSeen = TAVREL_TRY(r.OptionalBool("proof_seen")).value_or(false);
  e.Source = TAVREL_TRY(opt("source_address"));
  e.CreatedAt = TAVREL_TRY(opt("created_at"));
  TAVREL_TRY(r.Finish(true));
  // A missing time is let through because Sweep fills it in for pending records; a present one
  // must parse here, so that Sweep's own parse of it later does not fail halfway through the
  // folder.
  if (!e.CreatedAt.empty()) TAVREL_TRY_WRAP(base::ParseRFC3339(e.CreatedAt), file);
  // The identifiers name folders and repositories: a record edited by hand
  // must not lead anywhere else.
  TAVREL_TRY_WRAP(control::v1::CanonicalUUID("onboarding_request_id", e.OnboardingRequestID), file);
  TAVREL_TRY_WRAP(control::v1::CanonicalUUID("operation_id", e.OperationID), file);
  TAVREL_TRY_WRAP(control::v1::CanonicalUUID("client_id", e.ClientID), file);
  // Zero is what an Enrolment holds before a port is assigned, so a record written too early is
  // refused when read.
  if (e.AssignedReversePort < 1 || e.AssignedReversePort > 65535)
    return base::Fail(base::Errorf("%s: assigned_reverse_port is invalid", file));
  return e;
}

std::string EncodeEnrolment(const Enrolment& e) {
  Value v = Value::object();
  v["schema"] = kEnrolmentSchema;
  v["onboarding_request_id"] = e.OnboardingRequestID;
  // Leaves out empty values, the counterpart of opt in DecodeEnrolment; keys set directly are the
  // ones the decoder requires.
  const auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) v[key] = value;
  };
  put("email", e.Email);
  put("invitation_token_hash", e.InvitationTokenHash);
  put("proposed_realm_id", e.ProposedRealmID);
  v["state"] = e.State;
  put("one_time_code_hash", e.OneTimeCodeHash);
  v["worker_public_key"] = e.WorkerPublicKey;
  v["assigned_reverse_port"] = e.AssignedReversePort;
  v["operation_id"] = e.OperationID;
  v["client_id"] = e.ClientID;
  put("deploy_request_id", e.DeployRequestID);
  put("reconnect_public_key", e.ReconnectPublicKey);
  put("proof_key", e.ProofKey);
  if (e.ProofSeen) v["proof_seen"] = true;
  put("source_address", e.Source);
  put("created_at", e.CreatedAt);
  return base::json::Encode(v, detail::kFileLayout);
}

// Whether an outbox message carries a code of this request: its name is
// "<time>-<request id>-<random>.eml" (DeliverOneTimeCode).
bool MessageOf(const fs::path& message, std::string_view request_id) {
  const std::string name = message.filename().string();
  // The hyphens on both sides make the identifier count only as a whole field of the name. The
  // comparison is case-sensitive, so it finds messages whose request identifier was spelled as in
  // the record.
  return name.ends_with(".eml") && name.find("-" + std::string(request_id) + "-") != std::string::npos;
}

}  // namespace

bool Enrolment::Pending() const { return State == kEnrolmentAwaitingDelivery || State == kEnrolmentAwaitingCode; }

// Joins the text unchecked; Read and Write pass the canonical form, so one request has one folder
// however its identifier was spelled.
fs::path EnrolmentStore::Folder(std::string_view request_id) const {
  return state_.enrolments_dir() / std::string(request_id);
}

fs::path EnrolmentStore::WorkerKeyFile(std::string_view request_id) const {
  return Folder(request_id) / "worker_ed25519";
}

base::Result<std::optional<Enrolment>> EnrolmentStore::Read(std::string_view request_id) const {
  const std::string id = TAVREL_TRY(control::v1::CanonicalUUID("onboarding_request_id", request_id));
  const fs::path file = Folder(id) / "enrolment.json";
  auto bytes = base::ReadFileLimited(file, kRecordCap);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::optional<Enrolment>();
    return base::Fail(bytes.error());
  }
  Enrolment e = TAVREL_TRY(DecodeEnrolment(*bytes, file.string()));
  if (e.OnboardingRequestID != id) return base::Fail(base::Errorf("%s: record of another request", file.string()));
  return std::optional<Enrolment>(std::move(e));
}

// One unreadable record, or an entry whose name is no UUID, fails the whole listing; a folder
// without enrolment.json is skipped silently.
base::Result<std::vector<Enrolment>> EnrolmentStore::List() const {
  std::vector<Enrolment> out;
  std::error_code ec;
  if (!fs::exists(state_.enrolments_dir(), ec)) return out;
  for (const auto& entry : fs::directory_iterator(state_.enrolments_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    // Scratch names of exclusive creation start with a dot.
    if (name.starts_with(".")) continue;
    auto e = TAVREL_TRY(Read(name));
    if (e) out.push_back(std::move(*e));
  }
  if (ec) return base::Fail(base::ErrnoError("list", state_.enrolments_dir().string(), ec.value()));
  return out;
}

// The folder goes last because its record is what leads a later sweep back here: after a kill at
// an earlier step the messages and the invitation are simply gone through again.
base::Status EnrolmentStore::Remove(const Enrolment& e) const {
  const std::string& id = e.OnboardingRequestID;
  std::error_code ec;
  if (fs::exists(state_.outbox_dir(), ec)) {
    for (const auto& entry : fs::directory_iterator(state_.outbox_dir(), ec)) {
      if (MessageOf(entry.path(), id)) TAVREL_TRY(detail::RemoveAll(entry.path()));
    }
    if (ec) return base::Fail(base::ErrnoError("list", state_.outbox_dir().string(), ec.value()));
  }
  if (!e.InvitationTokenHash.empty()) {
    auto inv = TAVREL_TRY(ReadInvitation(e.InvitationTokenHash));
    // After a kill the invitation may already be free, or bound to a newer request, and that
    // binding must stay.
    if (inv && inv->OnboardingRequestID == id) {
      inv->OnboardingRequestID.clear();
      TAVREL_TRY(WriteInvitation(*inv));
    }
  }
  // Record and worker key go in one rename; the scratch name is one the
  // listing skips and the next sweep clears should this one be killed.
  const fs::path aside = state_.enrolments_dir() / (".removed-" + id);
  // A scratch folder left under the same name would make the rename fail, as a directory cannot
  // replace one that is not empty.
  TAVREL_TRY(detail::RemoveAll(aside));
  fs::rename(Folder(id), aside, ec);
  if (ec) return base::Fail(base::ErrnoError("rename", Folder(id).string(), ec.value()));
  TAVREL_TRY(base::SyncDir(state_.enrolments_dir()));
  return detail::RemoveAll(aside);
}

base::Result<std::vector<Enrolment>> EnrolmentStore::Sweep(base::WallTime now, std::chrono::seconds lifetime) const {
  std::vector<Enrolment> kept;
  std::error_code ec;
  if (!fs::exists(state_.enrolments_dir(), ec)) return kept;
  // The names are collected first since the loop below deletes and renames inside this very
  // folder, and a directory iterator need not cope with that.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(state_.enrolments_dir(), ec)) entries.push_back(entry.path());
  if (ec) return base::Fail(base::ErrnoError("list", state_.enrolments_dir().string(), ec.value()));
  for (const fs::path& path : entries) {
    const std::string name = path.filename().string();
    // Every writer holds the lock, as this sweep does: a scratch name or a
    // worker key without its record is what a killed request left.
    if (name.starts_with(".")) {
      TAVREL_TRY(detail::RemoveAll(path));
      continue;
    }
    std::optional<Enrolment> e = TAVREL_TRY(Read(name));
    // A folder without a record is deleted with any worker key in it, so a request must write its
    // record before it gives up the lock.
    if (!e) {
      TAVREL_TRY(detail::RemoveAll(path));
      continue;
    }
    // The stamp is written back at once; if it stayed in memory, each sweep would start the
    // lifetime anew and the record would not expire.
    if (e->Pending() && e->CreatedAt.empty()) {
      e->CreatedAt = base::FormatRFC3339Nano(now);
      TAVREL_TRY(Write(*e));
    }
    // The end itself counts as expired: with a lifetime of 3600 seconds, a record from 12:00:00 is
    // kept at 12:59:59 and removed at 13:00:00.
    if (e->Pending() && TAVREL_TRY(base::ParseRFC3339(e->CreatedAt)).time + lifetime <= now) {
      TAVREL_TRY(Remove(*e));
      continue;
    }
    kept.push_back(std::move(*e));
  }
  return kept;
}

// The folder gets the canonical name but the file keeps e's own spelling, and Read refuses a
// record where the two differ, so the identifier must already be canonical in e.
base::Status EnrolmentStore::Write(const Enrolment& e) const {
  const std::string id = TAVREL_TRY(control::v1::CanonicalUUID("onboarding_request_id", e.OnboardingRequestID));
  TAVREL_TRY(base::MakeDirs(state_.enrolments_dir(), 0700));
  TAVREL_TRY(base::MakeDirs(Folder(id), 0700));
  return base::WriteFileAtomic(Folder(id) / "enrolment.json", EncodeEnrolment(e), {.mode = 0600});
}

base::Result<std::optional<InvitationRecord>> EnrolmentStore::ReadInvitation(std::string_view token_hash) const {
  if (!IsHex64(token_hash)) return std::optional<InvitationRecord>();
  const fs::path file = state_.invitations_dir() / (std::string(token_hash) + ".json");
  auto bytes = base::ReadFileLimited(file, kRecordCap);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::optional<InvitationRecord>();
    return base::Fail(bytes.error());
  }
  auto v = TAVREL_TRY_WRAP(base::json::Decode(*bytes, {.max_bytes = kRecordCap}), file.string());
  base::json::ObjectReader r(v, file.string());
  if (TAVREL_TRY(r.String("schema")) != kInvitationSchema)
    return base::Fail(base::Errorf("%s: unsupported schema", file.string()));
  InvitationRecord rec;
  // The hash is not stored inside the file; the file name is its only source.
  rec.TokenHash = std::string(token_hash);
  rec.ServerID = TAVREL_TRY(r.String("server_id"));
  rec.ServerAddress = TAVREL_TRY(r.String("server_address"));
  rec.Email = TAVREL_TRY(r.OptionalString("email")).value_or("");
  rec.OnboardingRequestID = TAVREL_TRY(r.OptionalString("onboarding_request_id")).value_or("");
  TAVREL_TRY(r.Finish(true));
  return std::optional<InvitationRecord>(std::move(rec));
}

base::Status EnrolmentStore::WriteInvitation(const InvitationRecord& rec) const {
  if (!IsHex64(rec.TokenHash)) return base::Fail("invitation token hash is invalid");
  Value v = Value::object();
  v["schema"] = kInvitationSchema;
  v["server_id"] = rec.ServerID;
  v["server_address"] = rec.ServerAddress;
  if (!rec.Email.empty()) v["email"] = rec.Email;
  if (!rec.OnboardingRequestID.empty()) v["onboarding_request_id"] = rec.OnboardingRequestID;
  TAVREL_TRY(base::MakeDirs(state_.invitations_dir(), 0700));
  return base::WriteFileAtomic(state_.invitations_dir() / (rec.TokenHash + ".json"),
                               base::json::Encode(v, detail::kFileLayout), {.mode = 0600});
}

base::Result<std::string> NewOneTimeCode() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string raw(12, '\0');
  auto filled = sshconv::SecureRandom(std::span(reinterpret_cast<unsigned char*>(raw.data()), raw.size()));
  // Each character comes from one byte: 227 & 31 is 3, which picks D. Twelve characters of five
  // bits give 60 random bits.
  std::string code(raw.size(), ' ');
  // 32 divides 256, so the low five bits of a uniform byte are uniform.
  for (size_t i = 0; i < raw.size(); ++i) code[i] = kAlphabet[static_cast<unsigned char>(raw[i]) & 31];
  sshconv::Wipe(raw);
  // Checked only after raw is wiped, so success and failure both clear it; characters made from an
  // unfilled buffer are wiped and not returned.
  if (!filled) {
    sshconv::Wipe(code);
    return base::Fail(filled.error());
  }
  return code;
}

// An answer typed as "abcd-efgh 2345" hashes like ABCDEFGH2345. Other characters stay in and make
// the hash differ, and codes from NewOneTimeCode pass through unaltered.
std::string OneTimeCodeHash(std::string_view answer) {
  std::string norm;
  for (char c : base::TrimSpace(answer)) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    norm.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  std::string h = base::Sha256Hex(norm);
  sshconv::Wipe(norm);
  return h;
}

// A failed mail command does not fall back to the outbox; the error goes to the caller. A missing
// recipient leads to the outbox even when a command is set.
base::Status DeliverOneTimeCode(const State& state, const Settings& settings, std::string_view to,
                                std::string_view request_id, std::string_view code, std::string_view purpose) {
  std::string message;
  if (!to.empty()) message += base::Sprintf("To: %s\n", to);
  message += "Subject: Your Tavrel one-time code\n";
  message += "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n\n";
  message += std::string(purpose) + "\n\n";
  // OneTimeCodeIn looks for this exact label and takes its first occurrence, so the two texts must
  // change together and purpose must not contain it.
  message += "One-time code: " + std::string(code) + "\n\n";
  message += base::Sprintf("Request %s. The code works once.\n", request_id);

  base::Status st = base::Ok();
  if (!settings.MailCommand.empty() && !to.empty()) {
    base::ProcessSpec spec{.program = settings.MailCommand.front(),
                           .args = {settings.MailCommand.begin() + 1, settings.MailCommand.end()}};
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto run = base::Run(ctx, spec, {.stdin_data = message});
    cancel();
    if (auto checked = run.Check(); !checked) {
      st = base::Fail(base::Errorf("mail command failed: %w: %s", checked.error(), base::TrimSpace(run.stderr_data)));
    }
  } else {
    // The lambda keeps an early return of TAVREL_TRY from skipping the wipe of the message below.
    st = [&]() -> base::Status {
      TAVREL_TRY(base::MakeDirs(state.outbox_dir(), 0700));
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      // A 64-bit count of nanoseconds has at most 19 digits, so padding to 20 makes the names sort
      // by time. MessageOf depends on the hyphens around the request identifier.
      const std::string name =
          base::Sprintf("%020d-%s-%s.eml", static_cast<int64_t>(std::chrono::nanoseconds(now).count()), request_id,
                        TAVREL_TRY(base::RandomHex()));
      return base::WriteFileAtomic(state.outbox_dir() / name, message, {.mode = 0600});
    }();
  }
  sshconv::Wipe(message);
  return st;
}

std::string OneTimeCodeIn(std::string_view message) {
  static constexpr std::string_view kLine = "One-time code: ";
  const size_t at = message.find(kLine);
  if (at == std::string_view::npos) return "";
  std::string_view rest = message.substr(at + kLine.size());
  return std::string(base::TrimSpace(rest.substr(0, rest.find('\n'))));
}

namespace {

// Whether a listener could take port on 127.0.0.1 now.
bool PortFree(int port) {
  // The probe socket closes on return, so the answer holds for this moment only. Failing to get a
  // socket counts as not free.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

// Only the first number is used: "20000 65000" gives 10000 to 19999.
std::pair<int, int> ReversePortRange(std::string_view local_port_range) {
  // The kernel hands out the ports of its local range to every outgoing
  // connection: a port chosen there at enrolment can be in use by one of
  // them when the activation listens on it. The ports below the range are
  // only ever taken by listeners that ask for them.
  int low = 32768;
  std::string_view text = base::TrimSpace(local_port_range);
  if (const size_t gap = text.find_first_of(" \t"); gap != std::string_view::npos) {
    const std::string first(text.substr(0, gap));
    char* end = nullptr;
    const long v = std::strtol(first.c_str(), &end, 10);
    if (end != first.c_str() && *end == '\0' && v > 0 && v <= 65535) low = static_cast<int>(v);
  }
  constexpr int kLowest = 10000;
  // The smallest low that passes is 11001, giving 10000 to 11000; 10500 gives {0, 0}, which
  // PickReversePort takes as no room.
  if (low - 1 < kLowest + 1000) return {0, 0};
  return {kLowest, low - 1};
}

// Both tests are needed: a port given to an enrolment is idle until its tunnel listens, so a bind
// alone would call it free, and others knows nothing of unrelated programs.
base::Result<int> PickReversePort(const std::vector<Enrolment>& others) {
  auto taken = [&](int port) {
    return std::any_of(others.begin(), others.end(), [&](const Enrolment& e) { return e.AssignedReversePort == port; });
  };
  std::string range_text;
  if (auto text = base::ReadFileLimited("/proc/sys/net/ipv4/ip_local_port_range", 64)) range_text = *text;
  if (const auto [from, to] = ReversePortRange(range_text); from > 0) {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> port_in(from, to);
    for (int attempt = 0; attempt < 64; ++attempt) {
      const int port = port_in(pick);
      if (!taken(port) && PortFree(port)) return port;
    }
  }
  // No room below the local range: a port the kernel offers now.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Port 0 lets the kernel choose. Each socket closes before the next round, so a port already
    // taken by an enrolment may be offered again, and the tries are bounded at 16.
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::Fail(base::ErrnoError("socket", "127.0.0.1", errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return base::Fail(base::ErrnoError("bind", "127.0.0.1:0", errno));
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return base::Fail(base::ErrnoError("getsockname", "127.0.0.1", errno));
    const int port = ntohs(addr.sin_port);
    if (!taken(port)) return port;
  }
  return base::Fail("no free reverse port");
}

}  // namespace tavrel::server
