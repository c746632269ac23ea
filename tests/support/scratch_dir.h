// Scratch directories for tests that write files: a fresh directory under
// the system's temporary one, removed with all it holds.
#ifndef TESTS_SCRATCH_DIR_H
#define TESTS_SCRATCH_DIR_H

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

// A fresh directory under the system's temporary one, removed with all it
// holds when the object goes.
class scratch_dir {
public:
    explicit scratch_dir(const char *prefix = "ezxml") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
    }
    ~scratch_dir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string operator/(const std::string &name) const { return (path_ / name).string(); }

    // A file of the directory holding content; its path.
    std::string write(const std::string &name, const std::string &content) const {
        std::string p = *this / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // A FIFO of the directory; its path, or "" when none could be made.
    std::string fifo(const std::string &name) const {
        std::string p = *this / name;
        return mkfifo(p.c_str(), 0600) == 0 ? p : "";
    }

private:
    std::filesystem::path path_;
};

#endif
