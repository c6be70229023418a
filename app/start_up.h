// The desktop program's command line: "-f FILE" names a CA file to open at start-up;
// a later "-f" replaces an earlier one; every other argument, and a "-f" in last place,
// is ignored.
#pragma once

#include <QString>
#include <QStringList>

// The start-up file of the arguments after the program's name; empty when none.
QString startup_file(const QStringList& arguments);
