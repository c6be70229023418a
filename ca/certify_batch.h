// Certifying many requests in one run. Each certificate is signed as it is added and
// kept in memory; a group of them is then recorded with one database sync, and only
// after that are their files written (under temporary names, synced) and renamed into
// place. A crash at any moment leaves what a single certify leaves, for each
// certificate of the group: no certificate, or a recorded one (whose file may be
// missing); never a certificate on disk that the CA does not know. Grouping turns the
// several syncs of every certificate into about one per certificate.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/certify.h"
#include "store/ossl.h"
#include "store/output_file.h"

class CertifyBatch {
  public:
    // What became of one added certificate at commit.
    struct Outcome {
        int32_t serial = 0;
        std::string subject;  // the one-line name, as given
        std::string path;     // the file written (links followed)
        bool delivered = false;
        std::string lines;  // why not, as the error sink's lines
    };

    // policy says whether existing files may be replaced (the CA's own files are always
    // refused); the certificates are public, so they get 0666 less the umask.
    CertifyBatch(CaDocument& doc, const OutputPolicy& policy);
    ~CertifyBatch();  // discards what was not committed
    CertifyBatch(const CertifyBatch&) = delete;
    CertifyBatch& operator=(const CertifyBatch&) = delete;

    // Certifies request (verified) with the finished values, as user_certify does, up
    // to the signed certificate; it is recorded, written and delivered by the next
    // commit. The serials follow one another (past serials the
    // database holds). Refused, with the same lines as user_certify, and nothing kept:
    // a subject the database holds or that this batch issued or holds pending
    // ("duplicate username. ..." with that serial), an output that this batch already
    // writes ("%s is written by an earlier request\n"). 1, or 0 with the lines in
    // doc.errors.
    int add(X509_REQ* request, const CertifyRequest& values);

    // How many certificates wait for the commit.
    size_t pending() const { return pending_.size(); }

    // Records the pending certificates (one sync), then writes their files and puts
    // them in place, in the order they were added; the document's observers hear of each delivered
    // one. When recording fails, none of them is recorded or delivered and "serialnr" stays as it
    // was. A file that cannot take its name is not delivered, and its record is taken back; so is
    // one whose file cannot be written. One outcome per pending certificate, in order.
    std::vector<Outcome> commit();

  private:
    struct Pending {
        int32_t serial;
        std::string subject;
        std::string subject_key;
        ossl::X509Ptr cert;
        std::string text;  // the file's content
        std::unique_ptr<OutputFile> out;
    };

    std::optional<int32_t> next_serial();

    CaDocument& doc_;
    OutputPolicy policy_;
    ossl::PKeyPtr ca_key_;  // decoded once for the batch
    ossl::X509Ptr ca_cert_;
    const EVP_MD* md_ = nullptr;
    int64_t next_ = -1;  // the serial after the last one added; -1: from "serialnr"
    std::vector<Pending> pending_;
    std::set<std::string> paths_;  // every output of the batch
};
