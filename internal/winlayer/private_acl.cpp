// private_acl.cpp: owner-only modes and POSIX ACLs through libacl.
#include "internal/winlayer/private_acl.hpp"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <type_traits>

#include "pkg/base/system_error.hpp"

namespace tavrel::winlayer {
namespace {

struct AclFree {
  void operator()(void* p) const { ::acl_free(p); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// File systems without ACLs are no failure here: callers fall back to the mode bits.
bool NoAclSupport(int e) { return e == ENOTSUP || e == EOPNOTSUPP; }

std::string PermText(bool r, bool w, bool x) { return std::string{r ? 'r' : '-', w ? 'w' : '-', x ? 'x' : '-'}; }

// Takes a single octal digit, so callers shift the wanted class down first; 5 gives "r-x".
std::string ModePerms(mode_t bits) { return PermText((bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0); }

// Falls back to the number when the lookup fails or the id has no account, so an entry of a
// deleted user is still reported.
std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

// Reads one ACL; an empty pointer when the file system has no ACLs.
base::Result<AclPtr> ReadAcl(const std::filesystem::path& path, acl_type_t type) {
  acl_t acl = ::acl_get_file(path.c_str(), type);
  if (acl == nullptr) {
    // Saved at once, before another call can change errno.
    const int e = errno;
    if (NoAclSupport(e)) return AclPtr();
    return base::Fail(base::ErrnoError("acl_get_file", path.native(), e));
  }
  return AclPtr(acl);
}

// Appends the parties an ACL reaches besides the owner. The owning group is
// named by its id in access lists; in a default list it is whichever group a
// new object gets, so it has no id there.
void Describe(acl_t acl, const std::string& prefix, std::optional<gid_t> owning_group, std::vector<std::string>& out) {
  acl_entry_t entry;
  // acl_get_entry answers 1 for an entry, 0 at the end and -1 on error; the last two both end the
  // loop.
  for (int id = ACL_FIRST_ENTRY; ::acl_get_entry(acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0) continue;
    acl_permset_t ps;
    std::string perms = "---";
    if (::acl_get_permset(entry, &ps) == 0) {
      // These are the entry's own bits with the mask not applied: a group entry rw- under a mask
      // r-- is still shown as (rw-).
      perms = PermText(::acl_get_perm(ps, ACL_READ) == 1, ::acl_get_perm(ps, ACL_WRITE) == 1,
                       ::acl_get_perm(ps, ACL_EXECUTE) == 1);
    }
    switch (tag) {
      // Named users and groups are listed by name alone and whatever their bits, while the owning
      // group and others appear only when they are granted something.
      case ACL_USER: {
        auto* q = static_cast<uid_t*>(::acl_get_qualifier(entry));
        std::string who = q != nullptr ? UserName(*q) : std::string("?");
        // The qualifier is an allocated copy that the caller must free; who holds its own text by
        // now.
        if (q != nullptr) ::acl_free(q);
        out.push_back(prefix + "user:" + who);
        break;
      }
      case ACL_GROUP: {
        auto* q = static_cast<gid_t*>(::acl_get_qualifier(entry));
        std::string who = q != nullptr ? GroupName(*q) : std::string("?");
        if (q != nullptr) ::acl_free(q);
        out.push_back(prefix + "group:" + who);
        break;
      }
      case ACL_GROUP_OBJ:
        if (perms != "---") {
          // With r-x and group 1000 an access list gives "group 1000 (r-x)", a default list
          // "default group (r-x)".
          out.push_back(prefix + (owning_group ? "group " + std::to_string(*owning_group) + " " : "group ") + "(" +
                        perms + ")");
        }
        break;
      case ACL_OTHER:
        if (perms != "---") out.push_back(prefix + "other (" + perms + ")");
        break;
      default:  // the owner's own entry and the mask reach nobody else
        break;
    }
  }
}

}  // namespace

// Works in an order that matters: the access list first, then a folder's default list, then the
// mode. stat, acl_set_file and chmod all follow a symbolic link, so its target is what gets
// restricted. A failure midway leaves the earlier steps in place.
base::Status RestrictToOwner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", path.native(), errno));
  const bool dir = S_ISDIR(st.st_mode);
  // A folder gets 0700. A file keeps the owner's execute bit and gains owner read and write: 0444
  // becomes 0600 and 0755 becomes 0700. Set-id and sticky bits are not carried over.
  const mode_t mode = dir ? S_IRWXU : ((st.st_mode & S_IRWXU) | S_IRUSR | S_IWUSR);

  // A minimal access ACL drops every named entry and the mask; the kernel
  // then keeps the permissions in the mode alone.
  AclPtr access(::acl_from_mode(mode));
  if (!access) return base::Fail(base::ErrnoError("acl_from_mode", path.native(), errno));
  bool acl_supported = true;
  if (::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access.get()) != 0) {
    const int e = errno;
    if (!NoAclSupport(e)) return base::Fail(base::ErrnoError("acl_set_file", path.native(), e));
    // Without ACLs there are no entries to drop, and the chmod below does the whole work.
    acl_supported = false;
  }
  if (dir && acl_supported) {
    // New objects in a folder take their permissions from its default list, so this one keeps
    // group and others out of what is created later. Objects already inside are not touched.
    AclPtr def(::acl_from_mode(S_IRWXU));
    if (!def) return base::Fail(base::ErrnoError("acl_from_mode", path.native(), errno));
    if (::acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, def.get()) != 0) {
      return base::Fail(base::ErrnoError("acl_set_file", path.native(), errno));
    }
  }
  // Needed even after the ACL was set: it is the only step on file systems without ACLs, and it
  // clears the special bits, which an ACL does not hold.
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::ErrnoError("chmod", path.native(), errno));
  return base::Ok();
}

// Collects one text for each party found, and an empty list when the effective user owns the path
// and no other party is listed. A lookup that fails is returned as an error, never as an empty
// list.
base::Result<std::vector<std::string>> ForeignAccess(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", path.native(), errno));
  std::vector<std::string> out;
  if (st.st_uid != ::geteuid()) {
    // The shift brings the owner's digit down: 0640 gives 6, shown as "rw-".
    out.push_back("owner " + std::to_string(st.st_uid) + " (" + ModePerms((st.st_mode >> 6) & 7) + ")");
  }
  AclPtr access = TAVREL_TRY(ReadAcl(path, ACL_TYPE_ACCESS));
  // Where ACLs are supported a list comes back even for a plain mode. It is preferred because,
  // once an ACL has a mask, the group bits of the mode show that mask and not the owning group's
  // own entry.
  if (access) {
    Describe(access.get(), "", st.st_gid, out);
  } else {
    if ((st.st_mode & S_IRWXG) != 0) {
      // For mode 0750 and group 100 this gives "group 100 (r-x)".
      out.push_back("group " + std::to_string(st.st_gid) + " (" + ModePerms((st.st_mode >> 3) & 7) + ")");
    }
    if ((st.st_mode & S_IRWXO) != 0) out.push_back("other (" + ModePerms(st.st_mode & 7) + ")");
  }
  // Only folders have default lists, and where the access list was unsupported the default one is
  // not asked for. A folder without a default list yields an empty one, which adds nothing.
  if (S_ISDIR(st.st_mode) && access) {
    AclPtr def = TAVREL_TRY(ReadAcl(path, ACL_TYPE_DEFAULT));
    if (def) Describe(def.get(), "default ", std::nullopt, out);
  }
  return out;
}

}  // namespace tavrel::winlayer
