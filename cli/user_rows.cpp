/*
 * Reads a users CSV file whole, maps its header names to field indexes, then checks each row as
 * the new-user wizard would and against the rows before it. read_users_file parses the text,
 * splits off the header and lets read_header fill column_at. check_user_rows builds one
 * RowContext, runs check_row on each row, and then refuses any later row whose subject or file
 * name repeats an earlier one. Password fields are wiped as they are taken, and every refused
 * request is wiped before refuse is called. recorded_serial looks up a live certificate for a
 * subject, so a user that an earlier run issued can be found.
 */
#include "cli/user_rows.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>

#include "ca/clock.h"
#include "ca/database.h"
#include "ca/issue.h"
#include "ca/subject_index.h"
#include "cli/batch_items.h"
#include "cli/made_up_password.h"
#include "cli/page_texts.h"
#include "cli/passwords_file.h"
#include "cli/secret_read.h"
#include "forms/decimal.h"
#include "forms/user_defaults.h"
#include "store/ossl.h"
#include "store/sessions.h"
#include "x509/dn.h"

namespace {

// The position of a name here is its UserColumn value, so this order must match the enum; the
// static_assert checks only the count.
constexpr const char* kColumnNames[] = {"country", "state",    "locality", "organization",
                                        "unit",    "common",   "mail",     "days",
                                        "bits",    "sessions", "password", "file"};
static_assert(std::size(kColumnNames) == kUserColumns);

// A field of passwords.csv that begins with one of these is a formula to a spreadsheet.
constexpr const char kFormulaStarts[] = "=+-@";

// Trims spaces and tabs and lowercases ASCII, so " Common\t" matches "common"; an all-blank name
// becomes "".
std::string lower_trimmed(std::string text) {
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The header names the columns; the line that says why it does not, if it does not.
std::optional<std::string> read_header(UsersFile& file) {
    // -1 marks a column the header does not name; value() in check_row then yields "" for it.
    file.column_at.fill(-1);
    const CsvRecord& header = file.header;
    for (size_t i = 0; i < header.fields.size(); ++i) {
        const std::string name = lower_trimmed(header.fields[i]);
        auto known = std::find_if(std::begin(kColumnNames), std::end(kColumnNames),
                                  [&](const char* column) { return name == column; });
        if (known == std::end(kColumnNames)) {
            std::string names;
            for (const char* column : kColumnNames)
                names += std::string(names.empty() ? "" : ", ") + column;
            return file.where + " line " + std::to_string(header.line) + ": unknown column \"" +
                   printable_text(header.fields[i]) + "\" (the columns are " + names + ")";
        }
        // The offset into kColumnNames is the UserColumn value, e.g. "mail" is 6.
        int& at = file.column_at[static_cast<size_t>(known - std::begin(kColumnNames))];
        // A second header field with the same name finds the slot already set.
        if (at >= 0)
            return file.where + " line " + std::to_string(header.line) + ": the column \"" + name +
                   "\" is named twice";
        at = static_cast<int>(i);
    }
    return std::nullopt;
}

// A file name for a row without one: its common name with what shells and other
// systems stumble on made "_", or the line's number.
std::string file_name_for(const std::string& common, int line) {
    std::string name;
    for (unsigned char c : common) {
        // Bytes from 0x80 up are kept so UTF-8 names survive; "Ann Lee/Ops" becomes
        // "Ann_Lee_Ops.telvo".
        const bool plain = c >= 0x80 || std::isalnum(c) || c == '.' || c == '-' || c == '_' ||
                           c == '@' || c == '+';
        name += plain ? static_cast<char>(c) : '_';
    }
    // A leading dot or formula character becomes "_", so "." gives "_.telvo" and "-x" gives
    // "_x.telvo".
    if (!name.empty() &&
        (name.front() == '.' ||
         std::string_view(kFormulaStarts).find(name.front()) != std::string_view::npos))
        name.front() = '_';
    if (name.empty()) name = "line" + std::to_string(line);
    return name + ".telvo";
}

// The sessions column ("a; b"): each name one the CA offers, at most as many as a user
// file holds. The problem, if any.
std::optional<std::string> take_sessions(const std::string& sessions, const NameList& offered,
                                         NewUserRequest& request) {
    request.sessions = {};
    std::string problem;
    size_t place = 0, at = 0;
    // The "<=" reads the piece after the last ';'. Blank pieces, as in "a;;b" or a trailing ';',
    // are skipped, and "a; b" yields "a" and "b".
    while (problem.empty() && at <= sessions.size()) {
        size_t end = sessions.find(';', at);
        if (end == std::string::npos) end = sessions.size();
        std::string name = sessions.substr(at, end - at);
        at = end + 1;
        size_t first = name.find_first_not_of(' '), last = name.find_last_not_of(' ');
        if (first == std::string::npos) continue;
        name = name.substr(first, last - first + 1);
        // A name must be one the CA offers. Once every place of request.sessions is filled, one
        // more name is refused.
        if (std::find(offered.begin(), offered.end(), name) == offered.end())
            problem = "no session \"" + printable_text(name) + "\"";
        else if (place == request.sessions.size())
            problem = "at most 10 sessions can be installed";
        else
            request.sessions[place++] = name;
    }
    if (problem.empty()) return std::nullopt;
    return problem;
}

// Why file cannot be a user's file name in the output directory, if it cannot.
std::optional<std::string> file_name_problem(const std::string& file) {
    // A slash, "." or ".." would name something other than a plain file in the output directory.
    if (file.find('/') != std::string::npos || file == "." || file == "..")
        return "the file \"" + printable_text(file) +
               "\" is not a plain file name in the output directory";
    // find_first_of returning 0 means the first character is one of "=+-@"; an empty name returns
    // npos, so front() is not reached.
    if (file.find_first_of(kFormulaStarts) == 0)
        return "the file \"" + printable_text(file) + "\" begins with \"" + file.front() +
               "\", which a spreadsheet takes for a formula in " + kPasswordsFileName;
    // A user's file with this name would overwrite the batch's passwords file.
    if (file == kPasswordsFileName)
        return std::string("the file ") + kPasswordsFileName + " holds the passwords of this batch";
    return std::nullopt;
}

// What one row's checks need besides the row.
struct RowContext {
    UsersFile& file;
    CaDocument& doc;
    const Configuration& ca;
    const NameList& offered;
    const UserRowSettings& settings;
    const OutputPolicy& policy;
};

// Fills user from record and checks it on its own, the wizard's pages in order; the
// refusal, if any. The row's password is taken out of record.
std::optional<std::string> check_row(const RowContext& context, CsvRecord& record,
                                     BatchUser& user) {
    // Reads the row's field for a column, or "" when the header lacks that column.
    auto value = [&](UserColumn column) -> std::string {
        int at = context.file.column_at[static_cast<size_t>(column)];
        return at >= 0 ? record.fields[static_cast<size_t>(at)] : std::string();
    };
    const CsvRecord& header = context.file.header;
    // This check comes first so that value() indexes only within record.fields.
    if (record.fields.size() != header.fields.size())
        return std::to_string(record.fields.size()) + " fields where the header names " +
               std::to_string(header.fields.size());
    user.line = record.line;
    NewUserRequest& request = user.request;
    // Values are layered: the CA's defaults first, then the command's options, then any non-empty
    // field of the row.
    new_user_initial(context.ca, request);
    if (!context.settings.bits.empty()) request.keyLength = context.settings.bits;
    if (!context.settings.days.empty()) request.validity = context.settings.days;
    std::string* name_fields[] = {&request.name.country,  &request.name.state,
                                  &request.name.locality, &request.name.organization,
                                  &request.name.unit,     &request.name.common,
                                  &request.name.mail};
    bool too_long = false;
    // The first seven UserColumn values follow the order of name_fields.
    for (size_t f = 0; f < std::size(name_fields); ++f) {
        std::string text = value(static_cast<UserColumn>(f));
        // Every name field is still read and set; the row is refused only after the loop.
        if (text.size() > kMaxFieldText) too_long = true;
        if (!text.empty()) *name_fields[f] = text;
    }
    if (too_long) return "a name field is longer than 254 characters";
    if (std::string days = value(UserColumn::kDays); !days.empty()) request.validity = days;
    if (std::string bits = value(UserColumn::kBits); !bits.empty()) request.keyLength = bits;
    if (std::string sessions = value(UserColumn::kSessions); !sessions.empty())
        if (auto problem = take_sessions(sessions, context.offered, request)) return problem;
    std::string password = value(UserColumn::kPassword);
    // The password field is wiped in the record even if the row is refused later.
    if (int at = context.file.column_at[static_cast<size_t>(UserColumn::kPassword)]; at >= 0)
        wipe_string(record.fields[static_cast<size_t>(at)]);
    // An empty password gets a made-up one, and random_password records that it was made up.
    if (password.empty()) {
        std::optional<std::string> made = made_up_password();
        if (!made) return "the random generator failed";
        password = std::move(*made);
        user.random_password = true;
    }
    request.password = password;
    request.passwordCheck = password;
    // The local copy is wiped once request holds the password.
    wipe_string(password);
    user.file = value(UserColumn::kFile);
    if (user.file.empty()) user.file = file_name_for(request.name.common, record.line);
    if (auto problem = file_name_problem(user.file)) return problem;
    request.outputFile = in_dir(context.settings.out_dir, user.file);
    // The wizard's pages in order, with their messages.
    if (auto refusal = new_user_check(context.ca, request)) return refusal_text(refusal->message);
    // Only a subject with no live recorded certificate goes through user_create_precheck; its
    // lines taken from doc become the refusal.
    user.recorded = recorded_serial(context.doc, request.subject);
    if (!user.recorded && !user_create_precheck(context.doc, request, context.policy))
        return take_lines(context.doc);
    // keyLength is decimal text here; bits holds it as a number for the key makers.
    user.bits = decimal_int(request.keyLength);
    return std::nullopt;
}

}  // namespace

// The header's fields are wiped but the header stays; rows are emptied after their fields are
// wiped.
void UsersFile::wipe() {
    for (std::string& field : header.fields) wipe_string(field);
    for (CsvRecord& record : rows)
        for (std::string& field : record.fields) wipe_string(field);
    rows.clear();
}

bool read_users_file(const std::string& path, UsersFile& file, std::string& error) {
    file.where = printable_text(path);
    std::string text;
    // errno set by the failed read gives the reason text.
    if (!read_secret_file(path, text)) {
        error = "users file " + file.where + ": " + std::strerror(errno);
        return false;
    }
    CsvParse csv = csv_parse(text);
    // The raw text is wiped as soon as csv holds the records.
    wipe_string(text);  // it may hold passwords
    const auto wipe_records = [&csv] {
        for (CsvRecord& record : csv.records)
            for (std::string& field : record.fields) wipe_string(field);
    };
    // On a parse error the file keeps no records, so they are wiped here before returning.
    if (csv.error) {
        wipe_records();
        error = file.where + " line " + std::to_string(csv.error->line) + ": " + csv.error->message;
        return false;
    }
    // An empty parse has no fields to wipe.
    if (csv.records.empty()) {
        error = file.where + ": no header row";
        return false;
    }
    // The vectors move whole: no field is copied.
    file.header = std::move(csv.records.front());
    csv.records.erase(csv.records.begin());
    file.rows = std::move(csv.records);
    // On a bad header the rows already moved in are wiped through file.wipe().
    if (auto problem = read_header(file)) {
        error = *problem;
        file.wipe();
        return false;
    }
    return true;
}

std::vector<BatchUser> check_user_rows(UsersFile& file, CaDocument& doc,
                                       const UserRowSettings& settings, const OutputPolicy& policy,
                                       const std::function<void(int, const std::string&)>& refuse) {
    const Configuration& ca = *doc.block().config;
    NameList offered = session_names(&ca);
    // Only the first kSessionPlaces session names count as offered.
    if (offered.size() > static_cast<size_t>(kSessionPlaces)) offered.resize(kSessionPlaces);
    const RowContext context{file, doc, ca, offered, settings, policy};

    std::vector<BatchUser> users;
    users.reserve(file.rows.size());
    // Subjects are compared by subject_key of the parsed name, not by the request's subject text.
    std::map<std::string, int> subjects;  // subject key -> line
    std::map<std::string, int> files;     // file name -> line
    for (CsvRecord& record : file.rows) {
        BatchUser user;
        if (auto refusal = check_row(context, record, user)) {
            new_user_wipe(user.request);
            refuse(record.line, *refusal);
            continue;
        }
        const NewUserRequest& request = user.request;
        ossl::X509NamePtr subject = dn_parse(request.subject.c_str());
        const std::string key = subject_key(subject.get());
        // The first row with a subject keeps it, and each later row is refused with the line of
        // that first row.
        if (auto earlier = subjects.find(key); earlier != subjects.end()) {
            refuse(record.line, "duplicate username. user \"" + printable_text(request.subject) +
                                    "\" is on line " + std::to_string(earlier->second) + " too");
            new_user_wipe(user.request);
            continue;
        }
        if (auto earlier = files.find(user.file); earlier != files.end()) {
            refuse(record.line, "the file \"" + printable_text(user.file) +
                                    "\" is written for line " + std::to_string(earlier->second) +
                                    " too");
            new_user_wipe(user.request);
            continue;
        }
        // Both maps are filled only after both checks pass, so a refused row never blocks a later
        // one.
        subjects.emplace(key, record.line);
        files.emplace(user.file, record.line);
        users.push_back(std::move(user));
    }
    return users;
}

// Text that dn_text_problem rejects, or that dn_parse cannot parse, gives none. Otherwise the
// database is asked for a certificate of that subject live at ca_clock_now().
std::optional<int32_t> recorded_serial(CaDocument& doc, const std::string& subject) {
    if (dn_text_problem(subject)) return std::nullopt;
    ossl::X509NamePtr name = dn_parse(subject.c_str());
    return name ? db_find_live_subject(doc.database(), name.get(), ca_clock_now()) : std::nullopt;
}
