#include "dialogs/new_user_flow.h"

#include <openssl/crypto.h>

#include <string>
#include <string_view>

#include "ca/ca_document.h"
#include "ca/new_user.h"
#include "dialogs/key_progress.h"
#include "dialogs/new_user_wizard.h"
#include "forms/decimal.h"
#include "forms/messages.h"
#include "forms/user_defaults.h"
#include "gui/prompter.h"
#include "store/error_sink.h"

void create_user_flow(QWidget* main_window, CaDocument& doc) {
    if (!ca_is_open(doc)) return;
    Configuration& ca = *doc.block().config;
    NewUserRequest request;
    new_user_initial(ca, request);
    OutputPolicy policy;
    {
        // The wizard goes before the key is made: its copies of the password are
        // wiped with it, and the help number returns to the main window's.
        NewUserWizard wizard(
            ca, [&doc] { doc.mark_modified(); }, main_window);
        wizard.set_initial(request);
        const bool finished = wizard.exec() == QDialog::Accepted;
        if (finished) wizard.take_request(request);
        wizard.wipe_secrets();
        if (!finished) return;  // request holds no password yet
        policy.replace_existing = wizard.replace_agreed();
    }
    // Only the key is made on the worker; the checks before it and the issuing after
    // it run here, so nothing else of the document is touched off this thread.
    int created = user_create_precheck(doc, request, policy);
    if (created) {
        std::string key_text;
        ErrorSink key_errors;
        const int bits = decimal_int(request.keyLength);
        run_with_key_progress(main_window, [&](const ProgressCallback& progress) {
            key_text = user_key_make(bits, request.password, progress);
            // The library queues its reasons on the worker's thread.
            sink_take_library_errors(&key_errors);
            return key_text.empty() ? 0 : 1;
        });
        if (key_text.empty()) {
            const std::string_view lines = sink_text(key_errors);
            if (lines.empty())
                sink_print(&doc.errors(), "unable to generate RSA key\n");
            else
                sink_print(&doc.errors(), "%.*s", int(lines.size()), lines.data());
            created = 0;
        } else {
            created = user_create_with_key(doc, request, key_text, policy);
            OPENSSL_cleanse(key_text.data(), key_text.size());
        }
    }
    new_user_wipe(request);
    if (!created) error_dialog(main_window, kMsgCreateUserFile, doc.errors());
}
