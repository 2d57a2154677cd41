// service.hpp: the per-user tavrel-cloudfs service: registered sync roots,
// their mounts, and the control socket through which providers and tools
// reach them.
//
// Registrations live in "registrations.json" of the state folder, the one
// change-number counter of all roots in "usn/counter". At start, stale mounts of every
// registered root are detached and the roots mounted again; a root detached
// for a repair stays so until it is attached or the service starts again. Only peers of
// the service's own uid are served.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::cloudfs {

inline constexpr const char* kRegistrationsFile = "registrations.json";
inline constexpr const char* kUsnCounterFile = "counter";  // in the state folder's "usn"
inline constexpr const char* kRegistrationsSchema = "tavrel.cloudfs-registrations/v1";
// Settings of the program in the state folder: {"schema":
// "tavrel.cloudfs-settings/v1","admin_uids":[...]}, the users who may open
// items with the filter detached (raw) and take a root's filter off and put
// it back ("filter_detach", "filter_attach"), for repairs. Missing: nobody.
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kSettingsSchema = "tavrel.cloudfs-settings/v1";

struct ServiceOptions {
  std::filesystem::path state_dir;  // 0700, created when missing
  std::filesystem::path socket;     // its folder is made 0700
  std::chrono::milliseconds fetch_timeout{60000};
  std::chrono::milliseconds ask_timeout{60000};
  std::chrono::milliseconds provider_wait{60000};
  std::chrono::milliseconds break_wait{5000};
  int64_t usn_block = 4096;
};

class Service {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Service>> Start(const ServiceOptions& options);
  ~Service();  // Stop()
  // Closes the socket, ends every connection and unmounts every root.
  void Stop();
  // Serves until ctx ends.
  void Wait(const base::Context& ctx);

  struct Impl;

 private:
  Service() = default;
  std::unique_ptr<Impl> impl_;
};

// Detaches every mount of the filter at path (lazy unmount), for a stale
// mount left by a filter that died.
[[nodiscard]] base::Status ClearStaleMounts(const std::filesystem::path& path);

}  // namespace tavrel::cloudfs
