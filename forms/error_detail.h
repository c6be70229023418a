// The detailed text of the error dialog `telvoerror`, taken from the error sink and
// the crypto library's error queue of the calling thread. Its headline is the
// catalogue's text of the message id (message_text).
#pragma once

#include <string>

#include "store/error_sink.h"

// The detail: the sink's text, then one line "%ld:%s:%s:%d" per error the library
// queued on this thread, oldest first (the thread, the library's string for the
// error code, the source file and line it was raised at), with every line end made
// CR LF. Afterwards the sink and the thread's queue are empty, so the next failure
// shows only its own lines. The empty text when there was nothing.
std::string error_detail_take(ErrorSink& sink);
