// The window layer's model: windows, classes, per-thread queues, regions and
// framebuffers live here; the X11 mirror (GuiX11.cpp) repeats every change on
// real X windows when that back end is chosen.
#include "win32/Gui.h"

#include <libyuv.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "GuiX11.h"

namespace win32 {
namespace gui {

namespace {

// Message queue of one thread, made by myQueue() on the thread's first use. Windows share
// ownership of it, so a post from another thread still has a valid queue after the owning thread
// has ended. GetMessageW locks m first and State::m second, so m must not be taken while State::m
// is held, or the two can deadlock.
struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<MSG> posted;
    // A flag, not a queued message: GetMessageW looks at it before posted, so a quit overtakes
    // messages still waiting there.
    bool quit = false;
};

// Model of one window, stored by value in State::windows and guarded by State::m. owner stays null
// for the desktop and for foreign windows, which is how PostMessageW recognises that they take no
// messages.
struct Window {
    std::string className;
    std::string title;
    WNDPROC proc = nullptr;
    DWORD style = 0;
    HWND parent = nullptr;
    // In the parent's coordinates, with right and bottom exclusive, so the width is right - left.
    RECT rect;
    bool visible = false;
    // Tells a null region from an empty one: false shows the whole window, while true with an
    // empty list shows nothing.
    bool hasRegion = false;
    std::vector<RECT> region;
    std::shared_ptr<Queue> owner;
    // fbWidth * fbHeight pixels, row after row without padding, red in bits 16 to 23 and blue in
    // the lowest byte.
    std::vector<std::uint32_t> fb;
    // Size of fb, which can be smaller than rect because each side is cut at kMaxFramebufferSide.
    // Index fb with these, not with rect.
    int fbWidth = 0, fbHeight = 0;
    unsigned long xwin = 0;
    bool foreign = false;  // an X window of another program
    std::chrono::steady_clock::time_point lastPicture;
};

// What is kept of a registered class. A window copies the procedure at creation and does not refer
// back to this entry.
struct ClassInfo {
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    ATOM atom = 0;
};

// All shared data of the layer. m guards it and also serialises the calls into the X11 mirror. It
// is not recursive, so window procedures must be called without it and st() must be called before
// locking it.
struct State {
    std::mutex m;
    // A std::map, so a Window* from find() stays valid while other windows are added or erased;
    // childrenOf() depends on that when it adopts windows in mid-walk.
    std::map<std::uintptr_t, Window> windows;
    // Handles in order of creation or adoption, the base for child enumeration. The desktop is not
    // in it.
    std::vector<std::uintptr_t> order;
    std::map<std::string, ClassInfo> classes;
    // Handles of adopted foreign windows by X id. Windows created by this process are not entered
    // here.
    std::map<unsigned long, std::uintptr_t> byXid;
    ATOM nextAtom = 0xC000;
    // Handles are counted up and not reused, so an old handle cannot come to mean a newer window.
    // The start lies above kDesktop.
    std::uintptr_t next = 0x10100;
    // Null means the memory back end. It is set once in st() and does not change afterwards, so it
    // may be read without the lock once st() has returned.
    X11Mirror* x11 = nullptr;
    bool chosen = false;
};

// The object behind an HRGN: a plain list of rectangles that may overlap or repeat. An empty list
// is a valid, empty region.
struct Rgn {
    std::vector<RECT> rects;
};
// The object behind an HDC. It keeps the handle instead of a Window*, because the window may be
// destroyed before the DC is released; each use looks it up again.
struct Dc {
    HWND hwnd;
    RECT dirty;
    bool touched = false;
};
struct Dib {
    int unused = 0;
};

const std::uintptr_t kDesktop = 0x10010;
// Limit for window sides and for the pictures DrawDibDraw takes. At 16384 a row of 4-byte pixels
// is 65536 bytes, so strides fit in an int.
const int kMaxSide = 16384;
// The pixels kept per window: a hostile size must not cost gigabytes; what lies
// beyond is drawn nowhere.
const int kMaxFramebufferSide = 4096;
// Per thread, set by some of the failure paths and not cleared on success, so it has meaning only
// right after a call that reported failure.
thread_local DWORD lastError = 0;

State& state() {
    static State* s = new State();  // lives to the end of the process
    return *s;
}

// Picks the back end on first use.
State& st() {
    // Takes and releases the state lock itself, so calling it with the lock held would block the
    // thread on its own mutex.
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    if (!s.chosen) {
        s.chosen = true;
        const char* setting = std::getenv("TOLQ_WINDOWS");
        const char* display = std::getenv("DISPLAY");
        // A set TOLQ_WINDOWS decides alone: "x11" asks for X and any other text, such as "memory",
        // gives the memory back end even when DISPLAY is set. DISPLAY counts only when the setting
        // is missing.
        bool wantX11 = setting ? std::string(setting) == "x11" : (display && *display);
        if (wantX11) s.x11 = X11Mirror::open();
        Window desktop;
        desktop.className = "#32769";
        desktop.style = WS_VISIBLE;
        desktop.visible = true;
        // Desktop size without an X server; with one, the root window's size replaces it.
        int w = 1920, h = 1080;
        if (s.x11) {
            s.x11->rootSize(&w, &h);
            desktop.xwin = s.x11->root();
        }
        desktop.rect.right = w;
        desktop.rect.bottom = h;
        // The desktop gets no framebuffer, so its fbWidth and fbHeight stay 0 and drawing on it is
        // clipped to nothing.
        s.windows[kDesktop] = desktop;
    }
    return s;
}

std::uintptr_t id(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }
HWND hwnd(std::uintptr_t i) { return reinterpret_cast<HWND>(i); }

// Class names and titles are kept as ASCII; each character from 128 up turns into '?', so names
// that differ only in such characters become equal. Null gives an empty string. Registration and
// lookup must both pass through here to match.
std::string narrow(const wchar_t* w) {
    std::string out;
    if (!w) return out;
    for (; *w; ++w) out.push_back(*w < 128 ? static_cast<char>(*w) : '?');
    return out;
}

// The queue also serves as the thread's identity: comparing a window's owner with myQueue() tells
// whether the caller owns the window.
std::shared_ptr<Queue>& myQueue() {
    thread_local std::shared_ptr<Queue> q = std::make_shared<Queue>();
    return q;
}

// The caller must hold s.m. The pointer is good until that window is erased or the lock is
// released.
Window* find(State& s, HWND h) {
    auto it = s.windows.find(id(h));
    return it == s.windows.end() ? nullptr : &it->second;
}

// A foreign X window the lookup met, known by a handle from then on.
std::uintptr_t adoptForeign(State& s, unsigned long xid) {
    // An X window met before keeps its handle as long as its entry is still there, so callers can
    // compare handles from separate searches.
    auto it = s.byXid.find(xid);
    if (it != s.byXid.end() && s.windows.count(it->second)) return it->second;
    std::uintptr_t i = s.next++;
    Window w;
    w.foreign = true;
    w.xwin = xid;
    w.className = s.x11->className(xid);
    s.x11->geometry(xid, &w.rect);
    w.visible = true;
    // Provisional; childrenOf() puts in the parent under which it found the window.
    w.parent = hwnd(kDesktop);
    s.windows[i] = w;
    s.byXid[xid] = i;
    s.order.push_back(i);
    return i;
}

// Like find(), but asks the X server about foreign windows, since another program can close its
// window at any time. A vanished one is erased here, so a Window* to it obtained earlier is
// invalid after a false result.
bool alive(State& s, HWND h) {
    Window* w = find(s, h);
    if (!w) return false;
    // Foreign entries come only from adoptForeign(), which runs only with a mirror, so s.x11 is
    // not null here.
    if (w->foreign && !s.x11->exists(w->xwin)) {
        s.byXid.erase(w->xwin);
        s.windows.erase(id(h));
        return false;
    }
    return true;
}

// Sizes beyond kMaxSide are cut, and so is a size that would end past the int range.
void setRect(RECT& r, int x, int y, int width, int height) {
    // Added in 64 bits so the sum cannot overflow. With x = 2147483000 and width 1000 the sum
    // 2147484000 is cut to 2147483647, leaving a width of 647. Negative sizes become 0.
    const std::int64_t right = static_cast<std::int64_t>(x) + std::max(0, std::min(width, kMaxSide));
    const std::int64_t bottom = static_cast<std::int64_t>(y) + std::max(0, std::min(height, kMaxSide));
    r.left = x;
    r.top = y;
    r.right = static_cast<LONG>(std::min<std::int64_t>(right, INT32_MAX));
    r.bottom = static_cast<LONG>(std::min<std::int64_t>(bottom, INT32_MAX));
}

// Must run after each change of rect's size. A new size blacks out the whole picture instead of
// keeping the overlap; a 5000x300 window gets 4096x300 pixels.
void resizeFramebuffer(Window& w) {
    int nw = std::max(0, std::min<int>(w.rect.right - w.rect.left, kMaxFramebufferSide));
    int nh = std::max(0, std::min<int>(w.rect.bottom - w.rect.top, kMaxFramebufferSide));
    // A pure move keeps the size and must not wipe the picture.
    if (nw == w.fbWidth && nh == w.fbHeight) return;
    w.fb.assign(static_cast<std::size_t>(nw) * nh, 0);
    w.fbWidth = nw;
    w.fbHeight = nh;
}

// X window under which a child is to be placed: the parent's own, the root when the parent is
// unknown, and 0 when there is no mirror and no such parent.
unsigned long parentXid(State& s, HWND parent) {
    Window* p = find(s, parent);
    return p ? p->xwin : (s.x11 ? s.x11->root() : 0);
}

// Sends position, visibility and region together, so it is called after a change to any of them.
// Foreign windows are left alone, as their placement belongs to their own program.
void syncX(State& s, Window& w) {
    if (!s.x11 || !w.xwin || w.foreign) return;
    s.x11->place(w.xwin, w.rect, w.visible, w.hasRegion, w.region);
}

// Removes root and its descendants from the model, children first; the caller handles the X side.
// Owner queues are collected in wake, possibly more than once, for the caller to notify after it
// has released s.m. The recursion ends because SetParent refuses cycles.
void removeTree(State& s, std::uintptr_t root, std::vector<std::shared_ptr<Queue>>* wake) {
    // Children are listed before any is removed, since the recursive calls erase from the map this
    // loop walks.
    std::vector<std::uintptr_t> kids;
    for (auto& kv : s.windows)
        if (id(kv.second.parent) == root) kids.push_back(kv.first);
    for (std::uintptr_t k : kids) removeTree(s, k, wake);
    auto it = s.windows.find(root);
    if (it == s.windows.end()) return;
    if (it->second.owner) wake->push_back(it->second.owner);
    if (it->second.foreign) s.byXid.erase(it->second.xwin);
    s.windows.erase(it);
    s.order.erase(std::remove(s.order.begin(), s.order.end(), root), s.order.end());
}

// Children known to the model in creation order, then those found on the X server. It can change
// the state: X windows of other programs under this parent are adopted and get handles here.
std::vector<std::uintptr_t> childrenOf(State& s, std::uintptr_t parent) {
    std::vector<std::uintptr_t> out;
    for (std::uintptr_t i : s.order) {
        auto it = s.windows.find(i);
        if (it != s.windows.end() && id(it->second.parent) == parent) out.push_back(i);
    }
    if (s.x11) {
        Window* p = find(s, hwnd(parent));
        if (p && p->xwin) {
            for (unsigned long xid : s.x11->children(p->xwin)) {
                auto known = s.byXid.find(xid);
                if (known != s.byXid.end() && !s.windows.at(known->second).foreign) continue;  // ours, listed above
                bool ours = false;
                // byXid knows foreign windows only, so this process's own X windows are recognised
                // by comparing xwin. Without this they would be listed a second time as foreign.
                for (auto& kv : s.windows)
                    if (!kv.second.foreign && kv.second.xwin == xid) ours = true;
                if (ours) continue;
                std::uintptr_t f = adoptForeign(s, xid);
                // Set on each search, since the other program may have moved its window to a
                // different parent.
                s.windows[f].parent = hwnd(parent);
                // A window adopted by an earlier search is in order and may already be listed from
                // there.
                if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
            }
        }
    }
    return out;
}

// TOLQ_WINDOWS_STATE names a file that always shows this process's windows, one a
// line, and beside it the last picture of each drawn window (FILE.HANDLE.ppm):
// for the main job and for people looking at a running program.
const char* stateFile() {
    static const char* f = std::getenv("TOLQ_WINDOWS_STATE");
    return f && *f ? f : nullptr;
}

// Sixteen upper-case digits with leading zeros: 255 gives 00000000000000FF.
std::string hex(std::uintptr_t v) {
    char t[32];
    std::snprintf(t, sizeof t, "%016llX", static_cast<unsigned long long>(v));
    return t;
}

// Rewrites the whole file from the model; the caller holds s.m. A window at 10,20 with right 330
// and bottom 260 is written as rect=10,20 320x240. If the file cannot be opened, the old one stays
// and the window call goes on.
void writeState(State& s) {
    const char* file = stateFile();
    if (!file) return;
    std::string out;
    for (std::uintptr_t i : s.order) {
        auto it = s.windows.find(i);
        if (it == s.windows.end() || it->second.foreign) continue;
        const Window& w = it->second;
        const Window* p = find(s, w.parent);
        out += "window " + hex(i) + " \"" + w.title + "\" class=\"" + w.className + "\" parent=\"" +
               (p ? p->className : std::string("?")) + "\" rect=" + std::to_string(w.rect.left) + "," +
               std::to_string(w.rect.top) + " " + std::to_string(w.rect.right - w.rect.left) + "x" +
               std::to_string(w.rect.bottom - w.rect.top) + " visible=" + (w.visible ? "1" : "0") + " region=";
        if (!w.hasRegion) {
            out += "all";
        } else if (w.region.empty()) {
            out += "none";
        } else {
            for (size_t k = 0; k < w.region.size(); ++k)
                out += (k ? ";" : "") + std::to_string(w.region[k].left) + "," + std::to_string(w.region[k].top) + "-" +
                       std::to_string(w.region[k].right) + "," + std::to_string(w.region[k].bottom);
        }
        if (w.xwin) out += " x11=0x" + hex(w.xwin);
        out += "\n";
    }
    // Written beside the target and renamed over it, so a reader polling the file meets a complete
    // old or new version, not a half-written one.
    std::string tmp = std::string(file) + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), file);
    }
}

