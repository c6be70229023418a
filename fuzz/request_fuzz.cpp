// req_read on arbitrary files, and req_print on every request the input holds,
// whether its signature verifies or not.
#include <openssl/pem.h>

#include "ca/request.h"
#include "fuzz/fuzz_util.h"

namespace {

int no_password(char*, int, int, void*) {
    return -1;
}

void print(X509_REQ* req) {
    ossl::BioPtr out(BIO_new(BIO_s_mem()));
    FUZZ_CHECK(out != nullptr);
    req_print(out.get(), req);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzz::InputFile::get().write(data, size);
    ErrorSink errors;
    if (ossl::X509ReqPtr req = req_read(path, &errors)) print(req.get());

    if (size <= kMaxRequestFileBytes) {
        ossl::BioPtr in(BIO_new_mem_buf(data, static_cast<int>(size)));
        ossl::X509ReqPtr any(PEM_read_bio_X509_REQ(in.get(), nullptr, no_password, nullptr));
        if (any) print(any.get());
        // The same structures as DER, which the reader never sees but req_print may.
        const unsigned char* p = data;
        any.reset(d2i_X509_REQ(nullptr, &p, static_cast<long>(size)));
        if (any) print(any.get());
    }
    fuzz::end_input();
    return 0;
}
