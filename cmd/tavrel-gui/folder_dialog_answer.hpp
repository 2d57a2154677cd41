// folder_dialog_answer.hpp: the user's answer to a GTK folder dialog of the
// program under test, given through the X display as a user gives it
// (test-only).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tavrel::gui::testing {

// Waits until a viewable window whose name holds one of title_parts shows,
// then presses its "Select" by its mnemonic (Alt+S), which takes the folder
// the dialog shows. False when none showed within limit.
bool SelectShownFolder(const std::vector<std::string>& title_parts, std::chrono::seconds limit);

// As SelectShownFolder, after typing name (lower-case letters only) into
// the dialog's location line, which takes that folder of the one it shows,
// made when it is not there. False when no such dialog showed or the name
// holds another character.
bool SelectNewFolder(const std::vector<std::string>& title_parts, const std::string& name, std::chrono::seconds limit);

}  // namespace tavrel::gui::testing
