/*
 * Splits CSV text into records of fields in one pass, counting lines so that each record, and any
 * error, carries the line where it starts. A quoted field is scanned twice: first to find its
 * closing quote and size its buffer, then to copy it with doubled quotes undone. The first error
 * clears every record gathered so far, so a caller gets either records or an error, never both.
 */
#include "cli/csv.h"

#include <algorithm>

namespace {

// An empty line parses to a record of one empty field, and so does a line holding only "". Such
// records are dropped.
bool blank(const CsvRecord& record) {
    return record.fields.size() == 1 && record.fields.front().empty();
}

}  // namespace

CsvParse csv_parse(std::string_view text) {
    CsvParse result;
    // The byte order mark is removed before parsing, so it never becomes part of the first field.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    int line = 1;
    size_t i = 0;
    const size_t n = text.size();
    auto fail = [&result](int at, std::string message) {
        result.error = CsvError{at, std::move(message)};
        result.records.clear();
        return result;
    };
    // This is a guess at the number of fields per record. It is raised to the widest record seen,
    // so later records reserve their vector once.
    size_t expected_fields = 8;
    while (i < n) {
        CsvRecord record;
        record.line = line;
        // The fields may hold passwords: each is made in one buffer of its final size
        // and moved, so no copy of it is freed unwiped.
        record.fields.reserve(expected_fields);
        bool end_of_record = false;
        while (!end_of_record) {
            std::string field;
            if (i < n && text[i] == '"') {
                const int opened = line;
                ++i;
                size_t bound = i;
                // Doubled quotes are skipped in pairs. For a""b" the bound stops before the last
                // quote, so 4 bytes are reserved for the 3-byte result a"b.
                while (bound < n &&
                       !(text[bound] == '"' && (bound + 1 == n || text[bound + 1] != '"')))
                    bound += text[bound] == '"' ? 2 : 1;
                field.reserve(std::min(bound, n) - i);
                for (;;) {
                    if (i >= n) return fail(opened, "a quoted field does not end");
                    const char c = text[i++];
                    if (c == '"') {
                        if (i < n && text[i] == '"') {
                            field += '"';
                            ++i;
                            continue;
                        }
                        break;
                    }
                    if (c == '\0') return fail(line, "the text holds a zero byte");
                    if (c == '\n') ++line;
                    field += c;
                }
                // Only a comma or the end of a record may follow a closing quote. A CR counts as
                // an end only before LF or at the end of the text.
                const bool record_end = i == n || text[i] == '\n' ||
                                        (text[i] == '\r' && (i + 1 == n || text[i + 1] == '\n'));
                if (!record_end && text[i] != ',') return fail(line, "text after a closing quote");
            } else {
                size_t end = i;
                // An unquoted field ends at a comma, at LF, or at a CR that ends the record. A CR
                // anywhere else stays in the field.
                while (end < n && text[end] != ',' && text[end] != '\n' &&
                       !(text[end] == '\r' && (end + 1 == n || text[end + 1] == '\n'))) {
                    if (text[end] == '"')
                        return fail(line, "a quote inside a field that is not quoted");
                    if (text[end] == '\0') return fail(line, "the text holds a zero byte");
                    ++end;
                }
                field.assign(text.substr(i, end - i));
                i = end;
            }
            record.fields.push_back(std::move(field));
            if (i < n && text[i] == ',') {
                ++i;
                continue;
            }
            // The end of the record: CR LF, LF, a lone CR at the very end, or the end.
            if (i < n && text[i] == '\r') ++i;
            if (i < n && text[i] == '\n') ++i;
            // line counts physical lines. Line breaks inside a quoted field have already advanced
            // it, so the next record's number stays right.
            ++line;
            end_of_record = true;
        }
        expected_fields = std::max(expected_fields, record.fields.size());
        if (!blank(record)) result.records.push_back(std::move(record));
    }
    return result;
}
