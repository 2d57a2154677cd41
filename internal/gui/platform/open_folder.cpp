// open_folder.cpp: folders and files opened with GIO's default handler of
// their type, as the desktop's file manager would open them.
#include <gio/gio.h>

#include "internal/gui/platform/backend.hpp"
#include "internal/gui/platform/paths.hpp"
#include "pkg/base/lexical_path.hpp"

namespace tavrel::platform {
namespace {

constexpr const char* kOpenFeature = "open_folder";

}  // namespace

base::Status LinuxBackend::OpenFolder(const base::Context& ctx, std::string_view path) {
  if (auto st = RequireAbsolutePath(path); !st) {
    return base::Fail(MakeFailure(FailureKind::kOperational, kOpenFeature, st.error()));
  }
  TAVREL_TRY(ctx.Err());
  const std::string clean = base::CleanPath(path);
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(clean.c_str(), nullptr, &err);
  gboolean launched = FALSE;
  if (uri != nullptr) {
    // The handler is started on its own (GLib forks twice), so no child of
    // ours is left to reap.
    launched = g_app_info_launch_default_for_uri(uri, nullptr, &err);
    g_free(uri);
  }
  if (launched) return base::Ok();
  const bool no_handler = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
  base::Error cause = base::Error::New(err != nullptr ? err->message : "no handler was started");
  g_clear_error(&err);
  TAVREL_TRY(ctx.Err());
  return base::Fail(
      MakeFailure(no_handler ? FailureKind::kUnavailable : FailureKind::kOperational, kOpenFeature, std::move(cause)));
}

}  // namespace tavrel::platform
