/* Test helper: moves the key named by argv[1] (a keysym name such as "r") to the key code
 * argv[2] in the X server's keyboard map, taking it off every other key code, as when another
 * layout is chosen. The upper-case keysym goes with a letter. Exits 0 when the map has it on
 * that key code alone. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    const KeySym sym = XStringToKeysym(argv[1]);
    const int target = atoi(argv[2]);
    if (sym == NoSymbol || target < 8 || target > 255)
        return 2;
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(sym, &lower, &upper);

    Display *d = XOpenDisplay(NULL);
    if (!d)
        return 1;
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    KeySym *map = XGetKeyboardMapping(d, min_code, max_code - min_code + 1, &per_code);
    for (int code = min_code; code <= max_code; ++code) {
        KeySym *row = map + (code - min_code) * per_code;
        int has = 0;
        for (int i = 0; i < per_code; ++i)
            has |= row[i] == lower || row[i] == upper;
        if (code == target) {
            row[0] = lower;
            if (per_code > 1)
                row[1] = upper;
            for (int i = 2; i < per_code; ++i)
                row[i] = NoSymbol;
        } else if (has) {
            for (int i = 0; i < per_code; ++i)
                row[i] = NoSymbol;
        }
    }
    XChangeKeyboardMapping(d, min_code, per_code, map, max_code - min_code + 1);
    XFree(map);
    XSync(d, False);
    XCloseDisplay(d);

    /* A fresh connection reads the map anew: Xlib caches the one it read. */
    d = XOpenDisplay(NULL);
    if (!d)
        return 1;
    const int now = XKeysymToKeycode(d, lower);
    XCloseDisplay(d);
    printf("%s on %d\n", argv[1], now);
    return now == target ? 0 : 1;
}
