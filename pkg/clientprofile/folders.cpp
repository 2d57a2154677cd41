// folders.cpp: server folders, their encoded names and the listing.
#include "pkg/clientprofile/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>

#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/clientprofile/server_id.hpp"
#include "pkg/portablepath/portablepath.hpp"

namespace tavrel::clientprofile {
namespace {

using base::CleanPath;
using base::IsAbsPath;
using base::JoinPath;
using detail::ValidServerID;

// Shown to whoever opens the root and wonders about the "+3A" in the names.
constexpr std::string_view kNotice =
    "Nazwy katalogow w tym miejscu sa zakodowane. To zamierzone dzialanie\n"
    "aplikacji, a nie blad ani uszkodzenie danych, wiec niczego tu nie trzeba\n"
    "poprawiac recznie.\n"
    "\n"
    "Kazdy katalog nosi dokladnie identyfikator swojego serwera, chyba ze\n"
    "identyfikator zawiera znaki, ktorych system plikow nie dopuszcza w\n"
    "nazwach, na przyklad dwukropek. Serwer o identyfikatorze firma:biuro ma\n"
    "wiec katalog o nazwie firma+3Abiuro. Tak samo traktowane sa gwiazdka, znak\n"
    "zapytania, cudzyslow i znaki sterujace.\n"
    "\n"
    "Znak plus rozpoczyna kod: po nim stoja dwie cyfry szesnastkowe kodu znaku\n"
    "(3A oznacza dwukropek, 2B sam znak plus). Identyfikatory bez takich znakow\n"
    "pozostaja nietkniete, litera po literze.\n"
    "\n"
    "Jesli szukasz przyczyny awarii, to nie lezy ona tutaj: kodowanie jest\n"
    "takie samo na kazdym systemie, a aplikacja zawsze pokazuje prawdziwy\n"
    "identyfikator serwera. Plus zamiast znaku procentu wybrano dlatego, ze\n"
    "klient SSH rozwija sekwencje z procentem w przekazanych mu sciezkach,\n"
    "przez co katalog zakodowany procentami powodowal jego blad juz przy\n"
    "starcie.\n";
static_assert(kNotice.size() == 1034);

void AppendEscape(std::string& out, char32_t r) { out += base::Sprintf("+%02X", static_cast<uint32_t>(r)); }

// Writes the notice once; a root that cannot take it simply goes without.
void WriteEncodingNotice(const std::string& root) {
  const std::string path = JoinPath(root, kNoticeFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  if (!base::MakeDirs(root, 0700)) return;
  // Whole or not at all: a short write must not leave a notice that the
  // existence check above would keep for good.
  base::IgnoreError(base::CreateFileExclusive(path, kNotice, 0600), "the notice is only an explanation for readers");
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Folder entries of dir in ascending byte order; symbolic links are not
// folders here.
base::Result<std::vector<std::string>> SubFolders(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return base::Fail(base::ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return base::Fail(base::ErrnoError("readdirent", dir, errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::filesystem::path DefaultRoot() { return winlayer::DataHome() / "tavrel" / "servers"; }

base::Result<std::string> StateDirName(std::string_view server_id) {
  if (server_id.empty()) return base::Fail("server profile ID is empty");
  std::string out;
  out.reserve(server_id.size() + 8);
  // Every character that needs escaping is ASCII, and no byte of a
  // multi-byte UTF-8 sequence is, so the identifier is walked byte by byte;
  // everything else, invalid bytes included, is copied as it stands.
  for (const char c : server_id) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && (b == '+' || portablepath::IsReservedRune(b) || portablepath::IsControlRune(b))) {
      AppendEscape(out, b);
    } else {
      out += c;
    }
  }
  if (out.back() == '.' || out.back() == ' ') {
    const char last = out.back();
    out.pop_back();
    AppendEscape(out, static_cast<unsigned char>(last));
  }
  if (portablepath::IsReservedDeviceName(out)) {
    const base::DecodedRune first = base::DecodeRune(out);
    std::string encoded;
    AppendEscape(encoded, first.rune);
    out = encoded + out.substr(first.size);
  }
  return out;
}

base::Result<std::filesystem::path> ServerDir(const std::filesystem::path& root, std::string_view server_id) {
  const std::string name = TAVREL_TRY(StateDirName(server_id));
  // The encoding leaves separators alone, and a server folder must never be
  // anything but one entry of the root, whoever hands in the identifier.
  if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
    return base::Fail(base::Errorf("server profile ID %q does not name a single folder", server_id));
  }
  const std::string clean_root = CleanPath(root.native());
  if (name != server_id) WriteEncodingNotice(clean_root);
  return std::filesystem::path(JoinPath(clean_root, name));
}

base::Result<std::vector<Profile>> List(const std::filesystem::path& root) {
  if (!IsAbsPath(root.native())) return base::Fail("client profile root must be absolute");
  const std::string clean_root = CleanPath(root.native());
  auto folders = SubFolders(clean_root);
  if (!folders) {
    if (base::IsNotExist(folders.error())) return std::vector<Profile>();
    return base::Fail(folders.error());
  }
  std::vector<Profile> profiles;
  std::set<std::string> seen;
  for (const std::string& name : *folders) {
    auto p = Load(JoinPath(JoinPath(clean_root, name), kProfileFileName));
    if (!p) {
      if (base::IsNotExist(p.error())) continue;
      return base::Fail(base::Errorf("load client profile %s: %w", name, p.error()));
    }
    const std::filesystem::path dir = TAVREL_TRY(ServerDir(clean_root, p->ServerID));
    if (dir.filename().native() != name) {
      return base::Fail(base::Errorf("client profile directory does not match server ID %q", p->ServerID));
    }
    if (!seen.insert(p->ServerID).second) {
      return base::Fail(base::Errorf("client profile %q is duplicated", p->ServerID));
    }
    profiles.push_back(std::move(*p));
  }
  std::sort(profiles.begin(), profiles.end(),
            [](const Profile& a, const Profile& b) { return a.ServerID < b.ServerID; });
  return profiles;
}

base::Status Remove(const std::filesystem::path& root, std::string_view server_id) {
  const std::string clean_root = CleanPath(root.native());
  if (!IsAbsPath(clean_root) || !ValidServerID(server_id)) {
    return base::Fail("client profile root or server ID is invalid");
  }
  const std::filesystem::path dir = TAVREL_TRY(ServerDir(clean_root, server_id));
  if (CleanPath(dir.parent_path().native()) != clean_root) return base::Fail("client profile path escapes root");
  // The profile file goes first: from then on no listing finds the server,
  // also after a crash half-way through the folder.
  const std::filesystem::path file = dir / kProfileFileName;
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec) return base::Fail(base::ErrnoError("remove", file.native(), ec.value()));
  // The server's poll runs until the caller has stopped it, which it does
  // once the removal is done: an entry the poll writes while the folder is
  // being removed fails that pass with "directory not empty", and the next
  // pass takes it as well.
  constexpr int kPasses = 100;
  for (int pass = 1;; ++pass) {
    std::filesystem::remove_all(dir, ec);
    if (!ec) return base::Ok();
    if (ec != std::errc::directory_not_empty || pass == kPasses) {
      return base::Fail(base::ErrnoError("remove", dir.native(), ec.value()));
    }
  }
}

}  // namespace tavrel::clientprofile