// Writes the framebuffer as a binary PPM, three bytes per pixel in the order red, green, blue:
// 0x00FF8000 becomes 255, 128, 0. The top byte is dropped. Windows without pixels get no file.
void writePicture(std::uintptr_t i, const Window& w) {
    const char* file = stateFile();
    if (!file || w.fbWidth <= 0 || w.fbHeight <= 0) return;
    std::string name = std::string(file) + "." + hex(i) + ".ppm", tmp = name + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    std::fprintf(f, "P6\n%d %d\n255\n", w.fbWidth, w.fbHeight);
    std::vector<unsigned char> row(static_cast<std::size_t>(w.fbWidth) * 3);
    for (int y = 0; y < w.fbHeight; ++y) {
        for (int x = 0; x < w.fbWidth; ++x) {
            std::uint32_t p = w.fb[static_cast<std::size_t>(y) * w.fbWidth + x];
            row[x * 3] = (p >> 16) & 0xFF;
            row[x * 3 + 1] = (p >> 8) & 0xFF;
            row[x * 3 + 2] = p & 0xFF;
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
    std::rename(tmp.c_str(), name.c_str());
}

}  // namespace

// Answers only for the program itself, asked for with null, and returns a fixed non-null value
// that must not be dereferenced.
HINSTANCE GetModuleHandleW(const wchar_t* moduleName) {
    if (moduleName) {
        lastError = 126;
        return nullptr;
    }
    return reinterpret_cast<HINSTANCE>(0x400000);
}
// Icons and cursors are fixed non-null tokens; RegisterClassExW does not store them.
HICON LoadIconW(HINSTANCE, const wchar_t*) { return reinterpret_cast<HICON>(0x10003); }
HCURSOR LoadCursorW(HINSTANCE, const wchar_t*) { return reinterpret_cast<HCURSOR>(0x10005); }
DWORD GetLastError() { return lastError; }

// Keeps the procedure, instance and a new atom under the narrowed name. cbSize must match the
// structure exactly. Registering a name twice fails and leaves the first class as it was.
ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    if (!wc || !wc->lpfnWndProc || !wc->lpszClassName || wc->cbSize != sizeof(WNDCLASSEXW)) {
        lastError = 87;
        return 0;
    }
    std::string name = narrow(wc->lpszClassName);
    if (s.classes.count(name)) {
        lastError = 1410;  // class already exists
        return 0;
    }
    ClassInfo c;
    c.proc = wc->lpfnWndProc;
    c.instance = wc->hInstance;
    c.atom = s.nextAtom++;
    s.classes[name] = c;
    return c.atom;
}

