/*
 * Builds the main window from the command table: one QAction per command that belongs to a menu,
 * menus filled from menu_layout, a toolbar ordered by toolbar place, and a status bar with a count
 * pane and lock-key panes. Each action's enabled state comes from its EnableRule through
 * update_actions. That runs when a menu opens, whenever the event loop goes idle and after each
 * command. Selection and document changes go through schedule_update, which batches them into one
 * call. Settings are read in the constructor, applied by show_from_settings and written in
 * closeEvent. An application-wide filter routes F1 to a highlighted menu item's topic, to the
 * active dialog or to the contents.
 */
#include "app/main_window.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProxyStyle>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

#include "app/cert_list_model.h"
#include "app/cert_list_view.h"
#include "app/help_window.h"
#include "app/lock_keys.h"
#include "app/settings.h"
#include "dialogs/about_dialog.h"
#include "forms/messages.h"
#include "gui/help_context.h"
#include "gui/icons.h"
#include "gui/placement.h"
#include "gui/prompter.h"

namespace {
QString qs(std::string_view text) {
    // Passes the length explicitly, so the view need not be null-terminated.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A text of the command table in the user's language (the table marks them for the
// translation template under "Commands").
QString tr_command(std::string_view text) {
    // An empty text maps to an empty string. Otherwise the text is copied into a std::string
    // because translate needs a null-terminated key.
    if (text.empty()) return {};
    return QCoreApplication::translate("Commands", std::string(text).c_str());
}

// Menus whose disabled items can be highlighted, as the mouse or the arrow keys reach
// them: each still shows its hint, and F1 on it opens its topic.
class MenuStyle : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        // Returning 1 lets disabled items be highlighted, so they still report hover and keep
        // their help context.
        if (hint == QStyle::SH_Menu_AllowActiveAndDisabled) return 1;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

// The keys a desktop user expects of a file program, beside the table's own.
QList<QKeySequence> desktop_keys(int id) {
    // These keys are added to the table's own; any command not listed here gets none from this
    // function.
    switch (id) {
        case cmd::kNew:
            return {QKeySequence(QStringLiteral("Ctrl+N"))};
        case cmd::kOpen:
            return {QKeySequence(QStringLiteral("Ctrl+O"))};
        case cmd::kSave:
            return {QKeySequence(QStringLiteral("Ctrl+S"))};
        case cmd::kSaveAs:
            return {QKeySequence(QStringLiteral("Ctrl+Shift+S"))};
        case cmd::kClose:
            return {QKeySequence(QStringLiteral("Ctrl+W"))};
        case cmd::kExit:
            return {QKeySequence(QStringLiteral("Ctrl+Q"))};
        default:
            return {};
    }
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(main_window_title());
    setWindowIcon(app_icon());
    list_ = new CertListView(doc_, this);
    setCentralWidget(list_);
    // Order matters: build_menus and build_toolbar look up actions by id, so build_actions must
    // run first. build_status_bar reads list_->count_text(), so list_ must already exist.
    build_actions();
    build_menus();
    read_settings();
    // The list's context menu offers View user certificate as "View...".
    view_item_ = new QAction(tr("&View..."), this);
    view_item_->setObjectName(QStringLiteral("contextView"));
    view_item_->setData(cmd::kView);
    // Copying the command's status tip makes hovering the context item show the same hint as the
    // menu item.
    view_item_->setStatusTip(action(cmd::kView)->statusTip());
    connect(view_item_, &QAction::triggered, action(cmd::kView), &QAction::trigger);
    list_->set_view_action(view_item_);
    // Renew and Revoke follow it there, as they are in the Tools menu.
    for (int id : {cmd::kRenew, cmd::kRevoke}) {
        auto* item = new QAction(action(id)->text(), this);
        item->setObjectName(QStringLiteral("context%1").arg(id));
        item->setData(id);
        item->setStatusTip(action(id)->statusTip());
        connect(item, &QAction::triggered, action(id), &QAction::trigger);
        list_->add_context_action(item);
        // Kept so update_actions can mirror each command's enabled state onto its context item.
        context_items_.emplace_back(item, id);
    }
    // If the view has no menu with this name, context items get no status hints or help context.
    if (auto* context = list_->findChild<QMenu*>(QStringLiteral("certListMenu"))) {
        // A context menu's hints do not reach the status bar by themselves.
        connect(context, &QMenu::hovered, this, [this](QAction* a) {
            statusBar()->showMessage(a->statusTip());
            // The item's data is its command id, so F1 on a hovered context item opens that
            // command's topic.
            set_help_context(a->data().toInt());
        });
        // Refreshes the enabled state before the menu appears, because a scheduled update may
        // still be pending.
        connect(context, &QMenu::aboutToShow, this, &MainWindow::update_actions);
        connect(context, &QMenu::aboutToHide, this, [this] {
            statusBar()->clearMessage();
            set_help_context(kNoHelpContext);
        });
    }
    connect(list_, &CertListView::selection_changed, this, &MainWindow::schedule_update);
    // Enter or a double-click on a row views the selected certificates.
    connect(list_->tree(), &QAbstractItemView::activated, this, [this] {
        update_actions();
        if (action(cmd::kView)->isEnabled()) action(cmd::kView)->trigger();
    });
    connect(list_, &CertListView::count_changed, this, [this](const QString& text) {
        // Guards against a count change arriving while no count pane exists.
        if (count_) count_->setText(text);
    });
    // Both document callbacks only schedule an update, so a burst of changes costs one evaluation.
    doc_.add_observer({[this](int32_t) { schedule_update(); }, [this] { schedule_update(); }});
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, list_, &CertListView::focus_filter);
    // A topic requested while a modal dialog is open is shown over that dialog rather than over
    // the main window.
    set_context_help_handler([this](int topic) {
        QWidget* owner = QApplication::activeModalWidget();
        show_topic(owner ? owner : this, topic);
    });
    // Installed on the whole application so that F1 in menus and dialogs reaches eventFilter.
    qApp->installEventFilter(this);
    // The toolbar follows the rules whenever the program goes idle, as the menus do
    // when they open; the rules are cheap.
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                &MainWindow::update_actions);
    update_actions();
}

