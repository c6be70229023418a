#include "app/help_window.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QToolBar>
#include <algorithm>
#include <map>
#include <vector>

namespace {

constexpr const char* kHelpRoot = "qrc:/help/";
constexpr const char* kContentsPage = "index.md";
constexpr const char* kUsingHelpPage = "using-help.md";
constexpr const char* kHelpTitle = QT_TRANSLATE_NOOP("HelpWindow", "Telvo User Manager Help");

// Ids whose page is not named after them: the Edit commands share one page, F1 on the
// main window and Help / Contents show the contents, and the new-password dialog (11)
// belongs to Change password.
const std::map<int, QString>& shared_pages() {
    static const std::map<int, QString> pages = {
        {24321, "edit-menu.md"}, {24322, "edit-menu.md"},
        {24323, "edit-menu.md"}, {24324, "edit-menu.md"},
        {24325, "edit-menu.md"}, {24326, "edit-menu.md"},
        {2001, kContentsPage},   {2089, kContentsPage},
        {2002, kUsingHelpPage},  {11, "2.md"},
        {15, "14.md"},  // revoking and the revocation list share a topic
    };
    return pages;
}

QUrl page_url(const QString& page) {
    return QUrl(QString(kHelpRoot) + page);
}

// The resource path (":/help/x.md") of a qrc URL.
QString resource_path(const QUrl& url) {
    return ":" + url.path();
}

// The page's first "# " heading, which names the topic in the window title.
QString page_title(const QUrl& url) {
    QFile file(resource_path(url));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith("# ")) return line.mid(2).trimmed();
    }
    return {};
}

// Markdown gives tables without padding and headings without room above them; this
// spacing makes a page easier to read.
void polish_page(QTextDocument* doc) {
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        const int level = b.blockFormat().headingLevel();
        if (level == 0) continue;
        QTextCursor cursor(b);
        QTextBlockFormat f = b.blockFormat();
        f.setTopMargin(level == 1 ? 0 : 14);
        f.setBottomMargin(6);
        cursor.setBlockFormat(f);
    }
    for (QTextFrame* frame : doc->rootFrame()->childFrames()) {
        auto* table = qobject_cast<QTextTable*>(frame);
        if (!table) continue;
        QTextTableFormat f = table->format();
        f.setCellPadding(4);
        f.setCellSpacing(0);
        f.setBorder(1);
        f.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        f.setBorderBrush(QGuiApplication::palette().color(QPalette::Mid));
        f.setBorderCollapse(true);
        f.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        f.setTopMargin(4);
        f.setBottomMargin(8);
        table->setFormat(f);
        for (int c = 0; c < table->columns(); ++c) {
            QTextTableCell cell = table->cellAt(0, c);
            QTextCharFormat cf = cell.format();
            // The header row stands out from the page in the desktop's own colours: the
            // page's colour a tenth of the way to its text's.
            const QPalette pal = QGuiApplication::palette();
            const QColor base = pal.color(QPalette::Base), text = pal.color(QPalette::Text);
            cf.setBackground(QColor::fromRgbF(base.redF() * 0.9f + text.redF() * 0.1f,
                                              base.greenF() * 0.9f + text.greenF() * 0.1f,
                                              base.blueF() * 0.9f + text.blueF() * 0.1f));
            cell.setFormat(cf);
        }
    }
}

// The main help window, reused while no modal dialog runs; and the windows made for
// modal dialogs, which close with their dialog.
QPointer<HelpWindow> g_main_window;
std::vector<QPointer<HelpWindow>> g_dialog_windows;
QPointer<HelpWindow> g_last_shown;

// Beside the window the help was asked from when the screen has room on its right or
// left, else over it, and always on the screen.
void place_beside(QWidget* help, QWidget* from) {
    QScreen* screen = from ? from->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect avail = screen->availableGeometry();
    QSize size = help->size().boundedTo(avail.size());
    help->resize(size);
    QPoint pos;
    if (from) {
        const QRect f = from->window()->frameGeometry();
        if (f.right() + 1 + size.width() <= avail.right() + 1)
            pos = QPoint(f.right() + 1, f.top());
        else if (f.left() - size.width() >= avail.left())
            pos = QPoint(f.left() - size.width(), f.top());
        else
            pos = QPoint(f.left() + (f.width() - size.width()) / 2,
                         f.top() + (f.height() - size.height()) / 2);
    } else {
        pos = avail.center() - QPoint(size.width() / 2, size.height() / 2);
    }
    pos.setX(std::clamp(pos.x(), avail.left(), avail.right() + 1 - size.width()));
    pos.setY(std::clamp(pos.y(), avail.top(), avail.bottom() + 1 - size.height()));
    help->move(pos);
}

