// capabilities.hpp: the capabilities every daemon advertises, whatever is
// wired into it.
#pragma once

#include <array>
#include <string_view>

namespace tavrel::contract::v1 {

// The base of system.hello's capability list, in the order it is written.
// Callers copy it and append the capabilities of what is wired; the list
// itself never changes.
inline constexpr std::array<std::string_view, 40> AllCapabilities = {
    "events.subscribe",
    "repo.lock",
    "repo.unlock",
    "repo.reservation_list",
    "repo.reservation_release",
    "error.list",
    "activation.begin",
    "activation.finish",
    "activation.pending",
    "activation.resume",
    "realm.alias_claim",
    "server.detach",
    "server.force_drop",
    "realm.remove_begin",
    "realm.remove_confirm",
    "recovery.download",
    "mobile_pairing.begin",
    "repo.create_request",
    "repo.attach_intent",
    "repo.attach_approve",
    "repo.relocate",
    "repo.relocate_recovery",
    "repo.relocate_publication",
    "repo.locate",
    "repo.load_dump",
    "repo.detach",
    "repo.delete",
    "repo.recovery_dismiss",
    "repo.detach_deleted_copy",
    "repo.lifecycle_status",
    "repo.lifecycle_repair",
    "repo.publish",
    "sync.pause",
    "repo.pause",
    "shout.draft",
    "repo.commit_recovery.resolve.v1",
    "repo.intent.resolve.v1",
    "notice.list",
    "notice.ack",
    "messages.catalog",
};

}  // namespace tavrel::contract::v1
