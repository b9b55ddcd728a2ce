// Every file a test process writes (fixtures, weights, notes such as "bad.list", the command line's outputs) lands
// in a directory of the process's own, removed when the process ends: the suite runs hundreds of processes per run,
// and their files must not pile up in the system's temporary directory from run to run. GoogleTest's TempDir()
// reads TEST_TMPDIR, the standard library and the programs the tests start read TMPDIR: both point there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {
namespace qxt_test_temp_dir {

class ProcessTempDir {
  public:
    ProcessTempDir() : owner_(getpid()) {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qx_tests_XXXXXX";
        // Without a writable temporary directory the tests' own checks report it where they write.
        if (!mkdtemp(pattern.data())) return;
        dir_ = pattern;
        setenv("TEST_TMPDIR", dir_.c_str(), 1);
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    // Only in the process that made it: a death test's forked child that ends through exit runs this too.
    ~ProcessTempDir() {
        if (dir_.empty() || getpid() != owner_) return;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

  private:
    pid_t owner_;
    std::string dir_;
};

const ProcessTempDir process_temp_dir;

}  // namespace qxt_test_temp_dir
}  // namespace
