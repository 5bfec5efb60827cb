/* Trace lines and fatal error reports.
 *
 * A record is made in two calls: a message call formats the text into a new record and returns
 * its handle; the log call adds the place in the source, writes the record as one line and frees
 * it. Every function may be called from any thread. Output goes to $KEP_TRACE_FILE (appended) or
 * to standard error, or to an in-process sink (see <kep/sink.h>). */
#ifndef KEP_TRACE_H
#define KEP_TRACE_H

#if defined(KEP_BUILDING)
#define KEP_API __attribute__((visibility("default")))
#else
#define KEP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A formatted message waiting for its log call. */
typedef struct kep_record kep_record;

/* Nonzero when `level` is at most the integer in $KEP_TRACE_LEVEL (unset or not a number: 0). */
KEP_API int trace_enabled(int level);

/* Copies `text` into a new trace record. */
KEP_API kep_record* kep_trc_msg(const char* text);

/* Writes and frees a record made by kep_trc_msg. A null handle is ignored. */
KEP_API void kep_trc_log(const char* file, int line, const char* function, const char* component,
                         kep_record* handle);

/* Formats a fatal report printf-style into a new record. */
KEP_API kep_record* kep_sds_fatal(int severity, int errorNumber, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Writes and frees a record made by kep_sds_fatal, then aborts when $KEP_FATAL_ABORT is 1;
 * otherwise returns to the caller. A null handle is ignored. */
KEP_API void kep_sds_log(const char* file, int line, const char* function, const char* component,
                         kep_record* handle);

#ifdef __cplusplus
}
#endif

#endif
