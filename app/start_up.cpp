#include "app/start_up.h"

QString startup_file(const QStringList& arguments) {
    QString file;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == QStringLiteral("-f") && i + 1 < arguments.size()) {
            file = arguments[i + 1];
            ++i;
        }
    }
    return file;
}
