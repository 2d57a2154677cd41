#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;

std::vector<cv1::ActivationStatus> Server::allActivations() { return {}; }
std::vector<cv1::LockReleaseRequest> Server::allLockReleaseRequests() { return {}; }

}  // namespace tavrel::ipcserver
