// The answer to a GET or HEAD of one of the page's files: its bytes in the coding chosen, typed,
// with its validators, and revalidated at every use (Cache-Control: no-cache), so that a browser
// never runs a script of an older page beside the new ones after an upgrade; 304 without the
// bytes when the client's copy is current.
#pragma once

#include "http/handler.h"
#include "http/static_files.h"

namespace http_server {

Response PageAnswer(const Request& request, StaticFiles::File file);

}  // namespace http_server
