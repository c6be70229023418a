/*
 * Builds the page base that the wizards and the defaults sheet share. The constructor lays out the
 * picture on the left and the hints and form on the right. Subclasses then add their edits to
 * form_ through add_edit and add_number_edit. set_up copies the fields into the controls once,
 * whether it is reached through initializePage in a wizard or through the first showEvent in a
 * tab. apply runs the subclass's check and shows any refusal. It backs both Next/Finish and the
 * sheet's OK.
 */
#include "dialogs/form_page.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <QWizard>

#include "gui/help_context.h"
#include "gui/placement.h"
#include "gui/prompter.h"

FormPage::FormPage(const QString& title, const QStringList& hints, QWidget* parent)
    : QWizardPage(parent) {
    setTitle(title);
    setWindowTitle(title);  // a tab's label when the page sits in a QTabWidget

    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("picture"));
    picture->setPixmap(page_picture());
    picture->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    // The hints are shown as fixed plain-text lines, one per list entry.
    auto* hint = new QLabel(hints.join(QLatin1Char('\n')), this);
    hint->setObjectName(QStringLiteral("hint"));
    hint->setTextFormat(Qt::PlainText);

    form_ = new QFormLayout;
    form_->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Text edits stretch across the row; number edits opt out with a fixed size policy.
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    auto* content = new QVBoxLayout;
    content->addWidget(hint);
    content->addSpacing(12);
    content->addLayout(form_);
    content->addStretch(1);

    auto* row = new QHBoxLayout(this);
    row->addWidget(picture);
    row->addSpacing(12);
    row->addLayout(content, 1);
    // About the 276 x 140 dialog units of the page's design.
    setMinimumSize(556, 260);
}

void FormPage::set_up() {
    // This guard is what keeps typed text: a second show, or initializePage after showEvent, must
    // not overwrite the controls with the stored fields again.
    if (set_up_) return;
    set_up_ = true;
    fill_controls();
}

bool FormPage::apply() {
    const std::optional<PageRefusal> refusal = check();
    if (!refusal) return true;
    // A nonzero message_id picks the catalogue message; zero means the refusal carries its own
    // text, which box_message gives.
    if (refusal->message_id != 0) {
        validation_box(this, refusal->message_id);
    } else {
        validation_box(this, QString::fromStdString(refusal->box_message()));
    }
    // false keeps a wizard on this page and lets the sheet bring the page forward.
    return false;
}

bool FormPage::validatePage() {
    return apply();
}

void FormPage::initializePage() {
    set_up();
}

void FormPage::showEvent(QShowEvent* event) {
    // In a tab widget nobody calls initializePage.
    set_up();
    QWizardPage::showEvent(event);
}

QLineEdit* FormPage::add_edit(const char* object_name, const QString& label) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::fromLatin1(object_name));
    edit->setMaxLength(kPageEditMaxLength);
    auto* caption = new QLabel(label, this);
    // The buddy lets the label's mnemonic move the focus to the edit.
    caption->setBuddy(edit);
    form_->addRow(caption, edit);
    return edit;
}

QLineEdit* FormPage::add_number_edit(const char* object_name, const QString& label) {
    QLineEdit* edit = add_edit(object_name, label);
    // Keys and days are counted in digits; an initial value with other characters is
    // still shown as it is (setText does not validate) and read by the check.
    edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    // Room for a few digits, not the whole row.
    edit->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Sized to ten digits' advance plus a fixed margin, in the current font.
    edit->setFixedWidth(edit->fontMetrics().horizontalAdvance(QStringLiteral("0000000000")) + 16);
    return edit;
}