// Classes are shared by the whole process, so the instance plays no part.
BOOL UnregisterClassW(const wchar_t* className, HINSTANCE) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    std::string name = narrow(className);
    if (!s.classes.count(name)) {
        lastError = 1411;
        return 0;
    }
    // Foreign windows may carry the same class name by chance and must not block the removal.
    for (auto& kv : s.windows)
        if (!kv.second.foreign && kv.second.className == name) {
            lastError = 1412;  // class still has windows
            return 0;
        }
    s.classes.erase(name);
    return 1;
}

// Builds the model entry, its framebuffer and, with a mirror, its X window in one locked step, so
// other threads see the window complete or not at all. The window procedure gets no message during
// creation, and a null parent means the desktop.
HWND CreateWindowExW(DWORD, const wchar_t* className, const wchar_t* windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, void*, HINSTANCE, void*) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    auto c = s.classes.find(narrow(className));
    if (c == s.classes.end()) {
        lastError = 1407;
        return nullptr;
    }
    if (!parent) parent = hwnd(kDesktop);
    if (!alive(s, parent)) {
        lastError = 1400;
        return nullptr;
    }
    Window w;
    w.className = c->first;
    w.title = narrow(windowName);
    w.proc = c->second.proc;
    w.style = style;
    w.parent = parent;
    setRect(w.rect, x, y, width, height);
    w.visible = (style & WS_VISIBLE) != 0;
    // Ties the window to the calling thread: DestroyWindow and DispatchMessageW refuse it from
    // others.
    w.owner = myQueue();
    resizeFramebuffer(w);
    std::uintptr_t i = s.next++;
    if (s.x11) {
        w.xwin = s.x11->create(parentXid(s, parent), w.className, w.title, w.rect);
        syncX(s, w);
    }
    s.windows[i] = w;
    s.order.push_back(i);
    writeState(s);
    return hwnd(i);
}

