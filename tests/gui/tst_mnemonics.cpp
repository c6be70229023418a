// No two controls that are on screen together share an Alt key: every dialog, every
// page of every wizard and sheet (with the wizard's own buttons), the menu bar and each
// menu of the main window.
#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTabBar>
#include <QTabWidget>
#include <QWizard>
#include <QtTest>
#include <functional>
#include <memory>

#include "app/main_window.h"
#include "app/settings.h"
#include "ca/ca_document.h"
#include "ca/certify.h"
#include "dialogs/about_dialog.h"
#include "dialogs/certify_wizard.h"
#include "dialogs/cipher_picker.h"
#include "dialogs/create_ca_wizard.h"
#include "dialogs/defaults_sheet.h"
#include "dialogs/error_dialog.h"
#include "dialogs/manage_ca_dialog.h"
#include "dialogs/name_dialog.h"
#include "dialogs/new_user_wizard.h"
#include "dialogs/password_dialogs.h"
#include "dialogs/session_editor.h"
#include "dialogs/view_dialog.h"
#include "forms/messages.h"
#include "forms/session_form.h"
#include "support/scripted_prompter.h"

namespace {

// The key of a text's mnemonic ("&&" is a literal '&'); null when it has none.
QChar mnemonic(const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'&') continue;
        if (text[i + 1] == u'&') {
            ++i;
            continue;
        }
        return text[i + 1].toLower();
    }
    return {};
}

// The texts with a mnemonic in one scope: what is on screen together.
using Scope = QStringList;

void add(Scope& scope, const QString& text) {
    if (!mnemonic(text).isNull()) scope << text;
}

// The controls of root that are shown with it: buttons, labels that lead to a buddy,
// group boxes and tabs.
void add_controls(Scope& scope, QWidget* root) {
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root)) continue;
        if (auto* b = qobject_cast<QAbstractButton*>(w)) add(scope, b->text());
        if (auto* l = qobject_cast<QLabel*>(w); l && l->buddy()) add(scope, l->text());
        if (auto* g = qobject_cast<QGroupBox*>(w)) add(scope, g->title());
        if (auto* t = qobject_cast<QTabBar*>(w))
            for (int i = 0; i < t->count(); ++i) add(scope, t->tabText(i));
    }
}

// One scope per page: the page's controls with the wizard's buttons.
QList<Scope> wizard_scopes(QWizard& wizard) {
    QList<Scope> scopes;
    for (int id : wizard.pageIds()) {
        Scope scope;
        add_controls(scope, wizard.page(id));
        for (QWizard::WizardButton b :
             {QWizard::BackButton, QWizard::NextButton, QWizard::FinishButton,
              QWizard::CancelButton, QWizard::HelpButton})
            add(scope, wizard.buttonText(b));
        scopes << scope;
    }
    return scopes;
}

// A dialog whose tabs each show their page with the tab bar and the dialog's buttons.
QList<Scope> dialog_scopes(QWidget& dialog) {
    dialog.show();
    auto* tabs = dialog.findChild<QTabWidget*>();
    if (!tabs) {
        Scope scope;
        add_controls(scope, &dialog);
        return {scope};
    }
    QList<Scope> scopes;
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        Scope scope;
        add_controls(scope, &dialog);
        scopes << scope;
    }
    return scopes;
}

// The texts in scope whose mnemonics another text there has too.
QStringList clashes(const Scope& scope) {
    QMap<QChar, QStringList> by_key;
    for (const QString& text : scope)
        if (const QChar key = mnemonic(text); !key.isNull()) by_key[key] << text;
    QStringList found;
    for (const QStringList& texts : by_key)
        if (texts.size() > 1) found << texts.join(QStringLiteral(" / "));
    return found;
}

}  // namespace

class TestMnemonics : public QObject {
    Q_OBJECT

    std::unique_ptr<CaDocument> doc_;
    QTemporaryDir dir_;

  private slots:
    void initTestCase() {
        set_settings_file(dir_.filePath("settings.ini"));
        doc_ = std::make_unique<CaDocument>();
        QVERIFY(
            ca_create(*doc_, "ca-password", "512", "/C=EE/O=Test Firm/CN=Test CA", "365", nullptr));
    }
    void cleanupTestCase() { doc_.reset(); }

    void the_finder_sees_a_clash() {
        QCOMPARE(clashes({"&New...", "&Next >", "< &Back", "Cancel", "a && b"}),
                 QStringList{"&New... / &Next >"});
    }

    void no_shared_keys_data() {
        QTest::addColumn<QString>("window");
        for (const char* w :
             {"password", "password2", "newcert", "error", "about", "ciphers", "manage CA",
              "session", "view", "defaults", "new user", "certify", "new CA", "main window"})
            QTest::newRow(w) << w;
    }
    void no_shared_keys() {
        QFETCH(QString, window);
        ScriptedPrompter quiet;  // building a window asks nothing
        Configuration& ca = *doc_->block().config;
        QList<Scope> scopes;
        std::unique_ptr<QWidget> shown;
        auto dialog = [&](QWidget* w) {
            shown.reset(w);
            scopes = dialog_scopes(*w);
        };
        auto wizard = [&](QWizard* w) {
            shown.reset(w);
            scopes = wizard_scopes(*w);
        };
        if (window == "password") dialog(new EnterPasswordDialog(nullptr));
        if (window == "password2") dialog(new NewPasswordDialog(nullptr));
        if (window == "newcert") dialog(new NameDialog(nullptr));
        if (window == "error") dialog(new ErrorDialog(nullptr, kMsgReadFile, "x"));
        if (window == "about") dialog(new AboutDialog(nullptr));
        if (window == "ciphers") dialog(new CipherPickerDialog("", nullptr));
        if (window == "manage CA") dialog(new ManageCaDialog(nullptr, *doc_));
        if (window == "session")
            dialog(new SessionEditorDialog(session_form_fill(nullptr, {}), nullptr));
        if (window == "view") dialog(new ViewDialog(nullptr, "x"));
        if (window == "defaults") dialog(new DefaultsSheet(nullptr, *doc_));
        if (window == "new user") wizard(new NewUserWizard(ca, {}));
        if (window == "certify") wizard(new CertifyWizard(CertifyRequest{}));
        if (window == "new CA") wizard(new CreateCaWizard);
        if (window == "main window") {
            auto* main = new MainWindow;
            shown.reset(main);
            Scope bar;
            for (QAction* a : main->menuBar()->actions()) {
                add(bar, a->text());
                Scope items;
                for (QAction* item : a->menu()->actions()) add(items, item->text());
                scopes << items;
            }
            scopes << bar;
        }
        QVERIFY(!scopes.isEmpty());
        QVERIFY2(quiet.failure.isEmpty(), qPrintable(quiet.failure));
        for (const Scope& scope : scopes) {
            const QStringList found = clashes(scope);
            QVERIFY2(found.isEmpty(), qPrintable(window + ": " + found.join(", ")));
        }
    }
};

QTEST_MAIN(TestMnemonics)
#include "tst_mnemonics.moc"
