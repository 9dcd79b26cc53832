/* The memory block pool: every variable-size buffer of the SDK comes from here,
 * named by its origin (source file, function, line), so that what is still out
 * can be listed by origin at any time. Thread-safe. */
#ifndef QLIX_BLOCKPOOL_H
#define QLIX_BLOCKPOOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* At least size bytes, or null when no memory is available or size is negative.
 * Contents are unspecified. flags is reserved (0). */
void* BKP_CreateMem(int32_t size, const char* file, const char* function, int32_t line,
                    uint32_t flags);
/* Returns a block to the pool; 0, or -1 for a pointer the pool did not hand out
 * (reported to the debug output and otherwise ignored). */
int32_t BKP_DeleteMem(void* block, const char* file, const char* function, int32_t line);
/* A number distinct for each call within the process. */
int32_t BKP_GetANumber(void);

/* Accounting. */
int64_t BKP_OutstandingBlocks(void);
int64_t BKP_OutstandingBytes(void);
/* Outstanding blocks of one origin (file and function; null matches any). */
int64_t BKP_OutstandingBlocksOf(const char* file, const char* function);
/* Writes one line per origin with blocks out, "file|function|line blocks bytes\n",
 * into buffer (truncated, NUL-terminated); returns the length the whole report needs
 * without the NUL. */
int32_t BKP_Report(char* buffer, int32_t size);
/* Writes the report to the debug output when blocks are out; returns their count. */
int64_t BKP_ReportLeaks(void);

#ifdef __cplusplus
}
#endif

#endif
