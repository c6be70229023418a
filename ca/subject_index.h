// What makes the duplicate-subject check quick: subject keys, byte strings that two
// names share exactly when dn_equal holds for them, and their hashes, taken either
// from a decoded name or straight from a certificate's encoding; and an in-memory
// index of the hashes of a database's records, kept by the open database
// (ca/database.cpp).
//
// The index only proposes candidates; the database confirms each by reading the
// record as every reader does, so a stale or colliding entry costs time, never a
// wrong verdict.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The key of a name: for every entry in order, its set number, its attribute's
// object identifier (content bytes) and its value bytes, each with its length. The
// string type of a value is left out, as dn_equal leaves it out. A null name gives
// the empty key, as the empty name does.
std::string subject_key(const X509_NAME* name);

// A 64-bit hash of the parts of subject_key(name), computed without building the
// key: equal keys give equal hashes.
uint64_t subject_hash(const X509_NAME* name);

// The subject hash of the certificate whose DER starts at der (the bytes after it,
// such as a record's tail, are ignored), read without decoding the certificate.
// Returns false when the encoding is not the plain form read here (tags of more than
// one byte, indefinite or oversized lengths, a constructed or unusual value type, an
// empty set); the caller then decodes the certificate and takes subject_hash of its
// subject instead. When it returns true and the library decodes the same bytes into
// a certificate, *hash equals subject_hash of that certificate's subject.
bool subject_hash_from_der(const unsigned char* der, size_t size, uint64_t* hash);

// Serial numbers in the order of the database walk: key bytes (little-endian)
// compared as unsigned from the first byte on.
bool walk_order_less(int32_t a, int32_t b);

// Serials by the hash of their subject. Adding is cheap; the first lookup sorts.
class SubjectIndex {
  public:
    void add(uint64_t hash, int32_t serial);
    // The serials added under hash, in walk order, each once.
    std::vector<int32_t> candidates(uint64_t hash);
    size_t size() const { return entries_.size(); }

  private:
    std::vector<std::pair<uint64_t, int32_t>> entries_;
    size_t sorted_ = 0;  // entries_[0, sorted_) are sorted
};
