/*
 * Positions dialogs and framed windows: place_dialog gathers the screen, the visible owner's frame
 * and the available desktop and hands them to dialog_placement, PlaceOnShow reruns that on every
 * Show, and OuterPlacement first sizes a window to a stored outer rectangle, then shrinks its
 * client by the frame margins once the window system reports them.
 */
#include "gui/placement.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <QTimer>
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
        // Returning false lets the Show reach the dialog as usual.
        if (event->type() == QEvent::Show) place_dialog(static_cast<QWidget*>(watched));
        return false;
    }
};
}  // namespace

void place_dialog(QWidget* dialog) {
    // The parent's top-level window, so a dialog parented to an inner widget is centred over the
    // whole window.
    QWidget* parent = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    QScreen* screen = parent ? parent->screen() : dialog->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect desktop = screen->availableGeometry();
    std::optional<ParentWindow> owner;
    // A hidden parent counts as no owner, so the dialog goes onto the desktop.
    if (parent && parent->isVisible())
        owner = ParentWindow{rect_of(parent->frameGeometry()), parent->isMinimized()};
    const QRect frame = dialog->frameGeometry();
    // Right and bottom edges are passed as x + width and y + height, one past the last pixel.
    const WindowRect placed =
        dialog_placement(rect_of(frame), owner, rect_of(desktop), desktop.x() + desktop.width(),
                         desktop.y() + desktop.height());
    dialog->move(placed.left, placed.top);
}

void place_on_show(QWidget* dialog) {
    // The filter is a child of dialog and is deleted with it.
    dialog->installEventFilter(new PlaceOnShow(dialog));
}

int caption_width(const QWidget* window) {
    QFont title = window->font();
    title.setBold(true);
    // The close box, the icon and the margins of a usual title bar, with room to spare.
    constexpr int kTitleBarExtras = 120;
    // The title's width in the bold window font plus the fixed allowance.
    return QFontMetrics(title).horizontalAdvance(window->windowTitle()) + kTitleBarExtras;
}

Qt::WindowFlags small_box_flags() {
    return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
           Qt::WindowCloseButtonHint;
}

OuterPlacement::OuterPlacement(QWidget* window, const QRect& outer)
    : QObject(window), window_(window), outer_(outer) {
    // Until the frame is known the client is given the whole outer size.
    window_->resize(outer_.size());
    window_->move(outer_.topLeft());
    window_->installEventFilter(this);
}

QMargins OuterPlacement::frame_margins() const {
    const QRect frame = window_->frameGeometry();
    const QRect inner = window_->geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

void OuterPlacement::try_settle() {
    if (settled_ || !window_->isVisible()) return;
    const QMargins m = frame_margins();
    // Null margins mean the frame has not arrived yet; a later event retries.
    if (m.isNull()) return;
    settled_ = true;
    // Settling happens once; later moves and resizes by the user are no longer overridden.
    window_->removeEventFilter(this);
    // Outer 800 x 600 with margins 1, 30, 1, 1 gives a client of 798 x 569; move() then puts the
    // frame's corner back at the outer top-left.
    window_->resize(outer_.size().shrunkBy(m));
    window_->move(outer_.topLeft());
}

bool OuterPlacement::eventFilter(QObject* watched, QEvent* event) {
    // The frame arrives with a move (reparenting shifts the client) or a resize.
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowActivate:
            // Deferred with a zero timer so that the geometry is read after the event has been
            // handled.
            QTimer::singleShot(0, this, &OuterPlacement::try_settle);
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}
