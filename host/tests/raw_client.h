// Raw HTTP on loopback for the hostile tests: bytes sent as they are, answers read as they come.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// A connected socket, or -1.
int Connect(int port);
// A socket connected from source, a loopback address such as "127.0.0.2", or -1: loopback
// clients of different addresses. A receiveBuffer other than 0 sets its size in bytes.
int ConnectFrom(const std::string& source, int port, int receiveBuffer = 0);
// The port that fd is connected from, or 0.
int LocalPort(int fd);
// Sends all of text; false when the peer stops taking it.
bool SendAll(int fd, const std::string& text);
// Reads until count whole answers came, the peer closed, or the wait is over.
std::string ReadAnswers(int fd, std::chrono::milliseconds wait, size_t count = 1);
// True when the peer closes (or resets) the connection within the wait.
bool ClosedWithin(int fd, std::chrono::milliseconds wait);
// Sends raw bytes on a fresh connection and returns the answer that comes back.
std::string Exchange(int port, const std::string& request);
// The status of each whole HTTP answer in text, in order.
std::vector<int> Statuses(const std::string& text);
// The status of the first answer in text, or 0 when there is none.
int StatusOf(const std::string& text);
