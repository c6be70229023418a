// The Tools menu's flows of the main window: create and certify users, renew and revoke
// certificates, the revocation list, manage the CA, the defaults, export and view.
#include <string>

#include "app/cert_list_view.h"
#include "app/main_window.h"
#include "ca/ca_document.h"
#include "ca/export.h"
#include "dialogs/certify_flow.h"
#include "dialogs/defaults_sheet.h"
#include "dialogs/lifecycle_flows.h"
#include "dialogs/manage_ca_dialog.h"
#include "dialogs/new_user_flow.h"
#include "dialogs/view_dialog.h"
#include "forms/messages.h"
#include "gui/prompter.h"

void MainWindow::tools_create_user() {
    create_user_flow(this, doc_);
    show_warnings();
}

void MainWindow::tools_certify_user() {
    certify_user_flow(this, doc_);
    show_warnings();
}

void MainWindow::show_warnings() {
    // What the database did that the administrator should know of although nothing
    // failed: a journal set aside unapplied, a change whose journal could not be synced.
    const std::string lines = doc_.take_warnings();
    if (lines.empty()) return;
    prompter().ask(this, main_window_title(), QString::fromStdString(lines).trimmed(),
                   QMessageBox::Ok, QMessageBox::Ok);
}

void MainWindow::tools_manage_ca() {
    manage_ca_flow(this, doc_);
}

void MainWindow::tools_defaults() {
    defaults_flow(this, doc_);
}

void MainWindow::tools_export() {
    FileDialogOptions options{tr("Export self-signed certificate"), tr("Certificate files (*.crt)"),
                              QStringLiteral("crt"), QString()};
    const QString path = prompter().save_file_name(this, options);
    if (path.isEmpty()) return;
    OutputPolicy policy;
    policy.replace_existing = true;  // the dialog asked
    if (!ca_export(doc_, path.toStdString(), policy))
        error_dialog(this, kMsgCreateUserFile, doc_.errors());
}

void MainWindow::tools_view() {
    std::string text;
    if (!user_view(doc_, list_->selected_serials(), text)) {
        error_dialog(this, kMsgShowCertificate, doc_.errors());
        return;
    }
    ViewDialog dialog(this, QString::fromUtf8(text));
    dialog.exec();
}

void MainWindow::tools_renew() {
    const std::vector<int32_t> serials = list_->selected_serials();
    if (serials.size() != 1) return;
    renew_certificate_flow(this, doc_, serials.front());
    show_warnings();
}

void MainWindow::tools_revoke() {
    revoke_certificates_flow(this, doc_, list_->selected_serials());
    show_warnings();
}

void MainWindow::tools_export_crl() {
    export_crl_flow(this, doc_);
}
