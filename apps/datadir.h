// datadir: finds the sample images bundled with the programs, wherever the programs were installed
#ifndef GREYLIB_APPS_DATADIR_H
#define GREYLIB_APPS_DATADIR_H

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// The build gives each program two places to look:
//   GREYLIB_DATA_FROM_BIN  the data folder relative to the folder of the
//                          installed program ("../share/greylib")
//   GREYLIB_SOURCE_DATA    the data folder of the source tree it was built from
//
// Returns the path of the readable bundled file `name`, looked for first
// beside the program's own executable (found through /proc/self/exe), so an
// installed tree works under any prefix and after being moved, then in the
// source tree, which serves the programs of the build tree.  Returns "" when
// neither holds it.  Reentrant.
inline std::string bundled_data_file(const std::string &name) {
    namespace fs = std::filesystem;
    std::vector<fs::path> dirs;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error && self.has_parent_path())
        dirs.push_back((self.parent_path() / GREYLIB_DATA_FROM_BIN).lexically_normal());
    dirs.push_back(GREYLIB_SOURCE_DATA);
    for (const fs::path &dir : dirs) {
        const std::string candidate = (dir / name).string();
        if (access(candidate.c_str(), R_OK) == 0) return candidate;
    }
    return "";
}

#endif
