// Reading the few DER structures the program takes apart itself (RSA keys), where the
// library's decoders cost more than the whole rest of a command.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace der {

using Bytes = std::basic_string_view<unsigned char>;

// The content of the element of the given tag at the front of in, and in moved past it.
// None for another tag, a length not in its shortest definite form, or truncation: the
// callers leave such input to the library.
inline std::optional<Bytes> take(Bytes& in, unsigned char tag) {
    if (in.size() < 2 || in[0] != tag) return std::nullopt;
    size_t length = in[1];
    size_t header = 2;
    if (length & 0x80) {
        const size_t count = length & 0x7f;
        if (count == 0 || count > 4 || in.size() < 2 + count || in[2] == 0) return std::nullopt;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = length << 8 | in[2 + i];
        if (length < 0x80) return std::nullopt;
        header += count;
    }
    if (in.size() - header < length) return std::nullopt;
    Bytes content = in.substr(header, length);
    in.remove_prefix(header + length);
    return content;
}

// The magnitude bytes of a positive INTEGER in its shortest form at the front of in; none
// for zero, a negative number or padding.
inline std::optional<Bytes> take_positive(Bytes& in) {
    std::optional<Bytes> content = take(in, 0x02);
    if (!content || content->empty() || (content->front() & 0x80)) return std::nullopt;
    if (content->front() == 0) {
        if (content->size() < 2 || !((*content)[1] & 0x80)) return std::nullopt;
        content->remove_prefix(1);
    }
    return content;
}

}  // namespace der
