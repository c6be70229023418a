#include "dialogs/certify_flow.h"

#include <QCoreApplication>
#include <QWidget>
#include <string>

#include "ca/ca_document.h"
#include "ca/certify.h"
#include "dialogs/certify_wizard.h"
#include "forms/messages.h"
#include "gui/prompter.h"
#include "store/ossl.h"
#include "store/output_file.h"

void certify_user_flow(QWidget* main_window, CaDocument& doc) {
    FileDialogOptions options;
    options.caption = QCoreApplication::translate("CertifyFlow", "Open certificate request");
    options.filter =
        QCoreApplication::translate("CertifyFlow", "Certificate request files (*.req)");
    options.default_suffix = QStringLiteral("req");
    const QString path = prompter().open_file_name(main_window, options);
    if (path.isEmpty()) return;

    // The request is read, verified and printed before the wizard: a file that fails
    // is reported instead of showing it.
    CertifyRequest values;
    ossl::X509ReqPtr request;
    if (!certify_initial(doc, path.toStdString(), values, &request)) {
        error_dialog(main_window, kMsgCreateUserFile, doc.errors());
        return;
    }

    OutputPolicy policy;
    {
        CertifyWizard wizard(values, main_window);
        if (wizard.exec() != QDialog::Accepted) return;
        wizard.take_values(values);
        // Without agreement a file that appeared meanwhile is not replaced either.
        policy.replace_existing = wizard.replace_confirmed();
    }
    if (!user_certify(doc, request.get(), values, policy))
        error_dialog(main_window, kMsgCreateUserFile, doc.errors());
}
