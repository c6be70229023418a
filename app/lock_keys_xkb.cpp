// The lock keys' state from the X keyboard extension. Xlib's headers come last: their
// macros (None, KeyPress, Bool) would clash with Qt's names.
#include <QGuiApplication>

#include "app/lock_keys.h"

#if defined(KRANDLE_HAVE_XKB) && QT_CONFIG(xcb)
#include <X11/XKBlib.h>

namespace {
std::optional<bool> xkb_state(Display* display, LockKey key) {
    const Atom name = XInternAtom(display, lock_key_indicator_name(key), True);
    if (name == None) return std::nullopt;
    int index = 0;
    Bool on = False;
    if (!XkbGetNamedIndicator(display, name, &index, &on, nullptr, nullptr)) return std::nullopt;
    return on == True;
}
}  // namespace

LockKeyReader xkb_lock_key_reader() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return {};
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) return {};
    return [display](LockKey key) { return xkb_state(display, key); };
}
#else
LockKeyReader xkb_lock_key_reader() {
    return {};
}
#endif
