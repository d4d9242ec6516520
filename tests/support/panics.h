// panics: records the error reporter's warnings and assertion reports for the tests
#ifndef GREYLIB_TESTS_SUPPORT_PANICS_H
#define GREYLIB_TESTS_SUPPORT_PANICS_H

#include <mutex>
#include <string>
#include <vector>

namespace greytest {

// One report as the error reporter's hook received it.
struct PanicReport {
    std::string kind, message, module, file;
    int line = 0;
    int fatal = 0;
};

// While it lives, every report of the process is recorded here (from any
// thread) instead of being printed (`print` true lets the printout through
// too); a fatal report still ends the process.  Its destruction restores the
// default reporter.  One recorder at a time: a second one replaces the first
// until it goes.
class PanicRecorder {
public:
    explicit PanicRecorder(bool print = false);
    ~PanicRecorder();
    PanicRecorder(const PanicRecorder &) = delete;
    PanicRecorder &operator=(const PanicRecorder &) = delete;

    // A copy of the reports so far, oldest first.
    std::vector<PanicReport> reports() const;
    size_t count() const;
    void clear();

private:
    static int record(const char *kind, const char *message, const char *module_id, int line, const char *file,
                      int fatal);
    mutable std::mutex lock_;
    std::vector<PanicReport> reports_;
    bool print_;
    PanicRecorder *previous_;
};

}  // namespace greytest

#endif
