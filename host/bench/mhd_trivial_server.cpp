// libmicrohttpd with the same daemon and threads as the peer, answering the trivial handler's
// fixed JSON body to every request: libmicrohttpd's HTTP layer alone, to set beside the host's
// (trivial_server). Listens on a free loopback port, prints it, stops on SIGINT or SIGTERM.
#include <microhttpd.h>

#include <string>

#include "mhd_server.h"
#include "trivial_answer.h"

namespace {

MHD_Result Serve(void*, MHD_Connection* connection, const char*, const char*, const char*,
                 const char*, size_t*, void** called) {
    // Answered on the second call, once the whole request is read, as the peer answers.
    static int headerRead;
    if (*called == nullptr) {
        *called = &headerRead;
        return MHD_YES;
    }
    // Copied into each answer, as the host's trivial handler copies it into its body.
    static const std::string answer = kTrivialAnswer;
    return AnswerJson(connection, MHD_HTTP_OK, answer);
}

}  // namespace

int main() {
    return ServeUntilStopped("mhd_trivial_server", Serve, nullptr);
}
