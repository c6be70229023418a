// dn_parse on arbitrary text, and the one-line printing and splitting of whatever
// it accepts. A text of printable characters reads back from its own printing.
#include <algorithm>

#include "fuzz/fuzz_util.h"
#include "x509/dn.h"

namespace {

// The printer writes every other byte as \xHH, which the parser takes literally;
// only printable values are expected to come back unchanged.
bool printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::c_text(data, size);
    ossl::X509NamePtr name = dn_parse(text.c_str());
    if (name) {
        const std::string line = dn_oneline(name.get());
        DnFields fields;
        dn_split_subject(name.get(), &fields);
        FUZZ_CHECK(dn_equal(name.get(), name.get()));
        if (printable(text)) {
            ossl::X509NamePtr back = dn_parse(line.c_str());
            FUZZ_CHECK(back && dn_equal(name.get(), back.get()));
            FUZZ_CHECK(line == text);
        }
    }
    fuzz::end_input();
    return 0;
}
