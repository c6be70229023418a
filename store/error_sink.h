// The error sink: a growable text to which every layer writes one line per failure.
// The front ends show what it collected, together with the crypto library's queued
// errors, and then reset it.
#pragma once

#include <string>
#include <string_view>

struct ErrorSink {
    std::string text;
};

// Formats by printf conventions and appends the result. Returns the bytes appended.
// Output longer than the 10240-byte working buffer is not cut: the buffer grows.
int sink_print(ErrorSink* sink, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The whole text collected so far.
std::string_view sink_text(const ErrorSink& sink);

// Discards the collected text.
void sink_reset(ErrorSink& sink);

// Takes every error queued by the crypto library on this thread, one line each, in
// the order queued, and empties the queue.
std::string library_errors_take();

// What identifies the calling thread in the error dialog's lines.
long error_thread_id();

// Moves the crypto library's errors queued on this thread into the sink, one line
// each as the error dialog shows them ("%ld:%s:%s:%d": thread, the library's string
// for the code, file, line), and empties the queue. The queue belongs to its thread:
// an operation run on another thread (key generation off the window's thread) calls
// this before it hands its result back, so the dialog still shows the reasons.
void sink_take_library_errors(ErrorSink* sink);
