// messages_handler.hpp: the answer of messages.catalog over a given
// catalogue load, so that a catalogue that failed to load can be tested.
#pragma once

#include "internal/domaincatalog/domaincatalog.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/envelope.hpp"

namespace tavrel::ipcserver::detail {

// handleMessagesCatalog is this over domaincatalog::Shared().
contract::v1::Response messagesCatalogAnswer(const base::Result<domaincatalog::Registry>& catalog,
                                             const contract::v1::Request& req);

}  // namespace tavrel::ipcserver::detail
