#include "gui/placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <QWidget>

#include "forms/placement.h"

namespace {
WindowRect rect_of(const QRect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

class PlaceOnShow : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) place_dialog(static_cast<QWidget*>(watched));
        return false;
    }
};
}  // namespace

void place_dialog(QWidget* dialog) {
    QWidget* parent = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    QScreen* screen = parent ? parent->screen() : dialog->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect desktop = screen->availableGeometry();
    std::optional<ParentWindow> owner;
    if (parent && parent->isVisible())
        owner = ParentWindow{rect_of(parent->frameGeometry()), parent->isMinimized()};
    const QRect frame = dialog->frameGeometry();
    const WindowRect placed =
        dialog_placement(rect_of(frame), owner, rect_of(desktop), desktop.x() + desktop.width(),
                         desktop.y() + desktop.height());
    dialog->move(placed.left, placed.top);
}

void place_on_show(QWidget* dialog) {
    dialog->installEventFilter(new PlaceOnShow(dialog));
}
