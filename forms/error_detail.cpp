#include "forms/error_detail.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cstdio>

#include "ca/dn.h"

long error_thread_id() {
#ifdef __linux__
    // The kernel's number for the thread, the one debuggers and ps show.
    return static_cast<long>(::gettid());
#else
    return static_cast<long>(CRYPTO_THREAD_get_current_id());
#endif
}

std::string error_detail_take(ErrorSink& sink) {
    std::string detail(sink_text(sink));
    sink_reset(sink);
    const long thread = error_thread_id();
    const char* file = nullptr;
    int line = 0;
    unsigned long code;
    while ((code = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        const char* where = file ? file : "";
        int n = std::snprintf(nullptr, 0, "%ld:%s:%s:%d\n", thread, text, where, line);
        std::string entry(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(entry.data(), entry.size(), "%ld:%s:%s:%d\n", thread, text, where, line);
        entry.pop_back();
        detail += entry;
    }
    ERR_clear_error();
    return text_to_crlf(detail);
}
