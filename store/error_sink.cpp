/*
 * Collects failure text into an ErrorSink and drains the crypto library's per-thread error queue.
 * The queue goes either into a returned string or into a sink as lines tagged with the thread
 * number. sink_print is the only writer to the sink, and both draining functions empty the queue
 * whether or not anything receives the text.
 */
#include "store/error_sink.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

int sink_print(ErrorSink* sink, const char* format, ...) {
    if (!sink) return 0;
    char buffer[10240];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the full output needs, so one call both fills the small buffer
    // and tells whether it was big enough; e.g. n of 12000 leads to a second pass into 12001
    // bytes, of which 12000 are appended without the terminator.
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return 0;
    if (static_cast<size_t>(n) < sizeof buffer) {
        sink->text.append(buffer, static_cast<size_t>(n));
        return n;
    }
    // Longer than the working buffer: format again into one that fits.
    std::vector<char> big(static_cast<size_t>(n) + 1);
    // The first pass consumed the argument list, so it must be started again before it is reused.
    va_start(args, format);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    sink->text.append(big.data(), static_cast<size_t>(n));
    return n;
}

std::string_view sink_text(const ErrorSink& sink) {
    return sink.text;
}

void sink_reset(ErrorSink& sink) {
    sink.text.clear();
}

std::string library_errors_take() {
    std::string out;
    const char* file = nullptr;
    const char* func = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    unsigned long code;
    while ((code = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        out += text;
        // Extra data is appended only when the library marked it as a string and it is non-empty,
        // giving lines of the form text:data.
        if (data && (flags & ERR_TXT_STRING) && *data) {
            out += ':';
            out += data;
        }
        out += '\n';
    }
    return out;
}

long error_thread_id() {
#ifdef __linux__
    // The kernel's number for the thread, the one debuggers and ps show.
    return static_cast<long>(::gettid());
#else
    return static_cast<long>(CRYPTO_THREAD_get_current_id());
#endif
}

void sink_take_library_errors(ErrorSink* sink) {
    const long thread = error_thread_id();
    const char* file = nullptr;
    int line = 0;
    unsigned long code;
    // This runs even with a null sink: sink_print then drops each line, yet the queue is still
    // emptied.
    while ((code = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        sink_print(sink, "%ld:%s:%s:%d\n", thread, text, file ? file : "", line);
    }
    ERR_clear_error();
}
