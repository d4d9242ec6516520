// optdemo: declares options and restrictions with the option module and prints what it parsed
//
// Try:  optdemo -verb -n _3 -sc 1.5 2 -Dx -Dy=2 a . b
//       optdemo '#4' -vq in.pgm          (refused: -v and -q exclude each other)
//       optdemo -n 2.5 in.pgm            (refused: -n takes an integer)
//       optdemo -nubmer 2 in.pgm         (refused: unknown option, -number suggested)
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "args/optlang.h"

namespace {

cl_optdef options[] = {
    {"v.erbose", 0, 0, nullptr, CL_SEPARATE}, {"q.uiet", 0, 0, nullptr, CL_SEPARATE},
    {"n.umber", 1, 1, cl_int, CL_SEPARATE},   {"s.cale", 1, 2, cl_real, CL_SEPARATE},
    {"o.utput", 1, 1, nullptr, CL_SEPARATE},  {"D", 1, 8, nullptr, CL_JOINED},
    {nullptr, 1, 16, nullptr, CL_SEPARATE},  // one to sixteen input files
};

const char *const restrictions[] = {
    // -v and -q exclude each other.
    "!(v.erbose & q.uiet)",
    // A leading "#level" is at most 16.
    "? <= 16",
    // A count needs at least one input.
    "n.umber => #UNNAMED >= 1",
    // Input words "." are dropped, last to first.
    "rof (UNNAMED:_f) {if (UNNAMED[_f] == \".\") {$UNNAMED[_f]; 1}}",
    // Without -o the output is out.pgm.
    "if (!o.utput) {@o.utput[\"out.pgm\":0]; 1}",
    nullptr,
};

const char usage[] = "usage: %s [#level] [-v|-q] [-n count] [-s scale [scale]] [-o file] [-Dname...] file...\n";

void print_option(const char *name) {
    int count = cl_numarg(name);
    std::printf("%-9s", name ? name : "(bare)");
    if (count < 0) {
        std::printf(" not given\n");
        return;
    }
    if (count == 0) std::printf(" given");
    for (int i = 1; i <= count; ++i) std::printf(" [%s]", cl_arg(name, i));
    std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    // Sentences for the restrictions the automatic wording cannot put in words.
    const char *const why[] = {nullptr, "the level may be at most 16", "-number needs an input file"};
    cl_explain(3, why);
    if (cl_init(argc, argv, nullptr, options, restrictions, usage, CL_GROUP_FLAGS)) {
        std::fprintf(stderr, "optdemo: %s\n", cl_reason());
        return 2;
    }
    char *command = argstring(argc, argv);
    std::printf("command:  %s\n", command);
    std::free(command);
    std::printf("level:    %d\n", cl_leadnum());
    for (const char *name : {"v.erbose", "q.uiet", "n.umber", "s.cale", "o.utput", "D"}) print_option(name);
    print_option(nullptr);
    return 0;
}
