/* optlang: command-line options with abbreviations, value checks and a restriction language */
#ifndef GREYLIB_ARGS_OPTLANG_H
#define GREYLIB_ARGS_OPTLANG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A program declares its options once, in an array of `cl_optdef` records
 * ended by an entry whose name is null (the "option initializer"), and calls
 * `cl_init` once at start-up.  `cl_init` matches the argument words against
 * the table, checks the values, enforces the declared value counts and then
 * evaluates the program's restriction texts.  Afterwards the program reads its
 * options with `cl_opt`, `cl_numarg` and `cl_arg`.
 *
 * Example (docs/options.md describes the command-line syntax and the
 * restriction language in full):
 *
 *     static cl_optdef options[] = {
 *         {"v.erbose", 0, 0, NULL,    CL_SEPARATE},   -v, -verb, -verbose: a flag
 *         {"n",        1, 1, cl_int,  CL_SEPARATE},   -n 12 (or -n _12 for -12)
 *         {"s.igma",   1, 2, cl_real, CL_SEPARATE},   -s 1.5 or -sig 1.5 2
 *         {"D",        1, 8, NULL,    CL_JOINED},     -Dname, up to 8 times
 *         {NULL,       1, 2, NULL,    CL_SEPARATE},   one or two bare words
 *     };
 *     static const char *rules[] = {
 *         "s.igma => !n",                   -s and -n exclude each other
 *         "if (n) {#UNNAMED == 1}",         with -n exactly one file
 *         NULL,
 *     };
 *     if (cl_init(argc, argv, NULL, options, rules,
 *                 "usage: %s [-v] [-n count | -s sigma...] [-Dname] in [out]\n",
 *                 CL_GROUP_FLAGS))
 *         return 2;
 *     int verbose = cl_opt("v.erbose");
 *     const char *input = cl_arg(NULL, 1);
 *     long count = cl_opt("n") ? strtol(cl_arg("n", 1), NULL, 10) : 10;
 *
 * Characters and numbers are read as in the C locale, whatever locale the
 * program has set: white space is blank, tab, newline, vertical tab, form
 * feed and carriage return; letters are A..Z and a..z; the decimal point of
 * cl_real is '.'.  A program that calls setlocale parses its options exactly
 * as one that does not.
 *
 * Diagnostics go to standard error; each message of the module itself begins
 * "OPTLANG: ".  The module keeps process-wide state and is meant for the
 * program's start-up thread; none of its routines are reentrant.
 */

/*
 * A value check: receives a modifiable copy of the value word (at most 255
 * characters; longer words are cut) and the 1-based position the value will
 * take among the option's values.  Returns the text to store (the module
 * stores a copy of it, so it may point into the given copy or to static
 * storage), or null to reject the word.
 */
typedef char *(*cl_check)(char *text, int position);

/* Value kinds of `cl_optdef.type`. */
enum {
    CL_SEPARATE = 0, /* the values are the words after the option: -n 5 6 */
    CL_JOINED = 1    /* the value is the rest of the option's own word: -Dname */
};

/* Grouping modes of `cl_init`: which options may share one word such as -ab. */
enum {
    CL_GROUP_ANY = 0,   /* any options; -nv 5 gives n the value 5 and sets v */
    CL_GROUP_FLAGS = 1, /* only options with max 0 (flags) may share a word */
    CL_GROUP_NONE = 2   /* one option per word */
};

/*
 * One option definition.
 *
 * name:  the option as typed after the dash.  It may hold one '.', which marks
 *        the shortest accepted abbreviation: "v.erbose" accepts -v, -ve, ...,
 *        -verbose.  A name must not be empty, start with '.' or hold two dots.
 *        Null ends the table; the min, max and check of that last entry apply
 *        to the bare arguments (the words that belong to no option), its type
 *        is ignored.
 * min:   the fewest values the option needs when it is given (0 <= min <= max).
 *        For the bare arguments a count of 0 is always accepted.
 * max:   the most values it takes; 0 makes the option a flag.
 * check: the value check, for example `cl_int` or `cl_real`; null accepts any
 *        word (`cl_notype`).
 * type:  CL_SEPARATE or CL_JOINED.  A joined option needs min >= 1 and may be
 *        given repeatedly (one value each time, up to max); a separate option
 *        or a flag may be given only once.
 *
 * `cl_init` rewrites the array in place: it sorts the entries (longer
 * mandatory parts, the part before the dot, first; the terminating entry moves
 * to the front), sets type 0 for flags and the terminating entry and stores
 * `cl_notype` into null checks.  The array must therefore be writable and stay
 * valid for the life of the process.
 */
