// A folder of a benchmark's own under /tmp for the files it makes (pictures, lists), removed with everything in it
// when the object goes.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qx_bench {

class TempFolder {
public:
    // `prefix` names the folder: "/tmp/<prefix>XXXXXX". A benchmark cannot go on without it, so a failure ends
    // the process with the reason.
    explicit TempFolder(const std::string &prefix) {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror(("cannot make a folder like " + pattern).c_str());
            std::exit(1);
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace qx_bench
