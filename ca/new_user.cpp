/*
 * Turns a finished new-user request into a user's file. user_create and user_create_with_key take
 * a serial, run the pre-key checks, open the output and put the key (generated, or given as text)
 * into a fresh configuration. They then hand over to user_issue, which builds the certificate and
 * sessions and seals the configuration into the output through deliver_and_record. Each step
 * returns 0 at its first failure, with its line in the document's error sink.
 */
#include "ca/new_user.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstring>

#include "ca/delivery.h"
#include "ca/issue.h"
#include "commands/insert.h"
#include "forms/decimal.h"
#include "store/objects.h"
#include "store/ossl.h"
#include "store/secure_file.h"
#include "store/sessions.h"

namespace {

// Root name given to the CA's own certificate when a session names no root that the CA file holds.
constexpr const char* kCaRoot = "ca";

// Stores root `name` in the user's configuration. The same name must not stand for
// two different certificates: one of the sessions would then trust the wrong root.
bool root_install(Configuration* user, const char* name, X509* cert) {
    ossl::X509Ptr present = root_get(user, name);
    if (present && X509_cmp(present.get(), cert) != 0) return false;
    return root_put(user, name, cert) == 1;
}

// Steps after the key was generated; the caller owns the user's configuration and
// the output file. Fills cert_out with the issued certificate.
bool build_user_config(CaDocument& doc, const NewUserRequest& request, int32_t serial,
                       Configuration* user, ossl::X509Ptr& cert_out) {
    ErrorSink* errors = &doc.errors();
    const Configuration* ca = doc.block().config.get();

    ossl::X509NamePtr subject = issue_subject(doc, request.subject);
    if (!subject) return false;
    ossl::PKeyPtr ca_key = issue_ca_key(doc);
    if (!ca_key) return false;
    // The key was stored encrypted under the request's password; a missing key text and a failed
    // decode end in the same line.
    const char* user_key_text = key_text(user, kUserKey);
    ossl::PKeyPtr user_key =
        user_key_text ? key_decode(user_key_text, request.password.c_str(), kUserCipher) : nullptr;
    if (!user_key) {
        sink_print(errors, "unable to read RSA key\n");
        return false;
    }
    ossl::X509Ptr ca_cert = issue_ca_cert(doc, ca_key.get());
    if (!ca_cert) return false;
    const EVP_MD* md = issue_ca_digest(doc);
    if (!md) return false;

    long days = decimal_long(request.validity);
    if (!validity_days_valid(days)) {
        sink_print(errors, "%s", kInvalidValidityLine);
        return false;
    }
    ossl::X509Ptr cert = cert_issue(user_key.get(), ca_key.get(), subject.get(),
                                    X509_get_subject_name(ca_cert.get()), days, serial, md);
    ca_key.reset();
    user_key.reset();
    if (!cert) {
        sink_print(errors, "unable to generate certificate\n");
        return false;
    }
    if (!cert_put(user, kUserCert, cert.get())) {
        sink_print(errors, "unable to install certificate\n");
        return false;
    }

    // Empty places and names that session_read no longer finds are skipped; every other session
    // must install both its root and its copy, or the whole build fails.
    for (const std::string& place : request.sessions) {
        if (place.empty()) continue;
        std::optional<SessionRecord> session = session_read(ca, place.c_str());
        if (!session) continue;  // no longer a session of the CA
        ossl::X509Ptr root;
        // A root is looked up only when the session names one; a session with root "" or an
        // unknown name takes the else branch, gets the CA certificate as root "ca", and its record
        // is rewritten to say so before session_write.
        if (session->root && !session->root->empty()) root = root_get(ca, session->root->c_str());
        bool installed;
        if (root) {
            installed = root_install(user, session->root->c_str(), root.get());
        } else {
            session->root = kCaRoot;
            installed = root_install(user, kCaRoot, ca_cert.get());
        }
        if (!installed) {
            sink_print(errors, "unable to install CA certificate\n");
            return false;
        }
        if (!session_write(user, *session)) {
            sink_print(errors, "unable to install session %s\n", place.c_str());
            return false;
        }
    }
    cert_out = std::move(cert);
    return true;
}

bool password_usable(ErrorSink* errors, const std::string& password) {
    // The Telvo programs read passwords into buffers of kPasswordSize bytes.
    if (password.size() >= kPasswordSize) {
        sink_print(errors, "%s", kPasswordTooLongLine);
        return false;
    }
    // A zero byte would end the text early wherever the password is passed as c_str(), as every
    // later step here does.
    if (password.find('\0') != std::string::npos) {
        sink_print(errors, "password contains a zero byte\n");
        return false;
    }
    return true;
}

}  // namespace