MainWindow::~MainWindow() {
    // The filter and the help handler both refer to this window, so both are detached before it
    // goes away.
    qApp->removeEventFilter(this);
    set_context_help_handler({});
    // The list reads the document's database while it paints: it goes first.
    delete takeCentralWidget();
    // Cleared so that nothing running later in destruction reaches the deleted view through list_.
    list_ = nullptr;
}

// Returns null for an id without an action, such as commands with no menu. Callers like
// update_actions skip those.
QAction* MainWindow::action(int id) const {
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

QMenu* MainWindow::menu(MenuId id) const {
    auto it = menus_.find(id);
    return it == menus_.end() ? nullptr : it->second;
}

void MainWindow::build_actions() {
    for (const CommandSpec& c : command_table()) {
        if (c.menu == MenuId::kNone) continue;  // F1 is the event filter's
        QString text = tr_command(c.text);
        // Menus show the text after a tab right-aligned as the key label. For every other label it
        // is only text, because real shortcuts come from desktop_keys.
        if (!c.key_label.empty()) text += QLatin1Char('\t') + qs(c.key_label);
        auto* a = new QAction(text, this);
        a->setObjectName(QStringLiteral("command%1").arg(c.id));
        a->setData(c.id);
        a->setStatusTip(tr_command(c.hint));
        // Only commands with a toolbar place get an icon.
        const QIcon icon = c.toolbar_place ? command_icon(c.id) : QIcon();
        if (!icon.isNull()) a->setIcon(icon);
        // The Edit keys of the accelerator table; their commands are never enabled, so the
        // keys do nothing, as described, and stay free for the filter field.
        QList<QKeySequence> keys = desktop_keys(c.id);
        // Alt+F4 is the one table label that is also bound as a real key. It is prepended so it
        // becomes the primary shortcut.
        if (c.key_label == "Alt+F4") keys.prepend(QKeySequence(QStringLiteral("Alt+F4")));
        a->setShortcuts(keys);
        // A command without an action gets no handler, and command_enabled keeps it disabled.
        if (c.action) {
            const CommandAction act = c.action;
            connect(a, &QAction::triggered, this, [this, act] {
                (this->*act)();
                // A command can change the document or the selection, so the rules are
                // re-evaluated at once.
                update_actions();
            });
        }
        actions_[c.id] = a;
        // Adding the actions to the window keeps their shortcuts working even when the toolbar is
        // hidden.
        addAction(a);
    }
}

void MainWindow::build_menus() {
    // One style serves all four menus. setStyle does not take ownership, so the window is made its
    // parent.
    auto* style = new MenuStyle;
    style->setParent(this);
    for (MenuId id : {MenuId::kFile, MenuId::kEdit, MenuId::kTools, MenuId::kHelp}) {
        QMenu* m = menuBar()->addMenu(tr_command(menu_title(id)));
        m->setStyle(style);
        m->menuAction()->setStatusTip(tr_command(popup_hint(id)));
        for (int item : menu_layout(id)) {
            // A zero in a menu layout marks a separator.
            if (item == 0)
                m->addSeparator();
            else
                m->addAction(action(item));
        }
        connect(m, &QMenu::aboutToShow, this, [this] {
            update_actions();
            set_help_context(kNoHelpContext);  // the title is highlighted, no item yet
        });
        connect(m, &QMenu::hovered, this, [](QAction* a) {
            const QVariant id = a->data();
            // Separators and items without a command id clear the help context, so F1 does nothing
            // on them.
            set_help_context(id.isValid() && !a->isSeparator() ? id.toInt() : kNoHelpContext);
        });
        connect(m, &QMenu::aboutToHide, this, [] { set_help_context(kNoHelpContext); });
        menus_[id] = m;
    }
    // Moving across menu bar titles leaves no item highlighted.
    connect(menuBar(), &QMenuBar::hovered, this,
            [](QAction*) { set_help_context(kNoHelpContext); });
}

void MainWindow::build_toolbar(bool shown) {
    toolbar_ = addToolBar(QStringLiteral("Toolbar"));
    toolbar_->setObjectName(QStringLiteral("toolbar"));
    toolbar_->setMovable(false);
    toolbar_->setIconSize(QSize(24, 24));
    toolbar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    int last_place = 0;
    // The table is scanned once per place, so buttons are ordered by place first and table order
    // second. For example, places 1 to 6 give 1 2 3 | 4 5 | 6.
    for (int place = 1; place <= 6; ++place) {
        for (const CommandSpec& c : command_table()) {
            if (c.toolbar_place != place) continue;
            // Gaps between the file, user and help groups.
            if (last_place && (place == 4 || place == 6)) toolbar_->addSeparator();
            QAction* a = action(c.id);
            toolbar_->addAction(a);
            // Strips accelerator marks and ellipses before adding the hint, so "&Open..." becomes
            // "Open - " followed by the hint.
            a->setToolTip(
                tr_command(c.text).remove(QLatin1Char('&')).remove(QStringLiteral("...")) +
                QStringLiteral(" - ") + tr_command(c.hint));
            last_place = place;
        }
    }
    toolbar_->setVisible(shown);
}

void MainWindow::build_status_bar(bool shown) {
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("statusBar"));
    count_ = new QLabel(bar);
    count_->setObjectName(QStringLiteral("count"));
    count_->setFrameShape(QFrame::Panel);
    count_->setFrameShadow(QFrame::Sunken);
    count_->setText(list_->count_text());
    bar->addPermanentWidget(count_);
    // Parented to the bar, which owns it; the window keeps no pointer to it.
    new LockKeyIndicators(bar);
    bar->setVisible(shown);
}

