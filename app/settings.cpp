/*
 * Opens the settings store: an INI file when set_settings_file named one, otherwise the native
 * per-user store. Integers are read strictly. Native ints pass through, and other integer types
 * and digit strings are accepted only when their value fits in an int. Anything else, including
 * absent keys, reads as nullopt, so callers can tell unset from zero.
 */
#include "app/settings.h"

#include <QMetaType>
#include <QVariant>
#include <limits>

namespace {

// A function-local static, so the path can be set before the first open_settings call. An empty
// path selects the native store.
QString& settings_file() {
    static QString path;
    return path;
}

std::optional<int> in_int_range(long long value) {
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<int> parse_int_text(const QString& text) {
    const qsizetype digits_from = text.startsWith(u'-') ? 1 : 0;
    // Rejects "" and a lone "-".
    if (text.size() == digits_from) return std::nullopt;
    // Only an optional leading minus and ASCII digits pass. "-12" is accepted, while "+5", " 5"
    // and "1.0" are not.
    for (qsizetype i = digits_from; i < text.size(); ++i)
        if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
    // The digits alone decide; toLongLong would also take blanks around them. Too many
    // digits for a long long fail here and count as out of range.
    bool ok = false;
    const long long value = text.toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return in_int_range(value);
}

}  // namespace

std::unique_ptr<QSettings> open_settings() {
    if (!settings_file().isEmpty())
        return std::make_unique<QSettings>(settings_file(), QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "Varnholt",
                                       "KRANDLE");
}

void set_settings_file(const QString& ini_path) {
    settings_file() = ini_path;
}

std::optional<int> settings_read_int(const QSettings& s, const QString& name) {
    const QVariant value = s.value(name);
    switch (value.typeId()) {
        case QMetaType::Int:
            return value.toInt();
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::Long:
        case QMetaType::Short:
            // Signed and 32-bit unsigned values go through the range check. For example,
            // 3000000000 from a uint gives nullopt.
            return in_int_range(value.toLongLong());
        case QMetaType::ULongLong:
        case QMetaType::ULong:
        case QMetaType::UShort:
            // Values that may exceed a long long are compared unsigned against the int maximum
            // instead.
            if (value.toULongLong() > static_cast<qulonglong>(std::numeric_limits<int>::max()))
                return std::nullopt;
            return static_cast<int>(value.toULongLong());
        case QMetaType::QString:
            return parse_int_text(value.toString());
        default:
            // Absent, a list ("1, 2" in a file), a boolean or a fraction.
            return std::nullopt;
    }
}

void settings_write_int(QSettings& s, const QString& name, int value) {
    // Stored as an int, so a later read of the native store finds the Int type.
    s.setValue(name, value);
}
