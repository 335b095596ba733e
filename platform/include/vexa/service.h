// Service control and the key-file writer.
#pragma once

extern "C" {
// 0: done; negative: failed.
int VLIBServiceStart(const char* name, int flags);
int VLIBServiceStop(const char* name, int flags);
// Sets key=value in a key file of key=value lines. 0: written; negative: not written.
int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value, int flags);
}
