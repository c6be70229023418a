/*
 * Signs each certificate when it is added and keeps it in memory with its rendered text and an
 * opened output file; commit records all pending certificates in one call, then writes and
 * delivers their files in the order they were added. next_ carries the serial chain from one add
 * to the next, and paths_ holds the outputs claimed by adds, so that two requests cannot share a
 * file. The CA key, certificate and digest are decoded by the first add that reaches that step and
 * are reused for the rest of the batch.
 */
#include "ca/certify_batch.h"

#include <climits>

#include "ca/database.h"
#include "ca/delivery.h"
#include "ca/export.h"
#include "ca/issue.h"
#include "ca/subject_index.h"
#include "forms/decimal.h"
#include "store/error_sink.h"
#include "x509/dn.h"

namespace {

constexpr const char* kWriteFailure = "unable to save certificate\n";

}  // namespace

CertifyBatch::CertifyBatch(CaDocument& doc, const OutputPolicy& policy)
    : doc_(doc), policy_(policy) {
    // Whatever the caller's policy says, every certificate is written as a public file, and "-" is
    // an ordinary file name here.
    policy_.private_file = false;
    policy_.dash_is_stdout = false;
}

CertifyBatch::~CertifyBatch() = default;

std::optional<int32_t> CertifyBatch::next_serial() {
    // Until a serial is added, and again after a failed record, the serial comes from
    // issue_serial; after that it is the first serial from next_ upward that the database does not
    // hold. Example: last added 41 gives next_ 42, and if 42 and 43 are recorded, 44 is used.
    if (next_ < 0) return issue_serial(doc_);
    std::optional<int32_t> next = db_first_free(doc_.database(), next_);
    // db_first_free also returns none on a damaged database, and that case gets the same line.
    if (!next) sink_print(&doc_.errors(), "no free serial number\n");
    return next;
}

int CertifyBatch::add(X509_REQ* request, const CertifyRequest& values) {
    ErrorSink* errors = &doc_.errors();
    if (!request) {
        sink_print(errors, "problems with certificate request\n");
        return 0;
    }
    // next_ moves only when the add succeeds, so a refused request leaves its serial to the next
    // one.
    std::optional<int32_t> serial = next_serial();
    if (!serial) return 0;

    auto out = std::make_unique<OutputFile>();
    // The output is refused or opened before anything is signed.
    if (!issue_output_open(doc_, *out, values.outputFile, policy_, "unable to write certificate\n"))
        return 0;
    // Two requests of one name would otherwise replace each other's certificate.
    if (paths_.count(out->path())) {
        // out->path() is the resolved path, so two names of one file are caught here.
        sink_print(errors, "%s is written by an earlier request\n", out->path().c_str());
        sink_print(errors, "unable to write certificate\n");
        return 0;
    }

    ossl::X509NamePtr subject = issue_subject(doc_, values.subject);
    if (!subject) return 0;
    const std::string key = subject_key(subject.get());
    // No pending certificate is in the database before commit, so the key is compared with each of
    // them here.
    for (const Pending& earlier : pending_) {
        if (earlier.subject_key == key) {
            sink_print(errors, "duplicate username. user \"%s\" already has certificate %d\n",
                       printable_text(values.subject).c_str(), earlier.serial);
            return 0;
        }
    }
    if (!ca_key_) {
        ca_key_ = issue_ca_key(doc_);
        if (!ca_key_) return 0;
        ca_cert_ = issue_ca_cert(doc_, ca_key_.get());
        md_ = ca_cert_ ? issue_ca_digest(doc_) : nullptr;
        if (!ca_cert_ || !md_) {
            // ca_key_ is dropped on failure so that the next add decodes all three again; ca_key_
            // being set therefore means ca_cert_ and md_ are set too.
            ca_key_.reset();
            return 0;
        }
    }
    long days = decimal_long(values.validity);
    if (!validity_days_valid(days)) {
        sink_print(errors, "%s", kInvalidValidityLine);
        return 0;
    }
    ossl::X509Ptr cert = cert_issue_request(errors, request, ca_key_.get(), subject.get(),
                                            ca_cert_.get(), days, *serial, md_);
    if (!cert) {
        sink_print(errors, "unable to generate certificate\n");
        return 0;
    }
    std::string text;
    // The file's content is made now, so commit only has to write bytes.
    if (!cert_render(text, cert.get())) {
        sink_print(errors, "%s", kWriteFailure);
        return 0;
    }
    // Written only once it is recorded (commit): no certificate reaches the disk first.
    paths_.insert(out->path());
    // Widened so that serial INT32_MAX gives INT32_MAX + 1 without overflow; db_first_free then
    // finds no free serial.
    next_ = *serial + int64_t{1};
    pending_.push_back(
        {*serial, values.subject, key, std::move(cert), std::move(text), std::move(out)});
    return 1;
}

std::vector<CertifyBatch::Outcome> CertifyBatch::commit() {
    std::vector<Outcome> outcomes;
    if (pending_.empty()) return outcomes;
    std::vector<std::pair<int32_t, X509*>> records;
    records.reserve(pending_.size());
    for (const Pending& p : pending_) records.emplace_back(p.serial, p.cert.get());

    // The lines issue_record_many prints are cut back out of the sink and given to each outcome
    // instead, so doc.errors gains none of them.
    std::string& sink = doc_.errors().text;
    const size_t mark = sink.size();
    const bool recorded = issue_record_many(doc_, records);
    const std::string record_lines = sink.substr(mark);
    sink.resize(mark);
    // With next_ at -1, the next add asks issue_serial again.
    if (!recorded) next_ = -1;  // their serials are free again

    for (Pending& p : pending_) {
        Outcome outcome;
        outcome.serial = p.serial;
        outcome.subject = p.subject;
        outcome.path = p.out->path();
        if (!recorded) {
            outcome.lines = record_lines;
            p.out->discard();
            // The path is released so that a later add may write it.
            paths_.erase(outcome.path);
        } else if (!p.out->write(p.text.data(), p.text.size()) || !p.out->finish() ||
                   !p.out->deliver()) {
            // paths_ keeps this path, so a later add in the batch is refused for it.
            outcome.lines = p.out->describe_error() + "\n" + kWriteFailure;
            p.out->discard();
            // Nothing reached its name: the certificate never left, so its serial and
            // subject may be issued again.
            db_remove(doc_.database(), p.serial);
        } else {
            outcome.delivered = true;
            // Only delivered certificates are announced to the document's observers.
            issue_announce(doc_, p.serial);
        }
        outcomes.push_back(std::move(outcome));
    }
    // Every pending file was delivered or discarded above, so the destructor has nothing left of
    // them.
    pending_.clear();
    return outcomes;
}
