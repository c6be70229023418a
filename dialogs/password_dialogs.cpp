/*
 * Two modal password boxes, one for entering an existing password and one for a new password typed
 * twice, share field setup, refusal display and hand-over of the result. accept reads the fields
 * into accepted_ and shows each refusal from the check. On failure it wipes accepted_ and stays
 * open; on success it clears the edits before closing. reject and the destructors wipe accepted_
 * and the fields. take_password moves the accepted text out to the caller and wipes what the
 * caller held.
 */
#include "dialogs/password_dialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QVBoxLayout>

#include "forms/passwords.h"
#include "gui/dialog_buttons.h"
#include "gui/icons.h"
#include "gui/placement.h"
#include "gui/prompter.h"
#include "gui/secret_field.h"
#include "store/wipe.h"

namespace {
constexpr int kMaxPasswordChars = 254;

QLineEdit* new_password_field(QWidget* parent, const QString& name) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    field->setMaxLength(kMaxPasswordChars);
    // Typed secrets stay out of the clipboard, the context menu and input helpers.
    field->setContextMenuPolicy(Qt::NoContextMenu);
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    // The field is at least about 42 'x' widths of its font.
    field->setMinimumWidth(field->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 42);
    return field;
}

// Each refusal in its own box, in the order the check gave them. True when none.
bool passes(QWidget* parent, const std::vector<Refusal>& refusals) {
    for (const Refusal& refusal : refusals) {
        // A refusal with message_id 0 carries its own text in place of a catalogue number.
        if (refusal.message_id != 0)
            validation_box(parent, refusal.message_id);
        else
            validation_box(parent, QString::fromStdString(refusal.message));
    }
    // A box shows for every refusal before returning; the result says only whether the list was
    // empty.
    return refusals.empty();
}

// Hands over an accepted password: out takes held's buffer, held takes out's old one,
// which is wiped.
void hand_over(std::string& held, std::string& out) {
    // out's old content is wiped before the swap. held then holds that wiped former buffer and is
    // wiped again, so neither side keeps an unwiped copy of the old text.
    wipe_string(out);
    out.swap(held);
    wipe_string(held);
}
}  // namespace

EnterPasswordDialog::EnterPasswordDialog(QWidget* parent)
    : QDialog(parent, small_box_flags()), help_(kHelpContext) {
    setObjectName(QStringLiteral("password"));
    setWindowTitle(tr("Password"));

    password_field_ = new_password_field(this, QStringLiteral("password"));
    auto* label = new QLabel(tr("&Enter password:"), this);
    label->setBuddy(password_field_);

    auto* grid = new QGridLayout;
    const QIcon icon = app_icon();
    // The picture column appears only when the application has an icon. Without one, column 0
    // stays empty and only the label and field show in column 1.
    if (!icon.isNull()) {
        auto* picture = new QLabel(this);
        picture->setObjectName(QStringLiteral("icon"));
        // Sized like a message box icon, with an 8-pixel gap before the text column.
        const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
        picture->setPixmap(icon.pixmap(side, side));
        grid->addWidget(picture, 0, 0, 2, 1, Qt::AlignTop);
        grid->setColumnMinimumWidth(0, side + 8);
    }
    grid->addWidget(label, 0, 1);
    grid->addWidget(password_field_, 1, 1);
    grid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addSpacing(8);
    layout->addStretch();
    layout->addWidget(new_ok_only(this));
    layout->setContentsMargins(14, 12, 14, 12);
    layout->addStrut(caption_width(this));  // the caption shows whole
    // A fixed size follows the layout's size hint, so the user cannot resize the box.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    password_field_->setFocus();
    place_on_show(this);
}

EnterPasswordDialog::~EnterPasswordDialog() {
    // The destructor wipes as well, covering a dialog destroyed without accept or reject having
    // run.
    wipe_string(accepted_);
    clear_secret(password_field_);
}

void EnterPasswordDialog::accept() {
    // read_secret fills accepted_ directly, so a refused password is wiped from there before the
    // dialog stays open.
    read_secret(password_field_, accepted_);
    if (!passes(this, password_check(accepted_))) {
        wipe_string(accepted_);
        return;
    }
    // The edit is cleared only on success; after a refusal the typed text stays in the field for
    // correction.
    clear_secret(password_field_);
    QDialog::accept();
}

void EnterPasswordDialog::reject() {
    wipe_string(accepted_);
    clear_secret(password_field_);
    QDialog::reject();
}

// Hands over whatever accepted_ holds, which after a successful accept is the checked password.
void EnterPasswordDialog::take_password(std::string& out) {
    hand_over(accepted_, out);
}

NewPasswordDialog::NewPasswordDialog(QWidget* parent)
    : QDialog(parent, small_box_flags()), help_(kHelpContext) {
    setObjectName(QStringLiteral("password2"));
    setWindowTitle(tr("Password"));

    password_field_ = new_password_field(this, QStringLiteral("password"));
    repetition_field_ = new_password_field(this, QStringLiteral("passwordCheck"));
    auto* label = new QLabel(tr("Enter &new password:"), this);
    label->setBuddy(password_field_);
    auto* repetition_label = new QLabel(tr("&Validate new password:"), this);
    repetition_label->setBuddy(repetition_field_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(password_field_);
    layout->addSpacing(6);
    layout->addWidget(repetition_label);
    layout->addWidget(repetition_field_);
    layout->addSpacing(8);
    layout->addStretch();
    layout->addWidget(new_ok_only(this));
    layout->setContentsMargins(14, 12, 14, 12);
    layout->addStrut(caption_width(this));  // the caption shows whole
    layout->setSizeConstraint(QLayout::SetFixedSize);

    password_field_->setFocus();
    place_on_show(this);
}

NewPasswordDialog::~NewPasswordDialog() {
    wipe_string(accepted_);
    clear_fields();
}

void NewPasswordDialog::clear_fields() {
    clear_secret(password_field_);
    clear_secret(repetition_field_);
}

void NewPasswordDialog::accept() {
    // The repetition stays local and is wiped right after the check, whether the check passed or
    // not.
    std::string repetition;
    read_secret(password_field_, accepted_);
    read_secret(repetition_field_, repetition);
    const bool ok = passes(this, new_password_check(accepted_, repetition));
    wipe_string(repetition);
    if (!ok) {
        wipe_string(accepted_);
        return;
    }
    // Both edits are cleared only on success, so after a refusal the user can correct either
    // field.
    clear_fields();
    QDialog::accept();
}

void NewPasswordDialog::reject() {
    wipe_string(accepted_);
    clear_fields();
    QDialog::reject();
}

void NewPasswordDialog::take_password(std::string& out) {
    hand_over(accepted_, out);
}
