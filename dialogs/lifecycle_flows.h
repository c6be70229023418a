// Tools / Renew certificate, Revoke certificate and Export revocation list: the dialogs,
// then the core's renewal, revocation and list. Failures end in the error dialog under
// the core's headlines (kRenewHeadline, kRevokeHeadline, kCrlHeadline) with the lines
// collected; cancelling any dialog changes nothing and shows nothing.
#pragma once

#include <cstdint>
#include <vector>

class CaDocument;
class QWidget;

// Renews certificate serial: the renew wizard, then either the user's .telvo file
// rewritten (a new key made off this thread while the progress window shows) or a new
// .crt file. The wizard's and the flow's copies of the password are wiped.
void renew_certificate_flow(QWidget* main_window, CaDocument& doc, int32_t serial);

// Revokes serials (display order): the reason dialog naming them, a last Yes or No,
// then cert_revoke.
void revoke_certificates_flow(QWidget* main_window, CaDocument& doc,
                              const std::vector<int32_t>& serials);

// Writes the revocation list: its dialog, the save dialog, then the list made, encoded
// and written whole (an existing file is replaced only after the save dialog asked).
// The CA's list number advances, so the document becomes modified.
void export_crl_flow(QWidget* main_window, CaDocument& doc);
