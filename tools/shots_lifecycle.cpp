// The pictures of a certificate's later life: the list with a revoked and a superseded
// certificate and the status filter, the renew wizard, the revoke and revocation list
// dialogs.
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QRadioButton>
#include <QTest>
#include <QTreeView>
#include <cstdio>

#include "app/cert_list_model.h"
#include "app/cert_list_view.h"
#include "app/main_window.h"
#include "ca/ca_document.h"
#include "ca/renew.h"
#include "ca/revoke.h"
#include "dialogs/lifecycle_dialogs.h"
#include "dialogs/renew_wizard.h"
#include "tools/shots.h"

namespace {

// Changes the shown CA's document itself, revoking one certificate and renewing another. When
// either change fails, it prints the document's errors and still takes every picture.
const ShotRegistration lifecycle_shots("renew and revoke", [](ShotContext& c) {
    CaDocument& doc = c.window.document();
    CertListView* list = c.window.list();
    // Grete (serial 6) lost her laptop; Hugo's short certificate (7) was renewed.
    if (!cert_revoke(doc, {6}, RevokeReason::kKeyCompromise) ||
        !cert_renew(doc, 7, "365", (c.work_dir + "/hugo.crt").toStdString()))
        std::fprintf(stderr, "screenshots: no revoked or renewed rows: %s\n",
                     sink_text(doc.errors()).data());
    // Clears the selection so that no row is highlighted in the status picture.
    list->tree()->clearSelection();
    c.save(&c.window, "main-window-status");

    // The context menu over Carla's row, with Renew highlighted.
    {
        QTreeView* tree = list->tree();
        // Row 6 is chosen by its position in the model, so which certificate it holds depends on
        // the list's order at this moment. The click lands on the centre of that row's second
        // cell.
        tree->setCurrentIndex(list->model()->index(6, 0));
        const QPoint at = tree->visualRect(list->model()->index(6, 1)).center();
        // Sent straight to the viewport with both the local and the global point, so the view
        // handles it as a right click at that spot.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
        QApplication::sendEvent(tree->viewport(), &event);
        // If no popup is active once the event returns, the picture is skipped without a message.
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            QTest::qWait(50);
            // QList::value gives a null action when there is no second one. The waits let the menu
            // paint before the highlight and again after it.
            menu->setActiveAction(menu->actions().value(1));
            QTest::qWait(50);
            // A grab of the window leaves out the popup, which is its own window, so the menu's
            // grab is painted over it at the menu's position mapped into window coordinates. The
            // painter's scope ends before the pixmap is used.
            QPixmap shot = c.window.grab();
            {
                QPainter p(&shot);
                p.drawPixmap(c.window.mapFromGlobal(menu->pos()), menu->grab());
            }
            QLabel picture;  // the window with the menu over it, as one picture
            picture.setPixmap(shot);
            picture.resize(shot.size());
            c.save(&picture, "context-menu");
            menu->close();
        }
        tree->clearSelection();
    }

    // The filter is set back to its first entry afterwards, so the pictures taken later show the
    // list without it.
    list->status_combo()->setCurrentIndex(int(CertListModel::StatusFilter::kExpiring));
    c.save(&c.window, "filter-status");
    list->status_combo()->setCurrentIndex(0);

    {
        RenewWizard wizard(QStringLiteral("/C=EE/ST=Harju/L=Tallinn/O=Demo Firm/OU=Sales/"
                                          "CN=Anna Example"),
                           "365", "1024", &c.window);
        wizard.show();
        (void)QTest::qWaitForWindowExposed(&wizard);
        c.save(&wizard, "renew-1-validity");
        wizard.next();
        QTest::keyClicks(wizard.findChild<QLineEdit*>("telvoPath"), "/home/admin/anna.telvo");
        QTest::keyClicks(wizard.findChild<QLineEdit*>("userPassword"), "user-password");
        c.save(&wizard, "renew-2-target");
    }
    {
        // The dialog is given display lines that join a serial and a subject. The picture shows
        // whatever reason is at index 3 of its combo.
        RevokeDialog dialog({QStringLiteral("3  /C=EE/ST=Harju/L=Tallinn/O=Demo Firm/OU=Sales/"
                                            "CN=Carla Jensen"),
                             QStringLiteral("5  /C=EE/ST=Harju/L=Tallinn/O=Demo Firm/OU=Ops/"
                                            "CN=Eve Martin")},
                            &c.window);
        dialog.reason_combo()->setCurrentIndex(3);
        dialog.show();
        (void)QTest::qWaitForWindowExposed(&dialog);
        c.save(&dialog, "revoke-dialog");
    }
    {
        CrlDialog dialog(&c.window);
        dialog.show();
        (void)QTest::qWaitForWindowExposed(&dialog);
        c.save(&dialog, "crl-dialog");
    }
});

}  // namespace
