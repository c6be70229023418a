// CONF_load on raw text; whatever it reads must come back the same table from
// CONF_save and a second CONF_load.
#include "fuzz/fuzz_util.h"
#include "store/conf.h"

namespace {

bool same_table(const Configuration& a, const Configuration& b) {
    const auto& sa = a.sections();
    const auto& sb = b.sections();
    // Counts of sections, and below of entries, must match before the paired walk, which keeps
    // both iterators in range; names and values compare in order, so a reordered table counts as
    // different.
    if (sa.size() != sb.size()) return false;
    for (auto i = sa.begin(), j = sb.begin(); i != sa.end(); ++i, ++j) {
        if (i->name != j->name || i->entries.size() != j->entries.size()) return false;
        for (auto e = i->entries.begin(), f = j->entries.begin(); e != i->entries.end(); ++e, ++f)
            if (e->name != f->name || e->value != f->value) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    long line = 0;
    // Input that does not load is not a failure; only a table that loads must survive the save and
    // reload.
    if (ConfigPtr conf = CONF_load(fuzz::bytes(data, size), &line)) {
        const std::string text = CONF_save(*conf);
        ConfigPtr back = CONF_load(text);
        if (!back || !same_table(*conf, *back)) {
            std::fprintf(stderr, "written text:\n%s\n", text.c_str());
            // Negating a string literal is always false, so this check always fails, with its text
            // as the message.
            FUZZ_CHECK(!"CONF_save then CONF_load gives the same table");
        }
    }
    fuzz::end_input();
    return 0;
}
