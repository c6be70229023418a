// The main window "Telvo User Manager": menus, toolbar and status bar over the list of
// issued certificates, the one CA document of the program, and the commands' flows.
#pragma once

#include <QCoreApplication>
#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "ca/ca_document.h"

// The window's caption while no file is named in it.
inline QString main_window_title() {
    return QCoreApplication::translate("MainWindow", "Telvo User Manager");
}

class CertListView;
class OuterPlacement;
class QLabel;
class QMenu;
class QSettings;
class QToolBar;

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Shows the window as the settings say (minimised, maximised, or normal at the
    // stored place).
    void show_from_settings();
    // Open by name: the start-up file of "-f", and File / Open after its dialog.
    void open_by_name(const QString& path);

    QAction* action(int id) const;
    CaDocument& document() { return doc_; }
    CertListView* list() const { return list_; }
    QLabel* count_label() const { return count_; }
    QToolBar* tool_bar() const { return toolbar_; }
    QMenu* menu(MenuId id) const;
    // The help topic shown last (a command id or dialog number; kHelpContents for the
    // contents, kUsingHelp for help on help), -1 before any.
    int last_help_topic() const { return last_help_topic_; }
    void reset_last_help_topic() { last_help_topic_ = -1; }

    // Re-evaluates every command's enable rule now.
    void update_actions();
    bool command_enabled(const CommandSpec& command) const;

    // The commands' flows (the actions of the command table).
    void file_new();
    void file_open();
    void file_save();
    void file_save_as();
    void file_close();
    void file_change_password();
    void file_exit();
    void tools_create_user();
    // Shows the document's warnings (CaDocument::take_warnings), if any, in a box.
    void show_warnings();
    void tools_certify_user();
    void tools_manage_ca();
    void tools_defaults();
    void tools_export();
    void tools_view();
    void tools_renew();
    void tools_revoke();
    void tools_export_crl();
    void help_contents();
    void help_using();
    void help_about();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    enum class SaveResult { kSaved, kCancelled, kFailed };

    void build_actions();
    void build_menus();
    void build_toolbar(bool shown);
    void build_status_bar(bool shown);
    void read_settings();
    void write_settings();
    void schedule_update();
    void update_caption();
    void remember_normal_placement();
    // Asks to save a modified CA before it is closed; false when the command must stop.
    bool ask_to_save();
    SaveResult save_as();
    bool handle_help_key(QObject* receiver);
    void show_topic(QWidget* owner, int topic);

    CaDocument doc_;
    CertListView* list_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QLabel* count_ = nullptr;
    QAction* view_item_ = nullptr;  // "View..." in the list's context menu
    // Renew and Revoke in the list's context menu, following their commands.
    std::vector<std::pair<QAction*, int>> context_items_;
    std::map<MenuId, QMenu*> menus_;
    std::map<int, QAction*> actions_;
    bool update_pending_ = false;
    bool caption_has_path_ = false;
    // The normal placement, tracked while the window is neither minimised nor
    // maximised; the settings keep it.
    QRect normal_frame_;
    bool have_normal_frame_ = false;
    bool restore_placement_ = false;
    QRect stored_frame_;
    QPointer<OuterPlacement> placement_;
    int stored_mode_ = 2;
    int last_help_topic_ = -1;
};