void MainWindow::read_settings() {
    std::unique_ptr<QSettings> s = open_settings();
    // A missing or unreadable value is nullopt, and nullopt != 0 is true, so the toolbar and
    // status bar default to shown.
    build_toolbar(settings_read_int(*s, QStringLiteral("Toolbar")) != 0);
    build_status_bar(settings_read_int(*s, QStringLiteral("Statusbar")) != 0);
    const std::optional<int> mode = settings_read_int(*s, QStringLiteral("WindowMode"));
    stored_mode_ = mode.value_or(2);
    // The stored frame is used only for a normal window, and only when all four numbers read back
    // as ints.
    if (mode && *mode != 0 && *mode != 1) {
        const auto x = settings_read_int(*s, QStringLiteral("WindowX"));
        const auto y = settings_read_int(*s, QStringLiteral("WindowY"));
        const auto w = settings_read_int(*s, QStringLiteral("WindowW"));
        const auto h = settings_read_int(*s, QStringLiteral("WindowH"));
        if (x && y && w && h) {
            stored_frame_ = QRect(*x, *y, *w, *h);
            restore_placement_ = true;
        }
    }
    list_->read_column_widths(*s);
}

void MainWindow::show_from_settings() {
    // The stored numbers are the outer ones, frame included.
    if (restore_placement_)
        placement_ = new OuterPlacement(this, stored_frame_);
    else
        resize(760, 480);
    if (stored_mode_ == 0) {
        showMinimized();
    } else if (stored_mode_ == 1) {
        showMaximized();
    } else {
        show();
        // placement_ is a QPointer, so the call is skipped when there is no placement object.
        if (placement_) placement_->try_settle();
    }
    update_caption();
}

