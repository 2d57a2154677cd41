// backend.cpp: the desktop back end's construction; each facility has a
// file of its own.
#include "internal/gui/platform/backend.hpp"

namespace tavrel::platform {

LinuxBackend::LinuxBackend(LinuxBackendOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : base::Clock::Real()) {}

}  // namespace tavrel::platform
