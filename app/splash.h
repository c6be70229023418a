// The splash window shown while the program starts without a CA file: the splash
// picture, frameless, above the other windows, centred on the screen. A left click
// anywhere closes it, and it closes by itself after a while.
#pragma once

#include <QPixmap>
#include <QTimer>
#include <QWidget>

class SplashWindow : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kNominalWidth = 400;
    static constexpr int kNominalHeight = 300;
    static constexpr int kDefaultTimeoutMs = 3000;

    // picture is shown at its size shrunk to fit 400 x 300; the window closes itself
    // timeout_ms after it is shown. It deletes itself when closed.
    explicit SplashWindow(const QPixmap& picture, int timeout_ms = kDefaultTimeoutMs,
                          QWidget* parent = nullptr);

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    QPixmap picture_;
    QTimer timer_;
};

// Shows the splash window with the program's picture; it lives until it closes itself.
// The pointer is for the caller to close it early (QPointer, since it deletes itself).
SplashWindow* show_splash();
