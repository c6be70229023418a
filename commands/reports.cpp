/*
 * Builds the text reports of view, print all and print names, and the session check behind each
 * session's status line. Everything is appended to a std::string, usually block.output. A
 * certificate goes through cert_print into a memory BIO, followed by its MD5 and SHA-1
 * fingerprints. A session is written as fixed label lines, then a status from check_session, then
 * its partner list. session_status wraps the check in an error-queue mark, so its expected
 * failures leave nothing queued.
 */
#include "commands/reports.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "store/objects.h"
#include "store/ossl.h"
#include "store/sessions.h"
#include "x509/cert_text.h"
#include "x509/dn.h"

namespace {

// Indexed directly by session_status_text, so each status code is its position in this table.
const char* const kStatusTexts[] = {
    "ok",
    "invalid root certificate",
    "invalid user certificate",
    "user certificate does'nt match key",
    "required parameter is missing",
    "root certificate is not yet valid",
    "root certificate has expired",
    "user certificate is not yet valid",
    "user certificate has expired",
};

// Writes a report line: the label format with its one "%s" replaced by value, which
// may be of any length.
void append_format(std::string& out, std::string_view format, const char* value) {
    // Example: the format "Port: %s\n" with the value "443" gives "Port: 443\n"; the text before
    // and after the marker is copied around the value.
    size_t at = format.find("%s");
    out.append(format.substr(0, at));
    out.append(value);
    out.append(format.substr(at + 2));
}

const char* text_or(const std::optional<std::string>& value, const char* none) {
    return value ? value->c_str() : none;
}

const char* yes_no(int flag) {
    return flag ? "yes" : "no";
}

// Zero prints as "infinity"; any other value prints in decimal, so 30 prints as "30".
std::string decimal_or_infinity(int value) {
    return value == 0 ? std::string("infinity") : std::to_string(value);
}

const char* ssl_version_text(int mode) {
    switch (mode) {
        case 0:
            return "SSL2";
        case 1:
            return "SSL2+SSL3";
        case 2:
            return "SSL3";
        default:
            return "unknown";
    }
}

bool append_bio(std::string& out, BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // A negative length means the query failed; a zero length appends nothing and still succeeds.
    if (n < 0) return false;
    out.append(data, static_cast<size_t>(n));
    return true;
}

bool append_digest(std::string& out, X509* cert, const EVP_MD* md, const char* label) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A missing digest method, a failed digest or an empty one writes nothing, not even the label.
    if (!md || !X509_digest(cert, md, digest, &n) || n == 0) return false;
    out += label;
    // Holds two hex digits, the separator and the terminator. Each byte but the last is followed
    // by ':' and the last by a newline, so the 16 MD5 bytes give 47 characters plus the newline.
    char group[4];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(group, sizeof group, "%02X%c", digest[i], i + 1 == n ? '\n' : ':');
        out += group;
    }
    return true;
}

// The root is valid when it verifies with its own key and names itself as issuer.
bool root_valid(X509* root) {
    if (!root) return false;
    // The key is borrowed from the certificate and is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(root);
    if (!key) return false;
    if (X509_verify(root, key) != 1) return false;
    return dn_equal(X509_get_issuer_name(root), X509_get_subject_name(root));
}

