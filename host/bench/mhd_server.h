// What the libmicrohttpd servers of the benchmark share, so that they run alike: the daemon with
// its options and threads (one a core), the answer of a JSON text, and the run until SIGINT or
// SIGTERM.
#pragma once

#include <microhttpd.h>

#include <string>

// Starts the daemon on a free loopback port, answering through serve with cls, prints "listening
// on URL" and serves until SIGINT or SIGTERM. Returns main's exit status; a failure to start is
// reported naming program.
int ServeUntilStopped(const char* program, MHD_AccessHandlerCallback serve, void* cls);

// Queues a JSON answer with the given status; the text is copied.
MHD_Result AnswerJson(MHD_Connection* connection, unsigned status, const std::string& text);
