/* panic: the error reporter for failed assertions and warnings */
#ifndef GREYLIB_CORE_PANIC_H
#define GREYLIB_CORE_PANIC_H

#ifdef __cplusplus
extern "C" {
#endif

#define PANIC_ASSERT "Assert failure"
#define PANIC_WARNING "Warning"

/*
 * Reports one event on standard error as
 *   "<kind>: <message> (<file>:<line>, <module id>)"
 * with every text printed through "%s".  With `fatal` non-zero the report is
 * not returned from: the process ends with exit status 134 (also from a worker
 * thread; fatal reports from several threads are serialised, the first wins).
 * With `fatal` zero the caller goes on.
 */
void _panic(const char *kind, const char *message, const char *module_id, int line, const char *file, int fatal);

/*
 * Observer of reports, for tests and for programs that log elsewhere: called
 * before the report is printed.  Returning non-zero suppresses the printout;
 * a fatal report still ends the process.  Null restores the default.
 */
typedef int (*PanicHook)(const char *kind, const char *message, const char *module_id, int line, const char *file,
                         int fatal);
void panicSetHook(PanicHook hook);

#ifdef __cplusplus
}
#endif

#endif
