// A few X11 requests the whole-program tests make on the program's window: find it, read and set its geometry,
// ask it to close as a window manager would.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <optional>
#include <string>

#include "program_util.hpp"

namespace pellax_test {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
};

class XConnection {
public:
    explicit XConnection(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    ~XConnection() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    bool ok() const { return dpy_ != nullptr; }

    // The top-level window titled `title`, if any.
    std::optional<Window> find(const std::string& title) {
        Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
        unsigned n = 0;
        std::optional<Window> found;
        if (XQueryTree(dpy_, root, &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n && !found; ++i) {
                char* name = nullptr;
                if (XFetchName(dpy_, children[i], &name) && name) {
                    if (title == name) found = children[i];
                    XFree(name);
                }
            }
            if (children) XFree(children);
        }
        return found;
    }

    Geometry geometry(Window w) {
        Geometry g;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(dpy_, w, &a)) return g;
        Window child = 0;
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &g.x, &g.y, &child);
        g.width = a.width;
        g.height = a.height;
        g.mapped = a.map_state == IsViewable;
        return g;
    }

    void move_resize(Window w, int x, int y, int width, int height) {
        XMoveResizeWindow(dpy_, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XSync(dpy_, False);
    }

    void iconify(Window w) {
        XUnmapWindow(dpy_, w);
        XSync(dpy_, False);
    }

    // WM_DELETE_WINDOW, as a window manager sends when the user closes the window.
    void request_close(Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, w, False, NoEventMask, &ev);
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
};

// The program's window once it is mapped.
inline std::optional<Window> wait_window(XConnection& x, std::chrono::milliseconds timeout = 60s) {
    std::optional<Window> w;
    eventually([&] { return (w = x.find("Pellax")) && x.geometry(*w).mapped; }, timeout);
    return w;
}

}  // namespace pellax_test
