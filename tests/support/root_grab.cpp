// Test helper: reads a window's area from the root window, as any X11 screen grabber does, and
// compares it with the window's own pixels. Prints "SAME TOTAL COLOURS": how many pixels of
// the area (clipped to the screen) the grab shows as the window has them, out of how many,
// and how many colours the grab holds. Xlib only: its macros break Qt headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    const Window window = std::strtoul(argv[1], nullptr, 0);
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return 1;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, window, &attributes) || attributes.map_state != IsViewable)
        return 1;
    const Window root = DefaultRootWindow(d);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, window, root, 0, 0, &x, &y, &child);
    const int screen = DefaultScreen(d);
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + attributes.width, DisplayWidth(d, screen));
    const int y1 = std::min(y + attributes.height, DisplayHeight(d, screen));
    if (x1 <= x0 || y1 <= y0)
        return 1;
    const unsigned w = x1 - x0, h = y1 - y0;
    XImage *grab = XGetImage(d, root, x0, y0, w, h, AllPlanes, ZPixmap);
    XImage *own = XGetImage(d, window, x0 - x, y0 - y, w, h, AllPlanes, ZPixmap);
    if (!grab || !own)
        return 1;
    long same = 0;
    std::set<unsigned long> colours;
    for (unsigned row = 0; row < h; ++row)
        for (unsigned col = 0; col < w; ++col) {
            const unsigned long pixel = XGetPixel(grab, col, row);
            same += pixel == XGetPixel(own, col, row);
            colours.insert(pixel);
        }
    std::printf("%ld %ld %zu\n", same, static_cast<long>(w) * h, colours.size());
    XDestroyImage(grab);
    XDestroyImage(own);
    XCloseDisplay(d);
    return 0;
}
