/*
 * Renders certificates as cert_print's text followed by their PEM block, either into a BIO or
 * appended to a string through a memory BIO. ca_export renders the CA's certificate "ca" in memory
 * and writes it through an OutputFile. user_view appends the rendering of each requested database
 * record to one string.
 */
#include "ca/export.h"

#include <openssl/pem.h>

#include "ca/delivery.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "x509/cert_text.h"

int cert_render(BIO* out, X509* cert) {
    if (!out || !cert) return 0;
    if (!cert_print(out, cert)) return 0;
    // PEM_write_bio_X509 gives a positive value on success; anything else becomes 0.
    return PEM_write_bio_X509(out, cert) > 0 ? 1 : 0;
}

int cert_render(std::string& out, X509* cert) {
    ossl::BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem || !cert_render(mem.get(), cert)) return 0;
    char* data = nullptr;
    long size = BIO_get_mem_data(mem.get(), &data);
    // A rendering that produced no bytes appends nothing but still returns 1.
    if (size > 0) out.append(data, static_cast<size_t>(size));
    return 1;
}

int ca_export(CaDocument& doc, const std::string& out_path, OutputPolicy policy) {
    ossl::X509Ptr cert = cert_get(doc.block().config.get(), "ca");
    if (!cert) {
        sink_print(&doc.errors(), "unable to read CA certificate\n");
        return 0;
    }
    // Rendered in memory first, so a failure never leaves half a file behind.
    std::string text;
    if (!cert_render(text, cert.get())) {
        sink_print(&doc.errors(), "unable to save certificate\n");
        return 0;
    }
    OutputFile out;
    // Set to false here, overriding whatever the caller passed in policy.
    policy.private_file = false;
    if (!issue_output_open(doc, out, out_path, policy, "unable to write certificate\n")) return 0;
    // The steps run in order, each only when the previous one succeeded. The reason from
    // describe_error is printed before the general line.
    if (!out.write(text.data(), text.size()) || !out.finish() || !out.deliver()) {
        sink_print(&doc.errors(), "%s\n", out.describe_error().c_str());
        sink_print(&doc.errors(), "unable to save certificate\n");
        return 0;
    }
    return 1;
}

int user_view(CaDocument& doc, const std::vector<int32_t>& serials, std::string& out) {
    // The database is checked only when there is a serial to read, so an empty list gives 1 even
    // with no database open.
    if (!serials.empty() && !ca_database_ready(doc)) return 0;
    for (int32_t serial : serials) {
        std::optional<userdata> record = db_get(doc.database(), serial);
        if (!record || !cert_render(out, record->certificate.get())) {
            sink_print(&doc.errors(), "unable to show certificate\n");
            return 0;
        }
    }
    return 1;
}
