// The status bar's lock-key indicators (CAPS, NUM, SCRL), where the platform tells
// their state: the keyboard LEDs the kernel exposes. Without them the panes are left
// out rather than shown wrong.
#pragma once

#include <QObject>
#include <map>

class QLabel;
class QStatusBar;

class LockKeyIndicators : public QObject {
  public:
    // Adds a pane to bar for each lock key whose state can be read, and keeps them up
    // to date while bar lives (bar owns this object).
    explicit LockKeyIndicators(QStatusBar* bar);

    void update();  // reads the states now

  private:
    std::map<int, QLabel*> labels_;  // by lock key
};
