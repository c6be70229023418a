// Every text the program shows passes through the translator: with one installed that
// marks what it is asked for, the main window, the dialogs and the wizard pages show
// only marked texts.
#include <QAbstractButton>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTranslator>
#include <QTreeView>
#include <QWizard>
#include <QtTest>
#include <memory>

#include "app/cert_list_view.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "ca/ca_document.h"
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
#include "gui/prompter.h"
#include "support/scripted_prompter.h"

namespace {
// Wraps every source text in braces, so a shown text without braces never went through the
// translator; isEmpty answers false because this translator loads no file yet answers every
// request.
class MarkingTranslator : public QTranslator {
  public:
    bool isEmpty() const override { return false; }
    QString translate(const char*, const char* source, const char*, int) const override {
        return QStringLiteral("{") + QString::fromUtf8(source) + QStringLiteral("}");
    }
};

// Only a brace at both ends counts: "{Open}" is marked, "Open}" and "{Open" are not.
bool marked(const QString& text) {
    return text.startsWith(u'{') && text.endsWith(u'}');
}

// The texts of root's labels, buttons and group boxes that hold a letter and are not
// marked.
QStringList unmarked(QWidget* root) {
    QStringList texts = {root->windowTitle()};
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (auto* b = qobject_cast<QAbstractButton*>(w)) texts << b->text();
        // Rich-text labels are left out, since markup around a translated text would not start
        // with a brace.
        if (auto* l = qobject_cast<QLabel*>(w); l && l->textFormat() != Qt::RichText)
            texts << l->text();
        if (auto* g = qobject_cast<QGroupBox*>(w)) texts << g->title();
    }
    QStringList found;
    // Texts without an ASCII letter, such as an empty label, a number or "...", need no
    // translation and are never reported.
    for (const QString& t : texts)
        if (t.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))) && !marked(t)) found << t;
    return found;
}
}  // namespace

class TestTranslation : public QObject {
    Q_OBJECT

    MarkingTranslator translator_;
    std::unique_ptr<CaDocument> doc_;
    QTemporaryDir dir_;

  private slots:
    // Settings go to a file in the temporary directory rather than the native store, and the
    // document is created before the translator is installed; the manage, defaults and new-user
    // windows below all take this one document.
    void initTestCase() {
        set_settings_file(dir_.filePath("settings.ini"));
        doc_ = std::make_unique<CaDocument>();
        QVERIFY(
            ca_create(*doc_, "ca-password", "512", "/C=EE/O=Test Firm/CN=Test CA", "365", nullptr));
        QCoreApplication::installTranslator(&translator_);
    }
    // The translator is removed while this object still holds it, before the member is destroyed.
    void cleanupTestCase() {
        QCoreApplication::removeTranslator(&translator_);
        doc_.reset();
    }

    void main_window() {
        MainWindow w;
        QVERIFY(marked(w.windowTitle()));
        QStringList found;
        for (QAction* title : w.menuBar()->actions()) {
            if (!marked(title->text())) found << title->text();
            for (QAction* item : title->menu()->actions()) {
                if (item->isSeparator()) continue;
                // The key after the tab is the key's name, not a text.
                const QString text = item->text().section(u'\t', 0, 0);
                if (!marked(text)) found << text;
                // An item without a status tip fails too, because an empty text carries no braces.
                if (!marked(item->statusTip())) found << item->statusTip();
            }
        }
        QHeaderView* header = w.list()->tree()->header();
        for (int c = 0; c < header->count(); ++c) {
            // Column titles come from the model, not from widgets, so unmarked() would not see
            // them.
            const QString title = header->model()->headerData(c, Qt::Horizontal).toString();
            if (!marked(title)) found << title;
        }
        QVERIFY2(found.isEmpty(), qPrintable(found.join(" | ")));
        // Message texts taken from the catalogue must pass through the translator as well.
        QVERIFY(marked(catalogue_text(kMsgReadFile)));
    }

    void dialogs_data() {
        QTest::addColumn<QString>("window");
        for (const char* w : {"password", "password2", "newcert", "error", "ciphers", "manage CA",
                              "session", "view", "defaults", "new user", "new CA"})
            QTest::newRow(w) << w;
    }
    void dialogs() {
        QFETCH(QString, window);
        ScriptedPrompter quiet;  // building a window asks nothing
        std::unique_ptr<QWidget> w;
        if (window == "password") w = std::make_unique<EnterPasswordDialog>(nullptr);
        if (window == "password2") w = std::make_unique<NewPasswordDialog>(nullptr);
        if (window == "newcert") w = std::make_unique<NameDialog>(nullptr);
        if (window == "error") w = std::make_unique<ErrorDialog>(nullptr, kMsgReadFile, "x");
        if (window == "ciphers") w = std::make_unique<CipherPickerDialog>("", nullptr);
        if (window == "manage CA") w = std::make_unique<ManageCaDialog>(nullptr, *doc_);
        if (window == "session")
            w = std::make_unique<SessionEditorDialog>(session_form_fill(nullptr, {}), nullptr);
        if (window == "view") w = std::make_unique<ViewDialog>(nullptr, "x");
        if (window == "defaults") w = std::make_unique<DefaultsSheet>(nullptr, *doc_);
        if (window == "new user")
            w = std::make_unique<NewUserWizard>(*doc_->block().config, std::function<void()>{});
        if (window == "new CA") w = std::make_unique<CreateCaWizard>();
        QVERIFY(w);
        QStringList found = unmarked(w.get());
        // Page titles are not widget texts, so each page's title is read on its own; a page's
        // widgets may already have been found among the wizard's children.
        if (auto* wizard = qobject_cast<QWizard*>(w.get())) {
            for (int id : wizard->pageIds()) {
                found += unmarked(wizard->page(id));
                if (!marked(wizard->page(id)->title())) found << wizard->page(id)->title();
            }
        }
        // This drops the repeats caused by pages found both as wizard children and on their own.
        found.removeDuplicates();
        QVERIFY2(found.isEmpty(), qPrintable(window + ": " + found.join(" | ")));
    }
};

QTEST_MAIN(TestTranslation)
#include "tst_translation.moc"
