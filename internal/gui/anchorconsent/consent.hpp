// consent.hpp: the desktop side of the download guard of virtual folders.
// When one program asks for many files of a virtual folder in a short time,
// the daemon holds further automatic downloads and reports the hold as a
// download block of that folder. Each block becomes one notification and
// one question: keep the hold, or let that program download on until the
// folder's session ends; the answer goes back as "repo.anchor_consent".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/app/view_model.hpp"
#include "internal/gui/platform/ports.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::anchorconsent {

namespace cv1 = ::tavrel::contract::v1;

// One block the user may be asked about.
struct Candidate {
  std::string server;
  std::string repo;
  std::string path;
  std::string name;
  cv1::AnchorDownloadBlock block;
  // Equal in every field, the block's file count included.
  bool Same(const Candidate& o) const;
  // Server, repository and block, each ended by a zero byte but the last.
  std::string Key() const;
};

// The blocks of a connected, confirmed view with the capability: attached
// virtual folders with a path and read access, blocks with a 32-digit hex
// identifier, a program name free of control characters and files counted.
std::vector<Candidate> Candidates(const app::ViewModel& view);

class Daemon {
 public:
  virtual ~Daemon() = default;
  virtual base::Result<cv1::RepoAnchorConsentResult> AnchorConsent(const base::Context& ctx,
                                                                   const cv1::RepoAnchorConsentPayload& payload) = 0;
};

class ContractDaemon : public Daemon {
 public:
  explicit ContractDaemon(ipcclient::Client client) : client_(std::move(client)) {}
  base::Result<cv1::RepoAnchorConsentResult> AnchorConsent(const base::Context& ctx,
                                                           const cv1::RepoAnchorConsentPayload& payload) override {
    return client_.AnchorConsent(ctx, payload);
  }

 private:
  ipcclient::Client client_;
};

struct Deps {
  std::function<app::ViewModelRef()> view;
  Daemon* daemon = nullptr;
  platform::ChoicePrompter* chooser = nullptr;
  platform::Prompter* prompter = nullptr;  // the not-confirmed information
  platform::Notifier* notifier = nullptr;  // may be absent
  // The watchdog's display admission: the release, or an error while the
  // display is being restored.
  std::function<base::Result<std::function<void()>>()> begin_display_call;
  std::function<std::string(std::string_view key, std::string_view fallback)> text;
  std::shared_ptr<base::Clock> clock;
};

class Consents {
 public:
  explicit Consents(Deps deps) : d_(std::move(deps)) {}
  // One look at the view: asks about at most one block.
  void Tick(const base::Context& ctx);
  // Ticks at once and then every second until ctx ends.
  void Run(const base::Context& ctx);

 private:
  struct Asked {
    bool handled = false;
    base::Status status = base::Ok();
  };
  Asked ask(const base::Context& ctx, const Candidate& c);
  bool stillThere(const Candidate& c) const;
  std::string text(std::string_view key, std::string_view fallback) const;

  Deps d_;
  std::map<std::string, bool> answered_;  // by key: asked, and whether answered
};

}  // namespace tavrel::anchorconsent
