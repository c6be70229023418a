/*
 * Reads secrets into SecureBytes buffers that are replaced rather than grown in place, so each
 * outgrown buffer is wiped as it is moved away from. read_secret is the read loop.
 * read_secret_file sizes the buffer from the file and copies the bytes once into the caller's
 * string. append_secret grows a string by moving it to a fresh buffer and wiping the old one.
 */
#include "cli/secret_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

std::optional<size_t> read_secret(int fd, SecureBytes& buf, SecretRead mode,
                                  const std::function<void()>& before_read) {
    // A line is read a step at a time; a whole read takes all the room there is.
    const size_t step = mode == SecretRead::kUpToLineEnd ? 1 : 256;
    // least is the free room needed before a read: one byte for a whole read, otherwise a full
    // step. Example: kFirstLine with 300 of 512 bytes used has 212 free, which is under 256, so
    // the buffer doubles to 1024.
    const size_t least = mode == SecretRead::kWhole ? 1 : step;
    size_t used = 0;
    for (;;) {
        if (buf.size() - used < least) {
            // The size doubles; an empty buffer starts at 256.
            SecureBytes bigger(std::max<size_t>(2 * buf.size(), 256));
            if (used) std::memcpy(bigger.data(), buf.data(), used);
            buf = std::move(bigger);  // wipes the smaller one
        }
        if (before_read) before_read();
        const size_t want = mode == SecretRead::kWhole ? buf.size() - used : step;
        ssize_t n = ::read(fd, buf.data() + used, want);
        // An interrupted read is tried again, and before_read is called again before it.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // End of input returns whatever was read so far, with or without a line end.
        if (n == 0) return used;
        const unsigned char* start = buf.data() + used;
        used += static_cast<size_t>(n);
        // Only the bytes just read are searched, so the line end is found in the read that brought
        // it.
        if (mode != SecretRead::kWhole && std::memchr(start, '\n', static_cast<size_t>(n)))
            return used;
    }
}

bool read_secret_file(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    int error = 0;
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (S_ISDIR(info.st_mode))
        error = EISDIR;
    if (error) {
        ::close(fd);
        errno = error;
        return false;
    }
    // A regular file fits at once (one byte more to see its end); a pipe starts small.
    SecureBytes buf(S_ISREG(info.st_mode) ? static_cast<size_t>(info.st_size) + 1 : 65536);
    const std::optional<size_t> used = read_secret(fd, buf, SecretRead::kWhole);
    // errno is saved before close, which may change it.
    error = errno;
    ::close(fd);
    if (!used) {
        errno = error;
        return false;
    }
    text.assign(reinterpret_cast<const char*>(buf.data()), *used);
    return true;
}

void append_secret(std::string& to, std::string_view text) {
    if (to.size() + text.size() > to.capacity()) {
        std::string grown;
        grown.reserve(std::max(2 * to.capacity(), to.size() + text.size()));
        grown += to;
        wipe_string(to);
        to.swap(grown);
    }
    to += text;
}
