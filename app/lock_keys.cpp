/*
 * Shows CAPS, NUM and SCRL panes in a status bar for whichever lock keys the platform can report.
 * The platform reader uses the X keyboard extension reader when it is non-empty, and otherwise
 * falls back to scanning the kernel's LED directories. The constructor probes each key once and
 * adds a pane only when the reader returns a value. If any pane exists, it installs an
 * application-wide event filter and a 500 ms poll. Both of these call update, which enables or
 * disables each label.
 */
#include "app/lock_keys.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>

namespace {

struct LockKeyNames {
    LockKey key;
    const char* led;        // the kernel's LED name
    const char* indicator;  // the X keyboard extension's indicator name
    const char* label;
};
constexpr LockKeyNames kLockKeys[] = {
    {LockKey::kCaps, "capslock", "Caps Lock", "CAPS"},
    {LockKey::kNum, "numlock", "Num Lock", "NUM"},
    {LockKey::kScroll, "scrolllock", "Scroll Lock", "SCRL"},
};

// Linear search of the table; the fallback to the first entry is unreachable for the three enum
// values, since each has a row.
const LockKeyNames& names_of(LockKey key) {
    for (const LockKeyNames& n : kLockKeys)
        if (n.key == key) return n;
    return kLockKeys[0];
}

// Matches every directory whose name ends in "::" plus the LED name, one per keyboard. The key
// counts as on if any of them has a brightness above zero. No match, or any unreadable brightness
// file, makes the state unknown.
std::optional<bool> led_state(LockKey key) {
    const QDir leds(QStringLiteral("/sys/class/leds"));
    const QStringList names = leds.entryList(
        {QStringLiteral("*::") + QLatin1String(names_of(key).led)}, QDir::Dirs | QDir::System);
    if (names.isEmpty()) return std::nullopt;
    bool on = false;
    for (const QString& name : names) {
        QFile f(leds.filePath(name + QStringLiteral("/brightness")));
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        // trimmed drops the file's trailing newline; text that toInt cannot parse yields 0 and
        // reads as off.
        on = on || f.readAll().trimmed().toInt() > 0;
    }
    return on;
}

}  // namespace

const char* lock_key_indicator_name(LockKey key) {
    return names_of(key).indicator;
}

LockKeyReader platform_lock_key_reader() {
    // An empty std::function tests false, so the LED reader is used whenever the X reader is
    // unavailable.
    if (LockKeyReader xkb = xkb_lock_key_reader()) return xkb;
    return led_state;
}

LockKeyIndicators::LockKeyIndicators(QStatusBar* bar, LockKeyReader reader)
    : QObject(bar), reader_(std::move(reader)) {
    for (const LockKeyNames& key : kLockKeys) {
        // A key the reader cannot tell about at construction never gets a pane, even if it later
        // could.
        if (!reader_(key.key)) continue;
        auto* label = new QLabel(QString::fromLatin1(key.label), bar);
        label->setObjectName(QString::fromLatin1(key.label));
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        label->setAlignment(Qt::AlignCenter);
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance(label->text()) + 12);
        bar->addPermanentWidget(label);
        labels_[key.key] = label;
    }
    // With no panes there is nothing to refresh, so neither the filter nor the timer is set up.
    if (labels_.empty()) return;
    // A key pressed in one of our windows shows at once; one pressed elsewhere (the
    // keyboard is shared) within a moment.
    qApp->installEventFilter(this);
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, &LockKeyIndicators::update);
    poll->start(500);
    update();
}

void LockKeyIndicators::update() {
    // A key that turns unknown after construction shows as disabled, the same as off.
    for (const auto& [key, label] : labels_) label->setEnabled(reader_(key).value_or(false));
}

bool LockKeyIndicators::eventFilter(QObject* watched, QEvent* event) {
    // Checking isWindowType limits this to the QWindow that first receives the event, so one
    // release triggers one update rather than one per widget.
    if (event->type() == QEvent::KeyRelease && watched->isWindowType()) {
        // After the key's own handling, so the state read is the new one.
        QTimer::singleShot(0, this, &LockKeyIndicators::update);
    }
    // Returning the base result means no event is ever consumed here.
    return QObject::eventFilter(watched, event);
}