// Works in two locked steps with the WM_DESTROY call between them. The lock is released for that
// call because the procedure may use this layer again, and s.m is not recursive.
BOOL DestroyWindow(HWND h) {
    State& s = st();
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> g(s.m);
        Window* w = find(s, h);
        if (!w || w->foreign || id(h) == kDesktop) {
            lastError = 1400;
            return 0;
        }
        if (w->owner != myQueue()) {
            lastError = 5;  // only the owning thread destroys a window
            return 0;
        }
        proc = w->proc;
    }
    if (proc) proc(h, WM_DESTROY, 0, 0);
    std::vector<std::shared_ptr<Queue>> wake;
    {
        std::lock_guard<std::mutex> g(s.m);
        Window* w = find(s, h);
        // The procedure may have removed the window already, for example by destroying its parent;
        // that counts as success.
        if (!w) return 1;
        if (s.x11 && w->xwin) s.x11->destroy(w->xwin);
        removeTree(s, id(h), &wake);
        writeState(s);
    }
    // Children may belong to other threads that wait in GetMessageW for a window that is now gone;
    // they wake, miss it and return -1. Taking the queue lock closes the gap between their check
    // and their wait, so the wake-up is not lost. s.m is released by now, which keeps the lock
    // order.
    for (auto& q : wake) {
        std::lock_guard<std::mutex> g(q->m);
        q->cv.notify_all();
    }
    return 1;
}

BOOL IsWindow(HWND h) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    return alive(s, h) ? 1 : 0;
}

HWND GetDesktopWindow() {
    st();
    return hwnd(kDesktop);
}

// Returns the previous parent, the desktop for a top-level window. The rectangle keeps its numbers
// and is read against the new parent from then on. The new parent may be a foreign window, which
// places this one inside another program's X window.
HWND SetParent(HWND child, HWND newParent) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    if (!newParent) newParent = hwnd(kDesktop);
    Window* w = find(s, child);
    if (!w || w->foreign || id(child) == kDesktop || !alive(s, newParent)) {
        lastError = 1400;
        return nullptr;
    }
    // Walks up from the new parent. If A is the parent of B, SetParent(A, B) visits B, then A, and
    // is refused; so is making a window its own parent. A cycle would make removeTree recurse
    // without end.
    for (HWND p = newParent; p && id(p) != kDesktop;) {  // no cycles
        if (p == child) {
            lastError = 87;
            return nullptr;
        }
        Window* pw = find(s, p);
        p = pw ? pw->parent : nullptr;
    }
    HWND old = w->parent;
    w->parent = newParent;
    if (s.x11 && w->xwin) {
        s.x11->reparent(w->xwin, parentXid(s, newParent), w->rect);
        syncX(s, *w);
    }
    writeState(s);
    return old;
}

// Gives the desktop handle, not null, for a top-level window; null means the desktop itself or an
// unknown handle.
HWND GetParent(HWND h) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, h);
    return w ? w->parent : nullptr;
}

