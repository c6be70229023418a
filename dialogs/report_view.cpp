#include "dialogs/report_view.h"

#include <QFontDatabase>
#include <QPlainTextEdit>

#include "x509/dn.h"

QString display_lines(const QString& text) {
    // The core's rule decides what counts as one line end; Qt then wants LF alone.
    const QByteArray utf8 = text.toUtf8();
    QString lines = QString::fromStdString(text_to_crlf({utf8.constData(), size_t(utf8.size())}));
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