// The window to show a page in. While a modal dialog runs only a window of that
// dialog gets input, so the help becomes a window of the dialog; otherwise the one
// main help window is reused.
HelpWindow* window_for(QWidget* parent) {
    if (QWidget* modal = QApplication::activeModalWidget()) {
        const auto own = modal->findChildren<HelpWindow*>(Qt::FindDirectChildrenOnly);
        if (!own.isEmpty()) return own.first();
        auto* w = new HelpWindow(modal);
        w->setAttribute(Qt::WA_DeleteOnClose);
        place_beside(w, modal);
        std::erase_if(g_dialog_windows, [](const QPointer<HelpWindow>& p) { return p.isNull(); });
        g_dialog_windows.emplace_back(w);
        return w;
    }
    if (!g_main_window) {
        // A window of the main window, so it goes with it and never keeps the program
        // running on its own.
        g_main_window = new HelpWindow(parent ? parent->window() : nullptr);
        place_beside(g_main_window, parent);
    }
    return g_main_window;
}

void show_in_window(QWidget* parent, const QUrl& url) {
    HelpWindow* w = window_for(parent);
    w->show_page(url);
    w->show();
    if (w->isMinimized()) w->showNormal();
    w->raise();
    w->activateWindow();
    g_last_shown = w;
}

}  // namespace

QUrl help_topic_url(int id) {
    const auto shared = shared_pages().find(id);
    const QString page = shared != shared_pages().end() ? shared->second : QString("%1.md").arg(id);
    if (!QFile::exists(resource_path(page_url(page)))) return {};
    return page_url(page);
}

bool help_topic_exists(int id) {
    return !help_topic_url(id).isEmpty();
}

bool show_help_topic(QWidget* parent, int id) {
    const QUrl url = help_topic_url(id);
    if (url.isEmpty()) {
        qWarning("No help topic for id %d; showing the contents", id);
        show_help_contents(parent);
        return false;
    }
    show_in_window(parent, url);
    return true;
}

void show_help_contents(QWidget* parent) {
    show_in_window(parent, page_url(kContentsPage));
}

void show_help_using(QWidget* parent) {
    show_in_window(parent, page_url(kUsingHelpPage));
}

void close_help() {
    for (auto& w : g_dialog_windows) delete w.data();
    g_dialog_windows.clear();
    delete g_main_window.data();
}

QWidget* help_window() {
    if (g_last_shown) return g_last_shown.data();
    return g_main_window.data();
}

HelpWindow::HelpWindow(QWidget* parent) : QMainWindow(parent, Qt::Window) {
    setObjectName("helpWindow");
    setWindowTitle(tr(kHelpTitle));
    resize(720, 560);

    browser_ = new QTextBrowser(this);
    browser_->setObjectName("helpBrowser");
    browser_->setOpenExternalLinks(true);
    browser_->document()->setDocumentMargin(14);
    setCentralWidget(browser_);

    QToolBar* bar = addToolBar("Navigation");
    bar->setObjectName("helpToolBar");
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    back_ = bar->addAction(style()->standardIcon(QStyle::SP_ArrowBack), tr("&Back"));
    back_->setObjectName("helpBack");
    back_->setShortcut(QKeySequence::Back);
    back_->setToolTip(tr("Back to the previous topic (Alt+Left)"));
    back_->setEnabled(false);
    connect(back_, &QAction::triggered, browser_, &QTextBrowser::backward);
    connect(browser_, &QTextBrowser::backwardAvailable, back_, &QAction::setEnabled);

    forward_ = bar->addAction(style()->standardIcon(QStyle::SP_ArrowForward), tr("&Forward"));
    forward_->setObjectName("helpForward");
    forward_->setShortcut(QKeySequence::Forward);
    forward_->setToolTip(tr("Forward to the next topic (Alt+Right)"));
    forward_->setEnabled(false);
    connect(forward_, &QAction::triggered, browser_, &QTextBrowser::forward);
    connect(browser_, &QTextBrowser::forwardAvailable, forward_, &QAction::setEnabled);

    contents_ =
        bar->addAction(style()->standardIcon(QStyle::SP_FileDialogContentsView), tr("&Contents"));
    contents_->setObjectName("helpContents");
    contents_->setShortcut(QKeySequence("Alt+Home"));
    contents_->setToolTip(tr("The table of contents (Alt+Home)"));
    connect(contents_, &QAction::triggered, this, [this] { show_page(page_url(kContentsPage)); });

    auto* close = new QAction(this);
    close->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence::Close});
    connect(close, &QAction::triggered, this, &QWidget::close);
    addAction(close);

    // Not sourceChanged: it comes before source() is updated; historyChanged comes
    // after every move.
    connect(browser_, &QTextBrowser::historyChanged, this, &HelpWindow::page_changed);
    browser_->setFocus();
}

void HelpWindow::show_page(const QUrl& url) {
    if (browser_->source() == url) return;
    browser_->setSource(url);
}

void HelpWindow::page_changed() {
    polish_page(browser_->document());
    // A followed link is kept as written (relative); every page lives in one folder.
    const QString topic = page_title(QUrl(kHelpRoot).resolved(browser_->source()));
    setWindowTitle(topic.isEmpty() ? tr(kHelpTitle)
                                   : QString("%1 - %2").arg(topic, tr(kHelpTitle)));
}
