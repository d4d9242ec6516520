// fuzz_optlang: cl_init on arbitrary argument vectors against a fixed option
// table, and cl_depend_eval on arbitrary restriction texts.  The first byte
// chooses the grouping mode; the rest splits at NUL bytes into argument words
// up to the first empty one, and restriction texts after it.  Each input
// starts from a fresh module state.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "args/optlang.h"
#include "args/optlang_testing.h"

namespace {

const cl_optdef kTable[] = {
    {"v.erbose", 0, 0, nullptr, CL_SEPARATE}, {"n", 1, 2, cl_int, CL_SEPARATE},
    {"s.igma", 1, 3, cl_real, CL_SEPARATE},   {"D", 1, 4, nullptr, CL_JOINED},
    {"ab", 0, 1, nullptr, CL_SEPARATE},       {"a.bc", 0, 0, nullptr, CL_SEPARATE},
    {"o.ut", 0, 2, nullptr, CL_SEPARATE},     {nullptr, 0, 3, nullptr, CL_SEPARATE},
};
constexpr size_t kEntries = sizeof kTable / sizeof kTable[0];

// A command line that fits the table and gives most options values, so that
// restrictions have something to read and edit.
const char *const kFittingWords[] = {"prog", "#3",  "-v",   "-n", "5",  "-s",    "1.5",
                                     "_2",   "-Dx", "-Dyy", "-o", "f1", "bare1", "bare2"};

cl_optdef table[kEntries];  // cl_init sorts it in place and keeps it

void require(bool condition) {
    if (!condition) std::abort();
}

int init(const std::vector<char *> &words, const char *const *restrictions, int grouping) {
    optlangTestingReset();
    std::memcpy(table, kTable, sizeof table);
    return cl_init(static_cast<int>(words.size()), words.data(), nullptr, table, restrictions, "", grouping);
}

// The parsed options keep within their declared limits.
void check_options() {
    for (const cl_optdef &def : kTable) {
        int count = cl_numarg(def.name);
        int max = def.name ? def.max : kTable[kEntries - 1].max;
        require(count >= (def.name ? -1 : 0) && count <= max);
        if (def.name) require(cl_opt(def.name) == (count >= 0));
        for (int k = 1; k <= count; ++k) require(cl_arg(def.name, k) != nullptr);
        if (count >= 0) require(cl_arg(def.name, count + 1) == nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int grouping = data[0] % 3;
    std::vector<std::string> pieces(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back() += static_cast<char>(data[i]);
    }
    std::vector<char *> words{const_cast<char *>("prog")};
    std::vector<const char *> restrictions;
    size_t i = 0;
    for (; i < pieces.size() && !pieces[i].empty(); ++i) words.push_back(pieces[i].data());
    for (++i; i < pieces.size(); ++i) restrictions.push_back(pieces[i].c_str());
    restrictions.push_back(nullptr);

    if (init(words, restrictions.data(), grouping) == 0) check_options();

    std::vector<char *> fitting;
    for (const char *w : kFittingWords) fitting.push_back(const_cast<char *>(w));
    require(init(fitting, nullptr, CL_GROUP_ANY) == 0);
    for (const char *const *r = restrictions.data(); *r; ++r) {
        int value = cl_depend_eval(*r, cl_leadnum());
        require(optlangTestingEvalError() == 0 || value == 0);
        check_options();
    }
    optlangTestingReset();
    return 0;
}
