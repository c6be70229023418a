#include "ca/delivery.h"

#include "ca/ca_document.h"
#include "ca/issue.h"

int issue_output_open(CaDocument& doc, OutputFile& out, const std::string& path,
                      OutputPolicy policy, const char* failure_line) {
    std::vector<std::string> guarded = ca_guarded_files(doc);
    policy.guarded.insert(policy.guarded.end(), guarded.begin(), guarded.end());
    if (out.open(path, policy, &doc.errors())) return 1;
    sink_print(&doc.errors(), "%s", failure_line);
    return 0;
}

int deliver_and_record(CaDocument& doc, OutputFile& out, const std::function<bool()>& write,
                       int32_t serial, X509* cert, const char* write_failure_line,
                       const IssueSuperseding* superseding) {
    // The record first: no signed certificate may reach the disk, under any name, before
    // the CA knows it. A crash after this leaves a recorded certificate whose file is
    // missing (or lies complete under its temporary name), never the reverse.
    std::optional<std::string> previous_serial;
    if (!issue_record(doc, serial, cert, &previous_serial, superseding)) {
        out.discard();
        return 0;
    }
    if (!write() || !out.finish() || !out.deliver()) {
        sink_print(&doc.errors(), "%s\n", out.describe_error().c_str());
        sink_print(&doc.errors(), "%s", write_failure_line);
        out.discard();
        // Nothing reached its name: the certificate never left, so its record is taken
        // back and its serial and subject may be issued again.
        issue_unrecord(doc, serial, previous_serial, superseding);
        return 0;
    }
    issue_announce(doc, serial);
    if (superseding) issue_announce_change(doc, superseding->serial);
    return 1;
}
