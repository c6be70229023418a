// The button rows the dialogs share: OK alone, or OK, Cancel and Help. OK is the
// default button and accepts the dialog (through its own accept(), when it checks
// first); Cancel rejects it; Help opens the topic of the help number the dialog holds.
#pragma once

class QDialog;
class QDialogButtonBox;

QDialogButtonBox* new_ok_only(QDialog* dialog);
QDialogButtonBox* new_ok_cancel_help(QDialog* dialog);
