// passport_fence_support.hpp (test-only): an installation's passport
// manager over the control-fenced backend, wired as the daemon wires it
// against a user's server on loopback: the working copy's Subversion client
// is the real helper reaching svnserve through the installation's tunnel
// program, and the backend's transport is the real SSH control client. The
// fence suite and its probe program build their managers here, so a
// manager killed in the probe and one resumed in the suite are the same.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/passport/control_backend.hpp"
#include "pkg/passport/manager.hpp"

namespace tavrel::server::test {

// What one installation knows of its server and working copy.
struct FencedInstallation {
  std::string ClientID;
  std::string RepoID;
  std::string Identity;    // absolute path of the private key
  std::string KnownHosts;  // absolute path of the pinned host key file
  int Port = 0;
  std::string Helper;  // absolute path of tavrel-svn
  std::string WC;      // absolute path of the working copy
  std::string Store;   // absolute path of its passports.json
  std::string Instance;
  // Added to the real clock as the manager's now, so that a test can let a
  // passport run out on the installation's side without waiting.
  std::chrono::seconds ClockOffset{0};
};

inline std::shared_ptr<client::Client> NewFencedSvnClient(const FencedInstallation& in) {
  client::Options o;
  o.NativeSVNPath = in.Helper;
  o.Timeout = std::chrono::seconds(60);
  o.SSHIdentityFile = in.Identity;
  o.SSHKnownHosts = in.KnownHosts;
  o.SSHPort = in.Port;
  o.SSHHostName = "127.0.0.1";
  return client::New(o);
}

inline base::Result<std::shared_ptr<controlclient::Exchanger>> NewFencedControl(const FencedInstallation& in) {
  auto c = TAVREL_TRY(controlclient::Client::New({.Address = "127.0.0.1",
                                                  .IdentityFile = in.Identity,
                                                  .KnownHosts = in.KnownHosts,
                                                  .Port = in.Port,
                                                  .Timeout = std::chrono::seconds(30)}));
  return std::shared_ptr<controlclient::Exchanger>(std::make_shared<controlclient::Client>(std::move(c)));
}

inline std::shared_ptr<passport::ControlSVNBackend> NewFencedBackend(
    const FencedInstallation& in, std::shared_ptr<controlclient::Exchanger> transport) {
  auto b = std::make_shared<passport::ControlSVNBackend>();
  b->FenceAcquisitions = true;
  b->Client = NewFencedSvnClient(in);
  b->WC = in.WC;
  b->RepoID = in.RepoID;
  b->ClientID = in.ClientID;
  b->Transport = std::move(transport);
  return b;
}

inline passport::Config FencedConfig(const FencedInstallation& in) {
  passport::Config cfg;
  cfg.WorkingCopy = in.WC;
  const std::chrono::seconds offset = in.ClockOffset;
  cfg.Now = [offset] { return base::Clock::Real()->WallNow() + offset; };
  return cfg;
}

inline base::Result<std::unique_ptr<passport::Manager>> OpenFencedManager(
    const FencedInstallation& in, std::shared_ptr<controlclient::Exchanger> transport) {
  return passport::Manager::Open(in.Store, in.Instance, NewFencedBackend(in, std::move(transport)), FencedConfig(in));
}

}  // namespace tavrel::server::test
