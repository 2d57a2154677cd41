// folder_dialog_answer.cpp: the user's answer to a folder dialog of the
// program under test, through the X display (test-only).
#include "cmd/tavrel-gui/folder_dialog_answer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <string>
#include <thread>

namespace tavrel::gui::testing {

// The viewable top-level window of the display whose name holds part, or
// None.
namespace {

// The window's title: its UTF-8 _NET_WM_NAME, which a title beyond Latin-1
// has alone (its WM_NAME is then compound text, which XFetchName does not
// read), else its WM_NAME.
std::string TitleOf(Display* dpy, ::Window w) {
  const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && type == utf8 && format == 8) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) != 0 && name != nullptr) title = name;
  if (name != nullptr) XFree(name);
  return title;
}

::Window FindViewable(Display* dpy, ::Window root, const std::string& part) {
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  ::Window found = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count) == 0) return 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, children[i], &attrs) != 0 && attrs.map_state == IsViewable &&
        TitleOf(dpy, children[i]).find(part) != std::string::npos) {
      found = children[i];
    }
    if (found == 0) found = FindViewable(dpy, children[i], part);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

namespace {

// Waits until a viewable window whose name holds one of title_parts shows
// and gives it the keyboard; None when none showed within limit.
::Window FocusDialog(Display* dpy, const std::vector<std::string>& title_parts, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  ::Window dialog = 0;
  while (dialog == 0 && std::chrono::steady_clock::now() < end) {
    for (const std::string& part : title_parts) {
      if (dialog == 0) dialog = FindViewable(dpy, DefaultRootWindow(dpy), part);
    }
    if (dialog == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polls the display for a window it cannot await
  }
  if (dialog != 0) XSetInputFocus(dpy, dialog, RevertToParent, CurrentTime);
  return dialog;
}

// Presses and releases key, with modifier held when it is not NoSymbol.
void Press(Display* dpy, KeySym key, KeySym modifier = NoSymbol) {
  const KeyCode held = modifier == NoSymbol ? 0 : XKeysymToKeycode(dpy, modifier);
  const KeyCode code = XKeysymToKeycode(dpy, key);
  if (held != 0) XTestFakeKeyEvent(dpy, held, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  if (held != 0) XTestFakeKeyEvent(dpy, held, False, CurrentTime);
}

}  // namespace

// Answers the folder dialog titled with title_part as a user does: its
// "Select" by its mnemonic, which takes the folder it shows. False when no
// such dialog showed within the limit.
bool SelectShownFolder(const std::vector<std::string>& title_parts, std::chrono::seconds limit) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  const ::Window dialog = FocusDialog(dpy, title_parts, limit);
  if (dialog != 0) {
    Press(dpy, XK_s, XK_Alt_L);
    XFlush(dpy);
  }
  XCloseDisplay(dpy);
  return dialog != 0;
}

bool SelectNewFolder(const std::vector<std::string>& title_parts, const std::string& name, std::chrono::seconds limit) {
  for (const char c : name) {
    if (c < 'a' || c > 'z') return false;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  const ::Window dialog = FocusDialog(dpy, title_parts, limit);
  if (dialog != 0) {
    Press(dpy, XK_l, XK_Control_L);
    for (const char c : name) Press(dpy, XK_a + (c - 'a'));
    Press(dpy, XK_s, XK_Alt_L);
    XFlush(dpy);
  }
  XCloseDisplay(dpy);
  return dialog != 0;
}

}  // namespace tavrel::gui::testing