typedef struct cl_optdef {
    const char *name;
    int32_t min;
    int32_t max;
    cl_check check;
    uint32_t type;
} cl_optdef;

/*
 * Scans the command line and evaluates the restrictions.  Returns 0 when the
 * command line fits, 1 otherwise.
 *
 * argc, argv:   the program's arguments; argv[0] is used only in the usage
 *               text.  The words are not changed.
 * spare:        not read; pass NULL.
 * table:        the option initializer described above.
 * restrictions: null, or an array of restriction texts ended by null, each
 *               evaluated in order after the scan (see `cl_depend_eval`).
 * usage:        a format with exactly one "%s", which receives argv[0], or
 *               null for "<program>: no usage specified".  No newline is added.
 * grouping:     CL_GROUP_ANY, CL_GROUP_FLAGS or CL_GROUP_NONE.
 *
 * Messages, all on standard error:
 *   - a second call: "OPTLANG: cl_init() called more than once\n" (only one
 *     call per process is allowed, even when the first one failed);
 *   - a table or grouping mistake of the program: an "OPTLANG: " message
 *     naming it (bad option name, min/max, type, duplicated name, grouping);
 *   - a command line that does not fit the table, or a restriction whose
 *     value is 0: the usage text;
 *   - a restriction that cannot be evaluated (a syntax or type error): nothing.
 * When memory runs out, "OPTLANG: malloc returned NULL\n\n" is printed and
 * the process ends with exit status EXIT_FAILURE.
 *
 * The optional first argument word "#" followed by decimal digits (trailing
 * white space allowed) sets the leading number, read with `cl_leadnum` and
 * with "?" in restrictions; it counts in 32-bit wrapping arithmetic.
 * After a failed call the access routines answer as if no option existed.
 */
int cl_init(int argc, char *const *argv, void *spare, cl_optdef *table, const char *const *restrictions,
            const char *usage, int grouping);

/*
 * Why the last `cl_init` call failed, as one line for the program's user
 * (no final full stop, no line break), or "" when it succeeded or was not
 * called.  `cl_init` prints and returns exactly what is described above; this
 * text is extra, for programs that want to say more than the usage, e.g.
 *
 *     if (cl_init(argc, argv, NULL, options, rules, usage, CL_GROUP_NONE)) {
 *         fprintf(stderr, "%s: %s\n", argv[0], cl_reason());
 *         return 2;
 *     }
 *
 * (print the reason instead of, or after, the usage text that cl_init has
 * already written).  The texts, with <name> the option's full name without
 * its dot ("-sigma" for "s.igma") and <word> the word as typed:
 *   unknown option <word> (did you mean -<nearest>?)
 *       the suggestion is the declared option fewest edits away (insertions,
 *       deletions, substitutions and swaps of neighbours), left out when even
 *       the nearest needs as many edits as its name has characters;
 *   unknown option -<rest> in <word>       an unknown option inside a word
 *                                          holding several, same suggestion
 *                                          (but a word at most 2 edits from
 *                                          one option, such as -nubmer, is
 *                                          reported whole, as above);
 *   invalid value <word> for <name>: not an integer | not a number |
 *       out of range | not accepted        (the first two from cl_int and
 *                                          cl_real, the last from a program's
 *                                          own check);
 *   missing value for <name>               (a joined option adds
 *                                          " (written in the same word, as in
 *                                          <name>VALUE)");
 *   <name> needs at least <n> values, <k> given;
 *   <name> given twice                     a separate option or flag repeated;
 *   <name> given more than <n> times       a joined option beyond its max;
 *   <word>: one option per word (-<rest> must be a word of its own);
 *   <word>: <name> takes values and must be a word of its own;
 *   invalid argument <word>: <as for values>;
 *   unexpected argument <word>: the program takes none;
 *   too many arguments at <word>: at most <n>;
 *   too few arguments: <k> given, at least <n> needed;
 *   a restriction whose value is 0: the sentence given for it with
 *       cl_explain; else, for the shapes "a => b", "!(a & b)", "a => !b",
 *       "a ^ b" and "a | b" of two options, "<a> needs <b>",
 *       "<a> and <b> cannot be given together", "give exactly one of <a> and
 *       <b>", "give <a> or <b>"; else "the options break the rule <text>";
 *   restriction <i> of the program cannot be evaluated: <text>
 *       (a fault of the program's restriction, counted from 1);
 *   a mistake in the table or a second call: the "OPTLANG: " message printed,
 *       without that prefix and the line break.
 * Words are cut to 64 characters (then "..." follows) and control characters
 * in them are shown as '?'.  The same text is also left as this thread's
 * greyLastError().  The text belongs to the module and stays valid until the
 * next call of cl_init or cl_explain.
 */