int check_session(const Configuration* conf, const char* name, const char* password,
                  const char* cipher, int check_user) {
    std::optional<SessionRecord> s = session_read(conf, name);
    // No session at all, or any of the six required fields missing, is reported as a missing
    // parameter before any certificate is loaded.
    if (!s || !s->port || !s->server || !s->serverport || !s->root || !s->cert || !s->key)
        return kSessionMissingParameter;
    ossl::X509Ptr root = root_get(conf, s->root->c_str());
    if (!root_valid(root.get())) return kSessionInvalidRoot;
    // With check_user 0, a session without client authentication passes right after the root
    // check, so its user certificate, key and all validity periods are not examined.
    if (!check_user && s->noclientauth) return kSessionOk;

    ossl::X509Ptr cert = cert_get(conf, s->cert->c_str());
    if (!cert) return kSessionInvalidCert;
    const char* text = key_text(conf, s->key->c_str());
    // A missing key text, password or cipher all count as a key mismatch.
    if (!text || !password || !cipher) return kSessionKeyMismatch;
    ossl::PKeyPtr key = key_decode(text, password, cipher);
    if (!key) return kSessionKeyMismatch;
    EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
    // The certificate's public key must equal the decoded stored key.
    if (!cert_key || EVP_PKEY_eq(cert_key, key.get()) != 1) return kSessionKeyMismatch;
    key.reset();

    // A time that cannot be read (comparison 0) raises no objection.
    if (X509_cmp_current_time(X509_get0_notBefore(root.get())) > 0) return kSessionRootNotYetValid;
    if (X509_cmp_current_time(X509_get0_notAfter(root.get())) < 0) return kSessionRootExpired;
    if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0) return kSessionCertNotYetValid;
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0) return kSessionCertExpired;
    return kSessionOk;
}

void print_certificates(std::string& out, const Configuration* conf, const char* section) {
    for (const std::string& name : object_names(conf, section)) {
        out += name;
        out += "\n==================\n";
        ossl::X509Ptr cert = std::string_view(section) == "certs" ? cert_get(conf, name.c_str())
                                                                  : root_get(conf, name.c_str());
        // A name whose certificate does not load still gets its heading and a blank line.
        if (cert) print_certificate(out, cert.get());
        out += "\n";
    }
    out += "\n";
}

}  // namespace

const char* session_status_text(int code) {
    // Codes outside the range 0 to kSessionCertExpired give "unknown" and never index the table.
    if (code < 0 || code > kSessionCertExpired) return "unknown";
    return kStatusTexts[code];
}

void print_names(std::string& out, const NameList* names) {
    if (names) {
        for (const std::string& name : *names) {
            out += name;
            out += '\n';
        }
    }
    // A null list still ends with the blank line that closes each report section.
    out += '\n';
}

int print_fingerprints(std::string& out, X509* cert) {
    if (!cert) return 0;
    int result = append_digest(out, cert, EVP_md5(), "MD5 Fingerprint=") ? 1 : 0;
    // The result is 1 when at least one of the two fingerprints was written.
    if (append_digest(out, cert, EVP_sha1(), "SHA1 Fingerprint=")) result = 1;
    return result;
}

int print_certificate(std::string& out, X509* cert) {
    if (!cert) return 0;
    ossl::BioPtr mem(BIO_new(BIO_s_mem()));
    // Fingerprints follow only when the certificate text was appended; otherwise the result is 0
    // and nothing is appended.
    if (!mem || !cert_print(mem.get(), cert) || !append_bio(out, mem.get())) return 0;
    return print_fingerprints(out, cert);
}

int session_status(const Configuration* conf, const char* name, const char* password,
                   const char* cipher, int check_user) {
    // The checks expect failures (a bad signature, an undecodable key); those are the
    // verdict, not errors to show later.
    ERR_set_mark();
    int status = check_session(conf, name, password, cipher, check_user);
    // Pops every error queued since the mark, whichever check failed.
    ERR_pop_to_mark();
    return status;
}

