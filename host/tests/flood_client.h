// A client that sends a request head and then a filler over and over, as a hostile client that
// never ends its chunk line or its trailers would, while it reads what comes back.
#pragma once

#include <chrono>
#include <string>

struct Flooded {
    std::string answer;  // what came back
    size_t sent = 0;     // bytes of filler that the host took
};

// Connects to the loopback port, sends head, then filler again and again until total bytes of
// it are sent, the host stops taking them or closes, or the wait is over; reads the answer
// meanwhile, until the host closes.
Flooded Flood(int port, const std::string& head, const std::string& filler, size_t total,
              std::chrono::seconds wait);
