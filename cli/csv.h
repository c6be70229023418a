// Reading CSV text (RFC 4180 and what spreadsheets write): fields separated by
// commas, records by LF or CR LF; a field in double quotes may hold commas, line
// breaks and doubled quotes. A UTF-8 byte order mark at the start is skipped, and so
// are empty lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CsvRecord {
    int line = 0;  // the line the record starts on, counting from 1
    std::vector<std::string> fields;
};

struct CsvError {
    int line = 0;
    std::string message;
};

// The records of text, or the first error: a quote inside an unquoted field, text
// after a closing quote, a quoted field that never ends, or a zero byte.
struct CsvParse {
    std::vector<CsvRecord> records;
    std::optional<CsvError> error;
};
CsvParse csv_parse(std::string_view text);
