/*
 * Runs the three later-life commands of a certificate on the window's thread. Each flow returns at
 * once when no CA is open. It shows its dialog inside a block, so the dialog is destroyed before
 * the core is called, then hands the collected values to the core's renewal, revocation or list
 * functions. Failures are printed into doc.errors() and end in one error_dialog call, while a
 * cancelled dialog returns with nothing shown. Only key generation leaves this thread:
 * run_with_key_progress runs it on a worker, whose library errors are gathered there and copied
 * into doc.errors() afterwards.
 */
#include "dialogs/lifecycle_flows.h"

#include <QWidget>
#include <string>
#include <string_view>

#include "ca/ca_document.h"
#include "ca/cert_list.h"
#include "ca/crl.h"
#include "ca/new_user.h"
#include "ca/renew.h"
#include "ca/revoke.h"
#include "dialogs/key_progress.h"
#include "dialogs/lifecycle_dialogs.h"
#include "dialogs/renew_wizard.h"
#include "forms/messages.h"
#include "forms/user_defaults.h"
#include "gui/prompter.h"
#include "store/error_sink.h"
#include "store/output_file.h"
#include "store/wipe.h"
#include "x509/dn.h"

namespace {

// "3  /C=EE/CN=Anna": how the dialogs name a certificate.
QString certificate_line(CaDocument& doc, int32_t serial) {
    const CertListRow row = cert_list_row(doc.database(), serial);
    // Only the row's first two cells are used, joined by two spaces, so every dialog and question
    // names a certificate the same way.
    return QString::fromStdString(row.cells[0] + "  " + row.cells[1]);
}

// The user's key of bits under password, made on a worker while the progress window
// shows; empty with the lines in doc.errors when it failed.
std::string key_made_aside(QWidget* main_window, CaDocument& doc, int bits,
                           const std::string& password) {
    std::string key_text;
    ErrorSink key_errors;
    // The callback writes key_text and key_errors by reference, and both are read right after this
    // call. Its 1 or 0 result mirrors whether a key came back, but the code below judges success
    // by key_text itself.
    run_with_key_progress(main_window, [&](const ProgressCallback& progress) {
        key_text = user_key_make(bits, password, progress);
        sink_take_library_errors(&key_errors);  // queued on the worker's thread
        return key_text.empty() ? 0 : 1;
    });
    // On failure the worker's library lines are copied first, when there are any, then the closing
    // line, so the error dialog shows the cause before the summary. The %.*s form prints exactly
    // the view's length, because a string_view need not end in a null.
    if (key_text.empty()) {
        const std::string_view lines = sink_text(key_errors);
        if (!lines.empty()) sink_print(&doc.errors(), "%.*s", int(lines.size()), lines.data());
        sink_print(&doc.errors(), "unable to generate new key\n");
    }
    return key_text;
}

}  // namespace

void renew_certificate_flow(QWidget* main_window, CaDocument& doc, int32_t serial) {
    if (!ca_is_open(doc)) return;
    UserDefaults defaults;
    defaults_load(*doc.block().config, defaults);
    const CertListRow row = cert_list_row(doc.database(), serial);

    // renewal gathers the .telvo branch's values, crt_path and policy serve the .crt branch, and
    // to_telvo chooses between the two branches after the wizard closes.
    TelvoRenewal renewal;
    bool to_telvo = false;
    std::string crt_path;
    OutputPolicy policy;
    {
        // The wizard lives only in this block, so it is destroyed before any file is read, any key
        // is made or any certificate is written.
        RenewWizard wizard(QString::fromStdString(row.cells[1]), defaults.validity,
                           defaults.keyLength, main_window);
        const bool finished = wizard.exec() == QDialog::Accepted;
        RenewTargetPage* target = wizard.target_page();
        if (!finished) return;  // the wizard wipes its field
        renewal.validity = wizard.validity();
        to_telvo = target->telvo();
        if (to_telvo) {
            renewal.path = target->telvo_path().toStdString();
            target->take_password(renewal.password);
            renewal.new_key_bits = target->new_key_bits();
        } else {
            crt_path = target->crt_path().toStdString();
            // The page's confirmation becomes the output policy's consent to replace an existing
            // .crt file at crt_path.
            policy.replace_existing = target->replace_confirmed();
        }
    }
    // renewed stays 0 unless the chosen branch's core call succeeds, so every early stop in the
    // .telvo branch also ends in the error dialog.
    int renewed = 0;
    if (!to_telvo) {
        renewed = cert_renew(doc, serial, renewal.validity, crt_path, policy);
    } else {
        // The file is read first: a wrong password or another user's file is told before
        // a key is made for nothing.
        const std::optional<int32_t> held =
            telvo_held_serial(renewal.path, renewal.password, &doc.errors());
        bool ready = held.has_value();
        // A file that opens but holds another serial is refused. For example, held 7 with serial 3
        // selected prints "holds certificate 7, not the selected 3" and skips key making.
        if (held && *held != serial) {
            sink_print(&doc.errors(), "%s holds certificate %d, not the selected %d\n",
                       printable_text(renewal.path).c_str(), int(*held), int(serial));
            ready = false;
        }
        // When new_key_bits is empty, no worker runs and new_key_text stays empty for telvo_renew.
        // A failed key clears ready, so the document is left untouched.
        if (ready && renewal.new_key_bits) {
            renewal.new_key_text =
                key_made_aside(main_window, doc, *renewal.new_key_bits, renewal.password);
            ready = !renewal.new_key_text.empty();
        }
        // The document is touched here only, on the window's thread.
        if (ready) renewed = telvo_renew(doc, renewal);
    }
    // By this point doc.errors() holds the lines of whichever step failed: the .crt renewal,
    // reading the file, the serial check, the key, or telvo_renew.
    if (!renewed) error_dialog(main_window, kRenewHeadline, doc.errors());
}

