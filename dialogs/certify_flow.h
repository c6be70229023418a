// Tools / Certify user: a user's PKCS #10 request certified by the open authority.
#pragma once

class CaDocument;
class QWidget;

// Asks for the request file, reads, verifies and prints it, runs the certify-user
// wizard over main_window and certifies the request with what the wizard collected:
// the .crt file is written, the certificate recorded and the document's observers
// told of the new row. Any failure, including a request that cannot be read (the
// wizard is then not shown), ends in the error dialog "Unable to create Telvo
// configuration file for user". Cancelling the file dialog or the wizard changes
// nothing and shows nothing.
void certify_user_flow(QWidget* main_window, CaDocument& doc);
