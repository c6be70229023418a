// Batch certify and batch create-user. Both open and lock the CA once, go through their
// items in order, report each, and save the CA once at the end; an interrupt
// (SIGINT, SIGTERM, SIGHUP) stops them between items, and what was done is still saved.
// The steps of the create-user batch are in cli/user_batch.cpp.
#include "cli/batch_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "ca/certify.h"
#include "ca/certify_batch.h"
#include "cli/batch_items.h"
#include "cli/batch_report.h"
#include "cli/ca_command_parts.h"
#include "cli/user_batch.h"
#include "cli/user_rows.h"
#include "store/atomic_file.h"
#include "x509/dn.h"

namespace {

// An output directory that exists; otherwise a line naming it and why.
bool out_dir_usable(const std::string& dir) {
    struct stat info;
    if (::stat(dir.c_str(), &info) != 0) {
        cli_error_text("output directory " + printable_text(dir) + ": " + std::strerror(errno));
    } else if (!S_ISDIR(info.st_mode)) {
        cli_error_text("output directory " + printable_text(dir) + " is not a directory");
    } else {
        return true;
    }
    cli_exit(1);
    return false;
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// How a batch ends: the summary (which takes the bar away), the CA saved when
// anything was issued, the renames made durable, and the exit status (1 when anything
// failed, 128 + the signal when interrupted).
void finish_batch(CaDocument& doc, DirectorySyncScope& syncs, BatchReport& report,
                  const std::string& summary) {
    report.summary(summary);
    if (ca_is_modified(doc) && !cli_save_ca(doc)) {
        cli_error_text(
            "The issued files were written and recorded, but the CA file was not "
            "saved.");
    }
    syncs.sync();
    if (report.failures()) cli_exit(1);
    if (int signal = InterruptGuard::signal()) {
        cli_error_text("stopped by signal " + std::to_string(signal) + ": the rest was not tried");
        cli_exit(128 + signal);
    }
}

// Enough certificates to spread the record's sync over, few enough that an interrupt
// is answered at once.
constexpr size_t kCertifyGroup = 64;

}  // namespace

// ---------------------------------------------------------------------------
// certify

namespace {

// The requests named: a directory stands for its *.req files, in the order of their
// names.
std::vector<std::string> request_paths(const std::vector<std::string>& named) {
    std::vector<std::string> paths;
    for (const std::string& path : named) {
        std::error_code error;
        if (!std::filesystem::is_directory(path, error)) {
            paths.push_back(path);
            continue;
        }
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".req") == 0 &&
                entry.is_regular_file(error))
                found.push_back(in_dir(path, name));
        }
        std::sort(found.begin(), found.end());
        if (found.empty()) paths.push_back(path);  // reported as unreadable, not skipped
        paths.insert(paths.end(), found.begin(), found.end());
    }
    return paths;
}

}  // namespace

void run_certify_batch(const CertifyBatchArgs& args) {
    if (!out_dir_usable(args.out_dir)) return;
    const std::vector<std::string> requests = request_paths(args.requests);
    CaDocument doc;
    if (!cli_open_ca(doc, args.file, *args.pass, CaUse::kChangeWithDatabase)) return;

    // The certificates and the CA file usually share a directory: one sync at the end.
    DirectorySyncScope syncs;
    InterruptGuard interrupts;
    BatchReport report(requests.size(), args.quiet);
    OutputPolicy policy;
    policy.replace_existing = args.force;
    policy.direct_allowed = false;  // a FIFO among many outputs would hold the CA locked
    CertifyBatch batch(doc, policy);

    // The items of the group not yet committed, in order: a request's name with its
    // refusal, or a place in the batch. Reported once the group is committed, so the
    // lines keep the requests' order.
    struct Waiting {
        std::string request;
        bool added = false;  // in the batch; otherwise refused for refusal
        std::string refusal;
    };
    std::vector<Waiting> waiting;
    auto commit = [&] {
        std::vector<CertifyBatch::Outcome> outcomes = batch.commit();
        size_t next = 0;
        for (const Waiting& item : waiting) {
            if (!item.added) {
                report.failed(item.request, item.refusal);
                continue;
            }
            const CertifyBatch::Outcome& outcome = outcomes.at(next++);
            if (outcome.delivered)
                report.succeeded(issued_line(outcome.serial, outcome.subject, outcome.path));
            else
                report.failed(item.request, outcome.lines);
        }
        waiting.clear();
    };

    size_t tried = 0;
    for (const std::string& path : requests) {
        if (InterruptGuard::signal()) break;
        ++tried;
        Waiting item{path, false, {}};
        CertifyRequest values;
        ossl::X509ReqPtr request;
        if (!certify_initial(doc, path, values, &request)) {
            item.refusal = take_lines(doc);
        } else {
            if (!args.days.empty()) values.validity = args.days;
            name_options_apply(*args.names, values.name);
            std::string name = base_name(path);
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".req") == 0)
                name.resize(name.size() - 4);
            values.outputFile = in_dir(args.out_dir, name + ".crt");
            if (auto refusal = dname_check(values.name, values.subject)) {
                item.refusal = refusal_text(refusal->message);
            } else if (auto refusal = certvalidity_check(values.validity)) {
                item.refusal = refusal_text(refusal->message);
            } else if (batch.add(request.get(), values)) {
                item.added = true;
            } else {
                item.refusal = take_lines(doc);
            }
        }
        waiting.push_back(std::move(item));
        if (batch.pending() >= kCertifyGroup) commit();
        report.tick();
    }
    commit();
    report.drop(requests.size() - tried);
    finish_batch(doc, syncs, report,
                 std::to_string(report.done()) + " certificates issued, " +
                     std::to_string(report.failures()) + " refused");
}

// ---------------------------------------------------------------------------
// create-user

void run_create_user_batch(const CreateUserBatchArgs& args) {
    // The users file is read whole and its header checked before the CA is opened.
    UsersFile users;
    std::string error;
    if (!read_users_file(args.users, users, error)) {
        cli_error_text(error);
        return cli_exit(kExitFailure);
    }
    if (!out_dir_usable(args.out_dir)) return;

    CaDocument doc;
    if (!cli_open_ca(doc, args.file, *args.pass, CaUse::kChangeWithDatabase)) return;
    DirectorySyncScope syncs;
    InterruptGuard interrupts;
    BatchReport report(users.rows.size(), args.quiet);
    const UserBatchSettings settings{args.file, args.out_dir, args.force, args.bits, args.days};
    const std::optional<UserBatchCounts> counts = create_users(doc, users, settings, report);
    if (!counts) return cli_exit(1);
    finish_batch(
        doc, syncs, report,
        std::to_string(counts->created) + " users created, " +
            (counts->earlier ? std::to_string(counts->earlier) + " created before, " : "") +
            std::to_string(report.failures()) + " refused");
}
