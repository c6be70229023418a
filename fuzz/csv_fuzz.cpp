// csv_parse (the users file of a batch) on arbitrary bytes. Whatever it accepts
// reads back the same from its own writing, with every field quoted.
#include "cli/csv.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CsvParse parsed = csv_parse(fuzz::bytes(data, size));
    if (parsed.error) {
        FUZZ_CHECK(parsed.records.empty());
        FUZZ_CHECK(parsed.error->line >= 1);
        return 0;
    }
    std::string written;
    int previous_line = 0;
    for (const CsvRecord& record : parsed.records) {
        FUZZ_CHECK(record.line > previous_line);
        FUZZ_CHECK(!record.fields.empty());
        previous_line = record.line;
        for (size_t i = 0; i < record.fields.size(); ++i) {
            if (i) written += ',';
            written += '"';
            for (char c : record.fields[i]) {
                if (c == '"') written += '"';
                written += c;
            }
            written += '"';
        }
        written += '\n';
    }
    CsvParse again = csv_parse(written);
    FUZZ_CHECK(!again.error);
    FUZZ_CHECK(again.records.size() == parsed.records.size());
    for (size_t i = 0; i < again.records.size(); ++i)
        FUZZ_CHECK(again.records[i].fields == parsed.records[i].fields);
    return 0;
}
