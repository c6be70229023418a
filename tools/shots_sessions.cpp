// Pictures of the sessions page, the session editor and the cipher list picker, over
// a copy of the demo CA's configuration that holds a few sessions and roots (the demo
// CA itself stays unchanged).
#include <QLineEdit>
#include <QListWidget>
#include <QWizard>
#include <QtTest>

#include "app/main_window.h"
#include "ca/ca_document.h"
#include "dialogs/cipher_picker.h"
#include "dialogs/seslist_page.h"
#include "dialogs/session_editor.h"
#include "store/sessions.h"
#include "tools/shots.h"

namespace {

ConfigPtr configuration_with_sessions(CaDocument& doc) {
    // Saving the configuration to text and loading it back gives a separate object, or an empty
    // one when the document has none, so the records written below stay in this copy.
    ConfigPtr conf = doc.block().config ? CONF_load(CONF_save(*doc.block().config)) : CONF_new();
    // Adds two roots; each example session below names the first of them.
    PUT_STRING(conf.get(), "roots", "Demo_CA", "00");
    PUT_STRING(conf.get(), "roots", "Partner_CA", "00");
    struct Example {
        const char* name;
        const char* port;
        const char* server;
        const char* serverport;
        const char* login;
    };
    const Example examples[] = {
        {"web", "8080", "gw.example.org", "443", "http"},
        {"mail", "2525", "mx.example.org", "465", ""},
        {"orders_db", "1521", "db.example.org", "2484", "oracle"},
        {"files", "2121", "ftp.example.org", "990", "ftp"},
    };
    // Every example gets the same cipher list, certificate, key, root and flags. They differ only
    // in name, ports, server and login.
    for (const Example& e : examples) {
        SessionRecord r;
        r.name = e.name;
        r.port = e.port;
        r.server = e.server;
        r.serverport = e.serverport;
        r.login = e.login;
        r.cipherlist = "DES-CBC3-SHA:RC4-MD5";
        r.cert = "certificate";
        r.key = "key";
        r.root = "Demo_CA";
        r.multicall = 1;
        r.sslmode = 2;
        r.cache = 1;
        r.timeout = 300;
        session_write(conf.get(), r);
    }
    return conf;
}

ShotRegistration sessions_shots("sessions", [](ShotContext& c) {
    ConfigPtr conf = configuration_with_sessions(c.window.document());
    {
        QWizard wizard(&c.window);
        wizard.setWindowTitle(QStringLiteral("New User"));
        wizard.setWizardStyle(QWizard::ModernStyle);
        wizard.setOption(QWizard::HaveHelpButton, true);
        // The page reads the copied configuration and gets a callback that does nothing. addPage
        // hands the page to the wizard, which owns it from then on.
        auto* page = new SeslistPage(*conf, [] {});
        // Two of the example session names are placed in the page's sessions before it is shown.
        page->sessions[0] = "web";
        page->sessions[1] = "orders_db";
        wizard.addPage(page);
        wizard.show();
        (void)QTest::qWaitForWindowExposed(&wizard);
        // The second row of the list is selected after the wizard is shown and before the picture
        // is taken.
        page->findChild<QListWidget*>(QStringLiteral("sessionList"))->setCurrentRow(1);
        c.save(&wizard, "sessions-page");
    }
    // The editor opens the "web" session's form as it was read from the copy.
    SessionEditorDialog editor(session_form_open(*conf, "web"), &c.window);
    editor.show();
    (void)QTest::qWaitForWindowExposed(&editor);
    c.save(&editor, "session-editor");

    // The picker is parented to the editor and opened with the same cipher list that every example
    // session holds.
    CipherPickerDialog picker("DES-CBC3-SHA:RC4-MD5", &editor);
    picker.show();
    (void)QTest::qWaitForWindowExposed(&picker);
    c.save(&picker, "cipher-picker");
});

}  // namespace
