// The placement rule every dialog and wizard applies when it opens: centred over its
// parent window (the desktop when there is none or it is minimised) and kept on the
// screen (forms/placement.h).
#pragma once

#include <QMargins>
#include <QObject>
#include <QRect>

class QWidget;

// Moves dialog now, from its current size.
void place_dialog(QWidget* dialog);
// Places dialog each time it is shown, once its layout has given it its size.
void place_on_show(QWidget* dialog);

// The width a window needs for its caption to show whole in a title bar that also holds
// a close box and the window menu's icon.
int caption_width(const QWidget* window);
// Window flags for a small box: a title and a close box, no minimise or maximise.
Qt::WindowFlags small_box_flags();

// Keeps a top-level window at a stored outer rectangle (its frame included) while it is
// shown. A window manager frames a window some time after it is mapped, so the frame's
// margins are taken off the size once they are known, not before; until then the window
// is as large as the outer rectangle, which is also what it reports as its frame.
class OuterPlacement : public QObject {
  public:
    // Owned by window. Call before window is shown; the caller then shows it.
    OuterPlacement(QWidget* window, const QRect& outer);

    // True once the margins were known and taken off (the object then stops watching).
    bool settled() const { return settled_; }
    // Takes the margins off if they are known now.
    void try_settle();

  protected:
    // The frame's margins as the window system reports them now; null while unknown.
    virtual QMargins frame_margins() const;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* window_;
    QRect outer_;
    bool settled_ = false;
};
