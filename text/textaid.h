/* textaid: provenance strings (user, host, local time, quoted command line) */
#ifndef GREYLIB_TEXT_TEXTAID_H
#define GREYLIB_TEXT_TEXTAID_H

#include "core/dynstr.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TEXTAID_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TEXTAID_PRINTF(fmt, args)
#endif

/*
 * Module-owned results.  strGetUsername, strGetMachineName, strGetEnvVar,
 * strGetCurrentTime and strCmdLine each return a string that belongs to this
 * module: do not free it, and do not change it.
 *
 * Threads: the user and machine names are read once for the whole process
 * (the first successful read in any thread) and are then shared, unchanged,
 * by all threads.  The strings of strGetEnvVar, strGetCurrentTime and
 * strCmdLine are per thread: the next call of the same routine in the same
 * thread overwrites the string, calls in other threads do not touch it, and
 * it is freed when its thread ends; copy it (strNewCopy) if it must outlive
 * either.  So every routine here may be called from several threads at once,
 * provided no thread changes the environment (setenv, putenv) meanwhile.
 */

/*
 * The value of the environment variable "USER", or null while it is unset.
 * The variable is read once: after the first successful read the same string
 * is returned and later changes of "USER" are not seen.  An unset variable is
 * looked up again at the next call.
 */
DynStr strGetUsername(void);

/*
 * The value of the environment variable "HOST", or null while it is unset
 * (many shells do not export it).  Read once, like strGetUsername.
 */
DynStr strGetMachineName(void);

/*
 * The value of the environment variable `name`, or null when it is unset or
 * `name` is null; a null result leaves the string of the previous successful
 * call untouched (but it is the same string that the next successful call
 * overwrites).
 */
DynStr strGetEnvVar(const char *name);

/*
 * The current local time as the 28-character text
 *   "Tue Dec 14 02:24:05.042 1993"
 * (abbreviated day and month names of the LC_TIME locale, day of the month,
 * time with milliseconds, year).  When that text would not be exactly 28
 * bytes long (a locale whose names are not three bytes long, a year of other
 * than four digits), or the clock or the local time conversion fails, the
 * text is "Time & Date not available" instead.  Locale names are copied as
 * plain text.
 * Null only when the module's string cannot be created.
 */
DynStr strGetCurrentTime(void);

/*
 * argv[0] .. argv[argc-1] rendered as one text, each word followed by a blank:
 *   - a word holding a blank (code 32) is put in double quotes;
 *   - a double quote becomes backslash + quote; bell, backspace, tab,
 *     newline, vertical tab, form feed and carriage return become a
 *     backslash followed by the character itself; other bytes outside 32..126
 *     become a backslash and three octal digits ("\310" for byte 200);
 *   - before a word whose own length (before escaping) would take the column
 *     past 70, a newline and 10 blanks are inserted, unless the word is 60
 *     characters or longer and the column is at most 60;
 *   - inside a word, once the column has passed 80, a backslash, a newline
 *     and 10 blanks continue it on the next line.
 * argc <= 0 or a null argv gives the empty text; a null word ends the vector
 * (words after it are not rendered).  Null only when the module's string
 * cannot be created or grown.
 */
DynStr strCmdLine(int argc, char *const argv[]);

/*
 * Formats like printf and sets `target` to the text, or a new string when
 * `target` is null.  Text of any length is formatted.  Returns the string
 * (the same handle as `target` when given); null when the format fails or
 * memory runs out, in which case `target` keeps its text and nothing is
 * created.  A new string belongs to the caller.
 */
DynStr strPrintF(DynStr target, const char *format, ...) TEXTAID_PRINTF(2, 3);

/*
 * A new string, owned by the caller, holding a copy of `base` (null counts as
 * empty) followed by the provenance entry
 *   "\n>> By USER@HOST, on TIME  ---  EXTRA\n>> " + strCmdLine(argc, argv)
 * where "  ---  EXTRA" appears only when `extra` is not null.  An unset "USER"
 * or "HOST" contributes the empty text, so the entry then reads, for
 * instance, "By alice@, on ...".  `spare` is not read (pass NULL).  Null when
 * memory runs out; nothing is left allocated then.
 */
DynStr strNewComment(int argc, char *const argv[], const void *spare, DynStr base, DynStr extra);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
