/*
 * Builds the read-only report box of the error and view dialogs and sizes a dialog around it.
 * display_lines turns the text's line ends into LF alone, new_report_view shows the result, and
 * fit_report_dialog measures the box's lines to size the dialog. fit_report_dialog reads the
 * dialog's layout, so the view should be in that layout before the call.
 */
#include "dialogs/report_view.h"

#include <QDialog>
#include <QFontDatabase>
#include <QLayout>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>

#include "x509/dn.h"

QString display_lines(const QString& text) {
    // The core's rule decides what counts as one line end; Qt then wants LF alone.
    const QByteArray utf8 = text.toUtf8();
    QString lines = QString::fromStdString(text_to_crlf({utf8.constData(), size_t(utf8.size())}));
    // Every CR LF becomes LF, e.g. "a\r\nb" becomes "a\nb", one break per line.
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return lines;
}

QPlainTextEdit* new_report_view(QWidget* parent, const QString& text, const QString& object_name) {
    auto* view = new QPlainTextEdit(parent);
    view->setObjectName(object_name);
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Tab moves on to the buttons instead of being swallowed by the box.
    view->setTabChangesFocus(true);
    view->setPlainText(display_lines(text));
    return view;
}

void fit_report_dialog(QDialog* dialog, QPlainTextEdit* view, int min_columns, int lines) {
    const QFontMetrics fm(view->font());
    // The width starts from min_columns zeros, e.g. 80 columns of 8-pixel digits give 640 pixels,
    // and grows to the widest line.
    int widest = fm.horizontalAdvance(QString(min_columns, QLatin1Char('0')));
    for (const QString& line : view->toPlainText().split(QLatin1Char('\n')))
        widest = qMax(widest, fm.horizontalAdvance(line));
    const int frame = 2 * view->frameWidth() + 2 * int(view->document()->documentMargin());
    // The cursor's width after the last character, so that the longest line ends inside.
    const int text_width = widest + frame + view->verticalScrollBar()->sizeHint().width() + 4;
    const int text_height =
        fm.lineSpacing() * lines + frame + view->horizontalScrollBar()->sizeHint().height();
    QSize want;
    if (QLayout* layout = dialog->layout()) {
        layout->activate();
        const QMargins m = layout->contentsMargins();
        want.setWidth(qMax(text_width + m.left() + m.right(), dialog->minimumSizeHint().width()));
        // The dialog's own height hint, with the view's share replaced by the height that `lines`
        // lines need.
        want.setHeight(dialog->sizeHint().height() - view->sizeHint().height() + text_height);
    } else {
        want = QSize(text_width, text_height);
    }
    if (const QScreen* screen = dialog->screen())
        want = want.boundedTo(screen->availableGeometry().size() * 9 / 10);
    dialog->setSizeGripEnabled(true);
    dialog->resize(want);
}