void revoke_certificates_flow(QWidget* main_window, CaDocument& doc,
                              const std::vector<int32_t>& serials) {
    if (!ca_is_open(doc) || serials.empty()) return;
    QStringList names;
    // names follows the order of serials, and the same list serves both the dialog and the
    // confirmation question below.
    for (int32_t serial : serials) names << certificate_line(doc, serial);
    RevokeReason reason;
    {
        RevokeDialog dialog(names, main_window);
        if (dialog.exec() != QDialog::Accepted) return;
        reason = dialog.reason();
    }
    // One serial names its number. Several give the count and at most the first 10 lines, with
    // "..." appended when there are more: 12 serials list 10 lines followed by "...".
    const QString question =
        serials.size() == 1 ? QDialog::tr("Revoke certificate %1 (%2)?")
                                  .arg(serials.front())
                                  .arg(revoke_reason_label(reason))
                            : QDialog::tr("Revoke these %1 certificates (%2)?\n\n%3")
                                  .arg(serials.size())
                                  .arg(revoke_reason_label(reason))
                                  .arg(names.mid(0, 10).join(QLatin1Char('\n')) +
                                       (names.size() > 10 ? QStringLiteral("\n...") : QString()));
    // No is the default button, and any answer other than Yes returns before the core is called,
    // so nothing is revoked.
    if (prompter().ask(main_window, catalogue_text(kMsgAreYouSure), question,
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    // All serials go to cert_revoke in one call, with the single reason chosen in the dialog.
    if (!cert_revoke(doc, serials, reason))
        error_dialog(main_window, kRevokeHeadline, doc.errors());
}

void export_crl_flow(QWidget* main_window, CaDocument& doc) {
    if (!ca_is_open(doc)) return;
    // These starting values are always replaced once the dialog is accepted; they exist only so
    // the variables hold a value.
    long days = 30;
    bool pem = true;
    SignDigest digest = SignDigest::kSha256;
    {
        CrlDialog dialog(main_window);
        if (dialog.exec() != QDialog::Accepted) return;
        days = dialog.days();
        pem = dialog.pem();
        digest = dialog.digest();
    }
    // The file filter follows the chosen form: PEM offers .crl and .pem, DER offers .crl and .der.
    // The default suffix is crl in both cases.
    FileDialogOptions options{QDialog::tr("Export revocation list"),
                              pem ? QDialog::tr("Revocation lists (*.crl *.pem)")
                                  : QDialog::tr("Revocation lists (*.crl *.der)"),
                              QStringLiteral("crl"), QString()};
    const QString path = prompter().save_file_name(main_window, options);
    if (path.isEmpty()) return;

    // The list is made only after a path is chosen, so cancelling either dialog returns before
    // crl_make is reached.
    X509CrlPtr crl = crl_make(doc, days, digest);
    if (!crl) return error_dialog(main_window, kCrlHeadline, doc.errors());
    std::string bytes;
    OutputPolicy policy;
    policy.replace_existing = true;  // the save dialog asked
    // The CA's guarded files are appended to the policy that OutputFile receives when it opens the
    // path.
    std::vector<std::string> guarded = ca_guarded_files(doc);
    policy.guarded.insert(policy.guarded.end(), guarded.begin(), guarded.end());
    OutputFile out;
    // Each step runs only when the previous one succeeded. Every failure adds a closing line and
    // falls through to the single error dialog, while full success returns from the last branch.
    if (!crl_encode(crl.get(), pem, bytes)) {
        sink_print(&doc.errors(), "unable to make revocation list\n");
    } else if (!out.open(path.toStdString(), policy, &doc.errors())) {
        sink_print(&doc.errors(), "unable to write revocation list\n");
    } else if (!out.write(bytes.data(), bytes.size()) || !out.finish() || !out.deliver()) {
        sink_print(&doc.errors(), "%s\n", out.describe_error().c_str());
        sink_print(&doc.errors(), "unable to write revocation list\n");
    } else {
        return;
    }
    error_dialog(main_window, kCrlHeadline, doc.errors());
}
