// Where the program keeps its window settings: per user, under the organisation
// "Varnholt" and the application "KRANDLE". Every value is a whole number; a value
// that does not read as one counts as absent, so its default applies.
#pragma once

#include <QSettings>
#include <QString>
#include <memory>
#include <optional>

// The settings store: the platform's native one for Varnholt/KRANDLE, or the INI file
// named by set_settings_file.
std::unique_ptr<QSettings> open_settings();

// From now on open_settings opens the INI file at ini_path (tests, screenshots); an
// empty path gives the native store again.
void set_settings_file(const QString& ini_path);

// The value of name when it is a whole number in the 32-bit range, else none. A
// number-typed value counts when it fits; a text only when it is an optional '-'
// followed by decimal digits and nothing else: no '+', no blanks, no fraction. A value
// read from a file is always text, so "12" there is 12, and "abc", "1.5", " 7", "" and
// "99999999999" are absent.
std::optional<int> settings_read_int(const QSettings& s, const QString& name);

// Stores value under name as a number.
void settings_write_int(QSettings& s, const QString& name, int value);
