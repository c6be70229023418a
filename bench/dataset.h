// The benchmark data: one CA (a 1024-bit key, to keep signing quick), and for each
// size N a copy of it that has issued N certificates with distinct subjects, recorded
// through the project's database code, beside an `openssl ca` directory with the same
// CA key and an index.txt of the same N subjects. Prepared once and kept under the
// data directory; a size that is already there is not made again.
#pragma once

#include <string>

namespace bench {

inline constexpr const char* kCaPassword = "bench-ca-password";
// How many distinct requests the runs can certify (each once per working copy).
inline constexpr int kRequestCount = 64;
// How many requests a batch certify takes at once (P5); subjects of their own.
inline constexpr int kBatchRequestCount = 1000;

struct Dataset {
    std::string dir;  // the data directory
    // The CA file of size n; its database is beside it (".db").
    std::string ca_file(long n) const;
    // The `openssl ca` directory of size n (openssl.cnf, index.txt, keys).
    std::string openssl_dir(long n) const;
    // The directory that holds the files of size n.
    std::string size_dir(long n) const;
    // Request file i (0 .. kRequestCount - 1), PEM, subject ".../CN=Bench Request i".
    std::string request(int i) const;
    // Batch request file i (0 .. kBatchRequestCount - 1), PEM, subject
    // ".../CN=Batch Request 0000"; the file is named batch-0000.req.
    std::string batch_request(int i) const;
    // The subject of the user certificate number i of every size.
    static std::string user_subject(long i);
};

// Makes whatever of the base CA, the requests (single and batch) and size n is missing, printing
// what it does and how long it took to stderr. Throws std::runtime_error on failure.
void dataset_prepare(const Dataset& data, long n);

// Brings the records' index of the database at db_path (a working copy: a copied
// database's index is stale, since its stamp names the original file) up to date, as a
// writer does, and checks that a reader now finds it current. Benchmarks call it before
// timing read-only commands, which would otherwise rebuild the index in memory on every
// run. Throws std::runtime_error on failure.
void dataset_index_current(const std::string& db_path);

// What the preparation of size n noted when it was made (how long it took).
std::string dataset_note(const Dataset& data, long n);

}  // namespace bench
