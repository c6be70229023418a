/*
 * Builds the modal About box: a framed group with the application icon, a bold title and three
 * selectable lines (version, legal notice, special build) filled from a VersionInfo, followed by
 * notes naming the cryptography, database and Qt library versions, a link line and an OK button.
 * The three line labels are kept as members, so the accessors report exactly what the dialog
 * shows. The whole layout has a fixed size, and the dialog is positioned when it is shown.
 */
#include "dialogs/about_dialog.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ca/library_versions.h"
#include "gui/icons.h"
#include "gui/placement.h"

namespace {
// The version line starts as this text and is completed from the version block.
const char* const kVersionCaption = QT_TRANSLATE_NOOP("AboutDialog", "Version");
// The version line's current text is cut to this many characters before the version numbers are
// appended to it.
const int kVersionLineMax = 127;
const char* const kWebSite = "https://varnholt.example/krandle";

// Named so the label can be found by object name; selectable so its text can be copied, but not
// edited or focused by keyboard.
QLabel* text_label(const QString& text, const char* object_name) {
    auto* label = new QLabel(text);
    label->setObjectName(QLatin1String(object_name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The label wraps, so it needs a fixed width to wrap against; that width is set after the layout
// is built.
QLabel* note_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}
}  // namespace

AboutDialog::AboutDialog(QWidget* parent, const VersionInfo& version) : QDialog(parent) {
    setObjectName(QStringLiteral("aboutDialog"));
    setWindowTitle(tr("About Telvo User Manager"));

    version_ = text_label(tr(kVersionCaption), "versionLabel");
    // Both start empty, so a version block without these entries leaves them blank.
    legal_ = text_label(QString(), "legalLabel");
    special_build_ = text_label(QString(), "specialBuildLabel");

    // "%s %s.%s" over the line's current text; only with both product name and file
    // version, so that a block without a product name leaves "Version" alone.
    const auto product = version.product_name();
    const auto file_version = version.file_version();
    // The product name only gates the change; its value is not shown. For example, caption
    // "Version", file version "3" and sub-version "1" give "Version 3.1".
    if (product && file_version) {
        version_->setText(
            QStringLiteral("%1 %2.%3")
                .arg(version_->text().left(kVersionLineMax), *file_version, version_sub_version()));
    }
    if (const auto legal = version.legal_notice()) legal_->setText(*legal);
    if (const auto special = version.special_build()) special_build_->setText(*special);

    QFont title_font = font();
    title_font.setBold(true);
    // The title is a quarter larger than the dialog font, for example 8 points becomes 10.
    title_font.setPointSizeF(title_font.pointSizeF() * 1.25);
    auto* name = text_label(tr("Telvo User Manager"), "nameLabel");
    name->setFont(title_font);

    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("iconLabel"));
    icon->setPixmap(app_icon().pixmap(64, 64));
    // Top alignment keeps the icon level with the title when the text column is taller than the
    // icon.
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    auto* texts = new QVBoxLayout;
    texts->addWidget(name);
    texts->addWidget(version_);
    texts->addWidget(legal_);
    texts->addWidget(special_build_);
    // An empty line would only leave a gap; the label stays for what it may carry.
    special_build_->setVisible(!special_build_->text().isEmpty());

    auto* identity = new QHBoxLayout;
    identity->addWidget(icon);
    identity->addSpacing(8);
    // The stretch of 1 gives any extra width to the text column, so the icon keeps its size.
    identity->addLayout(texts, 1);

    auto* group = new QGroupBox;
    group->setObjectName(QStringLiteral("versionGroup"));
    group->setLayout(identity);

    const QString crypto = QString::fromStdString(crypto_library_version());
    const QString database = QString::fromStdString(database_library_version());
    auto* crypto_note =
        note_label(tr("Cryptography by %1, from the OpenSSL Project, whose toolkit grew out "
                      "of SSLeay by Eric A. Young and Tim J. Hudson.")
                       .arg(crypto));
    auto* database_note = note_label(tr("Issued certificates are recorded with %1.").arg(database));
    auto* qt_note = note_label(tr("Windows and dialogs by Qt %1 (built with Qt %2).")
                                   .arg(QLatin1String(qVersion()), QLatin1String(QT_VERSION_STR)));
    auto* web =
        new QLabel(tr("Updates and support: <a href=\"%1\">%1</a>").arg(QLatin1String(kWebSite)));
    web->setObjectName(QStringLiteral("webLabel"));
    web->setTextFormat(Qt::RichText);
    // A click on the anchor opens it outside the program; TextBrowserInteraction also lets the
    // keyboard reach and activate it.
    web->setOpenExternalLinks(true);
    web->setTextInteractionFlags(Qt::TextBrowserInteraction);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setObjectName(QStringLiteral("okButton"));
    // As the default button, OK is pressed by Enter and closes the dialog through accept.
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addSpacing(4);
    layout->addWidget(crypto_note);
    layout->addWidget(database_note);
    layout->addWidget(qt_note);
    layout->addWidget(web);
    layout->addSpacing(4);
    layout->addWidget(buttons);
    // The dialog takes the layout's size hint and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Wrapped notes need a width to wrap against; about the width of the group's lines.
    for (QLabel* note : {crypto_note, database_note, qt_note})
        note->setFixedWidth(fontMetrics().averageCharWidth() * 62);

    ok->setFocus();
    place_on_show(this);
}

// Returns the label text even when the label is hidden.
QString AboutDialog::version_text() const {
    return version_->text();
}
QString AboutDialog::legal_text() const {
    return legal_->text();
}
QString AboutDialog::special_build_text() const {
    return special_build_->text();
}
