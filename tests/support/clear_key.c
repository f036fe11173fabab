/* Test helper: takes the key named by argv[1] (a keysym name such as "r") out of the X
 * server's keyboard map, as on a keymap that has no such key. Exits 0 when it is gone. */
#include <X11/Xlib.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    const KeySym sym = XStringToKeysym(argv[1]);
    if (sym == NoSymbol)
        return 2;
    int gone = 0;
    for (int attempt = 0; attempt < 8 && !gone; ++attempt) {
        /* A fresh connection each time: Xlib caches the map it read. */
        Display *d = XOpenDisplay(NULL);
        if (!d)
            return 1;
        const KeyCode code = XKeysymToKeycode(d, sym);
        if (code == 0) {
            gone = 1;
        } else {
            KeySym none[1] = {NoSymbol};
            XChangeKeyboardMapping(d, code, 1, none, 1);
            XSync(d, False);
        }
        XCloseDisplay(d);
    }
    printf(gone ? "cleared\n" : "still mapped\n");
    return gone ? 0 : 1;
}
