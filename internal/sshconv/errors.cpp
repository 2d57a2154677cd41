#include "internal/sshconv/errors.hpp"

namespace tavrel::sshconv {

bool IsTransportFailure(const base::Error& err) { return base::As<TransportFailure>(err) != nullptr; }

}  // namespace tavrel::sshconv
