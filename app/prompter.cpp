/*
 * Routes every message box through one replaceable Prompter. set_prompter installs one, and with
 * none installed the desktop prompter is used. The helpers take their texts from the message
 * catalogue, turn its CR LF into LF, and choose the title and buttons for each kind of box.
 */
#include "app/prompter.h"

#include "dialogs/desktop_prompter.h"
#include "forms/error_detail.h"
#include "forms/messages.h"
#include "store/error_sink.h"

namespace {
Prompter* g_installed = nullptr;
}

Prompter& prompter() { return g_installed ? *g_installed : desktop_prompter(); }

void set_prompter(Prompter* p) { g_installed = p; }

QString catalogue_text(int message_id) {
    // The catalogue keeps the CR LF of the string table; Qt's widgets break lines at LF.
    QString text = QString::fromUtf8(message_text(message_id));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

void validation_box(QWidget* parent, int message_id) {
    validation_box(parent, catalogue_text(message_id));
}

void validation_box(QWidget* parent, const QString& text) {
    // Titles every validation box with the catalogue's error message and offers only OK.
    prompter().ask(parent, catalogue_text(kMsgError), text, QMessageBox::Ok, QMessageBox::Ok);
}

bool confirmation_box(QWidget* parent, int message_id) {
    return prompter().ask(parent, catalogue_text(kMsgAreYouSure), catalogue_text(message_id),
                          QMessageBox::Yes | QMessageBox::No,
                          QMessageBox::No) == QMessageBox::Yes;
}

void error_dialog(QWidget* parent, int message_id, ErrorSink& sink) {
    // The detail is taken out of the sink before the error is shown.
    const std::string detail = error_detail_take(sink);
    prompter().show_error(parent, message_id, QString::fromUtf8(detail));
}