// Returns the first match after childAfter, so passing each result back in steps through all
// matches. A null class or title matches anything.
HWND FindWindowExW(HWND parent, HWND childAfter, const wchar_t* className, const wchar_t* windowName) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    std::uintptr_t p = parent ? id(parent) : kDesktop;
    if (!find(s, hwnd(p))) {
        lastError = 1400;
        return nullptr;
    }
    std::vector<std::uintptr_t> kids = childrenOf(s, p);
    std::size_t start = 0;
    if (childAfter) {
        auto it = std::find(kids.begin(), kids.end(), id(childAfter));
        // A childAfter that has left this parent ends the enumeration, as its position is lost.
        if (it == kids.end()) return nullptr;
        start = static_cast<std::size_t>(it - kids.begin()) + 1;
    }
    std::string cls = narrow(className), title = narrow(windowName);
    for (std::size_t k = start; k < kids.size(); ++k) {
        Window& w = s.windows.at(kids[k]);
        if (className && w.className != cls) continue;
        if (windowName && w.title != title) continue;
        return hwnd(kids[k]);
    }
    return nullptr;
}

int GetClassNameA(HWND h, char* buffer, int size) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, h);
    if (!w || !buffer || size <= 0) {
        lastError = 1400;
        return 0;
    }
    // Cuts to size - 1 characters and always ends with a zero: "VideoWindow" with size 6 gives
    // "Video" and returns 5.
    int n = static_cast<int>(std::min<std::size_t>(w->className.size(), static_cast<std::size_t>(size - 1)));
    std::memcpy(buffer, w->className.data(), static_cast<std::size_t>(n));
    buffer[n] = '\0';
    return n;
}

LONG GetWindowLongW(HWND h, int index) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, h);
    if (!w || index != GWL_STYLE) return 0;
    return static_cast<LONG>(w->style);
}

// Replaces the stored style bits only; showing and hiding go through ShowWindow, which keeps
// WS_VISIBLE in step with visible.
LONG SetWindowLongW(HWND h, int index, LONG value) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, h);
    if (!w || index != GWL_STYLE) return 0;
    LONG old = static_cast<LONG>(w->style);
    w->style = static_cast<DWORD>(value);
    return old;
}

BOOL SetWindowTextA(HWND h, const char* text) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, h);
    if (!w || w->foreign) return 0;
    w->title = text ? text : "";
    if (s.x11 && w->xwin) s.x11->title(w->xwin, w->title);
    return 1;
}

// The order matters: the framebuffer is sized from the new rect, and the mirror and state file
// then read the finished values. After a size change the window is black until the next draw.
BOOL MoveWindow(HWND h, int x, int y, int width, int height, BOOL) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, h);
    if (!w || w->foreign || id(h) == kDesktop) {
        lastError = 1400;
        return 0;
    }
    setRect(w->rect, x, y, width, height);
    resizeFramebuffer(*w);
    syncX(s, *w);
    writeState(s);
    return 1;
}

// Sends no paint message; it only reports whether the window exists.
BOOL UpdateWindow(HWND h) { return IsWindow(h); }

// Any command but SW_HIDE shows the window. The result is the visibility before the call, so 0 is
// not necessarily a failure.
BOOL ShowWindow(HWND h, int command) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, h);
    if (!w || w->foreign) return 0;
    BOOL was = w->visible ? 1 : 0;
    w->visible = command != SW_HIDE;
    if (w->visible)
        w->style |= WS_VISIBLE;
    else
        w->style &= ~WS_VISIBLE;
    syncX(s, *w);
    writeState(s);
    return was;
}

BOOL GetClientRect(HWND h, RECT* rect) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, h);
    if (!w || !rect) {
        lastError = 1400;
        return 0;
    }
    // Another program can resize its window unnoticed, so the size is asked for anew.
    if (w->foreign && s.x11) s.x11->geometry(w->xwin, &w->rect);
    rect->left = 0;
    rect->top = 0;
    rect->right = w->rect.right - w->rect.left;
    rect->bottom = w->rect.bottom - w->rect.top;
    return 1;
}

// Returns 1 with a message, 0 on quit and -1 once the window filtered for is gone; callers must
// test for -1, as it is non-zero too. Message range filters are ignored. Each wake-up runs all
// checks again, so spurious ones do no harm.
int GetMessageW(MSG* msg, HWND h, UINT, UINT) {
    State& s = st();
    std::shared_ptr<Queue> q = myQueue();
    std::unique_lock<std::mutex> l(q->m);
    for (;;) {
        if (q->quit) {
            q->quit = false;
            *msg = MSG();
            msg->message = WM_QUIT;
            return 0;
        }
        for (auto it = q->posted.begin(); it != q->posted.end(); ++it)
            if (!h || it->hwnd == h) {
                *msg = *it;
                q->posted.erase(it);
                return 1;
            }
        // Checked after posted, so messages already waiting for a destroyed window are still
        // handed out; DispatchMessageW then ignores them.
        if (h) {
            std::lock_guard<std::mutex> g(s.m);
            if (!find(s, h)) return -1;
        }
        q->cv.wait(l);
    }
}

BOOL TranslateMessage(const MSG*) { return 0; }

// Runs the window's procedure only on its owning thread, and without the lock, so that the
// procedure can call back into this layer. Messages without a window are dropped.
LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg || !msg->hwnd) return 0;
    State& s = st();
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> g(s.m);
        Window* w = find(s, msg->hwnd);
        if (!w || w->owner != myQueue()) return 0;
        proc = w->proc;
    }
    return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

