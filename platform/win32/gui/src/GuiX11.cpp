/*
 * Mirrors the window layer's windows onto an X display over one Xlib connection. X11Mirror::open
 * connects, checks for the shape extension and returns the implementation, which turns calls into
 * Xlib requests and flushes after changes so they don't linger in the output buffer. Windows
 * travel as plain X ids and no record of them is kept here; the state is the connection and a
 * pixel buffer reused between draws. X errors are swallowed, so a request on a vanished window has
 * no effect and the queries show it by what they return.
 */
#include "GuiX11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace win32 {
namespace gui {

namespace {

// A window that vanished between two calls is no reason to end the process.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

class X11MirrorImpl : public X11Mirror {
public:
    explicit X11MirrorImpl(Display* d) : d_(d) {}

    unsigned long root() override { return DefaultRootWindow(d_); }
    void rootSize(int* width, int* height) override {
        *width = DisplayWidth(d_, DefaultScreen(d_));
        *height = DisplayHeight(d_, DefaultScreen(d_));
    }
    unsigned long create(unsigned long parent, const std::string& className, const std::string& title,
                         const RECT& rect) override {
        XSetWindowAttributes a;
        std::memset(&a, 0, sizeof a);
        a.background_pixel = BlackPixel(d_, DefaultScreen(d_));
        // Keeps a window manager from framing or placing the window, so it lands exactly at the
        // model's rectangle.
        a.override_redirect = True;
        ::Window w = XCreateWindow(d_, parent, rect.left, rect.top, side(rect.right - rect.left),
                                   side(rect.bottom - rect.top), 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWBackPixel | CWOverrideRedirect, &a);
        XClassHint hint;
        std::string res = className;
        // XClassHint wants writable strings, hence the copy; instance and class name share it.
        // XSetClassHint stores the text in a property, so the copy may end with this call.
        hint.res_name = &res[0];
        hint.res_class = &res[0];
        XSetClassHint(d_, w, &hint);
        XStoreName(d_, w, title.c_str());
        XFlush(d_);
        return w;
    }
    void destroy(unsigned long window) override {
        XDestroyWindow(d_, window);
        XFlush(d_);
    }
    // The rectangle's corner counts from the new parent's origin; the size is left as it was.
    void reparent(unsigned long window, unsigned long parent, const RECT& rect) override {
        XReparentWindow(d_, window, parent, rect.left, rect.top);
        XFlush(d_);
    }
    void title(unsigned long window, const std::string& text) override {
        XStoreName(d_, window, text.c_str());
        XFlush(d_);
    }
    void place(unsigned long window, const RECT& rect, bool visible, bool hasRegion,
               const std::vector<RECT>& region) override {
        // The true size is kept because side() raises it to at least 1: an empty rectangle is sent
        // as 1 by 1, and the test before mapping must still see the 0.
        const int w = rect.right - rect.left, h = rect.bottom - rect.top;
        XMoveResizeWindow(d_, window, rect.left, rect.top, side(w), side(h));
        if (hasRegion) {
            // A region with no rectangles still sets a shape, an empty one that hides the whole
            // window. That differs from having no region.
            std::vector<XRectangle> rs;
            for (const RECT& r : region) {
                XRectangle x;
                // XRectangle has 16-bit fields. Clamping turns a left of 40000 into 32767, where a
                // bare cast would wrap it to -25536.
                x.x = static_cast<short>(std::max<long>(-32768, std::min<long>(32767, r.left)));
                x.y = static_cast<short>(std::max<long>(-32768, std::min<long>(32767, r.top)));
                x.width = static_cast<unsigned short>(std::min<long>(65535, std::max<long>(0, r.right - r.left)));
                x.height = static_cast<unsigned short>(std::min<long>(65535, std::max<long>(0, r.bottom - r.top)));
                rs.push_back(x);
            }
            XShapeCombineRectangles(d_, window, ShapeBounding, 0, 0, rs.empty() ? nullptr : rs.data(),
                                    static_cast<int>(rs.size()), ShapeSet, Unsorted);
        } else {
            // A mask of None removes a shape set earlier, giving the window its full rectangle
            // back.
            XShapeCombineMask(d_, window, ShapeBounding, 0, 0, None, ShapeSet);
        }
        if (visible && w > 0 && h > 0)
            XMapWindow(d_, window);
        else
            XUnmapWindow(d_, window);
        XFlush(d_);
    }
    // `width` is the row length of the source in pixels, and `area` must lie inside that picture,
    // since it is used as an offset into it.
    void putPixels(unsigned long window, const std::uint32_t* pixels, int width, int height,
                   const RECT& area) override {
        if (width <= 0 || height <= 0) return;
        Visual* visual = DefaultVisual(d_, DefaultScreen(d_));
        int depth = DefaultDepth(d_, DefaultScreen(d_));
        if (depth < 24) return;
        const int aw = area.right - area.left, ah = area.bottom - area.top;
        if (aw <= 0 || ah <= 0) return;
        buffer_.resize(static_cast<std::size_t>(aw) * ah);
        // Packs the area's rows without gaps. With width 100 and an area at left 10, top 5, the
        // first row is read from pixel 5 * 100 + 10 = 510.
        for (int row = 0; row < ah; ++row)
            std::memcpy(&buffer_[static_cast<std::size_t>(row) * aw],
                        pixels + static_cast<std::size_t>(area.top + row) * width + area.left,
                        static_cast<std::size_t>(aw) * 4);
        XImage* image = XCreateImage(d_, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                                     reinterpret_cast<char*>(buffer_.data()), static_cast<unsigned>(aw),
                                     static_cast<unsigned>(ah), 32, aw * 4);
        if (!image) return;
        GC gc = XCreateGC(d_, window, 0, nullptr);
        XPutImage(d_, window, gc, image, 0, 0, area.left, area.top, static_cast<unsigned>(aw),
                  static_cast<unsigned>(ah));
        XFreeGC(d_, gc);
        // XDestroyImage would otherwise free the vector's memory along with the image.
        image->data = nullptr;  // the buffer is ours
        XDestroyImage(image);
        XFlush(d_);
    }
    // Asks the server and waits for its answer. For a missing window the call returns 0, which
    // needs ignoreErrors in place: Xlib's default handler would exit.
    bool exists(unsigned long window) override {
        XWindowAttributes a;
        return XGetWindowAttributes(d_, window, &a) != 0;
    }
    std::string className(unsigned long window) override {
        XClassHint hint;
        std::memset(&hint, 0, sizeof hint);
        if (!XGetClassHint(d_, window, &hint)) return std::string();
        std::string out = hint.res_class ? hint.res_class : "";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    }
    // Position is relative to the parent, and right and bottom are exclusive: x 10 with width 50
    // gives right 60. If the window is gone, `rect` keeps its old contents.
    void geometry(unsigned long window, RECT* rect) override {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d_, window, &a)) return;
        rect->left = a.x;
        rect->top = a.y;
        rect->right = a.x + a.width;
        rect->bottom = a.y + a.height;
    }
    // Direct children, bottom of the stacking order first; empty when there are none or the query
    // fails.
    std::vector<unsigned long> children(unsigned long window) override {
        std::vector<unsigned long> out;
        ::Window rootReturn, parentReturn, *kids = nullptr;
        unsigned n = 0;
        if (XQueryTree(d_, window, &rootReturn, &parentReturn, &kids, &n) && kids) {
            out.assign(kids, kids + n);
            XFree(kids);
        }
        return out;
    }

private:
    // X rejects a width or height of 0 with BadValue.
    static unsigned side(long v) { return v > 0 ? static_cast<unsigned>(v) : 1u; }
    Display* d_;
    std::vector<std::uint32_t> buffer_;
};

}  // namespace

X11Mirror* X11Mirror::open() {
    // Has to come before any other Xlib call in the process.
    XInitThreads();
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "window layer: cannot open the X display, windows stay in memory\n");
        return nullptr;
    }
    int event = 0, error = 0;
    if (!XShapeQueryExtension(d, &event, &error)) {
        std::fprintf(stderr, "window layer: the X display has no shape extension, windows stay in memory\n");
        XCloseDisplay(d);
        return nullptr;
    }
    // The handler is process-wide, not tied to this connection, so it is installed once the
    // display is known to be usable.
    XSetErrorHandler(ignoreErrors);
    return new X11MirrorImpl(d);  // kept to the end of the process
}

}  // namespace gui
}  // namespace win32