const char *cl_reason(void);

/*
 * Gives, for the restrictions that will be passed to `cl_init`, the sentences
 * `cl_reason` uses when they fail: sentence i stands for restriction i (from
 * 0).  Null entries, and restrictions beyond `count`, keep the automatic
 * wording.  The texts are copied; a later call replaces the earlier ones.
 * Call it before `cl_init`; it changes nothing that `cl_init` prints or
 * returns.  Example:
 *
 *     static const char *why[] = {"-absolute needs -thresholds",
 *                                 "-method must be gauss, threads or box"};
 *     cl_explain(2, why);
 */
void cl_explain(int count, const char *const *sentences);

/*
 * Evaluates one restriction text against the parsed options; `number` is what
 * "?" reads.  Returns the integer value of the text (nonzero means satisfied),
 * or 0 when the text cannot be evaluated (then nothing is printed).  `cl_init`
 * calls it for each restriction; a program may call it afterwards, for example
 * to apply an option edit.  Before a successful scan every option name fails.
 * The language is described in docs/options.md.  Its limits: option and
 * variable names of at most 200 characters, text literals of at most 200
 * characters, 200 loop variables per process, nesting (parentheses, indexes,
 * blocks, statements and prefix operators) at most 100 deep; a restriction
 * that goes beyond any of them fails like any other faulty text, so no text
 * can exhaust the stack.  The text itself may be of any length (it is read
 * in place).  Division or remainder by zero fails.  A null text fails.
 */
int cl_depend_eval(const char *text, int number);

/*
 * Access.  An option is named exactly as declared, dot included
 * ("v.erbose", whatever abbreviation the user typed); a null name stands for
 * the bare arguments.  Before a successful `cl_init` no option exists.
 */

/* 1 when the option is given (for null: at least one bare argument, or one
 * added by a restriction), else 0.  A name that is no option prints
 * "OPTLANG: bad option name passed to CL_OPT()\n" and gives 0. */
int cl_opt(const char *name);

/* The n-th value (1-based) of the option, or null when it holds fewer values
 * (also for flags and options not given).  The text belongs to the module:
 * do not change or free it.  n <= 0 prints
 * "OPTLANG: CL_ARG() passed bad number argument [<n>]\n", a name that is no
 * option "OPTLANG: CL_ARG() passed illegal option name [<name>]\n"; both give
 * null. */
const char *cl_arg(const char *name, int n);

/* The number of values: 0 for a given flag, -1 for an option not given; for
 * null the number of bare arguments.  A name that is no option prints
 * "OPTLANG: CL_NUMARG() passed illegal option name [<name>]\n" and gives -1. */
int cl_numarg(const char *name);

/* The leading number set by a first word such as "#12"; -1 when there was
 * none or `cl_init` has not succeeded. */
int cl_leadnum(void);

/*
 * Joins the first `count` texts, each followed by one blank ("a bc " for "a"
 * and "bc"); the empty text for count <= 0.  A null text counts as empty.
 * The result is a new heap text that the caller releases with free().  When
 * memory runs out the process aborts after an assertion report.
 */
char *argstring(int count, char *const *texts);

/*
 * Value checks for `cl_optdef.check`.  Each returns `text` itself when it is
 * accepted, else null; `position` is not used.  A leading '_' is first turned
 * into '-' in place, since a value word cannot begin with '-' (so "_5" is
 * stored as "-5").  White space before and after the number is allowed.
 *   cl_int:    a decimal integer in the range of `long`;
 *   cl_real:   a floating-point number in the range of `double` (as strtod
 *              reads it in the C locale; numbers too small for a double
 *              count as 0);
 *   cl_notype: any text, unchanged (no '_' replacement).
 */
char *cl_int(char *text, int position);
char *cl_real(char *text, int position);
char *cl_notype(char *text, int position);

#ifdef __cplusplus
}
#endif

#endif
