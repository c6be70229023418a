// The help window: the manual built into the program (docs/help, the resource
// qrc:/help/) shown in a browser window with Back, Forward and Contents. A topic is
// found by a command id or a dialog's help number: the page <id>.md, or the page that
// a few ids share (the Edit commands, F1 on the main window, the password dialogs).
#pragma once

#include <QMainWindow>
#include <QUrl>

class QAction;
class QTextBrowser;

// True when id reaches a page of the manual.
bool help_topic_exists(int id);
// Shows the topic of a command id or dialog help number. False (and the contents shown)
// when the manual has no page for id.
bool show_help_topic(QWidget* parent, int id);
// Help / Contents, and F1 with no menu open.
void show_help_contents(QWidget* parent);
// Help / Using help.
void show_help_using(QWidget* parent);
// Closes every help window; the main window calls it at shut-down.
void close_help();
// The help window shown last, or else the main help window, if it exists (tests,
// screenshots); nullptr when there is none.
QWidget* help_window();

// The resource address of the topic of id; empty when there is none.
QUrl help_topic_url(int id);

class HelpWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit HelpWindow(QWidget* parent = nullptr);

    void show_page(const QUrl& url);
    QTextBrowser* browser() const { return browser_; }

  private:
    void page_changed();

    QTextBrowser* browser_;
    QAction* back_;
    QAction* forward_;
    QAction* contents_;
};
