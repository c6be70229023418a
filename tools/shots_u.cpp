// Pictures of the new-user wizard, one per page, on the demo CA's defaults.
#include <QLineEdit>
#include <QTest>

#include "app/main_window.h"
#include "ca/new_user.h"
#include "dialogs/new_user_wizard.h"
#include "tools/shots.h"

namespace {

// Replaces the named line edit's text by simulated keystrokes, so whatever reacts to typing runs
// too. It searches the whole widget tree and does nothing when no such field exists.
void type(QWidget& w, const char* name, const QString& text) {
    if (auto* e = w.findChild<QLineEdit*>(name)) {
        e->clear();
        QTest::keyClicks(e, text);
    }
}

ShotRegistration new_user("new-user wizard", [](ShotContext& c) {
    Configuration& ca = *c.window.document().block().config;
    NewUserRequest initial;
    // The starting request is filled from the CA's configuration and handed to the wizard with
    // set_initial before it is shown.
    new_user_initial(ca, initial);
    // Nothing here changes the CA's sessions, so nothing needs marking.
    NewUserWizard wizard(ca, {}, &c.window);
    wizard.set_initial(initial);
    wizard.show();
    (void)QTest::qWaitForWindowExposed(&wizard);
    const char* names[] = {"new-user-1-key",      "new-user-2-password", "new-user-3-name",
                           "new-user-4-validity", "new-user-5-sessions", "new-user-6-file"};
    for (int page = 0; page < 6; ++page) {
        // The loop index is compared with the wizard's page ids, so these fields are filled only
        // when those ids follow the order of names. Each page's fields are typed before that
        // page's picture.
        if (page == NewUserWizard::kEnterpassId) {
            type(wizard, "password", "correct horse");
            type(wizard, "passwordCheck", "correct horse");
        }
        if (page == NewUserWizard::kDnameId) {
            type(wizard, "common", "Anna Tamm");
            type(wizard, "mail", "anna@example.com");
        }
        if (page == NewUserWizard::kSaveasId)
            type(wizard, "outputFile", QStringLiteral("/home/admin/users/anna.telvo"));
        c.save(&wizard, QString::fromLatin1(names[page]));
        wizard.next();
    }
    // Called once every picture is taken, before the wizard is destroyed at the end of the step.
    wizard.wipe_secrets();
});

}  // namespace
