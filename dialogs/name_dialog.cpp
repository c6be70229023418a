/*
 * Collects one name for a new CA certificate. accept reads the text and keeps the dialog open
 * behind a validation box whenever object_name_check refuses it.
 */
#include "dialogs/name_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "forms/object_name.h"
#include "gui/dialog_buttons.h"
#include "gui/placement.h"
#include "gui/prompter.h"

NameDialog::NameDialog(QWidget* parent) : QDialog(parent, small_box_flags()), help_(kHelpContext) {
    setObjectName(QStringLiteral("newcert"));
    setWindowTitle(tr("Name of the new CA certificate"));

    name_field_ = new QLineEdit(this);
    name_field_->setObjectName(QStringLiteral("name"));
    name_field_->setMaxLength(254);
    // Wide enough for about 40 'x' characters in the field's font.
    name_field_->setMinimumWidth(name_field_->fontMetrics().horizontalAdvance(QLatin1Char('x')) *
                                 40);
    auto* label = new QLabel(tr("CA certificate &name:"), this);
    label->setBuddy(name_field_);

    auto* buttons = new_ok_cancel_help(this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(name_field_);
    layout->addStretch();
    layout->addWidget(buttons);
    layout->addStrut(caption_width(this));  // the caption shows whole
    layout->setSizeConstraint(QLayout::SetFixedSize);

    name_field_->setFocus();
    place_on_show(this);
}

void NameDialog::accept() {
    // name_ is set before the check, so after a refused OK it holds the refused text while the
    // dialog stays open.
    name_ = name_field_->text().toStdString();
    if (const std::optional<Refusal> refusal = object_name_check(name_)) {
        validation_box(this, refusal->message_id);
        return;
    }
    QDialog::accept();
}