void MainWindow::remember_normal_placement() {
    // Only a visible normal window updates the frame. After maximising, the frame from before is
    // still the one saved.
    if (!isVisible() || isMinimized() || isMaximized() || isFullScreen()) return;
    normal_frame_ = frameGeometry();
    have_normal_frame_ = true;
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    remember_normal_placement();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    remember_normal_placement();
}

void MainWindow::write_settings() {
    std::unique_ptr<QSettings> s = open_settings();
    // Uses the same encoding read_settings expects: 0 minimised, 1 maximised, 2 normal.
    const int mode = isMinimized() ? 0 : isMaximized() ? 1 : 2;
    settings_write_int(*s, QStringLiteral("WindowMode"), mode);
    if (mode == 2) {
        remember_normal_placement();
        // If the window was never visible in normal state, the position keys are left as they were
        // in the settings.
        if (have_normal_frame_) {
            settings_write_int(*s, QStringLiteral("WindowX"), normal_frame_.x());
            settings_write_int(*s, QStringLiteral("WindowY"), normal_frame_.y());
            settings_write_int(*s, QStringLiteral("WindowW"), normal_frame_.width());
            settings_write_int(*s, QStringLiteral("WindowH"), normal_frame_.height());
        }
    }
    // isHidden reflects an explicit hide, so the toolbar of a minimised window still counts as
    // shown. A missing toolbar is written as shown.
    settings_write_int(*s, QStringLiteral("Toolbar"), !toolbar_ || !toolbar_->isHidden() ? 1 : 0);
    settings_write_int(*s, QStringLiteral("Statusbar"), statusBar()->isHidden() ? 0 : 1);
    list_->write_column_widths(*s);
    // Flushes at once, because the program may exit right after closing.
    s->sync();
}

