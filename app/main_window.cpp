#include "app/main_window.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

#include <openssl/crypto.h>

#include "app/cert_list_view.h"
#include "app/help_context.h"
#include "app/help_window.h"
#include "app/icons.h"
#include "app/prompter.h"
#include "app/settings.h"
#include "ca/export.h"
#include "dialogs/about_dialog.h"
#include "dialogs/certify_flow.h"
#include "dialogs/create_ca_wizard.h"
#include "dialogs/defaults_sheet.h"
#include "dialogs/key_progress.h"
#include "dialogs/manage_ca_dialog.h"
#include "dialogs/new_user_flow.h"
#include "dialogs/view_dialog.h"
#include "forms/messages.h"

namespace {
const QString kTitle = QStringLiteral("Telvo User Manager");

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Overwrites a secret before it is dropped.
void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

const FileDialogOptions kCaFileOptions{QString(), QStringLiteral("CA configuration files (*.ca)"),
                                 QStringLiteral("ca"), QString()};

// Lock-key indicators, where the platform tells their state: the keyboard LEDs the
// kernel exposes. Without them the panes are left out rather than shown wrong.
std::optional<bool> lock_key_state(const char* led) {
    const QDir leds(QStringLiteral("/sys/class/leds"));
    const QStringList names =
        leds.entryList({QStringLiteral("*::") + QLatin1String(led)}, QDir::Dirs | QDir::System);
    if (names.isEmpty()) return std::nullopt;
    bool on = false;
    for (const QString& name : names) {
        QFile f(leds.filePath(name + QStringLiteral("/brightness")));
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        on = on || f.readAll().trimmed().toInt() > 0;
    }
    return on;
}

struct LockKey {
    int id;
    const char* led;
    const char* label;
};
constexpr LockKey kLockKeys[] = {{0, "capslock", "CAPS"}, {1, "numlock", "NUM"},
                                 {2, "scrolllock", "SCRL"}};
}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(kTitle);
    setWindowIcon(app_icon());
    list_ = new CertListView(doc_, this);
    setCentralWidget(list_);
    build_actions();
    build_menus();
    read_settings();
    // The list's context menu offers View user certificate as "View...".
    view_item_ = new QAction(QStringLiteral("&View..."), this);
    view_item_->setObjectName(QStringLiteral("contextView"));
    view_item_->setData(cmd::kView);
    view_item_->setStatusTip(action(cmd::kView)->statusTip());
    connect(view_item_, &QAction::triggered, action(cmd::kView), &QAction::trigger);
    list_->set_view_action(view_item_);
    if (auto* context = list_->findChild<QMenu*>(QStringLiteral("certListMenu"))) {
        // A context menu's hints do not reach the status bar by themselves.
        connect(context, &QMenu::hovered, this, [this](QAction* a) {
            statusBar()->showMessage(a->statusTip());
            set_help_context(a->data().toInt());
        });
        connect(context, &QMenu::aboutToShow, this, &MainWindow::update_actions);
        connect(context, &QMenu::aboutToHide, this, [this] {
            statusBar()->clearMessage();
            set_help_context(kNoHelpContext);
        });
    }
    connect(list_, &CertListView::selection_changed, this, &MainWindow::schedule_update);
    connect(list_, &CertListView::count_changed, this, [this](const QString& text) {
        if (count_) count_->setText(text);
    });
    doc_.add_observer({[this](int32_t) { QMetaObject::invokeMethod(this, [this] { schedule_update(); }); },
                       [this] { QMetaObject::invokeMethod(this, [this] { schedule_update(); }); }});
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, list_, &CertListView::focus_filter);
    set_context_help_handler([this](int topic) {
        QWidget* owner = QApplication::activeModalWidget();
        show_topic(owner ? owner : this, topic);
    });
    qApp->installEventFilter(this);
    // The toolbar follows the rules whenever the program goes idle, as the menus do
    // when they open; the rules are cheap.
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &MainWindow::update_actions);
    update_actions();
}

