// The certificate-file reader (PEM, then DER), the name printing and splitting that a
// certificate read from a file goes through, and its text: cert_print must write
// exactly what X509_print writes.
#include "ca/dn.h"
#include "commands/cert_text.h"
#include "commands/insert.h"
#include "fuzz/fuzz_util.h"

namespace {

// The text without the library's error lines: a key the library cannot load is
// followed by the queued errors, and how many there are depends on what the library
// did before (a second X509_print of the same certificate shows more of them).
std::string printed(X509* cert, bool ours) {
    ERR_clear_error();
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    int ok = ours ? cert_print(bio.get(), cert) : X509_print(bio.get(), cert) > 0;
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    std::string text = ok ? "ok\n" : "failed\n";
    std::string all(data, n > 0 ? static_cast<size_t>(n) : 0);
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        end = end == std::string::npos ? all.size() : end + 1;
        std::string_view line(all.data() + at, end - at);
        if (line.find(":error:") == std::string_view::npos) text.append(line);
        at = end;
    }
    return text;
}

}  // namespace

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
        const std::string library = printed(cert.get(), false);
        const std::string ours = printed(cert.get(), true);
        if (library != ours) {
            std::fprintf(stderr, "X509_print:\n%s\ncert_print:\n%s\n", library.c_str(),
                         ours.c_str());
            FUZZ_CHECK(!"cert_print writes what X509_print writes");
        }
    }
    fuzz::end_input();
    return 0;
}
