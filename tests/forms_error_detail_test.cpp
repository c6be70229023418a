/*
 * Checks that error_detail_take returns the sink's printed text and then the calling thread's
 * OpenSSL error queue, one line per library error, with every line ending turned into CRLF, and
 * that it empties both.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>
#include <thread>

#include "forms/error_detail.h"

namespace {

// The line the detail shows for an error raised by ERR_raise at this file's line.
std::string library_line(int lib, int reason, int line) {
    // ERR_PACK with function 0 rebuilds the code the queue holds, and __FILE__ matches the file
    // ERR_raise records for the call here.
    char text[256];
    ERR_error_string_n(ERR_PACK(lib, 0, reason), text, sizeof text);
    return std::to_string(error_thread_id()) + ":" + text + ":" + __FILE__ + ":" +
           std::to_string(line) + "\r\n";
}

TEST(FormsErrorDetail, SinkTextThenLibraryLinesThenBothEmpty) {
    ERR_clear_error();
    ErrorSink sink;
    sink_print(&sink, "Unable to read secure config file %s\n", "a.ca");
    sink_print(&sink, "unable to open configuration\n");
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    // __LINE__ - 1 is the line of the ERR_raise just above, which is the line the queue recorded.
    const int first = __LINE__ - 1;
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    const int second = __LINE__ - 1;

    EXPECT_EQ(error_detail_take(sink),
              "Unable to read secure config file a.ca\r\nunable to open configuration\r\n" +
                  library_line(ERR_LIB_PEM, PEM_R_NO_START_LINE, first) +
                  library_line(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, second));
    // Both sources are drained after the take.
    EXPECT_EQ(sink_text(sink), "");
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(error_detail_take(sink), "");  // nothing at all: an empty detail
}

TEST(FormsErrorDetail, SecondErrorShowsOnlyItsOwnText) {
    ERR_clear_error();
    ErrorSink sink;
    sink_print(&sink, "unable to read RSA key\n");
    ERR_raise(ERR_LIB_PEM, PEM_R_BAD_DECRYPT);
    // This take drains the first error, so the next take shows only what comes after it.
    EXPECT_NE(error_detail_take(sink), "");

    sink_print(&sink, "illegal object name: \"%s\"\n", "a-b");
    EXPECT_EQ(error_detail_take(sink), "illegal object name: \"a-b\"\r\n");

    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    const int line = __LINE__ - 1;
    EXPECT_EQ(error_detail_take(sink), library_line(ERR_LIB_PEM, PEM_R_NO_START_LINE, line));
}

TEST(FormsErrorDetail, LineEndsBecomeCrLf) {
    struct Case {
        const char* text;
        const char* detail;
    };
    // A lone \n, a lone \r and a \n\r pair each become one CRLF, and an existing CRLF stays as
    // one.
    const Case cases[] = {
        {"one\ntwo\n", "one\r\ntwo\r\n"},
        {"one\r\ntwo", "one\r\ntwo"},
        {"one\rtwo\n\rthree", "one\r\ntwo\r\nthree"},
        {"one\n\ntwo", "one\r\n\r\ntwo"},
        {"no break", "no break"},
    };
    ERR_clear_error();
    for (const Case& c : cases) {
        ErrorSink sink;
        sink_print(&sink, "%s", c.text);
        EXPECT_EQ(error_detail_take(sink), c.detail) << c.text;
    }
}

// The error queue is per thread: the worker sees only its own error, tagged with its own id, and
// the main thread's error is still queued afterwards.
TEST(FormsErrorDetail, TakesTheQueueOfTheCallingThread) {
    ERR_clear_error();
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);  // stays on this thread
    std::string worker_detail;
    long worker_id = 0;
    std::thread worker([&] {
        ErrorSink sink;
        ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
        worker_id = error_thread_id();
        worker_detail = error_detail_take(sink);
    });
    worker.join();
    EXPECT_NE(worker_id, error_thread_id());
    EXPECT_EQ(worker_detail.rfind(std::to_string(worker_id) + ":", 0), 0u) << worker_detail;
    EXPECT_NE(worker_detail.find("cert already in hash table"), std::string::npos) << worker_detail;
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), PEM_R_NO_START_LINE);
    ERR_clear_error();
}

}  // namespace
