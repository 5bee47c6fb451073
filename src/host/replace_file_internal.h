// Inside view of the safe file replacement: a replacement whose system calls
// go through a given table, for the editors built on it and for tests.
#ifndef KOLT_HOST_REPLACE_FILE_INTERNAL_H
#define KOLT_HOST_REPLACE_FILE_INTERNAL_H

#include <cstdint>

#include "host/system_calls.h"
#include "kolt/replace_file.h"

namespace kolt::host {

// vn_replace_file_open, with every later call of the record made through
// `calls` (which must outlive the record).
int replaceFileOpenWith(const SystemCalls& calls, const char* path, const char* backupSuffix,
                        std::uint32_t flags, vn_replace_file_t** out);

// The calls table of an open record.
const SystemCalls& replaceFileCalls(const vn_replace_file_t* rf);

// vn_sha1_fd through `calls`.
int sha1OfFile(const SystemCalls& calls, int fd, unsigned char* digest);

}  // namespace kolt::host

#endif  // KOLT_HOST_REPLACE_FILE_INTERNAL_H
