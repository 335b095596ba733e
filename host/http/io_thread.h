// What an I/O thread keeps for the connections that it serves: the deadlines of its context, and
// its part of the table of connections.
#pragma once

#include "http/connection_table.h"
#include "http/deadlines.h"

namespace http_server {

struct IoThread {
    Deadlines& deadlines;
    ConnectionTable::Part& table;
};

}  // namespace http_server
