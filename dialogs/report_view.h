// The read-only text box of the error dialog and the view dialog: a fixed-pitch font,
// no wrapping and both scroll bars, so that report columns stay aligned and long
// lines scroll instead of breaking.
#pragma once

#include <QString>

class QDialog;
class QPlainTextEdit;
class QWidget;

// A read-only multi-line box named object_name that shows text with one line per
// line end, whether the text ends its lines with CR, LF, CR LF or LF CR.
QPlainTextEdit* new_report_view(QWidget* parent, const QString& text, const QString& object_name);

// text with every line end made the one line feed Qt's text widgets break at.
QString display_lines(const QString& text);

// Sizes dialog (whose layout holds view) so that view shows its widest line, and at
// least min_columns characters, and lines lines without scrolling, as far as the
// screen allows; longer texts keep their scroll bars. The dialog stays resizable and
// gets a size grip.
void fit_report_dialog(QDialog* dialog, QPlainTextEdit* view, int min_columns, int lines);
