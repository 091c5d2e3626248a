// What the in-window tests need of an X display beyond WebDriver, which reaches only the web view:
// find a top-level window by its title, photograph the screen, and press a key in a window as a
// user would. Works on the display named by DISPLAY (an Xvfb without a window manager).
//
//   korimbel-x11-tool find TITLE MS        waits up to MS ms for a mapped top-level window titled
//                                          TITLE; prints "WINDOW TYPE WIDTHxHEIGHT" (id in hex, the
//                                          _NET_WM_WINDOW_TYPE atom's name or "none"); status 1 on
//                                          time-out
//   korimbel-x11-tool screenshot FILE      the whole screen as a PNG
//   korimbel-x11-tool press WINDOW KEY     gives WINDOW the focus and presses and releases KEY (a
//                                          keysym name such as Return) through the XTEST extension
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string text_property(Display* display, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False, type,
                         &actual, &format, &count, &after, &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return out;
}

std::string window_type(Display* display, Window window) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out = "none";
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), 0, 1,
                         False, XA_ATOM, &actual, &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32) {
    if (char* name = XGetAtomName(display, *reinterpret_cast<Atom*>(data))) {
      out = name;
      XFree(name);
    }
  }
  if (data) XFree(data);
  return out;
}

std::optional<Window> find_window(Display* display, const std::string& title) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  std::optional<Window> found;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
    return found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable)
      continue;
    std::string name = text_property(display, children[i], "_NET_WM_NAME",
                                      XInternAtom(display, "UTF8_STRING", False));
    if (name.empty()) name = text_property(display, children[i], "WM_NAME", XA_STRING);
    if (name == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

int find(Display* display, const std::string& title, long limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    if (auto window = find_window(display, title)) {
      XWindowAttributes attributes;
      XGetWindowAttributes(display, *window, &attributes);
      std::printf("0x%lx %s %dx%d\n", *window, window_type(display, *window).c_str(),
                  attributes.width, attributes.height);
      return 0;
    }
    if (std::chrono::steady_clock::now() >= end) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int screenshot(Display* display, const char* file) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image =
      XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return 1;
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<unsigned char>(mask ? ((pixel >> shift) & mask) * 255 / mask : 0);
  };
  std::vector<unsigned char> rgb(static_cast<std::size_t>(image->width) * image->height * 3);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      unsigned char* out = &rgb[(static_cast<std::size_t>(y) * image->width + x) * 3];
      out[0] = channel(pixel, image->red_mask);
      out[1] = channel(pixel, image->green_mask);
      out[2] = channel(pixel, image->blue_mask);
    }
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8,
                                               image->width, image->height, image->width * 3,
                                               nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file, "png", &error, nullptr);
  if (!saved) std::fprintf(stderr, "cannot save %s: %s\n", file, error ? error->message : "?");
  if (error) g_error_free(error);
  g_object_unref(pixbuf);
  XDestroyImage(image);
  return saved ? 0 : 1;
}

int press(Display* display, Window window, const char* key) {
  int event, error, major, minor;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    std::fprintf(stderr, "the display has no XTEST extension\n");
    return 1;
  }
  const KeySym symbol = XStringToKeysym(key);
  const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
  if (!code) {
    std::fprintf(stderr, "no key %s\n", key);
    return 1;
  }
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return 1;
  // The pointer over the window as well, for a display that gives the focus to the window under it.
  XWarpPointer(display, None, window, 0, 0, 0, 0, attributes.width / 2, attributes.height / 2);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XSync(display, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  int status = 2;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "find" && argc == 4)
    status = find(display, argv[2], std::strtol(argv[3], nullptr, 10));
  else if (command == "screenshot" && argc == 3)
    status = screenshot(display, argv[2]);
  else if (command == "press" && argc == 4)
    status = press(display, std::strtoul(argv[2], nullptr, 0), argv[3]);
  else
    std::fprintf(stderr, "usage: %s find TITLE MS | screenshot FILE | press WINDOW KEY\n", argv[0]);
  XCloseDisplay(display);
  return status;
}
