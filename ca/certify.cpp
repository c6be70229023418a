/*
 * Loads a certificate request, fills the certify page's values from it and the user defaults,
 * checks those values, then signs the request with the CA's key and delivers and records the
 * certificate. certify_initial comes first and may hand back the loaded request so user_certify
 * can sign it without reading the file again. Every failure prints a line to the document's error
 * sink and returns 0.
 */
#include "ca/certify.h"

#include <openssl/bio.h>

#include <climits>

#include "ca/delivery.h"
#include "ca/export.h"
#include "ca/issue.h"
#include "ca/request.h"
#include "forms/decimal.h"
#include "forms/user_defaults.h"
#include "store/secure_file.h"

namespace {

// On failure a general line is added after whatever req_read printed to the sink.
ossl::X509ReqPtr request_load(CaDocument& doc, const std::string& path) {
    ossl::X509ReqPtr request = req_read(path, &doc.errors());
    if (!request) sink_print(&doc.errors(), "problems with certificate request\n");
    return request;
}

}  // namespace

// Returns 1 with out filled, or 0. subject and outputFile are cleared and the request is moved to
// request_out only on success.
int certify_initial(CaDocument& doc, const std::string& request_path, CertifyRequest& out,
                    ossl::X509ReqPtr* request_out) {
    ossl::X509ReqPtr request = request_load(doc, request_path);
    if (!request) return 0;
    // Only seven kinds of entries are taken from it; a name of thousands of entries is
    // not an ordinary request and is not shown either.
    if (static_cast<size_t>(X509_NAME_entry_count(X509_REQ_get_subject_name(request.get()))) >
        kDnMaxComponents) {
        sink_print(&doc.errors(), "the request's subject has more than %zu components\n",
                   kDnMaxComponents);
        sink_print(&doc.errors(), "problems with certificate request\n");
        return 0;
    }
    ossl::BioPtr text(BIO_new(BIO_s_mem()));
    if (!text) {
        sink_print(&doc.errors(), "unable to create buffer\n");
        return 0;
    }
    if (!req_print(text.get(), request.get())) {
        sink_print(&doc.errors(), "unable to show certificate request\n");
        return 0;
    }
    char* data = nullptr;
    // The data belongs to the BIO, so it is converted into out.requestText before text goes out of
    // scope.
    long size = BIO_get_mem_data(text.get(), &data);
    out.requestText =
        size > 0 ? text_to_crlf(std::string_view(data, static_cast<size_t>(size))) : std::string();

    UserDefaults defaults;
    // Without a configuration, the UserDefaults start values are used.
    if (const Configuration* ca = doc.block().config.get()) defaults_load(*ca, defaults);
    out.name = defaults.name;
    dn_split_subject(X509_REQ_get_subject_name(request.get()), &out.name);
    out.validity = defaults.validity;
    out.subject.clear();
    out.outputFile.clear();
    if (request_out) *request_out = std::move(request);
    return 1;
}

std::optional<PageRefusal> certify_check(CertifyRequest& values) {
    // The checks run in this order and the first refusal is returned; nullopt means all passed.
    if (auto refusal = dname_check(values.name, values.subject)) return refusal;
    if (auto refusal = certvalidity_check(values.validity)) return refusal;
    return saveas_check(values.outputFile);
}

int user_certify(CaDocument& doc, X509_REQ* request, const CertifyRequest& values,
                 const OutputPolicy& policy) {
    ErrorSink* errors = &doc.errors();
    if (!request) {
        sink_print(errors, "problems with certificate request\n");
        return 0;
    }
    std::optional<int32_t> serial = issue_serial(doc);
    // Each step below returns 0 at once when it fails, without a line of its own here.
    if (!serial) return 0;
    OutputFile out;
    OutputPolicy certificate_policy = policy;
    // The certificate file is never written as a private file, whatever the policy says.
    certificate_policy.private_file = false;
    if (!issue_output_open(doc, out, values.outputFile, certificate_policy,
                           "unable to write certificate\n"))
        return 0;

    ossl::X509NamePtr subject = issue_subject(doc, values.subject);
    if (!subject) return 0;
    ossl::PKeyPtr ca_key = issue_ca_key(doc);
    if (!ca_key) return 0;
    ossl::X509Ptr ca_cert = issue_ca_cert(doc, ca_key.get());
    if (!ca_cert) return 0;
    const EVP_MD* md = issue_ca_digest(doc);
    if (!md) return 0;

    long days = decimal_long(values.validity);
    if (!validity_days_valid(days)) {
        sink_print(errors, "%s", kInvalidValidityLine);
        return 0;
    }
    ossl::X509Ptr cert = cert_issue_request(errors, request, ca_key.get(), subject.get(),
                                            ca_cert.get(), days, *serial, md);
    // The CA key is released as soon as signing is over, before rendering and delivery.
    ca_key.reset();
    if (!cert) {
        sink_print(errors, "unable to generate certificate\n");
        return 0;
    }

    std::string text;
    if (!cert_render(text, cert.get())) {
        sink_print(errors, "unable to save certificate\n");
        return 0;
    }
    // The certificate text is written through out, then serial and cert are recorded.
    return deliver_and_record(
        doc, out, [&] { return out.write(text.data(), text.size()); }, *serial, cert.get(),
        "unable to save certificate\n");
}

int user_certify(CaDocument& doc, const std::string& request_path, const CertifyRequest& values,
                 const OutputPolicy& policy) {
    // The loaded request lives until the signing overload returns.
    ossl::X509ReqPtr request = request_load(doc, request_path);
    if (!request) return 0;
    return user_certify(doc, request.get(), values, policy);
}
