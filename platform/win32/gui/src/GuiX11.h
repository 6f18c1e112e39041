// Real X windows behind the window layer's model. Every call is made with the
// model's lock held, so the one display connection is used by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "win32/Gui.h"

namespace win32 {
namespace gui {

class X11Mirror {
public:
    // nullptr when no display can be opened.
    static X11Mirror* open();
    virtual ~X11Mirror() = default;
    virtual unsigned long root() = 0;
    virtual void rootSize(int* width, int* height) = 0;
    virtual unsigned long create(unsigned long parent, const std::string& className, const std::string& title,
                                 const RECT& rect) = 0;
    virtual void destroy(unsigned long window) = 0;
    virtual void reparent(unsigned long window, unsigned long parent, const RECT& rect) = 0;
    virtual void title(unsigned long window, const std::string& title) = 0;
    // Geometry, visibility and shape in one go; a window without size is unmapped.
    virtual void place(unsigned long window, const RECT& rect, bool visible, bool hasRegion,
                       const std::vector<RECT>& region) = 0;
    virtual void putPixels(unsigned long window, const std::uint32_t* pixels, int width, int height,
                           const RECT& area) = 0;
    virtual bool exists(unsigned long window) = 0;
    virtual std::string className(unsigned long window) = 0;
    virtual void geometry(unsigned long window, RECT* rect) = 0;
    virtual std::vector<unsigned long> children(unsigned long window) = 0;
};

}  // namespace gui
}  // namespace win32
