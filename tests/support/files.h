// files: whole-file reads and writes, folder listings, per-test folders and owned streams for the tests
#ifndef GREYLIB_TESTS_SUPPORT_FILES_H
#define GREYLIB_TESTS_SUPPORT_FILES_H

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace greytest {

// The bytes of the file at `path`; "" when it cannot be read.
std::string slurp(const std::filesystem::path &path);

// Creates or truncates `path` and writes `bytes` to it.
void put(const std::filesystem::path &path, const std::string &bytes);

// The names (not paths) of the entries of `dir`.
std::set<std::string> entries(const std::filesystem::path &dir);

// Each entry of `dir` by name, with its bytes.
std::map<std::string, std::string> contents(const std::filesystem::path &dir);

// A fresh, empty folder for the running test:
// <system temporary folder>/<prefix>-<process id>-<test name> ("/" in the name
// becomes "_"), emptied first if an earlier run left it.  The caller removes it
// (or uses TempDir).  Test programs running in parallel never share one.
std::filesystem::path fresh_test_dir(const std::string &prefix);

// A fresh_test_dir that is removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string &prefix) : path_(fresh_test_dir(prefix)) {}
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
// A stream closed when the handle goes.
using OwnedFile = std::unique_ptr<FILE, FileCloser>;

// A real temporary file (std::tmpfile, gone when closed) holding `bytes`,
// positioned at its start; null when no temporary file could be made.
OwnedFile file_with(const std::string &bytes);

// Everything in `f` from its start; leaves it positioned at its end.
std::string contents(FILE *f);

// A stream over an in-memory copy of `bytes` (any bytes, NULs too), owned
// together with that copy.  `mode` is fmemopen's ("rb" reads, "r+b" also
// writes in place).  An empty text gives a stream with nothing to read.  get()
// is null when the stream could not be opened.  Neither copied nor moved: the stream
// points into the object.
class MemoryFile {
public:
    explicit MemoryFile(std::string bytes, const char *mode = "rb");
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    FILE *get() const { return file_.get(); }
    const std::string &bytes() const { return bytes_; }

private:
    std::string bytes_;
    OwnedFile file_;
};

}  // namespace greytest

#endif
