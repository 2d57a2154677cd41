// edit_hold.hpp: another user's hold of a file, as the edit-passport manager
// reports it when a lock is refused.
//
// The hold travels as the typed payload of an error, so a caller several
// layers up finds it with base::As<EditHold> whatever context was wrapped
// around it on the way.
#pragma once

#include <string>

#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::client {

struct EditHold {
  std::string Path;      // the held file
  std::string OwnerID;   // the holder's owner identifier
  std::string Instance;  // the holder's instance
  std::string Realm;
  base::WallTime Until{};  // when the hold ends; zero when unknown
  friend bool operator==(const EditHold&, const EditHold&) = default;
};

// "file is held by another user: <path>", carrying the hold.
inline base::Error HeldByOther(EditHold hold) {
  std::string text = "file is held by another user: " + hold.Path;
  return base::Error::WithPayload(std::move(hold), std::move(text));
}

}  // namespace tavrel::client
