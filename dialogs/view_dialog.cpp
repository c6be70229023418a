#include "dialogs/view_dialog.h"

#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "dialogs/report_view.h"
#include "gui/placement.h"

ViewDialog::ViewDialog(QWidget* parent, const QString& text)
    : QDialog(parent), help_(kHelpContext) {
    setObjectName(QStringLiteral("Toview"));
    setWindowTitle(tr("View"));

    QPlainTextEdit* view = new_report_view(this, text, QStringLiteral("text"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view, 1);
    layout->addWidget(buttons);

    // A certificate printout: 80 columns or its widest line, and 30 lines.
    fit_report_dialog(this, view, 80, 30);
    // The reader scrolls with the keyboard at once; Tab reaches OK, Enter closes.
    view->setFocus();
    place_on_show(this);
}