NewUserRequest::~NewUserRequest() {
    new_user_wipe(*this);
}

void new_user_wipe(NewUserRequest& request) {
    wipe_string(request.password);
    wipe_string(request.passwordCheck);
}

void new_user_initial(const Configuration& ca, NewUserRequest& request) {
    UserDefaults defaults;
    defaults_load(ca, defaults);
    request.keyLength = defaults.keyLength;
    new_user_wipe(request);
    request.name = defaults.name;
    request.subject.clear();
    request.validity = defaults.validity;
    request.sessions = defaults.sessions;
    request.outputFile.clear();
}

std::optional<PageRefusal> new_user_check(const Configuration& ca, NewUserRequest& request) {
    // Checks run in page order and stop at the first refusal; nothing the session check returns is
    // looked at, so the save-as check's result is the overall one.
    if (auto refusal = keygen_check(request.keyLength)) return refusal;
    if (auto refusal = enterpass_check(request.password, request.passwordCheck)) return refusal;
    if (auto refusal = dname_check(request.name, request.subject)) return refusal;
    if (auto refusal = certvalidity_check(request.validity)) return refusal;
    seslist_check(ca, request.sessions);
    return saveas_check(request.outputFile);
}

namespace {

constexpr const char* kSaveFailure = "unable to save configuration file\n";

// The checks made before the key is made, which may take long; the key length in bits
// on success.
std::optional<int> user_create_ready(CaDocument& doc, const NewUserRequest& request) {
    ErrorSink* errors = &doc.errors();
    if (!password_usable(errors, request.password)) return std::nullopt;
    int bits = decimal_int(request.keyLength);
    if (bits > OPENSSL_RSA_MAX_MODULUS_BITS) {
        // The library cannot use such a key, and making it would run for days.
        sink_print(errors, "key length %d is above the library's limit of %d bits\n", bits,
                   OPENSSL_RSA_MAX_MODULUS_BITS);
        return std::nullopt;
    }
    if (auto problem = dn_text_problem(request.subject)) {
        sink_print(errors, "%s", problem->c_str());
        return std::nullopt;
    }
    return bits;
}

bool user_output_open(CaDocument& doc, const NewUserRequest& request, OutputPolicy policy,
                      OutputFile& out) {
    // These two settings override whatever the caller passed; only the other fields of policy come
    // from the caller.
    policy.private_file = true;  // it holds the user's key
    policy.dash_is_stdout = false;
    return issue_output_open(doc, out, request.outputFile, policy, kSaveFailure);
}

// Everything after the key: the certificate, the user's file, the record.
int user_issue(CaDocument& doc, const NewUserRequest& request, int32_t serial, OutputFile& out,
               Configuration* user) {
    ossl::X509Ptr cert;
    if (!build_user_config(doc, request, serial, user, cert)) return 0;
    // Sealing runs inside deliver_and_record as a callback that writes the encrypted configuration
    // straight into out; the serial and certificate go along for the record.
    return deliver_and_record(
        doc, out,
        [&] {
            return secure_config_seal_to(
                *user, request.password.c_str(), kUserCipher, kUserDigest,
                [&out](const unsigned char* data, size_t size) { return out.write(data, size); });
        },
        serial, cert.get(), kSaveFailure);
}

}  // namespace

