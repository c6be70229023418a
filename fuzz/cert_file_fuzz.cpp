// The certificate-file reader (PEM, then DER), the name printing and splitting that a
// certificate read from a file goes through, and its text.
#include "commands/insert.h"
#include "fuzz/fuzz_util.h"
#include "x509/cert_text.h"
#include "x509/dn.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzz::InputFile::get().write(data, size);
    ErrorSink errors;
    ossl::X509Ptr cert = read_cert_file(&errors, path.c_str());
    FUZZ_CHECK(cert || !errors.text.empty());
    if (cert) {
        for (const X509_NAME* name :
             {X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())}) {
            dn_oneline(name);
            DnFields fields;
            dn_split_subject(name, &fields);
        }
        ossl::BioPtr text(BIO_new(BIO_s_mem()));
        cert_print(text.get(), cert.get());
    }
    fuzz::end_input();
    return 0;
}
