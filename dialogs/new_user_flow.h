// Tools / Create user: the new-user wizard, then the user's key made on a worker while
// the key progress window shows, then the certificate and .telvo file made here.
#pragma once

class QWidget;
class CaDocument;

// Runs the wizard over main_window, pre-filled from the CA's defaults. On Finish the
// request is checked (user_create_precheck), the key made off this thread
// (user_key_make), and the user created with it here (user_create_with_key); a failure is shown in
// the error dialog headed "Unable to create Telvo configuration file for user". On Cancel nothing
// is created, but sessions added, changed or deleted on the sessions page stay, and so does the
// document's modified mark. Every password the wizard held is wiped in both cases.
// Does nothing when no CA is open.
void create_user_flow(QWidget* main_window, CaDocument& doc);
