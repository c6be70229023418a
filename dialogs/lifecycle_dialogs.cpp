/*
 * Provides the two certificate lifecycle dialogs and the labels of the revocation reasons.
 * RevokeDialog lists the certificates about to be revoked and offers each reason from
 * revoke_reasons(); each combo item stores the reason's enum value, and reason() casts it back.
 * CrlDialog collects the list's lifetime in days, the output format and the signing digest.
 * Callers read these getters after exec() has accepted. Both dialogs send Help to
 * request_context_help and are placed when shown.
 */
#include "dialogs/lifecycle_dialogs.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextDocument>
#include <QVBoxLayout>

#include "gui/placement.h"

QString revoke_reason_label(RevokeReason reason) {
    switch (reason) {
        case RevokeReason::kUnspecified:
            return QDialog::tr("Unspecified");
        case RevokeReason::kKeyCompromise:
            return QDialog::tr("Key compromised");
        case RevokeReason::kCaCompromise:
            return QDialog::tr("CA compromised");
        case RevokeReason::kAffiliationChanged:
            return QDialog::tr("Affiliation changed");
        case RevokeReason::kSuperseded:
            return QDialog::tr("Superseded");
        case RevokeReason::kCessationOfOperation:
            return QDialog::tr("Cessation of operation");
    }
    // This is reached only for a value outside the listed enumerators, such as an integer cast; it
    // gives an empty label.
    return {};
}

RevokeDialog::RevokeDialog(const QStringList& names, QWidget* parent)
    : QDialog(parent), reason_(new QComboBox(this)) {
    setObjectName("revokeDialog");
    setWindowTitle(tr("Revoke certificate"));
    // Exactly one name gets the singular wording; any other count, zero included, gets "These N
    // certificates".
    auto* intro = new QLabel(names.size() == 1
                                 ? tr("This certificate will be revoked:")
                                 : tr("These %1 certificates will be revoked:").arg(names.size()),
                             this);
    auto* list = new QPlainTextEdit(names.join(QLatin1Char('\n')), this);
    list->setObjectName("revokedNames");
    list->setReadOnly(true);
    list->setLineWrapMode(QPlainTextEdit::NoWrap);
    list->setTabChangesFocus(true);
    // The row count is held to 2..8: one name shows 2 rows, five show 5, and twenty show 8 with a
    // scroll bar.
    const int lines = int(qBound(qsizetype(2), names.size(), qsizetype(8)));
    // Every line and the document's margins, so a short list shows without a scroll bar.
    const int margins = 2 * int(list->document()->documentMargin()) + 2 * list->frameWidth();
    // Example: with a line spacing of 16 and three names, the height is 48 plus the margins plus
    // 6.
    list->setFixedHeight(list->fontMetrics().lineSpacing() * lines + margins + 6);

    reason_->setObjectName("reason");
    for (RevokeReason r : revoke_reasons())
        reason_->addItem(revoke_reason_label(r), static_cast<int>(r));
    auto* form = new QFormLayout;
    auto* reason_label = new QLabel(tr("&Reason:"), this);
    reason_label->setBuddy(reason_);
    form->addRow(reason_label, reason_);

    auto* warning = new QLabel(
        tr("A revoked certificate cannot be taken back into use. It is listed in the next "
           "revocation list you export."),
        this);
    warning->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    // As an AcceptRole button, Revoke emits accepted, which closes the dialog with accept.
    QPushButton* revoke = buttons->addButton(tr("Re&voke"), QDialogButtonBox::AcceptRole);
    revoke->setObjectName("revokeButton");
    revoke->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::helpRequested, this, [] { request_context_help(); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(list);
    layout->addLayout(form);
    layout->addWidget(warning);
    layout->addWidget(buttons);
    // The width is at least 440 pixels, or 60 digit widths when the font makes that wider.
    setMinimumWidth(qMax(440, list->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 60));
    // The reason has the first focus, so the keyboard reaches it first, while Enter still presses
    // the default Revoke button.
    reason_->setFocus();
    place_on_show(this);
}

RevokeReason RevokeDialog::reason() const {
    return static_cast<RevokeReason>(reason_->currentData().toInt());
}

CrlDialog::CrlDialog(QWidget* parent)
    : QDialog(parent),
      days_(new QSpinBox(this)),
      format_(new QComboBox(this)),
      digest_(new QComboBox(this)) {
    setObjectName("crlDialog");
    setWindowTitle(tr("Export revocation list"));
    auto* intro = new QLabel(tr("The list names every revoked certificate of this CA and is "
                                "signed with the CA key. Publish it where the programs that "
                                "check certificates read it."),
                             this);
    intro->setWordWrap(true);

    days_->setObjectName("days");
    // The lifetime is limited to 1..3650 days and starts at 30.
    days_->setRange(1, 3650);
    days_->setValue(30);
    days_->setSuffix(tr(" days"));
    format_->setObjectName("format");
    format_->addItem(tr("PEM (text)"));
    format_->addItem(tr("DER (binary)"));
    digest_->setObjectName("digest");
    digest_->addItem(QStringLiteral("SHA-256"), static_cast<int>(SignDigest::kSha256));
    digest_->addItem(QStringLiteral("MD5"), static_cast<int>(SignDigest::kMd5));

    auto* form = new QFormLayout;
    // Each field gets a label whose mnemonic moves the focus to that field.
    auto add = [&](const QString& text, QWidget* field) {
        auto* label = new QLabel(text, this);
        label->setBuddy(field);
        form->addRow(label, field);
    };
    add(tr("&Next update in:"), days_);
    add(tr("&Format:"), format_);
    add(tr("Signing &digest:"), digest_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    QPushButton* save = buttons->addButton(tr("&Save..."), QDialogButtonBox::AcceptRole);
    save->setObjectName("saveButton");
    save->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::helpRequested, this, [] { request_context_help(); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addStretch(1);
    layout->addWidget(buttons);
    setMinimumWidth(400);
    place_on_show(this);
}

long CrlDialog::days() const {
    return days_->value();
}

bool CrlDialog::pem() const {
    // This relies on the order in which the items were added: index 0 is PEM and anything else is
    // DER. Reordering the items changes the result.
    return format_->currentIndex() == 0;
}

SignDigest CrlDialog::digest() const {
    // The digest comes from the item data rather than the index, so reordering the items is
    // harmless here.
    return static_cast<SignDigest>(digest_->currentData().toInt());
}