MainWindow::~MainWindow() {
    qApp->removeEventFilter(this);
    set_context_help_handler({});
    // The list reads the document's database while it paints: it goes first.
    delete takeCentralWidget();
    list_ = nullptr;
}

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
        QString text = qs(c.text);
        if (!c.key_label.empty()) text += QLatin1Char('\t') + qs(c.key_label);
        auto* a = new QAction(text, this);
        a->setObjectName(QStringLiteral("command%1").arg(c.id));
        a->setData(c.id);
        a->setStatusTip(qs(c.hint));
        const QIcon icon = c.toolbar_place ? command_icon(c.id) : QIcon();
        if (!icon.isNull()) a->setIcon(icon);
        // The Edit keys of the accelerator table; their commands are never enabled, so the
        // keys do nothing, as described, and stay free for the filter field.
        if (c.key_label == "Alt+F4") a->setShortcut(QKeySequence(QStringLiteral("Alt+F4")));
        if (c.action) {
            const CommandAction act = c.action;
            connect(a, &QAction::triggered, this, [this, act] {
                if (busy_) return;
                (this->*act)();
                update_actions();
            });
        }
        actions_[c.id] = a;
        addAction(a);
    }
}

void MainWindow::build_menus() {
    for (MenuId id : {MenuId::kFile, MenuId::kEdit, MenuId::kTools, MenuId::kHelp}) {
        QMenu* m = menuBar()->addMenu(qs(menu_title(id)));
        m->menuAction()->setStatusTip(qs(popup_hint(id)));
        for (int item : menu_layout(id)) {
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
            set_help_context(id.isValid() && !a->isSeparator() ? id.toInt() : kNoHelpContext);
        });
        connect(m, &QMenu::aboutToHide, this, [] { set_help_context(kNoHelpContext); });
        menus_[id] = m;
    }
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
    for (int place = 1; place <= 6; ++place) {
        for (const CommandSpec& c : command_table()) {
            if (c.toolbar_place != place) continue;
            // Gaps between the file, user and help groups.
            if (last_place && (place == 4 || place == 6)) toolbar_->addSeparator();
            QAction* a = action(c.id);
            toolbar_->addAction(a);
            a->setToolTip(qs(c.text).remove(QLatin1Char('&')).remove(QStringLiteral("...")) +
                          QStringLiteral(" - ") + qs(c.hint));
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
    for (const LockKey& key : kLockKeys) {
        if (!lock_key_state(key.led)) continue;
        auto* label = new QLabel(QString::fromLatin1(key.label), bar);
        label->setObjectName(QString::fromLatin1(key.label));
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        label->setAlignment(Qt::AlignCenter);
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance(label->text()) + 12);
        bar->addPermanentWidget(label);
        lock_labels_[key.id] = label;
    }
    if (!lock_labels_.empty()) {
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, &MainWindow::update_lock_indicators);
        poll->start(500);
        update_lock_indicators();
    }
    bar->setVisible(shown);
}

void MainWindow::update_lock_indicators() {
    for (const LockKey& key : kLockKeys) {
        auto it = lock_labels_.find(key.id);
        if (it == lock_labels_.end()) continue;
        const std::optional<bool> on = lock_key_state(key.led);
        it->second->setEnabled(on.value_or(false));
    }
}

void MainWindow::read_settings() {
    std::unique_ptr<QSettings> s = open_settings();
    build_toolbar(settings_read_int(*s, QStringLiteral("Toolbar")) != 0);
    build_status_bar(settings_read_int(*s, QStringLiteral("Statusbar")) != 0);
    const std::optional<int> mode = settings_read_int(*s, QStringLiteral("WindowMode"));
    stored_mode_ = mode.value_or(2);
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
    if (restore_placement_) {
        move(stored_frame_.topLeft());
        resize(stored_frame_.size());
    } else {
        resize(760, 480);
    }
    if (stored_mode_ == 0) {
        showMinimized();
    } else if (stored_mode_ == 1) {
        showMaximized();
    } else {
        show();
        if (restore_placement_) {
            // The stored size is the outer one: take the frame's margins off now that the
            // window system has given it a frame.
            const QRect frame = frameGeometry();
            const QRect inner = geometry();
            resize(stored_frame_.width() - (frame.width() - inner.width()),
                   stored_frame_.height() - (frame.height() - inner.height()));
            move(stored_frame_.topLeft());
        }
    }
    update_caption();
}

void MainWindow::remember_normal_placement() {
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
    const int mode = isMinimized() ? 0 : isMaximized() ? 1 : 2;
    settings_write_int(*s, QStringLiteral("WindowMode"), mode);
    if (mode == 2) {
        remember_normal_placement();
        if (have_normal_frame_) {
            settings_write_int(*s, QStringLiteral("WindowX"), normal_frame_.x());
            settings_write_int(*s, QStringLiteral("WindowY"), normal_frame_.y());
            settings_write_int(*s, QStringLiteral("WindowW"), normal_frame_.width());
            settings_write_int(*s, QStringLiteral("WindowH"), normal_frame_.height());
        }
    }
    settings_write_int(*s, QStringLiteral("Toolbar"), !toolbar_ || !toolbar_->isHidden() ? 1 : 0);
    settings_write_int(*s, QStringLiteral("Statusbar"), statusBar()->isHidden() ? 0 : 1);
    list_->write_column_widths(*s);
    s->sync();
}

