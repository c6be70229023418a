#include "dialogs/new_user_flow.h"

#include "app/prompter.h"
#include "ca/ca_document.h"
#include "ca/new_user.h"
#include "dialogs/key_progress.h"
#include "dialogs/new_user_wizard.h"
#include "forms/messages.h"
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
        NewUserWizard wizard(ca, [&doc] { doc.mark_modified(); }, main_window);
        wizard.set_initial(request);
        const bool finished = wizard.exec() == QDialog::Accepted;
        if (finished) wizard.take_request(request);
        wizard.wipe_secrets();
        if (!finished) return;  // request holds no password yet
        policy.replace_existing = wizard.replace_agreed();
    }
    const int created = run_with_key_progress(
        main_window, collecting_library_errors(doc.errors(), [&](const ProgressCallback& progress) {
            return user_create(doc, request, progress, policy);
        }));
    new_user_wipe(request);
    if (!created) error_dialog(main_window, kMsgCreateUserFile, doc.errors());
}
