#include "app/lock_keys.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>
#include <optional>

namespace {
std::optional<bool> lock_key_state(const char* led) {
    const QDir leds(QStringLiteral("/sys/class/leds"));
    const QStringList names =
        leds.entryList({QStringLiteral("*::") + QLatin1String(led)}, QDir::Dirs | QDir::System);
    if (names.isEmpty()) return std::nullopt;
    bool on = false;
    for (const QString& name : names) {
        QFile f(leds.filePath(name + QStringLiteral("/brightness")));
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        on = on || f.readAll().trimmed().toInt() > 0;
    }
    return on;
}

struct LockKey {
    int id;
    const char* led;
    const char* label;
};
constexpr LockKey kLockKeys[] = {
    {0, "capslock", "CAPS"}, {1, "numlock", "NUM"}, {2, "scrolllock", "SCRL"}};
}  // namespace

LockKeyIndicators::LockKeyIndicators(QStatusBar* bar) : QObject(bar) {
    for (const LockKey& key : kLockKeys) {
        if (!lock_key_state(key.led)) continue;
        auto* label = new QLabel(QString::fromLatin1(key.label), bar);
        label->setObjectName(QString::fromLatin1(key.label));
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        label->setAlignment(Qt::AlignCenter);
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance(label->text()) + 12);
        bar->addPermanentWidget(label);
        labels_[key.id] = label;
    }
    if (labels_.empty()) return;
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, &LockKeyIndicators::update);
    poll->start(500);
    update();
}

void LockKeyIndicators::update() {
    for (const LockKey& key : kLockKeys) {
        auto it = labels_.find(key.id);
        if (it == labels_.end()) continue;
        const std::optional<bool> on = lock_key_state(key.led);
        it->second->setEnabled(on.value_or(false));
    }
}
