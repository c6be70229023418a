// The status bar's lock-key indicators (CAPS, NUM, SCRL), wherever the platform tells
// their state: on X11 the X keyboard extension's indicators, elsewhere on Linux the
// keyboard LEDs the kernel exposes. Where neither can tell, the panes are left out
// rather than shown wrong.
#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <optional>

class QLabel;
class QStatusBar;

// The lock keys, in the order of their panes.
enum class LockKey { kCaps, kNum, kScroll };

// Whether a lock key is on; none when the platform cannot tell.
using LockKeyReader = std::function<std::optional<bool>(LockKey)>;

// The platform's reader: the X keyboard extension on X11, the kernel's LEDs otherwise.
LockKeyReader platform_lock_key_reader();
// The X keyboard extension's reader; empty when the program does not run on X11 or the
// server lacks the extension (app/lock_keys_xkb.cpp).
LockKeyReader xkb_lock_key_reader();
// The X keyboard extension's name of a lock key's indicator ("Caps Lock").
const char* lock_key_indicator_name(LockKey key);

class LockKeyIndicators : public QObject {
  public:
    // Adds a pane to bar for each lock key whose state reader can tell, and keeps them
    // up to date while bar lives (bar owns this object).
    explicit LockKeyIndicators(QStatusBar* bar, LockKeyReader reader = platform_lock_key_reader());

    void update();  // reads the states now

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    LockKeyReader reader_;
    std::map<LockKey, QLabel*> labels_;
};
