// The journal file's format: its header, its entries and the idle mark, and what a
// header records about the database file. Internal to the journal (db_journal.cpp,
// db_recover.cpp).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dbjournal {

inline constexpr unsigned char kMagic[8] = {'K', 'R', 'D', 'B', 'J', 'R', 'N', 'L'};
// What a committed transaction leaves: no longer a header, so never hot.
inline constexpr unsigned char kIdle[16] = {'K', 'R', 'D', 'B', 'I', 'D', 'L', 'E'};
inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kFileIdSize = 20;
// magic, version, page size, size, file id, metadata checksum, salt, reserved, crc
inline constexpr size_t kHeaderSize = 72;
inline constexpr size_t kEntryHeadSize = 12;  // offset, length; the bytes and a crc follow
inline constexpr uint32_t kMinPageSize = 512;
inline constexpr uint32_t kMaxPageSize = 65536;
// Where the library keeps a file's id in its metadata page.
inline constexpr size_t kFileIdOffset = 52;

struct Header {
    uint32_t page_size = 0;
    uint64_t original_size = 0;
    std::array<unsigned char, kFileIdSize> file_id{};
    uint32_t meta_crc = 0;
    uint32_t salt = 0;
};

// CRC-32 (the common reflected polynomial), enough to tell a torn entry.
uint32_t crc32(uint32_t crc, const unsigned char* p, size_t n);

std::array<unsigned char, kHeaderSize> encode_header(const Header& h);
// False when p does not hold a valid header.
bool decode_header(const unsigned char* p, Header* h);

// The header of the journal jfd, when it has a valid one (the journal is hot).
bool read_header(int jfd, Header* h);

// The checksum that ends an entry: of the salt, the entry's head and its bytes.
uint32_t entry_crc(uint32_t salt, const unsigned char* head, const unsigned char* bytes,
                   size_t size);

// The database's page size from its metadata page (the library's B-tree magic at
// offset 12 tells the byte order of the size at offset 20); 4096 when it is not there.
uint32_t page_size_of(int fd, off_t file_size);

// Who the database file is and the state it is in, as far as a header records it: its
// id, its size and the checksum of its metadata page. False when the file cannot be
// read or is too short to be a database.
bool identify(int fd, uint32_t page_size, Header* h);

// A salt for a new journal, so that entries of an earlier one never pass as its own.
uint32_t new_salt();

// Marks the journal jfd idle: the commit point of a transaction, or the end of a
// rollback. 0 once the mark was written (a failure after it is in *late, the change
// standing all the same); otherwise the errno of the write, with the journal as hot as
// it was unless the write tore the header (then *torn is set: the journal no longer
// says anything, which is the same as idle).
int mark_idle(int jfd, int* late, bool* torn = nullptr);

// Shared by the transaction and recovery (db_recover.cpp).
//
// Puts the old pages of the journal jfd back into the database file db, cuts the file
// to its old size and syncs it. 0, or the errno of the step that failed.
int restore(int jfd, const Header& h, int db);
// Opens an existing journal for recovery or inspection. Nothing is trusted that is not
// a regular file of the user (or of root); a reader that cannot change anything also
// accepts one of the database's owner. -1 with errno (ENOENT: none) and *problem.
int open_existing(const std::string& path, const std::string& db_path, bool writable,
                  std::string* problem);

}  // namespace dbjournal
