// pairing.hpp: mobile pairing: the window that shows a pairing code for a
// short time, and the flow that guards it with the local PIN, asks which
// server to pair, obtains the one-time token through the daemon and draws it
// as a QR code.
//
// PairingService follows the window session core with these differences:
// presentations are one at a time (none replaces another); no answer is
// carried back, the page only closes the presentation; a presentation also
// ends by itself at its display deadline; a close does not hide the window,
// the end of the presentation does, resetting the snapshot to an inactive
// one under a new revision; no presentation reads as a context change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/localpin/localpin.hpp"
#include "internal/gui/windows/page_methods.hpp"
#include "internal/gui/windows/prompt.hpp"
#include "internal/gui/windows/session.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::windows {

inline constexpr std::string_view kPairingSnapshotEvent = "tavrel:pairing-snapshot";
inline constexpr std::string_view kPairingBusy = "pairing_busy";
inline constexpr std::string_view kPairingContextChanged = "pairing_context_changed";
// The longest a code stays on screen.
inline constexpr std::chrono::seconds kPairingDisplayGrace{30};
// The side of the QR image, in pixels.
inline constexpr int kPairingQRSide = 240;

// Keys in this order; texts left out when empty.
struct PairingSnapshot {
  uint64_t Revision = 0;
  bool Active = false;
  std::string Address;
  std::string QRDataURL;
  std::string ExpiresAt;     // RFC 3339
  std::string DisplayUntil;  // RFC 3339
  base::json::Value ToJson() const;
};

struct PairingPresentation {
  std::string Address;
  std::string QRDataURL;  // wiped by the service's caller
  std::optional<base::Clock::WallTime> ExpiresAt;
};

class PairingService {
 public:
  // display_grace: the longest display; zero or less means kPairingDisplayGrace.
  explicit PairingService(std::shared_ptr<base::Clock> clock = nullptr,
                          std::chrono::milliseconds display_grace = kPairingDisplayGrace);

  void AttachEmitter(Emitter* emitter) { sessions_.AttachEmitter(emitter); }
  void AttachPresentation(std::function<void()> show, std::function<void()> hide) {
    sessions_.AttachPresentation(std::move(show), std::move(hide));
  }

  // Shows the code until the page closes it, its display deadline passes
  // (the earlier of the expiry and the grace) or ctx ends (its error).
  // "empty mobile pairing QR"; "mobile pairing token already expired".
  base::Status Present(const base::Context& ctx, const PairingPresentation& p);

  // The page's operations (PairingBridge).
  PairingSnapshot Snapshot() const { return sessions_.Current(); }
  Acceptance Close(uint64_t revision);
  void Cancel();
  std::vector<NamedPageMethod> PageMethods();

 private:
  struct Closed {};
  std::shared_ptr<base::Clock> clock_;
  std::chrono::milliseconds grace_;
  Sessions<PairingSnapshot, Closed> sessions_;
};

// The daemon's "mobile_pairing.begin", one port so that a test can see what
// the daemon gave.
class PairingBegin {
 public:
  virtual ~PairingBegin() = default;
  [[nodiscard]] virtual base::Result<contract::v1::MobilePairingBeginResult> Begin(const base::Context& ctx,
                                                                                   const std::string& server_id) = 0;
};

// Over the contract client, which outlives it.
class ContractPairingBegin : public PairingBegin {
 public:
  explicit ContractPairingBegin(const ipcclient::Client& client) : client_(client) {}
  base::Result<contract::v1::MobilePairingBeginResult> Begin(const base::Context& ctx,
                                                             const std::string& server_id) override;

 private:
  const ipcclient::Client& client_;
};

// A server as the dashboard shows it.
struct PairingServer {
  std::string ID;
  std::string DisplayName;
  std::string Address;
};
// One option per server with an identifier: label the name, else the
// address, else the identifier; detail the address; then cleaned.
std::vector<PromptOption> PairingServerOptions(const std::vector<PairingServer>& servers);

// The PNG (kPairingQRSide square, error correction M) of payload's QR code.
// "wygeneruj kod QR parowania"-class failures come back as plain errors.
[[nodiscard]] base::Result<std::string> PairingQRImage(std::string_view payload);

// Looks up a native catalogue text by key, the Polish text as its default.
using TextLookup = std::function<std::string(std::string_view key, std::string_view fallback)>;

struct MobilePairingOptions {
  TextLookup text;                        // null: the Polish defaults
  PairingBegin* begin = nullptr;          // the daemon
  const localpin::Store* pins = nullptr;  // null when the store did not open
  PromptService* prompter = nullptr;
  PairingService* presenter = nullptr;
  std::function<std::vector<PromptOption>()> servers;
};

// The action port the action controller calls when the user asks to pair a
// device with a server.
class MobilePairingLauncher {
 public:
  explicit MobilePairingLauncher(MobilePairingOptions opts) : o_(std::move(opts)) {}
  // The whole flow: the PIN, the server, the token, the code on screen until
  // it ends. A cancelled question ends it without an error.
  base::Status Launch(const base::Context& ctx, const std::string& server_id);

 private:
  enum class Gate { kAuthorised, kStopped };
  base::Result<Gate> Authorize(const base::Context& ctx);
  base::Result<Gate> SetUpPIN(const base::Context& ctx);
  base::Result<std::optional<std::string>> SelectServer(const base::Context& ctx, const std::string& requested);
  base::Status Show(const base::Context& ctx, const contract::v1::MobilePairingBeginResult& r);
  base::Error Failed(std::string_view key, std::string_view fallback, const std::optional<base::Error>& cause = {});

  MobilePairingOptions o_;
};

}  // namespace tavrel::windows
