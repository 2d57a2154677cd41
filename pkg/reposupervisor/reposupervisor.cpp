#include "pkg/reposupervisor/reposupervisor.hpp"

namespace tavrel::reposupervisor {

std::string Key::String() const { return ServerID + "/" + RepoID; }

}  // namespace tavrel::reposupervisor
