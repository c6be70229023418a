#include "gui/icons.h"

#include <QFile>

namespace {
QString image_path(const QString& name) {
    return QStringLiteral(":/images/") + name;
}
}  // namespace

QIcon app_icon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(image_path(QStringLiteral("icons/krandle-%1.png").arg(size)),
                     QSize(size, size));
    return icon;
}

QIcon command_icon(int command_id) {
    QIcon icon;
    for (int size : {24, 48}) {
        const QString path =
            image_path(QStringLiteral("toolbar/%1-%2.png").arg(command_id).arg(size));
        // addFile would take a missing file as a picture to load later, and the icon would
        // not be null.
        if (QFile::exists(path)) icon.addFile(path, QSize(size, size));
    }
    return icon;
}

QPixmap splash_pixmap() {
    return QPixmap(image_path(QStringLiteral("splash.png")));
}
