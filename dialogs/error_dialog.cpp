/*
 * Builds the modal error dialog. It puts "Error:" beside a bold headline that can be selected,
 * shows the detail lines below it in a read-only report view, and has one OK button. The
 * message-id constructor looks the headline up in the catalogue and then delegates to the headline
 * constructor. help_ keeps the dialog's help context for as long as the dialog exists.
 */
#include "dialogs/error_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/report_view.h"
#include "gui/placement.h"
#include "gui/prompter.h"

ErrorDialog::ErrorDialog(QWidget* parent, int message_id, const QString& detail)
    : ErrorDialog(parent, catalogue_text(message_id), detail) {}

ErrorDialog::ErrorDialog(QWidget* parent, const QString& headline_text, const QString& detail)
    : QDialog(parent), help_(kHelpContext) {
    setObjectName(QStringLiteral("telvoerror"));
    setWindowTitle(tr("Telvo Error"));

    auto* caption = new QLabel(tr("Error:"), this);
    auto* headline = new QLabel(headline_text, this);
    headline->setObjectName(QStringLiteral("headline"));
    headline->setWordWrap(true);
    // Plain text, so any markup-like characters in a headline or library message show exactly as
    // written.
    headline->setTextFormat(Qt::PlainText);
    headline->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont strong = headline->font();
    strong.setBold(true);
    headline->setFont(strong);

    QPlainTextEdit* lines = new_report_view(this, detail, QStringLiteral("detail"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* top = new QHBoxLayout;
    top->addWidget(caption, 0, Qt::AlignTop);
    top->addWidget(headline, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(lines, 1);
    layout->addWidget(buttons);

    // Wide enough for the detail's longest line, a library error line as a rule.
    fit_report_dialog(this, lines, 72, 8);
    // OK takes the first focus, so Enter closes the dialog; Tab then moves to the detail lines.
    ok->setFocus();
    setTabOrder(ok, lines);
    place_on_show(this);
}
