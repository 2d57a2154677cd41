// portable_gate.hpp: the refusals of renaming an entry the portable-name gate holds back.
//
// The gate itself (refuseUnportable, UnportableNames, the sweep and
// RenameUnportable) is part of Service; these errors are compared by
// identity.
#pragma once

#include <string>

#include "pkg/base/error.hpp"
#include "pkg/portablepath/portablepath.hpp"

namespace tavrel::commit {

// "ta ścieżka nie jest wstrzymana przez bramkę nazw"
const base::Error& ErrRenameNotRefused();
// "proponowana nazwa też jest nieprzedstawialna"
const base::Error& ErrRenameNameUnportable();
// "obiekt o tej nazwie już istnieje"
const base::Error& ErrRenameTargetExists();
// "system nie pozwala teraz zmienić nazwy tego pliku"
const base::Error& ErrRenameBlockedInUse();

// The kind name of a problem ("reserved_device", ..., "unknown").
std::string unportableKindName(const portablepath::Problem& p);

}  // namespace tavrel::commit