int user_create(CaDocument& doc, const NewUserRequest& request, const ProgressCallback& progress,
                OutputPolicy policy) {
    ErrorSink* errors = &doc.errors();
    // The serial, the cheap checks and the output come first, so a bad request or output fails
    // before key generation, which may take long.
    std::optional<int32_t> serial = issue_serial(doc);
    if (!serial) return 0;
    std::optional<int> bits = user_create_ready(doc, request);
    if (!bits) return 0;
    OutputFile out;
    if (!user_output_open(doc, request, policy, out)) return 0;

    ConfigPtr user = CONF_new();
    bool stopped = false;
    // When stopped is set, the queued reason is dropped and the stop line printed instead; on any
    // other failure the library's queue is left for the caller.
    if (!user || !key_generate(user.get(), kUserKey, *bits, request.password.c_str(), kUserCipher,
                               watch_stop(progress, stopped))) {
        // The generator's reason is on the library's queue, unless it was asked to stop.
        if (stopped) {
            ERR_clear_error();
            sink_print(errors, "%s", kKeygenStoppedLine);
        }
        return 0;
    }
    return user_issue(doc, request, *serial, out, user.get());
}

std::string user_key_make(int bits, const std::string& password, const ProgressCallback& progress) {
    // Returns empty rather than generating a key above the library's limit; the encoding uses
    // kUserCipher, the same cipher build_user_config decodes with.
    if (bits > OPENSSL_RSA_MAX_MODULUS_BITS) return {};
    ossl::PKeyPtr key = key_make(bits, progress);
    if (!key) return {};
    return key_encode(key.get(), password.c_str(), kUserCipher);
}

int user_create_with_key(CaDocument& doc, const NewUserRequest& request,
                         const std::string& key_text, OutputPolicy policy) {
    std::optional<int32_t> serial = issue_serial(doc);
    if (!serial) return 0;
    if (!user_create_ready(doc, request)) return 0;
    OutputFile out;
    if (!user_output_open(doc, request, policy, out)) return 0;
    // The given key text is stored as keys/kUserKey in a fresh configuration and then issued as
    // user_create would; an empty text gets the same line a bad key gives.
    ConfigPtr user = CONF_new();
    if (!user || key_text.empty() ||
        PUT_STRING(user.get(), "keys", kUserKey, key_text.c_str()) != 0) {
        sink_print(&doc.errors(), "unable to read RSA key\n");
        return 0;
    }
    return user_issue(doc, request, *serial, out, user.get());
}

int user_create_precheck(CaDocument& doc, const NewUserRequest& request, OutputPolicy policy) {
    if (!user_create_ready(doc, request)) return 0;
    if (!issue_subject(doc, request.subject)) return 0;
    // The CA's guarded files join the caller's list and the private-file settings of
    // user_output_open are forced before output_check judges the path.
    std::vector<std::string> guarded = ca_guarded_files(doc);
    policy.guarded.insert(policy.guarded.end(), guarded.begin(), guarded.end());
    policy.private_file = true;
    policy.dash_is_stdout = false;
    if (output_check(request.outputFile, policy, &doc.errors())) return 1;
    sink_print(&doc.errors(), "%s", kSaveFailure);
    return 0;
}

bool user_file_holds(std::string_view bytes, const std::string& password, X509* cert) {
    // Returns false without a line when the bytes do not unseal, the text does not load, or the
    // certificate or key is missing.
    std::optional<std::string> text =
        secure_unseal(bytes, password.c_str(), kUserCipher, kUserDigest);
    if (!text) {
        ERR_clear_error();
        return false;
    }
    ConfigPtr conf = CONF_load(*text);
    wipe_string(*text);
    if (!conf) return false;
    ossl::X509Ptr held = cert_get(conf.get(), kUserCert);
    const char* held_key = key_text(conf.get(), kUserKey);
    ossl::PKeyPtr key =
        held && held_key ? key_decode(held_key, password.c_str(), kUserCipher) : nullptr;
    // All three must hold: the key decodes under password, the stored certificate compares equal
    // to cert, and cert's public key matches that private key.
    const bool whole =
        key && X509_cmp(held.get(), cert) == 0 && X509_check_private_key(cert, key.get()) == 1;
    // Failed checks leave entries on the library's error queue; they are cleared so a false result
    // leaves nothing behind for the caller.
    ERR_clear_error();
    return whole;
}