// A null window posts to the calling thread's own queue. The desktop and foreign windows have no
// queue and fail.
BOOL PostMessageW(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    State& s = st();
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::mutex> g(s.m);
        if (!h) {
            q = myQueue();
        } else {
            Window* w = find(s, h);
            if (!w || !w->owner) {
                lastError = 1400;
                return 0;
            }
            // The shared pointer keeps the queue alive if the window is destroyed after s.m is
            // released; s.m has to go before q->m is taken.
            q = w->owner;
        }
    }
    MSG m;
    m.hwnd = h;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    std::lock_guard<std::mutex> g(q->m);
    q->posted.push_back(m);
    q->cv.notify_all();
    return 1;
}

// Affects the calling thread only and drops the exit code. Several calls before the next
// GetMessageW merge into one quit.
void PostQuitMessage(int) {
    std::shared_ptr<Queue> q = myQueue();
    std::lock_guard<std::mutex> g(q->m);
    q->quit = true;
    q->cv.notify_all();
}

// The destroy succeeds only on the thread that owns the window, as DestroyWindow checks.
LRESULT DefWindowProcW(HWND h, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_CLOSE) DestroyWindow(h);
    return 0;
}

// Corners may come in any order: (100, 50, 0, 0) gives 0,0-100,50. A rectangle without area gives
// an empty region, not null. The caller owns the result until DeleteObject or a successful
// SetWindowRgn.
HRGN CreateRectRgn(int left, int top, int right, int bottom) {
    Rgn* r = new Rgn();
    RECT rc;
    rc.left = std::min(left, right);
    rc.right = std::max(left, right);
    rc.top = std::min(top, bottom);
    rc.bottom = std::max(top, bottom);
    if (rc.right > rc.left && rc.bottom > rc.top) r->rects.push_back(rc);
    return reinterpret_cast<HRGN>(r);
}

int CombineRgn(HRGN destination, HRGN source1, HRGN source2, int mode) {
    if (!destination || !source1 || !source2 || mode != RGN_OR) return RGN_ERROR;
    Rgn* d = reinterpret_cast<Rgn*>(destination);
    // The union is built in a copy, so the destination may be one of the sources. Overlaps are not
    // merged: combining a rectangle with itself keeps two entries and reports COMPLEXREGION.
    std::vector<RECT> out = reinterpret_cast<Rgn*>(source1)->rects;
    const std::vector<RECT>& b = reinterpret_cast<Rgn*>(source2)->rects;
    out.insert(out.end(), b.begin(), b.end());
    d->rects = out;
    return d->rects.empty() ? NULLREGION : d->rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// Must not be called on a region that SetWindowRgn has accepted, since that call has already freed
// it.
BOOL DeleteObject(HRGN region) {
    if (!region) return 0;
    delete reinterpret_cast<Rgn*>(region);
    return 1;
}

// Smallest box around all rectangles: 0,0-10,10 and 20,5-30,40 give 0,0-30,40. An empty region
// gives an all-zero box.
int GetRgnBox(HRGN region, RECT* rect) {
    if (!region || !rect) return RGN_ERROR;
    Rgn* r = reinterpret_cast<Rgn*>(region);
    *rect = RECT();
    if (r->rects.empty()) return NULLREGION;
    *rect = r->rects.front();
    for (const RECT& x : r->rects) {
        rect->left = std::min(rect->left, x.left);
        rect->top = std::min(rect->top, x.top);
        rect->right = std::max(rect->right, x.right);
        rect->bottom = std::max(rect->bottom, x.bottom);
    }
    return r->rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// Copies the rectangles and frees the region, so the handle is dead after a result of 1; on 0 the
// caller still owns it. The region does not limit drawing, and the framebuffer keeps the full
// picture behind it.
int SetWindowRgn(HWND h, HRGN region, BOOL) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, h);
    if (!w || w->foreign) return 0;
    if (region) {
        w->hasRegion = true;
        w->region = reinterpret_cast<Rgn*>(region)->rects;
        delete reinterpret_cast<Rgn*>(region);
    } else {
        w->hasRegion = false;
        w->region.clear();
    }
    syncX(s, *w);
    writeState(s);
    return 1;
}

HDC GetDC(HWND h) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, h);
    if (!w || w->foreign) return nullptr;
    Dc* dc = new Dc();
    dc->hwnd = h;
    return reinterpret_cast<HDC>(dc);
}

// Drawing calls change only the framebuffer; the pixels reach the X window here, so a DC must be
// released for its picture to show. A mismatched window returns 0 and leaves the DC open.
int ReleaseDC(HWND h, HDC hdc) {
    if (!hdc) return 0;
    Dc* dc = reinterpret_cast<Dc*>(hdc);
    if (dc->hwnd != h) return 0;
    State& s = st();
    if (dc->touched && (s.x11 || stateFile())) {
        std::lock_guard<std::mutex> g(s.m);
        Window* w = find(s, h);
        if (w && w->xwin && s.x11) s.x11->putPixels(w->xwin, w->fb.data(), w->fbWidth, w->fbHeight, dc->dirty);
        // At most one picture a second per window.
        auto now = std::chrono::steady_clock::now();
        if (w && stateFile() && now - w->lastPicture > std::chrono::seconds(1)) {
            w->lastPicture = now;
            writePicture(id(h), *w);
        }
    }
    delete dc;
    return 1;
}

