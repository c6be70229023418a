#include "app/splash.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "gui/icons.h"

SplashWindow::SplashWindow(const QPixmap& picture, int timeout_ms, QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      picture_(picture) {
    setObjectName(QStringLiteral("splashWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    // The nominal size, shrunk to the picture where the picture is smaller.
    QSize size(kNominalWidth, kNominalHeight);
    if (!picture_.isNull()) size = size.boundedTo(picture_.deviceIndependentSize().toSize());
    setFixedSize(size);
    timer_.setSingleShot(true);
    timer_.setInterval(timeout_ms);
    connect(&timer_, &QTimer::timeout, this, &QWidget::close);
}

void SplashWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
        QRect r = rect();
        r.moveCenter(screen->geometry().center());
        move(r.topLeft());
    }
    // Any click closes it, even one that lands outside the window.
    grabMouse();
    timer_.start();
}

void SplashWindow::paintEvent(QPaintEvent*) {
    // A larger picture is cut at the window's edge, not scaled.
    QPainter painter(this);
    painter.drawPixmap(0, 0, picture_);
}

void SplashWindow::hideEvent(QHideEvent* event) {
    releaseMouse();
    timer_.stop();
    QWidget::hideEvent(event);
}

void SplashWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        close();
        return;
    }
    QWidget::mousePressEvent(event);
}

SplashWindow* show_splash() {
    auto* splash = new SplashWindow(splash_pixmap());
    splash->show();
    return splash;
}
