// Reading secrets (passwords, files that hold them) from descriptors and files without
// leaving copies behind: the bytes go straight into a buffer that is wiped whenever it
// grows or goes, and the one std::string made of them is built in the caller's string.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/ossl.h"

// How far a descriptor is read: to its end; to the end of the piece that holds the first
// line end; or a byte at a time up to the first line end, so that whatever follows stays
// in the descriptor for the next reader (two passwords on one standard input, say).
enum class SecretRead { kWhole, kFirstLine, kUpToLineEnd };

// Reads fd from its current offset into buf (grown as needed, starting from buf's own
// size) and returns the number of bytes read; none, with errno, when a read failed.
// before_read, when given, is called before every read and may throw to end the wait.
std::optional<size_t> read_secret(int fd, SecureBytes& buf, SecretRead mode,
                                  const std::function<void()>& before_read = {});

// The whole of the file at path (a pipe too) into text, which must be empty. False with
// errno (EISDIR for a directory); text is left empty then.
bool read_secret_file(const std::string& path, std::string& text);

// Appends text that holds a secret: a string that must grow moves to a new buffer and
// the old one is wiped, where growing in place would free it unwiped.
void append_secret(std::string& to, std::string_view text);
