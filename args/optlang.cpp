// optlang: command-line options with abbreviations, value checks and a restriction language
#include "args/optlang.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "args/optlang_testing.h"
#include "core/lasterror.h"
#include "core/textread_private.h"

namespace {

// ---------------------------------------------------------------------------
// Module state: the option table and the parsed arguments

// One parsed option.  `values` is null while the option is not given, the
// given-mark for a given flag, otherwise an array of `capacity` slots (grown on
// demand, never beyond the option's max) whose first `count` hold own copies.
struct arg_entry {
    char *name;
    int count;
    char **values;
    int capacity;
};

char *given_mark_cell;
char **const GIVEN_MARK = &given_mark_cell;

bool called_before = false;
bool cl_ready = false;         // cl_init succeeded: the access routines answer from args
cl_optdef *g_inits = nullptr;  // the sorted table, published once the scan succeeded
arg_entry *args = nullptr;     // entry 0: bare arguments; then the options in table order
int size = 0;
int leading_number = -1;
char cpy_arg[256];        // every word passes through here before its check
char *chk_arg = nullptr;  // the last check result

long alloc_budget = -1;  // allocations left before they fail (testing); -1: no limit

void *raw_alloc(size_t bytes) {
    if (alloc_budget == 0) return nullptr;
    if (alloc_budget > 0) --alloc_budget;
    return std::malloc(bytes ? bytes : 1);
}

void *mymalloc(size_t bytes) {
    void *p = raw_alloc(bytes);
    if (!p) {
        std::fputs("OPTLANG: malloc returned NULL\n\n", stderr);
        std::fflush(stderr);
        std::exit(EXIT_FAILURE);
    }
    return p;
}

char *copy_text(const char *text) {
    size_t n = std::strlen(text);
    char *copy = static_cast<char *>(mymalloc(n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}

bool is_given(const arg_entry &e) { return e.values != nullptr; }
bool has_array(const arg_entry &e) { return e.values && e.values != GIVEN_MARK; }

// Marks an option given: a flag with the given-mark, anything else with an
// empty value array.
void give_option(arg_entry &e, int max) {
    if (e.values) return;
    if (max == 0) {
        e.values = GIVEN_MARK;
        return;
    }
    e.capacity = std::min(max, 4);
    e.values = static_cast<char **>(mymalloc(sizeof(char *) * static_cast<size_t>(e.capacity)));
    e.count = 0;
}

// Makes room for one more value; the caller has checked count < max.
void make_room(arg_entry &e, int max) {
    if (e.count < e.capacity) return;
    int grown = e.capacity > max / 2 ? max : e.capacity * 2;
    char **values = static_cast<char **>(mymalloc(sizeof(char *) * static_cast<size_t>(grown)));
    std::memcpy(values, e.values, sizeof(char *) * static_cast<size_t>(e.count));
    std::free(e.values);
    e.values = values;
    e.capacity = grown;
}

void insert_value(arg_entry &e, int max, int index, const char *text) {
    make_room(e, max);
    std::memmove(e.values + index + 1, e.values + index, sizeof(char *) * static_cast<size_t>(e.count - index));
    e.values[index] = copy_text(text);
    ++e.count;
}

void release_option(arg_entry &e) {
    if (has_array(e)) {
        for (int i = 0; i < e.count; ++i) std::free(e.values[i]);
        std::free(e.values);
    }
    e.values = nullptr;
    e.count = 0;
    e.capacity = 0;
}

// ---------------------------------------------------------------------------
// Restriction language: values, cursor, error state

struct ev_value {
    int type;  // 0: integer (truth values are 0 and 1); 1: text
    int num;
    char *text;  // owned by the evaluation's text pool
};
enum { VALUE_INT = 0, VALUE_TEXT = 1 };

ev_value valuezero, valueone;

const char *cl_ev_str = "";
long cl_ev_n = 0;
long cl_ev_len = 0;
int cl_ev_err = 0;
int cl_ev_arg = -1;

// Error codes only tell failures apart for debugging; callers treat all alike.
enum {
    EV_SYNTAX = 1,  // a character that no form allows at this place
    EV_TYPE,        // an operand or result of the wrong type
    EV_NAME,        // an option or variable name that does not exist or is too long
    EV_INDEX,       // an index outside an option's values, or an option not given
    EV_DIVZERO,     // division or remainder by zero
    EV_VARIABLES,   // all variable slots used
    EV_DEPTH,       // nesting deeper than MAX_NESTING
    EV_LIMIT,       // an option edit beyond the option's max
};

constexpr int NAME_MAX_CHARS = 200;  // longest option or variable name
constexpr int TEXT_MAX_CHARS = 200;  // longest text literal
constexpr int MAX_VARIABLES = 200;
constexpr int MAX_NESTING = 100;  // keeps the recursive descent well inside the stack

enum { CURSOR_START, CURSOR_CHAR, CURSOR_PEEK, CURSOR_ADVANCE, CURSOR_TELL, CURSOR_SEEK };

// The only access to the text under evaluation.  Positions never pass the
// terminator, and characters beyond it read as 0.
long input_dispatch(int op, const char *text, long k) {
    switch (op) {
        case CURSOR_START:
            cl_ev_str = text ? text : "";
            cl_ev_n = 0;
            cl_ev_len = static_cast<long>(std::strlen(cl_ev_str));
            return 0;
        case CURSOR_CHAR: return cl_ev_n < cl_ev_len ? static_cast<unsigned char>(cl_ev_str[cl_ev_n]) : 0;
        case CURSOR_PEEK:
            return k >= 0 && k < cl_ev_len - cl_ev_n ? static_cast<unsigned char>(cl_ev_str[cl_ev_n + k]) : 0;
        case CURSOR_ADVANCE: cl_ev_n += std::clamp(k, 0L, cl_ev_len - cl_ev_n); return 0;
        case CURSOR_TELL: return cl_ev_n;
        case CURSOR_SEEK: cl_ev_n = std::clamp(k, 0L, cl_ev_len); return 0;
    }
    return 0;
}

int cur() { return static_cast<int>(input_dispatch(CURSOR_CHAR, nullptr, 0)); }
int peek(long k) { return static_cast<int>(input_dispatch(CURSOR_PEEK, nullptr, k)); }
void advance(long k) { input_dispatch(CURSOR_ADVANCE, nullptr, k); }
long tell() { return input_dispatch(CURSOR_TELL, nullptr, 0); }
void seek(long position) { input_dispatch(CURSOR_SEEK, nullptr, position); }

// Characters are classified as in the C locale, whatever locale the program
// has set, so that setlocale never changes how options and restrictions read.
using greylib::cIsAlnum;
using greylib::cIsAlpha;
using greylib::cIsDigit;
using greylib::cIsSpace;

void skipspace() {
    while (cIsSpace(cur())) advance(1);
}

ev_value fail(int code) {
    if (!cl_ev_err) cl_ev_err = code;
    return valuezero;
}
int fail_status(int code) {
    fail(code);
    return 1;
}

ev_value int_value(int n) { return ev_value{VALUE_INT, n, nullptr}; }
ev_value text_value(char *t) { return ev_value{VALUE_TEXT, 0, t}; }
bool both_int(const ev_value &a, const ev_value &b) { return a.type == VALUE_INT && b.type == VALUE_INT; }
int wrap(uint32_t n) { return static_cast<int>(n); }  // modular since C++20

// Every text made during an evaluation lives in this pool until the evaluation
// ends, so no text value ever aliases storage that args holds.  Each text is
// used by exactly one consumer (values are passed on, never shared), which
// lets "." append to its left operand in place and release its right one:
// a chain of n joins then costs time and memory linear in its result.
struct PoolNode {
    PoolNode *prev, *next;
    size_t length;    // characters held, without the terminator
    size_t capacity;  // characters that fit, without the terminator
};
PoolNode *text_pool = nullptr;
size_t pool_bytes = 0;       // held by live texts
size_t pool_peak_bytes = 0;  // the most held at once since the last reset

PoolNode *node_of(char *text) { return reinterpret_cast<PoolNode *>(text) - 1; }
char *text_of(PoolNode *node) { return reinterpret_cast<char *>(node + 1); }

void count_bytes(size_t added, size_t removed) {
    pool_bytes = pool_bytes + added - removed;
    pool_peak_bytes = std::max(pool_peak_bytes, pool_bytes);
}

// Room for a text of n characters and its terminator.
char *pool_alloc(size_t n) {
    auto *node = static_cast<PoolNode *>(mymalloc(sizeof(PoolNode) + n + 1));
    node->prev = nullptr;
    node->next = text_pool;
    node->length = n;
    node->capacity = n;
    if (text_pool) text_pool->prev = node;
    text_pool = node;
    count_bytes(sizeof(PoolNode) + n + 1, 0);
    char *t = text_of(node);
    t[n] = '\0';
    return t;
}
// A copy of the first n characters of text.
char *pool_text(const char *text, size_t n) {
    char *t = pool_alloc(n);
    std::memcpy(t, text, n);
    return t;
}
char *pool_copy(const char *text) { return pool_text(text, std::strlen(text)); }

void unlink_node(PoolNode *node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        text_pool = node->next;
    if (node->next) node->next->prev = node->prev;
}

// Releases one text before the evaluation ends.
void pool_release(char *text) {
    PoolNode *node = node_of(text);
    unlink_node(node);
    count_bytes(0, sizeof(PoolNode) + node->capacity + 1);
    std::free(node);
}

// Appends `tail` to the pool text `text`, growing it geometrically; returns
// the text's (possibly new) address.
char *pool_append(char *text, const char *tail, size_t n) {
    PoolNode *node = node_of(text);
    size_t length = node->length;
    if (length + n > node->capacity) {
        size_t capacity = std::max(length + n, 2 * node->capacity);
        auto *grown = static_cast<PoolNode *>(mymalloc(sizeof(PoolNode) + capacity + 1));
        std::memcpy(grown, node, sizeof(PoolNode) + length + 1);
        grown->capacity = capacity;
        if (grown->prev)
            grown->prev->next = grown;
        else
            text_pool = grown;
        if (grown->next) grown->next->prev = grown;
        count_bytes(sizeof(PoolNode) + capacity + 1, 0);  // both are held for a moment
        count_bytes(0, sizeof(PoolNode) + node->capacity + 1);
        std::free(node);
        node = grown;
    }
    std::memcpy(text_of(node) + length, tail, n);
    node->length = length + n;
    text_of(node)[length + n] = '\0';
    return text_of(node);
}

void release_pool() {
    while (text_pool) {
        PoolNode *next = text_pool->next;
        std::free(text_pool);
        text_pool = next;
    }
    pool_bytes = 0;
}

int ev_depth = 0;
struct NestingGuard {
    NestingGuard() { ++ev_depth; }
    ~NestingGuard() { --ev_depth; }
    bool too_deep() const { return ev_depth > MAX_NESTING; }
};

// ---------------------------------------------------------------------------
// Names and option queries

using NameBuffer = char[NAME_MAX_CHARS + 1];

// Appends the current character to a name; fails when the name is full.
bool take_name_char(NameBuffer buffer, int &n) {
    if (n == NAME_MAX_CHARS) return false;
    buffer[n++] = static_cast<char>(cur());
    advance(1);
    return true;
}

// A plain name (a letter, then letters, digits and dots) or a quoted one
// ('name', blanks allowed inside the quotes around the name).
int getoptname(NameBuffer buffer) {
    int n = 0;
    if (cIsAlpha(cur())) {
        while (cIsAlnum(cur()) || cur() == '.')
            if (!take_name_char(buffer, n)) return fail_status(EV_NAME);
    } else if (cur() == '\'') {
        advance(1);
        skipspace();
        while (cur() && !cIsSpace(cur()) && cur() != '\'')
            if (!take_name_char(buffer, n)) return fail_status(EV_NAME);
        skipspace();
        if (cur() != '\'') return fail_status(EV_SYNTAX);
        advance(1);
    } else {
        return fail_status(EV_SYNTAX);
    }
    buffer[n] = '\0';
    return 0;
}

// "_" followed by letters, digits and "_".
int getvarname(NameBuffer buffer) {
    if (cur() != '_') return fail_status(EV_SYNTAX);
    int n = 0;
    while (cIsAlnum(cur()) || cur() == '_')
        if (!take_name_char(buffer, n)) return fail_status(EV_NAME);
    buffer[n] = '\0';
    return 0;
}

// The args index of an option named in a restriction; UNNAMED is entry 0.
int find_option(const char *name) {
    if (!g_inits || !args) return -1;
    if (std::strcmp(name, "UNNAMED") == 0) return 0;
    for (int i = 1; i < size; ++i)
        if (std::strcmp(args[i].name, name) == 0) return i;
    return -1;
}

int getspecified(const char *name, ev_value *value) {
    int i = find_option(name);
    if (i < 0) return fail_status(EV_NAME);
    if (i == 0)
        *value = int_value(args[0].count >= g_inits[0].min);
    else
        *value = int_value(is_given(args[i]));
    return 0;
}

int getvalue(const char *name, ev_value *value) {
    int i = find_option(name);
    if (i < 0) return fail_status(EV_NAME);
    *value = int_value(i == 0 || is_given(args[i]) ? args[i].count : -1);
    return 0;
}

// ---------------------------------------------------------------------------
// Variables

struct variable {
    char *name;
    ev_value value;  // only loop indexes are ever stored, so never a pool text
};
variable varlist[MAX_VARIABLES];
int numvars = 0;

enum { VAR_READ = 0, VAR_WRITE = 1, VAR_CREATE = 3 };

int vardispatch(int op, const char *name, ev_value *value) {
    if (op == VAR_CREATE) {
        if (numvars == MAX_VARIABLES) return fail_status(EV_VARIABLES);
        varlist[numvars].name = copy_text(name);
        varlist[numvars].value = int_value(0);
        ++numvars;
        return 0;
    }
    for (int i = numvars - 1; i >= 0; --i) {
        if (std::strcmp(varlist[i].name, name) != 0) continue;
        if (op == VAR_READ)
            *value = varlist[i].value;
        else
            varlist[i].value = *value;
        return 0;
    }
    return fail_status(EV_NAME);
}

void store_index(const char *variable_name, int index) {
    ev_value v = int_value(index);
    vardispatch(VAR_WRITE, variable_name, &v);
}

// ---------------------------------------------------------------------------
// Grammar, lowest precedence first

ev_value eval_expr();
ev_value eval_unary();
ev_value eval_if();
ev_value eval_for(int reverse);
ev_value eval_statms();
ev_value eval_delopt();
ev_value eval_addopt();

#define RETURN_IF_FAILED                 \
    do {                                 \
        if (cl_ev_err) return valuezero; \
    } while (0)

// Requires `c` at the cursor and steps over it.
bool expect(int c) {
    if (cur() != c) return false;
    advance(1);
    return true;
}

ev_value eval_semi() {
    ev_value v = eval_expr();
    RETURN_IF_FAILED;
    skipspace();
    if (cur() != ';') return v;
    bool all_true = true;
    for (;;) {
        if (v.type != VALUE_INT) return fail(EV_TYPE);
        all_true = all_true && v.num != 0;
        skipspace();
        if (cur() != ';') return int_value(all_true);
        advance(1);  // the next statement starts right after the ';'
        v = eval_expr();
        RETURN_IF_FAILED;
    }
}

bool at_keyword(const char *word) {
    for (long i = 0; word[i]; ++i)
        if (peek(i) != static_cast<unsigned char>(word[i])) return false;
    return true;
}

ev_value eval_impl();

// Keywords are recognised where the statement starts, without skipping blanks.
ev_value eval_expr() {
    NestingGuard guard;
    if (guard.too_deep()) return fail(EV_DEPTH);
    if (at_keyword("if")) return eval_if();
    if (at_keyword("for")) return eval_for(0);
    if (at_keyword("rof")) return eval_for(1);
    return eval_impl();
}

ev_value eval_or();
ev_value eval_xor();
ev_value eval_and();
ev_value eval_equal();
ev_value eval_compare();
ev_value eval_as();
ev_value eval_mdr();

// The operator at the cursor: its character (0 when there is none) and length.
struct Operator {
    int symbol;
    int length;
};
constexpr Operator NO_OPERATOR{0, 0};

// One left-associative level of infix operators: `next` reads an operand,
// `find` recognises the operator at the cursor, `apply` combines two operands
// (failing on wrong types).
template <class Next, class Find, class Apply>
ev_value binary_level(Next next, Find find, Apply apply) {
    ev_value left = next();
    for (;;) {
        RETURN_IF_FAILED;
        skipspace();
        Operator op = find();
        if (!op.symbol) return left;
        advance(op.length);
        ev_value right = next();
        RETURN_IF_FAILED;
        left = apply(op.symbol, left, right);
    }
}

// An operator that takes two integers and gives an integer.
template <class F>
auto on_integers(F f) {
    return [f](int op, const ev_value &left, const ev_value &right) {
        return both_int(left, right) ? int_value(f(op, left.num, right.num)) : fail(EV_TYPE);
    };
}

// An operator on two integers or two texts, decided by their order: `f`
// receives a sign, negative, zero or positive as left is below, equal to or
// above right (texts in the standard string order).
template <class F>
auto on_ordered(F f) {
    return [f](int op, const ev_value &left, const ev_value &right) {
        if (left.type != right.type) return fail(EV_TYPE);
        int sign = left.type == VALUE_INT ? (left.num > right.num) - (left.num < right.num)
                                          : std::strcmp(left.text, right.text);
        return int_value(f(op, sign));
    };
}

Operator single_char(int c) { return cur() == c ? Operator{c, 1} : NO_OPERATOR; }
Operator two_chars(int c, int d, int symbol) { return cur() == c && peek(1) == d ? Operator{symbol, 2} : NO_OPERATOR; }
// "|" or "||", "&" or "&&"
Operator single_or_double(int c) { return cur() == c ? Operator{c, peek(1) == c ? 2 : 1} : NO_OPERATOR; }

ev_value eval_impl() {
    return binary_level(
        eval_or, [] { return two_chars('=', '>', '='); }, on_integers([](int, int a, int b) { return !a || b; }));
}

ev_value eval_or() {
    return binary_level(
        eval_xor, [] { return single_or_double('|'); }, on_integers([](int, int a, int b) { return a || b; }));
}

ev_value eval_xor() {
    return binary_level(
        eval_and, [] { return single_char('^'); }, on_integers([](int, int a, int b) { return (a != 0) != (b != 0); }));
}

ev_value eval_and() {
    return binary_level(
        eval_equal, [] { return single_or_double('&'); }, on_integers([](int, int a, int b) { return a && b; }));
}

ev_value eval_equal() {
    enum { EQ = 'e', NE = 'n' };
    auto find = [] {
        Operator op = two_chars('=', '=', EQ);
        return op.symbol ? op : two_chars('!', '=', NE);
    };
    return binary_level(eval_compare, find, on_ordered([](int op, int sign) { return (sign == 0) == (op == EQ); }));
}

// ">=" and "<=" are recognised before ">" and "<".
ev_value eval_compare() {
    enum { GE = 'g', LE = 'l', GT = '>', LT = '<' };
    auto find = [] {
        if (cur() == '>') return peek(1) == '=' ? Operator{GE, 2} : Operator{GT, 1};
        if (cur() == '<') return peek(1) == '=' ? Operator{LE, 2} : Operator{LT, 1};
        return NO_OPERATOR;
    };
    return binary_level(eval_as, find, on_ordered([](int op, int sign) {
                            return op == GE ? sign >= 0 : op == LE ? sign <= 0 : op == GT ? sign > 0 : sign < 0;
                        }));
}

// "+" and "-" wrap around in 32 bits.
ev_value eval_as() {
    auto find = [] { return cur() == '+' || cur() == '-' ? Operator{cur(), 1} : NO_OPERATOR; };
    return binary_level(eval_mdr, find, on_integers([](int op, int a, int b) {
                            uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
                            return wrap(op == '+' ? ua + ub : ua - ub);
                        }));
}

// Both operands are texts of this evaluation that nothing else refers to: the
// right one is appended to the left one in place and then released.
ev_value concatenate(const ev_value &left, const ev_value &right) {
    if (left.type != VALUE_TEXT || right.type != VALUE_TEXT) return fail(EV_TYPE);
    char *joined = pool_append(left.text, right.text, node_of(right.text)->length);
    pool_release(right.text);
    return text_value(joined);
}

// "*" wraps around in 32 bits; "/" truncates toward zero and "%" takes the
// dividend's sign; "." joins two texts.
ev_value eval_mdr() {
    auto find = [] {
        int c = cur();
        return c == '*' || c == '/' || c == '%' || c == '.' ? Operator{c, 1} : NO_OPERATOR;
    };
    auto arithmetic = on_integers([](int op, int a, int b) {
        if (op == '*') return wrap(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
        if (a == INT_MIN && b == -1) return op == '/' ? INT_MIN : 0;  // the quotient wraps
        return op == '/' ? a / b : a % b;
    });
    auto apply = [&](int op, const ev_value &left, const ev_value &right) {
        if (op == '.') return concatenate(left, right);
        if (op != '*' && right.type == VALUE_INT && right.num == 0) return fail(EV_DIVZERO);
        return arithmetic(op, left, right);
    };
    return binary_level(eval_unary, find, apply);
}

ev_value eval_text_literal() {
    char text[TEXT_MAX_CHARS];
    int n = 0;
    advance(1);
    while (cur() != '"') {
        if (cur() == 0 || n == TEXT_MAX_CHARS) return fail(EV_SYNTAX);
        text[n++] = static_cast<char>(cur());
        advance(1);
    }
    advance(1);
    return text_value(pool_text(text, static_cast<size_t>(n)));
}

ev_value eval_number() {
    int c = cur();
    const uint32_t n = greylib::readDigitsWrapping(c, [] {
        advance(1);
        return cur();
    });
    return int_value(wrap(n));
}

// A statement of the wanted type, then blanks and `closer`, which is stepped
// over: the parts of "[index]" and "[text:index]".
bool eval_operand(int type, int closer, ev_value *out) {
    *out = eval_expr();
    if (cl_ev_err) return false;
    if (out->type != type) {
        fail(EV_TYPE);
        return false;
    }
    skipspace();
    if (!expect(closer)) {
        fail(EV_SYNTAX);
        return false;
    }
    return true;
}

// name "[" index "]": the value at that index, as a new text.
ev_value eval_indexed(const char *name) {
    advance(1);
    ev_value index;
    if (!eval_operand(VALUE_INT, ']', &index)) return valuezero;
    int i = find_option(name);
    if (i < 0) return fail(EV_NAME);
    if (!has_array(args[i]) || index.num < 0 || index.num >= args[i].count) return fail(EV_INDEX);
    return text_value(pool_copy(args[i].values[index.num]));
}

ev_value eval_primary() {
    int c = cur();
    ev_value v = valuezero;
    NameBuffer name;
    if (c == '?') {
        advance(1);
        return int_value(cl_ev_arg);
    }
    if (c == '(') {
        advance(1);
        v = eval_expr();
        RETURN_IF_FAILED;
        skipspace();
        return expect(')') ? v : fail(EV_SYNTAX);
    }
    if (cIsDigit(c)) return eval_number();
    if (c == '"') return eval_text_literal();
    if (c == '#') {
        advance(1);
        if (getoptname(name) || getvalue(name, &v)) return valuezero;
        return v;
    }
    if (c == '$') return eval_delopt();
    if (c == '@') return eval_addopt();
    if (c == '_') {
        if (getvarname(name) || vardispatch(VAR_READ, name, &v)) return valuezero;
        return v;
    }
    if (getoptname(name)) return valuezero;
    long after_name = tell();
    skipspace();
    if (cur() == '[') return eval_indexed(name);
    seek(after_name);
    if (getspecified(name, &v)) return valuezero;
    return v;
}

// "!" and "~" are both logical negation; "!=" is left to the equality level.
ev_value eval_unary() {
    skipspace();
    int op = cur();
    bool prefix = (op == '!' && peek(1) != '=') || op == '~' || op == '-';
    if (!prefix) return eval_primary();
    NestingGuard guard;
    if (guard.too_deep()) return fail(EV_DEPTH);
    advance(1);
    ev_value v = eval_unary();
    RETURN_IF_FAILED;
    if (v.type != VALUE_INT) return fail(EV_TYPE);
    if (op == '-') return int_value(wrap(0u - static_cast<uint32_t>(v.num)));
    return int_value(!v.num);
}

// ---------------------------------------------------------------------------
// Statements, blocks and option edits

// Passes over a block without evaluating it, from just after its "{" to just
// after the matching "}".  Quotes are not recognised.
bool skip_braces() {
    for (int depth = 1; depth > 0;) {
        int c = cur();
        if (c == 0) return false;
        advance(1);
        if (c == '{') ++depth;
        if (c == '}') --depth;
    }
    return true;
}

// The statements of a block up to, not including, its "}"; the value is the
// last one's.  The first statement starts right after the "{"; later ones may
// be separated by any number of ";" and blanks.
ev_value eval_statms() {
    ev_value v = eval_expr();
    for (;;) {
        RETURN_IF_FAILED;
        skipspace();
        if (cur() == ';') {
            advance(1);
            continue;
        }
        if (cur() == '}') return v;
        v = eval_expr();
    }
}

// "{" block "}", with the cursor at the "{"
ev_value eval_braced_block() {
    if (!expect('{')) return fail(EV_SYNTAX);
    ev_value v = eval_statms();
    RETURN_IF_FAILED;
    skipspace();
    return expect('}') ? v : fail(EV_SYNTAX);
}

bool at_else() {
    if (!at_keyword("else")) return false;
    advance(4);
    skipspace();
    return true;
}

// if "(" statement ")" "{" block "}" [else "{" block "}"]; a false condition
// without an else gives 1.
ev_value eval_if() {
    advance(2);
    skipspace();
    if (!expect('(')) return fail(EV_SYNTAX);
    ev_value condition = eval_expr();
    RETURN_IF_FAILED;
    skipspace();
    if (!expect(')')) return fail(EV_SYNTAX);
    if (condition.type != VALUE_INT) return fail(EV_TYPE);
    skipspace();
    if (cur() != '{') return fail(EV_SYNTAX);
    if (condition.num) {
        ev_value v = eval_braced_block();
        RETURN_IF_FAILED;
        skipspace();
        if (at_else() && !(expect('{') && skip_braces())) return fail(EV_SYNTAX);
        return v;
    }
    advance(1);
    if (!skip_braces()) return fail(EV_SYNTAX);
    skipspace();
    if (!at_else()) return valueone;
    return eval_braced_block();
}

// for|rof "(" option ":" variable ")" "{" block "}": the block once per value
// of the option, the variable holding the index (counting down for "rof").
// The count is read afresh before every pass, so edits in the body count.
ev_value eval_for(int reverse) {
    advance(3);
    skipspace();
    if (!expect('(')) return fail(EV_SYNTAX);
    NameBuffer option_name, variable_name;
    if (getoptname(option_name)) return valuezero;
    skipspace();
    if (!expect(':')) return fail(EV_SYNTAX);
    if (getvarname(variable_name)) return valuezero;
    skipspace();
    if (!expect(')')) return fail(EV_SYNTAX);
    skipspace();
    if (!expect('{')) return fail(EV_SYNTAX);
    long body = tell();
    ev_value v = valueone;
    if (vardispatch(VAR_CREATE, variable_name, &v)) return valuezero;
    int i = find_option(option_name);
    if (i < 0) return fail(EV_NAME);
    if (!is_given(args[i])) return fail(EV_INDEX);
    if (args[i].count == 0) return skip_braces() ? valueone : fail(EV_SYNTAX);
    int step = reverse ? -1 : 1;
    int index = reverse ? args[i].count - 1 : 0;
    store_index(variable_name, index);
    while (index >= 0 && index < args[i].count) {
        seek(body);
        v = eval_statms();
        RETURN_IF_FAILED;
        skipspace();
        if (!expect('}')) return fail(EV_SYNTAX);
        index += step;
        store_index(variable_name, index);
    }
    return v;
}

// The option's max; entry 0 has the limits of the terminating table entry,
// which sorts to the front.
int option_max(int i) { return g_inits[i].max; }

// "$" name: forget the option.  "$" name "[" index "]": remove one value and
// give it as the result.
ev_value eval_delopt() {
    advance(1);
    NameBuffer name;
    if (getoptname(name)) return valuezero;
    skipspace();
    if (!expect('[')) {
        int i = find_option(name);
        if (i < 0) return fail(EV_NAME);
        release_option(args[i]);
        return valueone;
    }
    ev_value index;
    if (!eval_operand(VALUE_INT, ']', &index)) return valuezero;
    if (index.num < 0) return fail(EV_INDEX);
    int i = find_option(name);
    if (i < 0) return fail(EV_NAME);
    arg_entry &e = args[i];
    if (index.num >= e.count) return fail(EV_INDEX);
    char *removed = e.values[index.num];
    std::memmove(e.values + index.num, e.values + index.num + 1,
                 sizeof(char *) * static_cast<size_t>(e.count - index.num - 1));
    --e.count;
    ev_value result = text_value(pool_copy(removed));
    std::free(removed);
    return result;
}

// "@" name: mark the option given.  "@" name "[" text ":" index "]": insert a
// value before the index and give it as the result.
ev_value eval_addopt() {
    advance(1);
    NameBuffer name;
    if (getoptname(name)) return valuezero;
    skipspace();
    if (!expect('[')) {
        int i = find_option(name);
        if (i < 0) return fail(EV_NAME);
        give_option(args[i], option_max(i));
        return valueone;
    }
    ev_value text, index;
    if (!eval_operand(VALUE_TEXT, ':', &text) || !eval_operand(VALUE_INT, ']', &index)) return valuezero;
    if (index.num < 0) return fail(EV_INDEX);
    int i = find_option(name);
    if (i < 0) return fail(EV_NAME);
    arg_entry &e = args[i];
    int max = option_max(i);
    if (!is_given(e)) {
        if (max == 0) return fail(EV_LIMIT);
        give_option(e, max);
    }
    if (index.num > e.count) return fail(EV_INDEX);
    if (e.count >= max) return fail(EV_LIMIT);
    insert_value(e, max, index.num, text.text);
    ev_value result = text_value(pool_copy(text.text));
    pool_release(text.text);
    return result;
}

// ---------------------------------------------------------------------------
// The option table

bool badopnam(const char *name) {
    if (!name) return false;
    if (name[0] == '\0' || name[0] == '.') return true;
    const char *dot = std::strchr(name, '.');
    return dot && std::strchr(dot + 1, '.');
}

size_t opnamlen(const char *name) {
    const char *dot = std::strchr(name, '.');
    return dot ? static_cast<size_t>(dot - name) : std::strlen(name);
}

// Compares two names as if their dots were absent.
int opnamcmp(const char *a, const char *b) {
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    while (*a && *a == *b) {
        ++a;
        ++b;
        if (*a == '.') ++a;
        if (*b == '.') ++b;
    }
    return static_cast<signed char>(*a) - static_cast<signed char>(*b);
}

// The terminating entry first, then longer mandatory parts first, then by name.
int cmp(const cl_optdef &a, const cl_optdef &b) {
    if (!a.name || !b.name) return opnamcmp(a.name, b.name);
    size_t la = opnamlen(a.name), lb = opnamlen(b.name);
    if (la != lb) return la > lb ? -1 : 1;
    return opnamcmp(a.name, b.name);
}

// Whether `word` starts with the option `name` or an abbreviation of it that
// keeps at least the part before the dot; `used` gets the characters matched.
bool opnammatch(const char *name, const char *word, size_t *used) {
    size_t n = 0, w = 0;
    bool mandatory_done = false;
    while (name[n] && word[w] && name[n] == word[w]) {
        ++n;
        ++w;
        if (name[n] == '.') {
            ++n;
            mandatory_done = true;
        }
    }
    *used = w;
    return name[n] == '\0' || mandatory_done;
}

const char *program_name = "";
const char *usage_format = nullptr;

int usage_fail() {
    if (usage_format)
        std::fprintf(stderr, usage_format, program_name);
    else
        std::fprintf(stderr, "%s: no usage specified", program_name);
    std::fflush(stderr);
    return 1;
}

// ---------------------------------------------------------------------------
// Why cl_init failed, in one line for the program's user

std::string reason;                          // "" while nothing failed
std::vector<std::string> restriction_words;  // from cl_explain; "" where none was given

// A word of the command line as it may appear in a reason: at most 64
// characters, control characters shown as '?', so a hostile argument cannot
// stretch the line or move the terminal's cursor.
std::string shown(const char *word) {
    std::string s;
    for (const char *p = word; *p; ++p) {
        if (s.size() == 64) return s + "...";
        unsigned char c = static_cast<unsigned char>(*p);
        s += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    return s;
}

// An option as the user may type it in full: "-" and its name without the dot.
std::string long_name(const char *name) {
    std::string s = "-";
    for (const char *p = name; *p; ++p)
        if (*p != '.') s += *p;
    return s;
}

std::string plural(int n, const char *one, const char *many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

void set_reason(std::string text) { reason = std::move(text); }

// A program's mistake in its own table: printed as the module's message and
// kept, without its prefix and line break, as the reason.
int program_error(const char *format, const char *name) {
    char line[512];
    std::snprintf(line, sizeof line, format, name ? name : "(null)");
    std::fputs(line, stderr);
    std::string text = line;
    if (text.rfind("OPTLANG: ", 0) == 0) text.erase(0, 9);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    set_reason(text);
    greySetError("%s", reason.c_str());
    return 1;
}

// A command line that does not fit: the usage text, with the reason kept.
int refused_command_line() {
    greySetError("%s", reason.c_str());
    return usage_fail();
}

// Why a check refused a word: the library's own checks say what they wanted.
std::string refusal(cl_check check, const char *word) {
    std::string text = word;
    if (!text.empty() && text[0] == '_') text[0] = '-';
    errno = 0;
    char *end = nullptr;
    if (check == cl_int) {
        greylib::cStrtol(text.c_str(), &end, 10);
        return end != text.c_str() && errno == ERANGE ? "out of range" : "not an integer";
    }
    if (check == cl_real) {
        greylib::cStrtod(text.c_str(), &end);
        return end != text.c_str() && errno == ERANGE ? "out of range" : "not a number";
    }
    return "not accepted";
}

// Edit distance counting insertions, deletions, substitutions and swaps of
// neighbours as one step each.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The declared option nearest to an unknown one, as "-name", or "" when no
// option keeps even one character of it in place (fewer edits than its
// length).  Ties go to the option that sorts first.
std::string nearest_option(const cl_optdef *table, const char *unknown, size_t *distance = nullptr) {
    std::string typed = std::string(unknown).substr(0, 64);
    std::string best;
    size_t best_distance = SIZE_MAX;
    for (int i = 1; i < size; ++i) {
        std::string name = long_name(table[i].name).substr(1);
        size_t d = edit_distance(typed, name);
        if (d < name.size() && d < best_distance) {
            best_distance = d;
            best = "-" + name;
        }
    }
    if (distance) *distance = best_distance;
    return best;
}

// The tokens of a short restriction for matching its shape: option names
// (plain or quoted, given as "N" followed by the name) and the operators
// "=>", "&", "|", "^", "!", "(", ")" ("&&", "||" and "~" are read as "&", "|"
// and "!").  False for anything else.
bool shape_tokens(const char *text, std::vector<std::string> *tokens) {
    for (const char *p = text; *p;) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (cIsSpace(c)) {
            ++p;
        } else if (cIsAlpha(c)) {
            const char *start = p;
            while (cIsAlnum(static_cast<unsigned char>(*p)) || *p == '.') ++p;
            tokens->emplace_back("N").append(start, p);
        } else if (c == '\'') {
            ++p;
            while (cIsSpace(static_cast<unsigned char>(*p))) ++p;
            const char *start = p;
            while (*p && *p != '\'' && !cIsSpace(static_cast<unsigned char>(*p))) ++p;
            std::string name(start, p);
            while (cIsSpace(static_cast<unsigned char>(*p))) ++p;
            if (*p != '\'' || name.empty()) return false;
            ++p;
            tokens->emplace_back("N").append(name);
        } else if (p[0] == '=' && p[1] == '>') {
            tokens->push_back("=>");
            p += 2;
        } else if (c == '&' || c == '|') {
            tokens->push_back(std::string(1, char(c)));
            p += p[1] == char(c) ? 2 : 1;
        } else if (std::strchr("^!~()", c)) {
            tokens->push_back(c == '~' ? "!" : std::string(1, char(c)));
            ++p;
        } else {
            return false;
        }
    }
    return true;
}

// A restriction's meaning in words, for the simple shapes programs write most
// ("a => b", "!(a & b)", "a => !b", "a ^ b", "a | b") of two declared
// options; "" for any other text.
std::string restriction_in_words(const char *text) {
    std::vector<std::string> t;
    if (std::strlen(text) > 512 || !shape_tokens(text, &t)) return "";
    // The shape with names replaced by "N", and the names in order.
    std::string shape;
    std::vector<std::string> names;
    for (const std::string &token : t) {
        if (!shape.empty()) shape += ' ';
        if (token[0] == 'N') {
            shape += 'N';
            names.push_back(token.substr(1));
        } else {
            shape += token;
        }
    }
    if (names.size() != 2) return "";
    auto option = [](const std::string &name) -> std::string {
        int i = name == "UNNAMED" ? -1 : find_option(name.c_str());
        return i > 0 ? long_name(args[i].name) : "";
    };
    const std::string a = option(names[0]), b = option(names[1]);
    if (a.empty() || b.empty()) return "";
    if (shape == "N => N") return a + " needs " + b;
    if (shape == "! ( N & N )" || shape == "N => ! N") return a + " and " + b + " cannot be given together";
    if (shape == "N ^ N") return "give exactly one of " + a + " and " + b;
    if (shape == "N | N") return "give " + a + " or " + b;
    return "";
}

// Passes the word through the check buffer; null when the check rejects it.
const char *checked_value(const cl_optdef &def, const char *word, int position) {
    size_t n = strnlen(word, sizeof cpy_arg - 1);
    std::memcpy(cpy_arg, word, n);
    cpy_arg[n] = '\0';
    chk_arg = def.check(cpy_arg, position);
    return chk_arg;
}

// Steps 3 to 6 of table preparation: names, sorting, limits, duplicates.
int prepare_table(cl_optdef *table) {
    int named = 0;
    for (; table[named].name; ++named)
        if (badopnam(table[named].name))
            return program_error("OPTLANG: bad option name found: %s\n", table[named].name);
    size = named + 1;
    args = static_cast<arg_entry *>(mymalloc(sizeof(arg_entry) * static_cast<size_t>(size)));
    for (int i = 0; i < size; ++i) args[i] = arg_entry{nullptr, 0, nullptr, 0};
    std::stable_sort(table, table + size, [](const cl_optdef &a, const cl_optdef &b) { return cmp(a, b) < 0; });
    for (int i = 0; i < size; ++i) {
        cl_optdef &def = table[i];
        if (!def.name) def.type = CL_SEPARATE;
        if (def.min < 0 || def.min > def.max) return program_error("OPTLANG: a min > a max or < 0 !\n", "");
        if (def.max == 0) def.type = CL_SEPARATE;
        if (def.type > CL_JOINED) return program_error("OPTLANG: bad option type for %s\n", def.name);
        if (!def.check) def.check = cl_notype;
        if (def.type == CL_JOINED && def.min == 0)
            return program_error("OPTLANG: min args must be > 0 for type 2 option %s\n", def.name);
        args[i].name = def.name ? copy_text(def.name) : nullptr;
    }
    for (int i = 1; i + 1 < size; ++i)
        if (opnamcmp(table[i].name, table[i + 1].name) == 0)
            return program_error("OPTLANG: option -%s duplicated in initializer\n", table[i].name);
    return 0;
}

// "#" digits [blanks] as the first word sets the leading number.
int read_leading_number(const char *word) {
    const char *p = word + 1;
    int c = static_cast<unsigned char>(*p);
    const uint32_t n = greylib::readDigitsWrapping(c, [&p] { return static_cast<unsigned char>(*++p); });
    while (cIsSpace(static_cast<unsigned char>(*p))) ++p;
    return *p ? -1 : wrap(n);
}

struct Scanner {
    int argc;
    char *const *argv;
    const cl_optdef *table;
    int grouping;
    int next;  // the next unread word

    bool words_left() const { return next < argc; }
    bool at_option_word() const { return argv[next][0] == '-'; }

    bool refuse(std::string why) {
        set_reason(std::move(why));
        return false;
    }

    // The bare words up to the next option word.
    bool take_bare_words() {
        arg_entry &bare = args[0];
        const cl_optdef &limits = table[0];
        for (; words_left() && !at_option_word(); ++next) {
            const char *word = argv[next];
            if (bare.count >= limits.max) {
                if (limits.max == 0) return refuse("unexpected argument " + shown(word) + ": the program takes none");
                return refuse("too many arguments at " + shown(word) + ": at most " + std::to_string(limits.max));
            }
            const char *value = checked_value(limits, word, bare.count + 1);
            if (!value) return refuse("invalid argument " + shown(word) + ": " + refusal(limits.check, word));
            give_option(bare, limits.max);
            insert_value(bare, limits.max, bare.count, value);
        }
        return true;
    }

    // Separate values: the following words, while they are accepted.
    bool take_separate_values(int option) {
        arg_entry &e = args[option];
        const cl_optdef &def = table[option];
        const char *refused = nullptr;
        for (; e.count < def.max && words_left() && !at_option_word(); ++next) {
            const char *value = checked_value(def, argv[next], e.count + 1);
            if (!value) {  // a word the check refuses is read again as a bare word
                refused = argv[next];
                break;
            }
            insert_value(e, def.max, e.count, value);
        }
        if (e.count >= def.min) return true;
        const std::string name = long_name(def.name);
        if (refused)
            return refuse("invalid value " + shown(refused) + " for " + name + ": " + refusal(def.check, refused));
        if (e.count == 0 && def.min == 1) return refuse("missing value for " + name);
        return refuse(name + " needs at least " + plural(def.min, "value", "values") + ", " + std::to_string(e.count) +
                      " given");
    }

    int match(const char *rest, size_t *used) const {
        for (int i = 1; i < size; ++i)
            if (opnammatch(table[i].name, rest, used)) return i;
        return -1;
    }

    bool unknown_option(const char *word, const char *rest) {
        const char *letters = word + std::strspn(word, "-");
        if (rest != letters) {
            // A word that is a typing slip away from one option ("-nubmer")
            // is taken for that option, not for options grouped in a word.
            size_t distance = 0;
            std::string nearest = nearest_option(table, letters, &distance);
            if (!nearest.empty() && distance <= 2)
                return refuse("unknown option " + shown(word) + " (did you mean " + nearest + "?)");
        }
        std::string why =
            rest == letters ? "unknown option " + shown(word) : "unknown option -" + shown(rest) + " in " + shown(word);
        std::string nearest = nearest_option(table, rest);
        if (!nearest.empty()) why += " (did you mean " + nearest + "?)";
        return refuse(why);
    }

    // Letters after an option's name in a word that may hold one option:
    // another option, or a longer word the user meant as one option.
    bool one_option_per_word(const char *whole, const char *rest) {
        rest += std::strspn(rest, "-");
        size_t ignored = 0;
        if (!*rest || match(rest, &ignored) < 0) return unknown_option(whole, whole + std::strspn(whole, "-"));
        return refuse(shown(whole) + ": one option per word (-" + shown(rest) + " must be a word of its own)");
    }

    // The options of one word that begins with '-'.
    bool take_option_word() {
        const char *const whole = argv[next++];
        const char *word = whole;
        bool first = true;
        int took_values = 0;  // an earlier option of this word that takes values
        for (;;) {
            if (!first && grouping == CL_GROUP_NONE) return one_option_per_word(whole, word);
            while (*word == '-') ++word;
            if (!*word) return true;
            size_t used = 0;
            int option = match(word, &used);
            if (option < 0) return unknown_option(whole, word);
            word += used;
            arg_entry &e = args[option];
            const cl_optdef &def = table[option];
            const std::string name = long_name(def.name);
            // Under one option per word, letters after the name fail the word
            // whatever values follow; say so before taking them.
            if (grouping == CL_GROUP_NONE && def.type == CL_SEPARATE && *word) return one_option_per_word(whole, word);
            if (def.type == CL_SEPARATE && is_given(e)) return refuse(name + " given twice");
            if (!first && grouping == CL_GROUP_FLAGS && (def.max > 0 || took_values)) {
                const std::string valued = long_name(table[def.max > 0 ? option : took_values].name);
                return refuse(shown(whole) + ": " + valued + " takes values and must be a word of its own");
            }
            give_option(e, def.max);
            if (def.type == CL_JOINED) {
                if (!*word)
                    return refuse("missing value for " + name + " (written in the same word, as in " + name + "VALUE)");
                if (e.count == def.max) return refuse(name + " given more than " + plural(def.max, "time", "times"));
                const char *value = checked_value(def, word, e.count + 1);
                if (!value)
                    return refuse("invalid value " + shown(word) + " for " + name + ": " + refusal(def.check, word));
                insert_value(e, def.max, e.count, value);
                return true;
            }
            if (!take_separate_values(option)) return false;
            if (!*word) return true;
            first = false;
            if (def.max > 0 && !took_values) took_values = option;
        }
    }

    bool scan() {
        while (words_left()) {
            if (!take_bare_words()) return false;
            if (!words_left()) break;
            if (!take_option_word()) return false;
        }
        return true;
    }

    bool counts_fit() {
        for (int i = 1; i < size; ++i)
            if (is_given(args[i]) && args[i].count < table[i].min)
                return refuse(long_name(table[i].name) + " needs at least " + plural(table[i].min, "value", "values") +
                              ", " + std::to_string(args[i].count) + " given");
        if (args[0].count == 0 || args[0].count >= table[0].min) return true;
        return refuse("too few arguments: " + std::to_string(args[0].count) + " given, at least " +
                      std::to_string(table[0].min) + " needed");
    }
};

// The reason for a restriction whose value is 0: the program's own sentence
// when it gave one, else the restriction's meaning in words, else its text.
std::string restriction_reason(size_t index, const char *text) {
    if (index < restriction_words.size() && !restriction_words[index].empty()) return restriction_words[index];
    std::string words = restriction_in_words(text);
    if (!words.empty()) return words;
    return "the options break the rule " + shown(text);
}

}  // namespace

extern "C" {

int cl_depend_eval(const char *text, int number) {
    input_dispatch(CURSOR_START, text, 0);
    cl_ev_arg = number;
    cl_ev_err = 0;
    ev_depth = 0;
    valuezero = int_value(0);
    valueone = int_value(1);
    ev_value v = eval_semi();
    if (!cl_ev_err && v.type != VALUE_INT) fail(EV_TYPE);
    if (!cl_ev_err) {
        skipspace();
        if (cur()) fail(EV_SYNTAX);
    }
    release_pool();
    return cl_ev_err ? 0 : v.num;
}

int cl_init(int argc, char *const *argv, void * /*spare*/, cl_optdef *table, const char *const *restrictions,
            const char *usage, int grouping) {
    if (called_before) return program_error("OPTLANG: cl_init() called more than once\n", "");
    called_before = true;
    set_reason("");
    if (grouping < CL_GROUP_ANY || grouping > CL_GROUP_NONE) return program_error("OPTLANG: illegal restriction\n", "");
    // A vector from execve may be empty or hold fewer words than argc says.
    int words = 0;
    if (argv)
        while (words < argc && argv[words]) ++words;
    program_name = words > 0 ? argv[0] : "";
    usage_format = usage;

    if (prepare_table(table)) return 1;

    leading_number = -1;
    int first_word = 1;
    if (words > 1 && argv[1][0] == '#') {
        leading_number = read_leading_number(argv[1]);
        first_word = 2;
    }
    Scanner scanner{words, argv, table, grouping, first_word};
    if (!scanner.scan() || !scanner.counts_fit()) return refused_command_line();

    g_inits = table;
    cl_ev_err = 0;
    for (size_t i = 0; restrictions && restrictions[i]; ++i) {
        int value = cl_depend_eval(restrictions[i], leading_number);
        if (cl_ev_err) {
            set_reason("restriction " + std::to_string(i + 1) +
                       " of the program cannot be evaluated: " + shown(restrictions[i]));
            greySetError("%s", reason.c_str());
            return 1;
        }
        if (value == 0) {
            set_reason(restriction_reason(i, restrictions[i]));
            return refused_command_line();
        }
    }
    cl_ready = true;
    return 0;
}

}  // extern "C"

namespace {

// The args index of an option asked for by a program; 0 for null, -1 when
// there is no such option (always before a successful cl_init).
int find_declared(const char *name) {
    if (!name) return 0;
    if (!cl_ready) return -1;
    for (int i = 1; i < size; ++i)
        if (std::strcmp(args[i].name, name) == 0) return i;
    return -1;
}

const arg_entry no_entry{nullptr, 0, nullptr, 0};

const arg_entry &entry_at(int i) { return cl_ready ? args[i] : no_entry; }

}  // namespace

extern "C" {

int cl_opt(const char *name) {
    int i = find_declared(name);
    if (i < 0) {
        std::fputs("OPTLANG: bad option name passed to CL_OPT()\n", stderr);
        return 0;
    }
    return is_given(entry_at(i));
}

const char *cl_arg(const char *name, int n) {
    if (n <= 0) {
        std::fprintf(stderr, "OPTLANG: CL_ARG() passed bad number argument [%d]\n", n);
        return nullptr;
    }
    int i = find_declared(name);
    if (i < 0) {
        std::fprintf(stderr, "OPTLANG: CL_ARG() passed illegal option name [%s]\n", name);
        return nullptr;
    }
    const arg_entry &e = entry_at(i);
    if (!has_array(e) || n > e.count) return nullptr;
    return e.values[n - 1];
}

int cl_numarg(const char *name) {
    int i = find_declared(name);
    if (i < 0) {
        std::fprintf(stderr, "OPTLANG: CL_NUMARG() passed illegal option name [%s]\n", name);
        return -1;
    }
    const arg_entry &e = entry_at(i);
    if (i == 0) return e.count;
    return is_given(e) ? e.count : -1;
}

int cl_leadnum(void) { return cl_ready ? leading_number : -1; }

const char *cl_reason(void) { return reason.c_str(); }

void cl_explain(int count, const char *const *sentences) {
    restriction_words.clear();
    for (int i = 0; sentences && i < count; ++i) restriction_words.emplace_back(sentences[i] ? sentences[i] : "");
}

char *argstring(int count, char *const *texts) {
    if (!texts) count = 0;
    size_t len = 0;
    for (int i = 0; i < count; ++i) len += (texts[i] ? std::strlen(texts[i]) : 0) + 1;
    char *str = static_cast<char *>(raw_alloc((len + 1) * sizeof(char)));
    if (!str) {
        std::fprintf(stderr, "%s:%u: failed assertion `%s'\n", __FILE__, static_cast<unsigned>(__LINE__),
                     "(str = (char *) malloc((len+1)*sizeof(char))) != NULL");
        std::fflush(stderr);
        std::abort();
    }
    char *end = str;
    for (int i = 0; i < count; ++i) {
        size_t n = texts[i] ? std::strlen(texts[i]) : 0;
        std::memcpy(end, texts[i] ? texts[i] : "", n);
        end[n] = ' ';
        end += n + 1;
    }
    *end = '\0';
    return str;
}

namespace {
// Whether the rest of a converted text is white space only.
bool only_space_after(const char *end) {
    while (cIsSpace(static_cast<unsigned char>(*end))) ++end;
    return *end == '\0';
}
void underscore_to_minus(char *text) {
    if (text[0] == '_') text[0] = '-';
}
}  // namespace

char *cl_int(char *text, int /*position*/) {
    underscore_to_minus(text);
    char *end = nullptr;
    errno = 0;
    greylib::cStrtol(text, &end, 10);
    if (end == text || errno == ERANGE || !only_space_after(end)) return nullptr;
    return text;
}

char *cl_real(char *text, int /*position*/) {
    underscore_to_minus(text);
    char *end = nullptr;
    errno = 0;
    double value = greylib::cStrtod(text, &end);
    bool overflow = errno == ERANGE && std::isinf(value);
    if (end == text || overflow || !only_space_after(end)) return nullptr;
    return text;
}

char *cl_notype(char *text, int /*position*/) { return text; }

void optlangTestingReset(void) {
    if (args) {
        for (int i = 0; i < size; ++i) {
            release_option(args[i]);
            std::free(args[i].name);
        }
        std::free(args);
    }
    for (int i = 0; i < numvars; ++i) std::free(varlist[i].name);
    release_pool();
    args = nullptr;
    size = 0;
    g_inits = nullptr;
    numvars = 0;
    called_before = false;
    cl_ready = false;
    leading_number = -1;
    chk_arg = nullptr;
    cl_ev_err = 0;
    alloc_budget = -1;
    pool_peak_bytes = 0;
    reason.clear();
    restriction_words.clear();
}

void optlangTestingFailAllocations(long after) { alloc_budget = after < 0 ? -1 : after; }

int optlangTestingEvalError(void) { return cl_ev_err; }

size_t optlangTestingPeakTextBytes(void) {
    size_t peak = pool_peak_bytes;
    pool_peak_bytes = pool_bytes;
    return peak;
}

}  // extern "C"
