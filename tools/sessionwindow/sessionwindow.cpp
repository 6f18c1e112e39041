// Plays the VDI client's session window on an X display: a top-level window with
// the client's window class, over which the thin client's video windows are laid.
//
//   sessionwindow [--class NAME] [--size WxH] [--position X,Y]
//
// Prints "WINDOW 0x<id>" once the window is mapped and stays until stdin ends.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    std::string cls = "CtxICADisp";
    int width = 1280, height = 720, x = 0, y = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--class" && more) {
            cls = argv[++i];
        } else if (a == "--size" && more && std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2) {
            ++i;
        } else if (a == "--position" && more && std::sscanf(argv[i + 1], "%d,%d", &x, &y) == 2) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: sessionwindow [--class NAME] [--size WxH] [--position X,Y]\n");
            return 2;
        }
    }
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
        std::fprintf(stderr, "sessionwindow: bad size\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "sessionwindow: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(d);
    // A dark blue desktop picture, so that the video windows stand out in a screenshot.
    Window w = XCreateSimpleWindow(d, RootWindow(d, screen), x, y, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, BlackPixel(d, screen), 0x203060);
    XClassHint hint;
    std::string name = "session";
    hint.res_name = &name[0];
    hint.res_class = &cls[0];
    XSetClassHint(d, w, &hint);
    XStoreName(d, w, "VDI session");
    XSelectInput(d, w, StructureNotifyMask);
    XMapWindow(d, w);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify) break;
    }
    std::printf("WINDOW 0x%lx\n", static_cast<unsigned long>(w));
    std::fflush(stdout);
    char buffer[256];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return 0;
}
