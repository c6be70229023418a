/*
 * Builds a dialog's standard button box, owned by the dialog, with OK as the default button: OK
 * accepts the dialog, Cancel rejects it and Help calls request_context_help.
 */
#include "gui/dialog_buttons.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

#include "gui/help_context.h"

namespace {

QDialogButtonBox* new_buttons(QDialog* dialog, QDialogButtonBox::StandardButtons which) {
    auto* buttons = new QDialogButtonBox(which, dialog);
    // Both callers include Ok, so button(Ok) is never null here; pressing Enter then accepts the
    // dialog.
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    QObject::connect(buttons, &QDialogButtonBox::helpRequested, dialog,
                     [] { request_context_help(); });
    return buttons;
}

}  // namespace

QDialogButtonBox* new_ok_only(QDialog* dialog) {
    return new_buttons(dialog, QDialogButtonBox::Ok);
}

QDialogButtonBox* new_ok_cancel_help(QDialog* dialog) {
    return new_buttons(dialog,
                       QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help);
}