bool MainWindow::command_enabled(const CommandSpec& c) const {
    if (!c.action) return false;
    switch (c.rule) {
        case EnableRule::kAlways:
            return true;
        case EnableRule::kOpen:
            return ca_is_open(doc_);
        case EnableRule::kOpenModified:
            return ca_is_modified(doc_);
        case EnableRule::kSelection:
            return list_->has_selection();
        // A negative row means there is not exactly one selected row.
        case EnableRule::kRenewable: {
            const int row = list_->single_selected_row();
            if (row < 0) return false;
            const RecordMarks& marks = list_->model()->marks_at(row);
            return !marks.revoked() && !marks.superseded();
        }
        case EnableRule::kNever:
            return false;
    }
    // Reached only for a value outside the enum.
    return false;
}

void MainWindow::update_actions() {
    for (const CommandSpec& c : command_table())
        if (QAction* a = action(c.id)) a->setEnabled(command_enabled(c));
    if (view_item_) view_item_->setEnabled(action(cmd::kView)->isEnabled());
    for (auto& [item, id] : context_items_) item->setEnabled(action(id)->isEnabled());
}

void MainWindow::schedule_update() {
    // Any further requests before the queued call runs are absorbed, so many signals in one event
    // loop turn cost one update.
    if (update_pending_) return;
    update_pending_ = true;
    QTimer::singleShot(0, this, [this] {
        update_pending_ = false;
        update_actions();
    });
}

void MainWindow::update_caption() {
    // The CA folder is the directory of the open file. With no file open, or a file with no path,
    // it is cleared.
    set_ca_folder(ca_is_open(doc_) && !doc_.path().empty()
                      ? QFileInfo(QString::fromStdString(doc_.path())).absolutePath()
                      : QString());
    setWindowTitle(caption_has_path_ ? main_window_title() + QStringLiteral(" - ") +
                                           QString::fromStdString(doc_.path())
                                     : main_window_title());
}

void MainWindow::file_exit() {
    close();
}

void MainWindow::help_contents() {
    last_help_topic_ = cmd::kHelpContents;
    show_help_contents(this);
}

void MainWindow::help_using() {
    last_help_topic_ = cmd::kUsingHelp;
    show_help_using(this);
}

void MainWindow::show_topic(QWidget* owner, int topic) {
    // Recorded even when the manual has no page for the topic and the contents are shown instead.
    last_help_topic_ = topic;
    show_help_topic(owner, topic);
}

void MainWindow::help_about() {
    AboutDialog about(this);
    about.exec();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Declining to save or cancelling keeps the window open, and settings are not written.
    if (!ask_to_save()) {
        event->ignore();
        return;
    }
    write_settings();
    close_help();
    event->accept();
}

bool MainWindow::handle_help_key(QObject* receiver) {
    Q_UNUSED(receiver);
    // Returns true on every path, so F1 never reaches the focused widget.
    if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        // F1 on a highlighted item shows that command's topic; on a popup title, nothing.
        QAction* item = popup->activeAction();
        // Submenu titles and items without a command id swallow the key without showing anything.
        if (item && !item->isSeparator() && !item->menu() && item->data().isValid()) {
            const int topic = item->data().toInt();
            popup->close();
            // Closes every remaining popup, such as the parents of a submenu, so the help window
            // is not hidden behind menus.
            for (QWidget* w = QApplication::activePopupWidget(); w;
                 w = QApplication::activePopupWidget())
                w->close();
            show_topic(this, topic);
        }
        return true;
    }
    if (QApplication::activeModalWidget()) {
        // A modal dialog takes F1 through the context-help mechanism, which routes back into the
        // handler set in the constructor.
        request_context_help();
        return true;
    }
    if (!isEnabled()) return true;  // a key is being made
    help_contents();                // command 2089
    return true;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Only widget key presses are examined. The same press also reaches its QWindow, which is not
    // a widget, so F1 is handled once.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::HelpContents)) {
            // Only for our own windows: the main window, its menus and dialogs.
            return handle_help_key(watched);
        }
    }
    // Every other event passes through unchanged.
    return QMainWindow::eventFilter(watched, event);
}
