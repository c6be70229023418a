// Pictures of Tools / Manage CA certificates and Tools / Defaults over the demo CA.
#include <QTabWidget>
#include <QtTest>

#include "app/main_window.h"
#include "ca/ca_document.h"
#include "dialogs/defaults_sheet.h"
#include "dialogs/manage_ca_dialog.h"
#include "forms/user_defaults.h"
#include "tools/shots.h"

namespace {

// The dialog works on the shown CA's document and is destroyed as soon as its one picture is
// taken.
ShotRegistration manage_ca("manage CA certificates", [](ShotContext& c) {
    ManageCaDialog dialog(&c.window, c.window.document());
    dialog.show();
    (void)QTest::qWaitForWindowExposed(&dialog);
    c.save(&dialog, "manage-ca");
});

ShotRegistration defaults("defaults", [](ShotContext& c) {
    CaDocument& doc = c.window.document();
    UserDefaults values;
    // The sheet shows the values loaded from the CA's configuration, passed in with set_values
    // before it is shown.
    defaults_load(*doc.block().config, values);
    DefaultsSheet sheet(&c.window, doc);
    sheet.set_values(values);
    sheet.show();
    (void)QTest::qWaitForWindowExposed(&sheet);
    const char* names[] = {"defaults-key", "defaults-name", "defaults-validity",
                           "defaults-sessions"};
    // Stops at four tabs or at the sheet's tab count, whichever is lower, so names is never read
    // past its end.
    for (int tab = 0; tab < sheet.tabs()->count() && tab < 4; ++tab) {
        sheet.tabs()->setCurrentIndex(tab);
        c.save(&sheet, names[tab]);
    }
});

}  // namespace