namespace {

// The part of (x, y, w, h) inside the framebuffer; false when nothing is.
bool clip(const Window& w, int x, int y, int width, int height, RECT* out) {
    // Computed in 64 bits against overflow. In a 320 pixel wide framebuffer, x = -10 with width
    // 100 leaves columns 0 to 90, the right end exclusive.
    std::int64_t l = std::max<std::int64_t>(x, 0), t = std::max<std::int64_t>(y, 0);
    std::int64_t r = std::min<std::int64_t>(static_cast<std::int64_t>(x) + width, w.fbWidth);
    std::int64_t b = std::min<std::int64_t>(static_cast<std::int64_t>(y) + height, w.fbHeight);
    if (width <= 0 || height <= 0 || r <= l || b <= t) return false;
    out->left = static_cast<LONG>(l);
    out->top = static_cast<LONG>(t);
    out->right = static_cast<LONG>(r);
    out->bottom = static_cast<LONG>(b);
    return true;
}

// Grows one bounding box over everything drawn, so two small distant areas send all that lies
// between them too.
void touch(Dc* dc, const RECT& r) {
    if (!dc->touched) {
        dc->dirty = r;
        dc->touched = true;
        return;
    }
    dc->dirty.left = std::min(dc->dirty.left, r.left);
    dc->dirty.top = std::min(dc->dirty.top, r.top);
    dc->dirty.right = std::max(dc->dirty.right, r.right);
    dc->dirty.bottom = std::max(dc->dirty.bottom, r.bottom);
}

// Work buffers of one thread, kept between draws so that steady video need not allocate for each
// picture: a holds an intermediate picture, b a result that does not fit wholly into the window.
struct Scratch {
    std::vector<std::uint8_t> a, b;
};
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

}  // namespace

BOOL PatBlt(HDC hdc, int x, int y, int width, int height, DWORD rop) {
    if (!hdc || rop != BLACKNESS) return 0;
    Dc* dc = reinterpret_cast<Dc*>(hdc);
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, dc->hwnd);
    if (!w) return 0;
    RECT r;
    // Lying wholly outside the window is a success that changes nothing.
    if (!clip(*w, x, y, width, height, &r)) return 1;
    for (LONG row = r.top; row < r.bottom; ++row)
        std::fill_n(w->fb.begin() + static_cast<std::ptrdiff_t>(row) * w->fbWidth + r.left, r.right - r.left, 0u);
    touch(dc, r);
    return 1;
}

HDRAWDIB DrawDibOpen() { return reinterpret_cast<HDRAWDIB>(new Dib()); }

BOOL DrawDibClose(HDRAWDIB dib) {
    if (!dib) return 0;
    delete reinterpret_cast<Dib*>(dib);
    return 1;
}

