#include "pkg/controlclient/controlclient.hpp"

#include "internal/sshconv/errors.hpp"

namespace tavrel::controlclient {

const base::Error& ErrIdentityRefused() {
  static const base::Error err = base::Error::New("control identity refused by pinned server");
  return err;
}

bool interruptedControlTransport(const base::Error& err) {
  // The server (or the pin) answered: resending the same ticket would get
  // the same answer, and a refusal must reach the caller as one.
  if (base::Is(err, ErrIdentityRefused()) || base::Is(err, v1::ErrTicketTooLarge()) ||
      base::Is(err, v1::ErrResultTooLarge())) {
    return false;
  }
  if (base::As<sshconv::HostKeyFailure>(err) != nullptr || base::As<sshconv::AuthRefused>(err) != nullptr ||
      base::As<sshconv::RemoteExit>(err) != nullptr) {
    return false;
  }
  return sshconv::IsTransportFailure(err);
}

}  // namespace tavrel::controlclient