int print_session(CommandBlock& block, const char* name) {
    std::optional<SessionRecord> s = session_read(block.config.get(), name);
    if (!s) return 0;
    // Kept when present, so the sessions of print_all_command accumulate in one report;
    // view_command has already emptied it.
    if (!block.output) block.output.emplace();
    std::string& out = *block.output;
    const char* null_text = "(null)";
    std::string timeout = decimal_or_infinity(s->timeout);
    std::string accept_timeout = decimal_or_infinity(s->accept_timeout);

    // The session's stored name heads the report, falling back to the name it was looked up by.
    append_format(out, "Session name:         %s\n", text_or(s->name, name));
    out += "====================================\n";
    append_format(out, "Local address:        %s\n", text_or(s->bindaddr, null_text));
    append_format(out, "Local port:           %s\n", text_or(s->port, null_text));
    append_format(out, "Server host:          %s\n", text_or(s->server, null_text));
    append_format(out, "Server port:          %s\n", text_or(s->serverport, null_text));
    append_format(out, "Cipher:               %s\n", text_or(s->cipherlist, "<default>"));
    append_format(out, "Key:                  %s\n", text_or(s->key, null_text));
    append_format(out, "Certificate:          %s\n", text_or(s->cert, null_text));
    append_format(out, "Root certificate:     %s\n", text_or(s->root, null_text));
    append_format(out, "Multiple connections: %s\n", yes_no(s->multicall));
    append_format(out, "Cache connections:    %s\n", yes_no(s->cache));
    append_format(out, "Minimize/Restore:     %s\n", yes_no(s->minres));
    append_format(out, "Close on deactivation:%s\n", yes_no(s->autoclose));
    // noclientauth is inverted for display: when set, the line reads "no".
    append_format(out, "Client authentication:%s\n", s->noclientauth ? "no" : "yes");
    append_format(out, "SSL version:          %s\n", ssl_version_text(s->sslmode));
    append_format(out, "TCP no delay:         %s\n", yes_no(s->nodelay));
    append_format(out, "Inactivity timeout:   %s\n", timeout.c_str());
    append_format(out, "Accept timeout:       %s\n", accept_timeout.c_str());
    append_format(out, "Command:              %s\n", text_or(s->command, "<none>"));
    append_format(out, "Map login name:       %s\n", text_or(s->login, "no"));
    out += "\n";

    int status = session_status(block.config.get(), name, block.password, block.cipher.c_str(), 0);
    append_format(out, "Session status:       %s\n", session_status_text(status));
    out += "====================================\n";
    out += "\n";

    out += "Session partners:\n";
    out += "====================================\n";
    for (const std::string& partner : partner_list(block.config.get(), name)) {
        std::string line = partner;
        // Each tab becomes ", ", and the search resumes two characters on, past the inserted text,
        // so "a\tb\tc" becomes "a, b, c".
        for (size_t at = line.find('\t'); at != std::string::npos; at = line.find('\t', at + 2))
            line.replace(at, 1, ", ");
        out += line;
        out += '\n';
    }
    out += "\n";
    return 1;
}

int print_names_command(CommandBlock& block) {
    // Replaces any earlier output; names is reused for each of the four sections.
    block.output.emplace();
    std::string& out = *block.output;
    const Configuration* conf = block.config.get();
    NameList names;

    out += "Keys:\n-----\n";
    names = object_names(conf, "keys");
    print_names(out, &names);
    out += "User Certificates:\n------------------\n";
    names = object_names(conf, "certs");
    print_names(out, &names);
    out += "Root Certificates:\n------------------\n";
    names = object_names(conf, "roots");
    print_names(out, &names);
    out += "Sessions:\n---------\n";
    names = session_names(conf);
    print_names(out, &names);
    return 1;
}

int print_all_command(CommandBlock& block) {
    block.output.emplace();
    const Configuration* conf = block.config.get();

    block.output->append("Keys:\n-----\n");
    NameList keys = object_names(conf, "keys");
    print_names(*block.output, &keys);
    block.output->append("User Certificates:\n------------------\n");
    print_certificates(*block.output, conf, "certs");
    block.output->append("Root Certificates:\n------------------\n");
    print_certificates(*block.output, conf, "roots");
    block.output->append("Sessions:\n---------\n");
    for (const std::string& name : session_names(conf)) {
        // The result is ignored, so a session that cannot be read adds nothing but the blank line
        // after it.
        print_session(block, name.c_str());
        block.output->append("\n");
    }
    block.output->append("\n");
    return 1;
}
