// screenshot.hpp: the whole virtual display as a PNG file (test-only), for
// the end-to-end tests of the real program under Xvfb.
#pragma once

#include <gdk/gdk.h>

#include <filesystem>

namespace tavrel::shell::testing {

// False when there is no display or the file cannot be written.
inline bool Screenshot(const std::filesystem::path& file) {
  if (!gdk_init_check(nullptr, nullptr)) return false;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) return false;
  const bool ok = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr) != FALSE;
  g_object_unref(shot);
  return ok;
}

}  // namespace tavrel::shell::testing