bool MainWindow::command_enabled(const CommandSpec& c) const {
    if (!c.action) return false;
    switch (c.rule) {
        case EnableRule::kAlways: return true;
        case EnableRule::kOpen: return ca_is_open(doc_);
        case EnableRule::kOpenModified: return ca_is_modified(doc_);
        case EnableRule::kSelection: return list_->has_selection();
        case EnableRule::kNever: return false;
    }
    return false;
}

void MainWindow::update_actions() {
    for (const CommandSpec& c : command_table())
        if (QAction* a = action(c.id)) a->setEnabled(!busy_ && command_enabled(c));
    if (view_item_) view_item_->setEnabled(action(cmd::kView)->isEnabled());
}

void MainWindow::schedule_update() {
    if (update_pending_) return;
    update_pending_ = true;
    QTimer::singleShot(0, this, [this] {
        update_pending_ = false;
        update_actions();
    });
}

void MainWindow::update_caption() {
    setWindowTitle(caption_has_path_ ? kTitle + QStringLiteral(" - ") + QString::fromStdString(doc_.path())
                                     : kTitle);
}

bool MainWindow::ask_to_save() {
    if (!ca_is_modified(doc_)) return true;
    const QMessageBox::StandardButton answer =
        prompter().ask(this, catalogue_text(kMsgAreYouSure), catalogue_text(kMsgSaveChanges),
                       QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                       QMessageBox::Cancel);
    if (answer == QMessageBox::No) return true;
    if (answer != QMessageBox::Yes) return false;
    if (doc_.path().empty()) return save_as() == SaveResult::kSaved;
    if (ca_write(doc_)) return true;
    error_dialog(this, kMsgWriteFile, doc_.errors());
    return false;
}

MainWindow::SaveResult MainWindow::save_as() {
    FileDialogOptions options = kCaFileOptions;
    options.caption = QStringLiteral("Save As");
    const QString path = prompter().save_file_name(this, options);
    if (path.isEmpty()) return SaveResult::kCancelled;
    // The file dialog asked before an existing file is replaced.
    const bool written = ca_write_as(doc_, path.toStdString(), true);
    if (!written) error_dialog(this, kMsgWriteFile, doc_.errors());
    caption_has_path_ = true;
    update_caption();
    return written ? SaveResult::kSaved : SaveResult::kFailed;
}

void MainWindow::file_new() {
    if (!ask_to_save()) return;
    ca_discard(doc_);
    CreateCaInput input;
    if (run_create_ca_wizard(this, input)) {
        busy_ = true;
        list_->set_paused(true);
        update_actions();
        const int created = run_with_key_progress(this, [this, &input](const ProgressCallback& progress) {
            const int ok = ca_create(doc_, input.password.c_str(), input.keyLength.c_str(),
                                     input.subject.c_str(), input.validity.c_str(), progress);
            // The library queues its errors per thread: bring them to the sink here.
            sink_take_library_errors(&doc_.errors());
            return ok;
        });
        list_->set_paused(false);
        busy_ = false;
        input.wipe();
        if (!created) error_dialog(this, kMsgGenerateKey, doc_.errors());
    }
    caption_has_path_ = true;
    update_caption();
}

void MainWindow::file_open() {
    if (!ask_to_save()) return;
    FileDialogOptions options = kCaFileOptions;
    options.caption = QStringLiteral("Open");
    const QString path = prompter().open_file_name(this, options);
    if (path.isEmpty()) return;
    open_by_name(path);
}

