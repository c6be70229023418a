// CAs for the desktop program's tests, made through the core.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <string>

// A CA saved at dir/name with its database: a 512-bit key, subject
// "/C=EE/O=Test Firm/CN=Test CA", password kShellCaPassword, and `users` users whose
// certificates are recorded (common names "User 1", "User 2", ...). Its path.
inline constexpr const char* kShellCaPassword = "ca-password";
QString shell_ca(const QTemporaryDir& dir, int users = 0, const QString& name = "test.ca");

// Runs krandle-cli with the arguments; its exit code, with stdout in out.
int run_cli(const QStringList& arguments, QString* out = nullptr);
