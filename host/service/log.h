// The host's log lines. Its own go to standard error; the platform's and the modules' go through
// syslog(3). Under the journal (JOURNAL_STREAM names standard error), each line is written once,
// with its priority: the host's own with a "<N>" prefix, which the journal reads as the line's
// priority (SyslogLevelPrefix=, on by default), and syslog's lines only to syslog, which the
// journal receives too. On a terminal, or anywhere else, they look as they always have: plain
// "webapi-host: ..." lines, and syslog's copied to standard error.
#pragma once

// Opens syslog for the platform and the modules, as "webapi-host" with the process ID.
void OpenModuleLog();

// One line of the host's own, "webapi-host: " and the formatted text, written whole.
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether standard error is the stream that JOURNAL_STREAM names (its device and inode).
bool StandardErrorIsJournal();
