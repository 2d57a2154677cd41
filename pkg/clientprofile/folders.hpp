// folders.hpp: the per-server folders under the data root.
//
// The data root holds one folder per server, named by StateDirName of the
// server identifier, each with its "client-profile.json". Identifiers with
// characters a Windows file name cannot hold are encoded with "+XX", and the
// root then carries a notice ("CZYTAJ-TO-nazwy-katalogow.txt") explaining it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/clientprofile/clientprofile.hpp"

namespace tavrel::clientprofile {

// The name of the profile file inside a server's folder.
inline constexpr std::string_view kProfileFileName = "client-profile.json";
// The name of the folder-name notice in the root.
inline constexpr std::string_view kNoticeFileName = "CZYTAJ-TO-nazwy-katalogow.txt";

// The data root: <DataHome>/tavrel/servers, where DataHome is
// $XDG_DATA_HOME (trimmed, cleaned) when absolute, else ~/.local/share (a
// relative ".local/share" without a home folder).
std::filesystem::path DefaultRoot();

// The portable folder name of a server: "+" becomes "+2B"; the characters
// :*?"<>| and control characters become "+" and two upper-case hexadecimal
// digits; a final dot or blank becomes "+2E" or "+20"; a reserved device
// name gets its first character encoded the same way. Other characters,
// non-ASCII ones included, are kept. Error: "server profile ID is empty".
[[nodiscard]] base::Result<std::string> StateDirName(std::string_view server_id);

// The cleaned root joined with StateDirName of the identifier. When the name
// differs from the identifier it first makes sure the folder-name notice
// exists in the root (creating the root, mode 0700, if needed); failures of
// that are ignored. Errors: those of StateDirName, and "server profile ID %q
// does not name a single folder" when the name would hold a slash or a
// backslash or be "." or "..".
[[nodiscard]] base::Result<std::filesystem::path> ServerDir(const std::filesystem::path& root,
                                                            std::string_view server_id);

// Every profile under the root, sorted by server identifier (byte order).
// Folders without a profile file are skipped; entries that are not folders
// are ignored; a missing root gives an empty list. All or nothing; errors:
// "client profile root must be absolute", the root's read failure,
// "load client profile %s: %w", "client profile directory does not match
// server ID %q", "client profile %q is duplicated".
[[nodiscard]] base::Result<std::vector<Profile>> List(const std::filesystem::path& root);

// Deletes the server's whole folder, its profile file first. Entries that
// the server's poll adds meanwhile are removed with it. Errors: "client
// profile root or server ID is invalid", "client profile path escapes
// root", or the removal failure.
[[nodiscard]] base::Status Remove(const std::filesystem::path& root, std::string_view server_id);

}  // namespace tavrel::clientprofile
