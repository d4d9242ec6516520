// threads: the per-thread limit on the threads of the library's multi-core routines
#include "core/threads.h"

#include <thread>

namespace {

// 0: the default (one per processor).
thread_local int limit = 0;

int processors() {
    static const int count = [] {
        const unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? 1 : n > 1024 ? 1024 : static_cast<int>(n);
    }();
    return count;
}

}  // namespace

extern "C" {

void greySetThreads(int n) { limit = n > 0 ? n : 0; }

int greyThreads(void) { return limit > 0 ? limit : processors(); }

}  // extern "C"
