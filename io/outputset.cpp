// outputset: publishes the files of one result into a folder together, never through a planted link
#include "io/outputset.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "core/lasterror.h"
#include "core/textread_private.h"

struct OutputSet {
    int folder_fd = -1;  // the target folder, opened once
    int stage_fd = -1;   // the private folder, also after its rename to ".set"
    std::string folder;  // for messages
    std::string tag;
    char stage[80] = "";  // the private folder's name while it is ".new"
    // Set while `stage` holds a whole name, from just before the folder is
    // made: the signal cleanup reads `stage` only then.
    std::atomic<bool> stage_named{false};
    // Names are written before `count` grows, so the signal cleanup reads
    // only complete names.
    std::atomic<int> count{0};
    char names[OUTPUT_SET_MAX_FILES][256] = {};
    FILE *streams[OUTPUT_SET_MAX_FILES] = {};
    int slot = -1;
};

namespace {

// Sets before their commit point, for the signal cleanup.  Lock-free atomics
// only, so that the cleanup may run in a signal handler.
std::atomic<OutputSet *> open_sets[OUTPUT_SET_MAX_OPEN];
std::atomic<int> cleaners{0};  // signal cleanups running now

static_assert(std::atomic<OutputSet *>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal cleanup needs lock-free atomics");

bool valid_tag(const char *tag) {
    if (!tag) return false;
    size_t n = std::strlen(tag);
    if (n < 1 || n > 32) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = tag[i];
        bool ok = greylib::cIsAlnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The private folders of a tag: ".<tag>.<pid>.<6 letters or digits>.new" or ".set".
struct PrivateName {
    bool matches = false;
    bool committed = false;
    long pid = 0;
};

PrivateName parse_private(const std::string &name, const std::string &tag) {
    PrivateName result;
    const std::string prefix = "." + tag + ".";
    if (name.compare(0, prefix.size(), prefix) != 0) return result;
    size_t i = prefix.size(), digits = 0;
    long pid = 0;
    while (i < name.size() && greylib::cIsDigit(static_cast<unsigned char>(name[i])) && digits < 10) {
        pid = pid * 10 + (name[i] - '0');
        ++i, ++digits;
    }
    if (digits == 0 || i >= name.size() || name[i] != '.') return result;
    ++i;
    for (size_t k = 0; k < 6; ++k, ++i) {
        if (i >= name.size()) return result;
        const int c = static_cast<unsigned char>(name[i]);
        if (!(greylib::cIsLower(c) || greylib::cIsDigit(c))) return result;
    }
    std::string rest = name.substr(i);
    if (rest != ".new" && rest != ".set") return result;
    result.matches = true;
    result.committed = rest == ".set";
    result.pid = pid;
    return result;
}

// The entries of the folder at `fd` (the descriptor stays open), without "." and "..".
bool list_folder(int fd, std::vector<std::string> &names) {
    int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return false;
    DIR *dir = fdopendir(own);
    if (!dir) {
        close(own);
        return false;
    }
    while (dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return true;
}

bool is_own_folder(int at, const std::string &name, struct stat *st) {
    return fstatat(at, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st->st_mode) && st->st_uid == geteuid();
}

bool is_folder(int at, const char *name) {
    struct stat st;
    return fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes a stale private folder: its entries other than folders, then itself.
void remove_private(int folder_fd, const std::string &name) {
    int fd = openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::string> entries;
    if (list_folder(fd, entries))
        for (const std::string &entry : entries) unlinkat(fd, entry.c_str(), 0);
    close(fd);
    unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR);
}

// Completes a commit that was cut short: moves its regular files into place.
int roll_forward(int folder_fd, const std::string &folder, const std::string &name, const char *routine) {
    int fd = openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return greySetError("%s: cannot open '%s/%s': %s", routine, folder.c_str(), name.c_str(), std::strerror(errno));
    std::vector<std::string> entries;
    if (!list_folder(fd, entries)) {
        int error = errno;
        close(fd);
        return greySetError("%s: cannot read '%s/%s': %s", routine, folder.c_str(), name.c_str(), std::strerror(error));
    }
    int result = 0;
    for (const std::string &entry : entries) {
        struct stat st;
        if (fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        if (is_folder(folder_fd, entry.c_str())) {
            result = greySetError("%s: cannot complete an earlier commit: '%s/%s' is a folder", routine, folder.c_str(),
                                  entry.c_str());
            break;
        }
        if (renameat(fd, entry.c_str(), folder_fd, entry.c_str()) != 0) {
            result = greySetError("%s: cannot complete an earlier commit: moving '%s/%s/%s' failed: %s", routine,
                                  folder.c_str(), name.c_str(), entry.c_str(), std::strerror(errno));
            break;
        }
    }
    close(fd);
    fsync(folder_fd);
    if (result == 0) unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR);
    return result;
}

bool process_gone(long pid) { return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Removes stale private folders of `tag` and completes cut-short commits.
// `locked`: the caller holds the folder's lock, so every ".set" folder is
// abandoned (its owner would hold the lock while moving).
int recover(int folder_fd, const std::string &folder, const std::string &tag, bool locked, const char *routine) {
    std::vector<std::string> names;
    if (!list_folder(folder_fd, names))
        return greySetError("%s: cannot read the folder '%s': %s", routine, folder.c_str(), std::strerror(errno));
    const long self = getpid();
    const time_t now = std::time(nullptr);
    for (const std::string &name : names) {
        PrivateName parsed = parse_private(name, tag);
        struct stat st;
        if (!parsed.matches || !is_own_folder(folder_fd, name, &st)) continue;
        if (parsed.committed) {
            if (!locked && (parsed.pid == self || !process_gone(parsed.pid))) continue;
            if (roll_forward(folder_fd, folder, name, routine) != 0) return -1;
        } else if (parsed.pid != self && (process_gone(parsed.pid) || now - st.st_mtime > OUTPUT_SET_STALE_SECONDS)) {
            remove_private(folder_fd, name);
        }
    }
    return 0;
}

void random_letters(char *out, size_t n) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[16];
    if (getrandom(bytes, n, GRND_NONBLOCK) != static_cast<ssize_t>(n)) {
        uint64_t v = static_cast<uint64_t>(std::time(nullptr)) * 6364136223846793005ULL ^
                     static_cast<uint64_t>(getpid()) ^ reinterpret_cast<uintptr_t>(out) ^
                     static_cast<uint64_t>(clock());
        for (size_t i = 0; i < n; ++i, v = v * 6364136223846793005ULL + 1442695040888963407ULL)
            bytes[i] = static_cast<unsigned char>(v >> 33);
    }
    for (size_t i = 0; i < n; ++i) out[i] = letters[bytes[i] % 36];
}

bool register_set(OutputSet *set) {
    for (int i = 0; i < OUTPUT_SET_MAX_OPEN; ++i) {
        OutputSet *expected = nullptr;
        if (open_sets[i].compare_exchange_strong(expected, set)) {
            set->slot = i;
            return true;
        }
    }
    return false;
}

// After this returns, no signal cleanup looks at the set any more.
void deregister_set(OutputSet *set) {
    if (set->slot < 0) return;
    open_sets[set->slot].store(nullptr);
    set->slot = -1;
    while (cleaners.load() != 0) sched_yield();
}

void close_streams(OutputSet *set) {
    for (FILE *&stream : set->streams) {
        if (stream) std::fclose(stream);
        stream = nullptr;
    }
}

void release(OutputSet *set) {
    deregister_set(set);
    if (set->stage_fd >= 0) close(set->stage_fd);
    if (set->folder_fd >= 0) close(set->folder_fd);
    delete set;
}

// Removes the private folder (still named ".new") and releases the set.
void discard(OutputSet *set) {
    close_streams(set);
    const int n = set->count.load();
    for (int i = 0; i < n; ++i) unlinkat(set->stage_fd, set->names[i], 0);
    unlinkat(set->folder_fd, set->stage, AT_REMOVEDIR);
    release(set);
}

bool valid_name(const OutputSet *set, const char *name) {
    size_t n = std::strlen(name);
    if (n < 1 || n > 255 || std::strchr(name, '/') || !std::strcmp(name, ".") || !std::strcmp(name, "..")) return false;
    std::string reserved = "." + set->tag + ".";
    return std::strncmp(name, reserved.c_str(), reserved.size()) != 0;
}

// Renames the private folder to its ".set" name without replacing anything there.
int rename_no_replace(int fd, const char *from, const char *to) {
    if (renameat2(fd, from, fd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // File systems without RENAME_NOREPLACE: the random name is fresh, and a
    // rename of a folder never replaces a file or a link.
    struct stat st;
    if (fstatat(fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(fd, from, fd, to);
}

void on_signal(int sig) {
    int saved = errno;
    outsetRemoveTemporaries();
    errno = saved;
    // The handler was reset to the default action on entry; the signal is
    // blocked until the handler returns, then ends the process.
    raise(sig);
}

}  // namespace

extern "C" {

OutputSet *outsetBegin(const char *folder, const char *tag) {
    if (!folder || !*folder) {
        greySetError("outsetBegin: no folder given");
        return nullptr;
    }
    if (!valid_tag(tag)) {
        greySetError("outsetBegin: the tag must be 1 to 32 letters, digits, '-' or '_'");
        return nullptr;
    }
    int folder_fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) {
        greySetError("outsetBegin: cannot open the folder '%s': %s", folder, std::strerror(errno));
        return nullptr;
    }
    OutputSet *set = new (std::nothrow) OutputSet;
    if (!set) {
        close(folder_fd);
        greySetError("outsetBegin: out of memory");
        return nullptr;
    }
    set->folder_fd = folder_fd;
    set->folder = folder;
    set->tag = tag;

    const bool locked = flock(folder_fd, LOCK_EX) == 0;
    int recovered = recover(folder_fd, set->folder, set->tag, locked, "outsetBegin");
    if (locked) flock(folder_fd, LOCK_UN);
    if (recovered != 0) {
        release(set);
        return nullptr;
    }

    // Known to the signal cleanup before its folder exists, so that a signal
    // right after the folder is made still removes it.
    if (!register_set(set)) {
        greySetError("outsetBegin: %d output sets are open already", OUTPUT_SET_MAX_OPEN);
        release(set);
        return nullptr;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        char letters[7] = "";
        random_letters(letters, 6);
        std::snprintf(set->stage, sizeof set->stage, ".%s.%ld.%s.new", tag, static_cast<long>(getpid()), letters);
        // A signal from here on removes the folder by its name; a name taken
        // already holds this process's id, so no one else's folder can go.
        set->stage_named.store(true);
        if (mkdirat(folder_fd, set->stage, 0700) == 0) break;
        set->stage_named.store(false);
        if (errno != EEXIST || attempt == 99) {
            greySetError("outsetBegin: cannot create a temporary folder in '%s': %s", folder, std::strerror(errno));
            release(set);
            return nullptr;
        }
    }
    set->stage_fd = openat(folder_fd, set->stage, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (set->stage_fd < 0 || fstat(set->stage_fd, &st) != 0 || st.st_uid != geteuid()) {
        greySetError("outsetBegin: the temporary folder '%s/%s' was replaced under this program", folder, set->stage);
        if (set->stage_fd < 0) unlinkat(folder_fd, set->stage, AT_REMOVEDIR);
        release(set);
        return nullptr;
    }
    return set;
}

FILE *outsetAdd(OutputSet *set, const char *name) {
    if (!set) {
        greySetError("outsetAdd: no set given");
        return nullptr;
    }
    if (!name || !valid_name(set, name)) {
        greySetError("outsetAdd: '%s' is not a file name this set can use", name ? name : "(null)");
        return nullptr;
    }
    const int n = set->count.load();
    for (int i = 0; i < n; ++i)
        if (!std::strcmp(set->names[i], name)) {
            greySetError("outsetAdd: the set holds '%s' already", name);
            return nullptr;
        }
    if (n == OUTPUT_SET_MAX_FILES) {
        greySetError("outsetAdd: the set holds %d files already", OUTPUT_SET_MAX_FILES);
        return nullptr;
    }
    std::strcpy(set->names[n], name);
    set->count.store(n + 1);  // before the file exists, so the signal cleanup never misses it
    int fd = openat(set->stage_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE *stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!stream) {
        int error = errno;
        if (fd >= 0) {
            close(fd);
            unlinkat(set->stage_fd, name, 0);
        }
        set->count.store(n);
        greySetError("outsetAdd: cannot create '%s' in '%s': %s", name, set->folder.c_str(), std::strerror(error));
        return nullptr;
    }
    set->streams[n] = stream;
    return stream;
}

int outsetCommit(OutputSet *set) {
    if (!set) return greySetError("outsetCommit: no set given");
    const int n = set->count.load();
    const char *folder = set->folder.c_str();

    // Every file complete and on disk, or nothing is published.  A stream
    // whose error flag is set failed earlier: errno is still the likeliest
    // reason then.
    const int earlier = errno;
    bool failed = false;
    // Every file's data is handed to the disk first, so that the writes go out together and
    // each fsync below mostly waits for the disk's cache flush alone.
    for (int i = 0; i < n; ++i)
        if (std::fflush(set->streams[i]) == 0) sync_file_range(fileno(set->streams[i]), 0, 0, SYNC_FILE_RANGE_WRITE);
    for (int i = 0; i < n; ++i) {
        FILE *stream = set->streams[i];
        set->streams[i] = nullptr;
        bool ok = !std::ferror(stream);
        int error = earlier;
        if (std::fflush(stream) != 0) ok = false, error = errno;
        if (ok && fsync(fileno(stream)) != 0) ok = false, error = errno;
        if (std::fclose(stream) != 0 && ok) ok = false, error = errno;
        if (!ok && !failed) {
            greySetError("outsetCommit: cannot write '%s/%s': %s", folder, set->names[i],
                         std::strerror(error ? error : EIO));
            failed = true;
        }
    }
    if (!failed && fsync(set->stage_fd) != 0) {
        greySetError("outsetCommit: cannot write '%s/%s': %s", folder, set->stage, std::strerror(errno));
        failed = true;
    }
    for (int i = 0; i < n && !failed; ++i) {
        if (is_folder(set->folder_fd, set->names[i])) {
            greySetError("outsetCommit: cannot replace '%s/%s': it is a folder", folder, set->names[i]);
            failed = true;
        }
    }
    if (failed) {
        discard(set);
        return -1;
    }

    // The commit: no signal of INT, TERM or HUP cuts it short in this thread.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    deregister_set(set);
    const bool locked = flock(set->folder_fd, LOCK_EX) == 0;
    // Earlier commits cut short go first, so they never overwrite this one later.
    int result = recover(set->folder_fd, set->folder, set->tag, locked, "outsetCommit");
    char committed[sizeof set->stage];
    std::snprintf(committed, sizeof committed, "%.*s.set", static_cast<int>(std::strlen(set->stage) - 4), set->stage);
    if (result == 0 && rename_no_replace(set->folder_fd, set->stage, committed) != 0)
        result = greySetError("outsetCommit: cannot commit '%s/%s': %s", folder, set->stage, std::strerror(errno));
    if (result != 0) {
        if (locked) flock(set->folder_fd, LOCK_UN);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        discard(set);
        return -1;
    }
    if (fsync(set->folder_fd) != 0)
        result = greySetError("outsetCommit: cannot write the folder '%s': %s", folder, std::strerror(errno));
    int moved = 0;
    for (; moved < n; ++moved) {
        if (renameat(set->stage_fd, set->names[moved], set->folder_fd, set->names[moved]) != 0) {
            result = greySetError("outsetCommit: moving '%s' into '%s' failed (%s); the next run completes it",
                                  set->names[moved], folder, std::strerror(errno));
            break;
        }
    }
    if (fsync(set->folder_fd) != 0 && result == 0)
        result = greySetError("outsetCommit: cannot write the folder '%s': %s", folder, std::strerror(errno));
    if (moved == n) unlinkat(set->folder_fd, committed, AT_REMOVEDIR);
    if (locked) flock(set->folder_fd, LOCK_UN);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    release(set);
    return result;
}

void outsetAbort(OutputSet *set) {
    if (set) discard(set);
}

int outsetRecover(const char *folder, const char *tag) {
    if (!folder || !*folder) return greySetError("outsetRecover: no folder given");
    if (!valid_tag(tag)) return greySetError("outsetRecover: the tag must be 1 to 32 letters, digits, '-' or '_'");
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return greySetError("outsetRecover: cannot open the folder '%s': %s", folder, std::strerror(errno));
    const bool locked = flock(fd, LOCK_EX) == 0;
    int result = recover(fd, folder, tag, locked, "outsetRecover");
    close(fd);  // also drops the lock
    return result;
}

void outsetRemoveTemporaries(void) {
    int saved = errno;
    cleaners.fetch_add(1);
    for (std::atomic<OutputSet *> &slot : open_sets) {
        OutputSet *set = slot.load();
        if (!set || !set->stage_named.load()) continue;
        const int n = set->count.load();
        for (int i = 0; i < n; ++i) unlinkat(set->stage_fd, set->names[i], 0);
        unlinkat(set->folder_fd, set->stage, AT_REMOVEDIR);
    }
    cleaners.fetch_sub(1);
    errno = saved;
}

int outsetCatchSignals(void) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0)
            return greySetError("outsetCatchSignals: cannot read the action of signal %d: %s", sig,
                                std::strerror(errno));
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
        struct sigaction action = {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        if (sigaction(sig, &action, nullptr) != 0)
            return greySetError("outsetCatchSignals: cannot catch signal %d: %s", sig, std::strerror(errno));
    }
    return 0;
}

}  // extern "C"
