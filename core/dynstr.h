/* dynstr: growable NUL-terminated texts */
#ifndef GREYLIB_CORE_DYNSTR_H
#define GREYLIB_CORE_DYNSTR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handle of a growable text; a variable holding null means "no string yet". */
typedef struct DynStrRec *DynStr;

DynStr strNew(size_t capacity);                 /* empty string, or null */
DynStr strNewCopy(DynStr other);                /* copy of other's text ("" for null), or null */
DynStr strInit_(DynStr *var, const char *text); /* set *var to a copy of text, creating it */
const char *strGet(DynStr s);                   /* the text; "" for a null handle */
size_t strLength(DynStr s);                     /* 0 for a null handle */
void strClear(DynStr s);                        /* empties the text; null is ignored */
/* Append one character or another string's text.  A variable holding null
 * gets a new string.  Returns the (possibly moved) string, null on failure, in
 * which case the variable and its text are unchanged. */
DynStr strAddChar_(DynStr *var, int c);
DynStr strCat_(DynStr *var, DynStr other);
DynStr strAppend_(DynStr *var, const char *text);
void strFree(DynStr s); /* null is ignored */

#define strInit(s, text) strInit_(&(s), (text))
#define strAddChar(s, c) strAddChar_(&(s), (c))
#define strCat(s, other) strCat_(&(s), (other))
#define strAppend(s, text) strAppend_(&(s), (text))

#ifdef __cplusplus
} /* extern "C" */

#include <memory>
namespace greylib {
struct DynStrDeleter {
    void operator()(DynStr s) const noexcept { strFree(s); }
};
using OwnedStr = std::unique_ptr<struct DynStrRec, DynStrDeleter>;
} /* namespace greylib */
#endif

#endif