void MainWindow::open_by_name(const QString& path) {
    ca_discard(doc_);
    const std::string name = path.toStdString();
    // A CA that another program has open is reported before the password is asked;
    // the lock is taken (by ca_read) only once a password is given, so a password
    // dialog left open keeps no other program out.
    if (ca_check_free(doc_, name)) {
        std::string password;
        while (prompter().enter_password(this, password)) {
            const bool read = ca_read(doc_, name, password.c_str());
            wipe(password);
            if (!read) ca_release_lock(doc_);  // not held while the dialog asks again
            if (read) {
                list_->fill();
                if (ca_is_modified(doc_)) {
                    // Opening moved the next serial past certificates that a program
                    // recorded and then ended before saving the CA file.
                    statusBar()->showMessage(
                        QStringLiteral("Next serial number moved past certificates recorded "
                                       "after the last save: save the CA to keep it"));
                }
                if (!doc_.database_problem().empty()) {
                    // The CA is open, but its list and issuing need the database.
                    prompter().ask(this, kTitle,
                                   QString::fromStdString(doc_.database_problem()).trimmed(),
                                   QMessageBox::Ok, QMessageBox::Ok);
                }
                show_warnings();
                break;
            }
            error_dialog(this, kMsgReadFile, doc_.errors());
        }
        wipe(password);
    } else {
        error_dialog(this, kMsgReadFile, doc_.errors());
    }
    if (!ca_is_open(doc_)) ca_discard(doc_);  // the path is emptied, the lock let go
    caption_has_path_ = true;
    update_caption();
    update_actions();
}

void MainWindow::file_save() {
    if (doc_.path().empty()) {
        save_as();
        return;
    }
    if (!ca_write(doc_)) error_dialog(this, kMsgWriteFile, doc_.errors());
}

void MainWindow::file_save_as() { save_as(); }

void MainWindow::file_close() {
    if (!ask_to_save()) return;
    ca_discard(doc_);
    caption_has_path_ = true;
    update_caption();
}

void MainWindow::file_change_password() {
    std::string password;
    if (prompter().new_password(this, password)) {
        if (!ca_change_password(doc_, password.c_str()))
            error_dialog(this, kMsgChangePassword, doc_.errors());
    }
    wipe(password);
}

void MainWindow::file_exit() { close(); }

void MainWindow::tools_create_user() {
    // The user's key is generated, and the certificate recorded, on a worker thread:
    // the list must not read the database meanwhile.
    busy_ = true;
    list_->set_paused(true);
    create_user_flow(this, doc_);
    list_->set_paused(false);
    busy_ = false;
    show_warnings();
}

void MainWindow::tools_certify_user() {
    certify_user_flow(this, doc_);
    show_warnings();
}

void MainWindow::show_warnings() {
    // What the database did that the administrator should know of although nothing
    // failed: a journal set aside unapplied, a change whose journal could not be synced.
    const std::string lines = doc_.take_warnings();
    if (lines.empty()) return;
    prompter().ask(this, kTitle, QString::fromStdString(lines).trimmed(), QMessageBox::Ok,
                   QMessageBox::Ok);
}

void MainWindow::tools_manage_ca() { manage_ca_flow(this, doc_); }

void MainWindow::tools_defaults() { defaults_flow(this, doc_); }

void MainWindow::tools_export() {
    FileDialogOptions options{QStringLiteral("Export self-signed certificate"),
                        QStringLiteral("Certificate files (*.crt)"), QStringLiteral("crt"),
                        QString()};
    const QString path = prompter().save_file_name(this, options);
    if (path.isEmpty()) return;
    OutputPolicy policy;
    policy.replace_existing = true;  // the dialog asked
    if (!ca_export(doc_, path.toStdString(), policy))
        error_dialog(this, kMsgCreateUserFile, doc_.errors());
}

void MainWindow::tools_view() {
    std::string text;
    if (!user_view(doc_, list_->selected_serials(), text)) {
        error_dialog(this, kMsgShowCertificate, doc_.errors());
        return;
    }
    ViewDialog dialog(this, QString::fromUtf8(text));
    dialog.exec();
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
    last_help_topic_ = topic;
    show_help_topic(owner, topic);
}

void MainWindow::help_about() {
    AboutDialog about(this);
    about.exec();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (busy_ || !ask_to_save()) {
        event->ignore();
        return;
    }
    write_settings();
    close_help();
    event->accept();
}

bool MainWindow::handle_help_key(QObject* receiver) {
    Q_UNUSED(receiver);
    if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        // F1 on a highlighted item shows that command's topic; on a popup title, nothing.
        QAction* item = popup->activeAction();
        if (item && !item->isSeparator() && !item->menu() && item->data().isValid()) {
            const int topic = item->data().toInt();
            popup->close();
            for (QWidget* w = QApplication::activePopupWidget(); w; w = QApplication::activePopupWidget())
                w->close();
            show_topic(this, topic);
        }
        return true;
    }
    if (QApplication::activeModalWidget()) {
        request_context_help();
        return true;
    }
    if (busy_) return true;
    help_contents();  // command 2089
    return true;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::HelpContents)) {
            // Only for our own windows: the main window, its menus and dialogs.
            return handle_help_key(watched);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

