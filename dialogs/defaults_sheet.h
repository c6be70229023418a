// Tdefaults: the tabbed sheet of Tools / Defaults, the values the new-user and
// certify-user wizards start from, on the wizards' own pages. OK checks the pages
// that were opened (a page never opened keeps the values it was given) and brings a
// refused page to the front; there is no Apply.
#pragma once

#include <QDialog>

#include "forms/page_checks.h"
#include "forms/user_defaults.h"
#include "gui/help_context.h"

class CaDocument;
class CertvalidityPage;
class DnamePage;
class KeygenPage;
class QTabWidget;
class SeslistPage;

class DefaultsSheet : public QDialog {
    Q_OBJECT

  public:
    // The help number of the Defaults command, remembered while the sheet exists.
    static constexpr int kHelpContext = 3;

    // doc: the open CA (it must hold a configuration), whose sessions the sessions tab
    // edits directly, marking the document modified.
    DefaultsSheet(QWidget* parent, CaDocument& doc);

    // The pages' fields from values; call before the sheet is shown.
    void set_values(const UserDefaults& values);
    // The pages' fields: the values of their last checks, the given ones for pages
    // never opened.
    UserDefaults values() const;
    // Which tabs have been shown so far.
    const DefaultsPagesShown& shown() const { return shown_; }

    QTabWidget* tabs() const { return tabs_; }
    KeygenPage* keygen_page() const { return keygen_; }
    DnamePage* dname_page() const { return dname_; }
    CertvalidityPage* certvalidity_page() const { return certvalidity_; }
    SeslistPage* seslist_page() const { return seslist_; }

    // OK: reads the shown pages, and closes only when their checks pass; otherwise
    // the first refused page comes to the front with its message.
    void accept() override;

  private:
    void note_shown(int index);
    QWidget* page_of(WizardPage page) const;

    HelpContextScope help_;
    QTabWidget* tabs_;
    KeygenPage* keygen_;
    DnamePage* dname_;
    CertvalidityPage* certvalidity_;
    SeslistPage* seslist_;
    DefaultsPagesShown shown_;
};

// Tools / Defaults: loads the CA's defaults into the sheet and runs it over the main
// window. OK stores all nineteen values and marks the document modified, changed or
// not; Cancel stores nothing (session changes made on the sessions tab stay).
void defaults_flow(QWidget* main_window, CaDocument& doc);