// Checks the header first, then converts and if needed scales into the framebuffer, holding s.m so
// the window cannot be resized or destroyed meanwhile. The size check trusts biSizeImage; bits
// must really hold that many bytes.
BOOL DrawDibDraw(HDRAWDIB dib, HDC hdc, int xDst, int yDst, int dxDst, int dyDst, BITMAPINFOHEADER* header,
                 const void* bits, int xSrc, int ySrc, int dxSrc, int dySrc, UINT) {
    if (!dib || !hdc || !header || !bits) return 0;
    const int fw = header->biWidth;
    const bool i420 = header->biCompression == FOURCC_I420;
    const bool rgb24 = header->biCompression == BI_RGB && header->biBitCount == 24;
    if (!i420 && !rgb24) return 0;
    if (fw <= 0 || header->biHeight == 0 || fw > kMaxSide) return 0;
    // Widened first, because negating the smallest 32-bit height would overflow.
    std::int64_t h64 = header->biHeight;
    if (h64 < 0) h64 = -h64;
    if (h64 > kMaxSide || (i420 && header->biHeight < 0)) return 0;
    const int fh = static_cast<int>(h64);
    if (xSrc != 0 || ySrc != 0 || dxSrc != fw || dySrc != fh) return 0;  // only whole pictures are drawn
    if (dxDst <= 0 || dyDst <= 0 || dxDst > kMaxSide || dyDst > kMaxSide) return 0;
    // Chroma planes have half the sides, rounded up: a 5x3 picture has planes of 3x2 and needs 15
    // + 2 * 6 = 27 bytes.
    const std::size_t cw = (static_cast<std::size_t>(fw) + 1) / 2, ch = (static_cast<std::size_t>(fh) + 1) / 2;
    // Rows are padded to 4 bytes: width 5 takes 15 bytes, so the stride is 16 and three rows need
    // 48.
    const std::size_t stride = (static_cast<std::size_t>(fw) * 3 + 3) & ~static_cast<std::size_t>(3);
    const std::size_t need = i420 ? static_cast<std::size_t>(fw) * fh + 2 * cw * ch : stride * fh;
    if (header->biSizeImage < need) return 0;

    Dc* dc = reinterpret_cast<Dc*>(hdc);
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, dc->hwnd);
    if (!w) return 0;
    RECT r;
    if (!clip(*w, xDst, yDst, dxDst, dyDst, &r)) return 1;
    // A target fully inside the window is written straight into the framebuffer. Otherwise the
    // conversion would run over row ends or the buffer, so the full target goes to scratch and
    // only the visible part is copied.
    const bool inside = r.left == xDst && r.top == yDst && r.right - r.left == dxDst && r.bottom - r.top == dyDst;
    Scratch& sc = scratch();
    std::uint8_t* dst;
    int dstStride;
    if (inside) {
        dst = reinterpret_cast<std::uint8_t*>(w->fb.data() + static_cast<std::ptrdiff_t>(yDst) * w->fbWidth + xDst);
        dstStride = w->fbWidth * 4;
    } else {
        sc.b.resize(static_cast<std::size_t>(dxDst) * dyDst * 4);
        dst = sc.b.data();
        dstStride = dxDst * 4;
    }
    const std::uint8_t* p = static_cast<const std::uint8_t*>(bits);
    if (i420) {
        const std::uint8_t* y = p;
        const std::uint8_t* u = p + static_cast<std::size_t>(fw) * fh;
        const std::uint8_t* v = u + cw * ch;
        if (dxDst == fw && dyDst == fh) {
            libyuv::I420ToARGB(y, fw, u, static_cast<int>(cw), v, static_cast<int>(cw), dst, dstStride, dxDst, dyDst);
        } else {
            // Scaling is done on the planes before conversion. The target's chroma sides round up
            // as well: 641x361 gets planes of 321x181.
            const int dcw = (dxDst + 1) / 2, dch = (dyDst + 1) / 2;
            sc.a.resize(static_cast<std::size_t>(dxDst) * dyDst + 2 * static_cast<std::size_t>(dcw) * dch);
            std::uint8_t* sy = sc.a.data();
            std::uint8_t* su = sy + static_cast<std::size_t>(dxDst) * dyDst;
            std::uint8_t* sv = su + static_cast<std::size_t>(dcw) * dch;
            libyuv::I420Scale(y, fw, u, static_cast<int>(cw), v, static_cast<int>(cw), fw, fh, sy, dxDst, su, dcw, sv,
                              dcw, dxDst, dyDst, libyuv::kFilterBilinear);
            libyuv::I420ToARGB(sy, dxDst, su, dcw, sv, dcw, dst, dstStride, dxDst, dyDst);
        }
    } else {
        // Bottom-up rows unless the height is negative.
        const std::uint8_t* first = header->biHeight > 0 ? p + stride * (fh - 1) : p;
        // A negative stride walks from the last stored row back to the first, turning the picture
        // upright: with three rows of 16 bytes it reads offsets 32, 16 and 0.
        const int srcStride = header->biHeight > 0 ? -static_cast<int>(stride) : static_cast<int>(stride);
        if (dxDst == fw && dyDst == fh) {
            libyuv::RGB24ToARGB(first, srcStride, dst, dstStride, fw, fh);
        } else {
            // Expanded to 4-byte pixels at source size first, since ARGBScale works on that
            // format.
            sc.a.resize(static_cast<std::size_t>(fw) * fh * 4);
            libyuv::RGB24ToARGB(first, srcStride, sc.a.data(), fw * 4, fw, fh);
            libyuv::ARGBScale(sc.a.data(), fw * 4, fw, fh, dst, dstStride, dxDst, dyDst, libyuv::kFilterBilinear);
        }
    }
    // The top byte of a framebuffer pixel means nothing; readers mask it.
    if (!inside) {
        for (LONG row = r.top; row < r.bottom; ++row) {
            std::uint32_t* out = w->fb.data() + static_cast<std::ptrdiff_t>(row) * w->fbWidth;
            // Shifted so that in[x] is the pixel for window column x. With xDst = -10 the first
            // visible column, 0, reads scratch column 10.
            const std::uint32_t* in = reinterpret_cast<const std::uint32_t*>(sc.b.data()) +
                                      static_cast<std::ptrdiff_t>(row - yDst) * dxDst - xDst;
            std::copy(in + r.left, in + r.right, out + r.left);
        }
    }
    touch(dc, r);
    return 1;
}

namespace control {

Backend backend() { return st().x11 ? Backend::X11 : Backend::Memory; }
const char* backendName() { return backend() == Backend::X11 ? "x11" : "memory"; }

// Returns a copy, so it does not follow later changes. An unknown handle gives the defaults with
// exists false.
WindowState windowState(HWND h) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    WindowState out;
    Window* w = find(s, h);
    if (!w) return out;
    out.exists = true;
    out.className = w->className;
    out.title = w->title;
    out.style = w->style;
    out.parent = w->parent;
    out.rect = w->rect;
    out.visible = w->visible;
    out.hasRegion = w->hasRegion;
    out.region = w->region;
    out.x11Window = w->xwin;
    return out;
}

std::int64_t pixel(HWND h, int x, int y) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, h);
    if (!w || x < 0 || y < 0 || x >= w->fbWidth || y >= w->fbHeight) return -1;
    // The mask keeps the value between 0 and 0xFFFFFF, so it cannot be confused with -1.
    return w->fb[static_cast<std::size_t>(y) * w->fbWidth + x] & 0x00FFFFFFu;
}

// width and height must not be null. An unknown window gives 0x0 and an empty vector.
std::vector<std::uint32_t> framebuffer(HWND h, int* width, int* height) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    Window* w = find(s, h);
    *width = w ? w->fbWidth : 0;
    *height = w ? w->fbHeight : 0;
    std::vector<std::uint32_t> out = w ? w->fb : std::vector<std::uint32_t>();
    for (std::uint32_t& p : out) p &= 0x00FFFFFFu;
    return out;
}

std::vector<HWND> windows() {
    State& s = st();
    std::lock_guard<std::mutex> g(s.m);
    std::vector<HWND> out;
    for (std::uintptr_t i : s.order)
        if (!s.windows.at(i).foreign) out.push_back(hwnd(i));
    return out;
}

}  // namespace control

}  // namespace gui
}  // namespace win32
