// panic: the error reporter for failed assertions and warnings
#include "core/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
std::atomic<PanicHook> panic_hook{nullptr};
std::mutex fatal_lock;

const char *text(const char *s) { return s ? s : "(null)"; }
}  // namespace

extern "C" {

void panicSetHook(PanicHook hook) { panic_hook.store(hook); }

void _panic(const char *kind, const char *message, const char *module_id, int line, const char *file, int fatal) {
    // A fatal report holds the lock until the process is gone, so a second
    // thread's report cannot interleave or race the exit.
    if (fatal) fatal_lock.lock();
    PanicHook hook = panic_hook.load();
    bool quiet = hook && hook(kind, message, module_id, line, file, fatal);
    if (!quiet) {
        std::fprintf(stderr, "%s: %s (%s:%d, %s)\n", text(kind), text(message), text(file), line, text(module_id));
        std::fflush(stderr);
    }
    if (fatal) std::_Exit(134);
}

}  // extern "C"
