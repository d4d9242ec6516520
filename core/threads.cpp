// threads: the per-thread limit on the threads of the library's multi-core routines
#include "core/threads.h"

#include <sched.h>

#include <algorithm>

namespace {

// 0: the default (one per processor).
thread_local int limit = 0;

// The processors this process may run on (its affinity mask, which taskset and
// cpusets narrow), found once.
int processors() {
    static const int count = [] {
        cpu_set_t set;
        return sched_getaffinity(0, sizeof set, &set) == 0 ? std::clamp(CPU_COUNT(&set), 1, 1024) : 1;
    }();
    return count;
}

}  // namespace

extern "C" {

void greySetThreads(int n) { limit = n > 0 ? n : 0; }

int greyThreads(void) { return limit > 0 ? limit : processors(); }

}  // extern "C"
