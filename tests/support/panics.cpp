// panics: records the error reporter's warnings and assertion reports for the tests
#include "support/panics.h"

#include <atomic>

#include "core/panic.h"

namespace greytest {

namespace {
// The recorder that receives reports now, or null. The hook is a plain function without a context
// argument and finds its object here.
std::atomic<PanicRecorder *> active{nullptr};
}

// Recorders nest: the exchange installs this one and remembers the one it replaces. They must
// therefore be destroyed in reverse order of creation.
PanicRecorder::PanicRecorder(bool print) : print_(print), previous_(active.exchange(this)) { panicSetHook(record); }

PanicRecorder::~PanicRecorder() {
    active.store(previous_);
    // The hook stays in place while an outer recorder remains and is removed with the last one.
    panicSetHook(previous_ ? record : nullptr);
}

int PanicRecorder::record(const char *kind, const char *message, const char *module_id, int line, const char *file,
                          int fatal) {
    PanicRecorder *self = active.load();
    if (!self) return 0;
    // Building a std::string from a null pointer is undefined, so null becomes "".
    auto text = [](const char *s) { return std::string(s ? s : ""); };
    std::lock_guard<std::mutex> hold(self->lock_);
    self->reports_.push_back({text(kind), text(message), text(module_id), text(file), line, fatal});
    return self->print_ ? 0 : 1;
}

std::vector<PanicReport> PanicRecorder::reports() const {
    // Returns a copy made under the lock, so callers can walk it while new reports arrive.
    std::lock_guard<std::mutex> hold(lock_);
    return reports_;
}

size_t PanicRecorder::count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return reports_.size();
}

void PanicRecorder::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    reports_.clear();
}

}  // namespace greytest
