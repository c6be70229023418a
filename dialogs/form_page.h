// The pages that the wizards and the defaults sheet share. A page owns the text values
// of its fields: the caller sets them before the page is shown (initial values) and
// reads them after the sheet has closed. The controls are filled from the fields the
// first time the page is shown, and read back into them only by the page's check, so
// typed text survives Back and Next (the wizards use QWizard::IndependentPages).
// A page also works as a plain widget, for instance a tab of a QTabWidget: nothing
// in the check depends on the wizard around it.
#pragma once

#include <QString>
#include <QStringList>
#include <QWizardPage>
#include <optional>

#include "forms/page_checks.h"

class QFormLayout;
class QLineEdit;
class QPixmap;
class QWizard;

class FormPage : public QWizardPage {
    Q_OBJECT

  public:
    // title: the page's title (the wizard's header, a tab's label); hints: the fixed
    // lines shown above the controls.
    FormPage(const QString& title, const QStringList& hints, QWidget* parent = nullptr);

    // Fills the controls from the fields, the first time only. Showing the page does
    // this by itself.
    void set_up();
    bool is_set_up() const { return set_up_; }

    // The page check: reads the controls into the fields and runs the core's check on
    // them. None when it passes, else the refusal to show (no box is shown here).
    virtual std::optional<PageRefusal> check() = 0;
    // The check with a refusal shown in a validation box: true when it passed.
    bool apply();

    // Next and Finish in a wizard: the page stays when apply() fails.
    bool validatePage() override;
    void initializePage() override;

  protected:
    // Copies the fields into the controls (called once, by set_up).
    virtual void fill_controls() = 0;
    // A labelled single-line edit of at most 254 characters in the page's form.
    QLineEdit* add_edit(const char* object_name, const QString& label);
    // The same, taking digits only from the keyboard.
    QLineEdit* add_number_edit(const char* object_name, const QString& label);
    void showEvent(QShowEvent* event) override;

  private:
    QFormLayout* form_ = nullptr;
    bool set_up_ = false;
};

// The picture every page shows at its side: a certificate with its seal and a key.
// Drawn here rather than shipped as a file; the same picture for every page.
QPixmap page_picture();

// What every wizard of the program shares: its name and title, the modern style (set
// explicitly, as the platform default differs between desktops and offscreen), typed
// text kept when the user goes Back and returns, a Help button that asks for the
// wizard's topic, and the placement rule.
void set_up_wizard(QWizard* wizard, const QString& object_name, const QString& title);

// The longest text an edit of a page takes (a limit of 255 counting the terminator).
inline constexpr int kPageEditMaxLength = 254;
