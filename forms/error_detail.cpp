/*
 * Builds the error dialog's detail text by moving library errors into the sink and then emptying
 * it.
 */
#include "forms/error_detail.h"

#include "x509/dn.h"

std::string error_detail_take(ErrorSink& sink) {
    sink_take_library_errors(&sink);
    std::string detail(sink_text(sink));
    sink_reset(sink);
    return text_to_crlf(detail);
}
