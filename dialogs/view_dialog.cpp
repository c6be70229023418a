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
    setWindowTitle(QStringLiteral("View"));

    QPlainTextEdit* view = new_report_view(this, text, QStringLiteral("text"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view, 1);
    layout->addWidget(buttons);

    // A certificate printout is up to 80 columns wide: room for that, and 30 lines.
    const QFontMetrics fm(view->font());
    const int frame = 2 * view->frameWidth() + 2 * int(view->document()->documentMargin());
    const int bar = view->verticalScrollBar()->sizeHint().width();
    const QMargins margins = layout->contentsMargins();
    resize(fm.horizontalAdvance(QString(80, QLatin1Char('M'))) + frame + bar + margins.left() +
               margins.right(),
           fm.lineSpacing() * 30 + frame + bar + buttons->sizeHint().height() + layout->spacing() +
               margins.top() + margins.bottom());
    // The reader scrolls with the keyboard at once; Tab reaches OK, Enter closes.
    view->setFocus();
    place_on_show(this);
}
