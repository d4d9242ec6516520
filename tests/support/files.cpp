// files: whole-file reads and writes, folder listings, per-test folders and owned streams for the tests
#include "support/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace greytest {

std::string slurp(const fs::path &path) {
    // Binary mode keeps the bytes as they are, without line-end conversion.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::set<std::string> entries(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::map<std::string, std::string> contents(const fs::path &dir) {
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::directory_iterator(dir)) files[entry.path().filename().string()] = slurp(entry);
    return files;
}

// For prefix "io", process 42 and test "Reads/0" the folder is named "io-42-Reads_0". Without the
// replacement, the slash of a parameterised test's name would make a nested folder.
fs::path fresh_test_dir(const std::string &prefix) {
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? test->name() : "outside-a-test";
    for (char &c : name)
        if (c == '/') c = '_';
    fs::path dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TempDir::~TempDir() {
    // The overload that takes an error code reports failure there instead of throwing, which a
    // destructor must not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

OwnedFile file_with(const std::string &bytes) {
    OwnedFile f(std::tmpfile());
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f.get());
        // Besides going back to the start, this is the repositioning a stream needs between
        // writing and reading.
        std::rewind(f.get());
    }
    return f;
}

std::string contents(FILE *f) {
    std::rewind(f);
    std::string bytes;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    return bytes;
}

MemoryFile::MemoryFile(std::string bytes, const char *mode) : bytes_(std::move(bytes)) {
    // Opened on the member's buffer, not the parameter's. bytes_ is declared before file_, so the
    // stream is closed before the buffer it uses is destroyed.
    file_.reset(fmemopen(bytes_.data(), bytes_.size(), mode));
}

}  // namespace greytest
