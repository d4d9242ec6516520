// assert_private: the library's one fatal-assertion helper, for its own sources
//
// Private to the library (never installed, C++ only).  A module names its site once,
//   constexpr greylib::Assertion check{"greylib pick", "pick"};
// and checks with check(condition, message, line): a false condition is reported through
// _panic as "Assert failure: <message> (<source>:<line>, <module id>)", which does not return
// (exit status 134).  Message texts and line numbers are the caller's, since reports may be
// matched exactly.
#ifndef GREYLIB_CORE_ASSERT_PRIVATE_H
#define GREYLIB_CORE_ASSERT_PRIVATE_H

#include "core/panic.h"

namespace greylib {

struct Assertion {
    const char *module_id;
    const char *source;

    void operator()(bool ok, const char *message, int line) const {
        if (!ok) [[unlikely]]
            _panic(PANIC_ASSERT, message, module_id, line, source, 1);
    }
};

}  // namespace greylib

#endif