// The picture is painted afresh on each call, 112 by 196 pixels, and stays transparent outside the
// rounded backdrop.
QPixmap page_picture() {
    const QSize size(112, 196);
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);

    // Backdrop: a calm blue panel, darker towards the foot.
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, QColor(0x3d, 0x6f, 0xb6));
    sky.setColorAt(1, QColor(0x1c, 0x3a, 0x6b));
    p.setPen(Qt::NoPen);
    p.setBrush(sky);
    p.drawRoundedRect(QRectF(0.5, 0.5, size.width() - 1, size.height() - 1), 6, 6);

    // The certificate: a sheet with a heading and text lines.
    const QRectF sheet(18, 22, 76, 96);
    p.setBrush(QColor(0x10, 0x20, 0x40, 90));
    // The shadow is drawn first, 3 pixels down and right, so the sheet painted over it hides all
    // but its edges.
    p.drawRect(sheet.translated(3, 3));
    p.setBrush(QColor(0xfb, 0xf8, 0xee));
    p.setPen(QPen(QColor(0xb9, 0xa8, 0x7a), 1));
    p.drawRect(sheet);
    p.setPen(QPen(QColor(0x2b, 0x4a, 0x7a), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(30, 36), QPointF(82, 36));
    p.setPen(QPen(QColor(0x9a, 0xa4, 0xb3), 1.5, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 5; ++i) {
        const qreal y = 50 + i * 9;
        // The rows fall at y = 50, 59, 68, 77 and 86; even rows end at 84 and odd rows at 72, so
        // the text looks ragged.
        p.drawLine(QPointF(28, y), QPointF(i % 2 ? 72 : 84, y));
    }

    // The seal with its two ribbons.
    const QPointF seal(78, 108);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xa8, 0x1e, 0x26));
    QPainterPath ribbons;
    // The ribbons are painted before the seal disc, so the disc covers their upper ends.
    ribbons.moveTo(seal + QPointF(-7, 4));
    ribbons.lineTo(seal + QPointF(-12, 24));
    ribbons.lineTo(seal + QPointF(-6, 20));
    ribbons.lineTo(seal + QPointF(-2, 26));
    ribbons.lineTo(seal + QPointF(1, 6));
    ribbons.moveTo(seal + QPointF(2, 6));
    ribbons.lineTo(seal + QPointF(5, 26));
    ribbons.lineTo(seal + QPointF(9, 20));
    ribbons.lineTo(seal + QPointF(14, 24));
    ribbons.lineTo(seal + QPointF(8, 4));
    p.drawPath(ribbons);
    p.setBrush(QColor(0xc8, 0x2c, 0x33));
    p.drawEllipse(seal, 12, 12);
    p.setPen(QPen(QColor(0xf0, 0xc0, 0x60), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(seal, 8, 8);

    // The key, lying across the foot of the picture.
    const QColor gold(0xf2, 0xc1, 0x4e);
    const QColor gold_edge(0x9c, 0x72, 0x14);
    // save and restore keep the translation and rotation to the key alone.
    p.save();
    p.translate(56, 160);
    p.rotate(-18);
    p.setPen(QPen(gold_edge, 1.5));
    p.setBrush(gold);
    QPainterPath key;
    key.addEllipse(QPointF(-30, 0), 14, 14);
    key.addRect(QRectF(-17, -4, 54, 8));
    key.addRect(QRectF(22, 4, 6, 9));
    key.addRect(QRectF(31, 4, 6, 12));
    // Winding fill and simplified() merge the ring, shaft and bits into one outline, so the edge
    // pen traces only the outer edge and the overlaps leave no seams.
    key.setFillRule(Qt::WindingFill);
    p.drawPath(key.simplified());
    p.setBrush(QColor(0x1c, 0x3a, 0x6b));
    // The hole in the ring is painted in the backdrop's lower colour, 3 pixels left of the ring's
    // centre.
    p.drawEllipse(QPointF(-33, 0), 5, 5);
    p.restore();

    return pixmap;
}

void set_up_wizard(QWizard* wizard, const QString& object_name, const QString& title) {
    wizard->setObjectName(object_name);
    wizard->setWindowTitle(title);
    wizard->setWizardStyle(QWizard::ModernStyle);
    // With independent pages, going Back does not reset a page, and initializePage runs only on a
    // page's first visit.
    wizard->setOption(QWizard::IndependentPages, true);
    wizard->setOption(QWizard::HaveHelpButton, true);
    // The lambda asks for help without naming a topic; the help context then current decides which
    // topic opens.
    QObject::connect(wizard, &QWizard::helpRequested, wizard, [] { request_context_help(); });
    place_on_show(wizard);
}
