// services.hpp: the interfaces of the services wired into the contract
// server, and the optional interfaces its handlers look for on them.
#pragma once

namespace tavrel::ipcserver {}  // namespace tavrel::ipcserver
