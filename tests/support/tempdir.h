// A temporary folder, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace rktest {

// Makes a uniquely named folder with mkdtemp and deletes it on destruction; paths and files for a
// test are built inside it. A failed creation is recorded as a test failure instead of thrown, and
// path_ then stays empty, which the destructor checks before deleting.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "rkcom-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(tmpl.data())) path_ = tmpl;
        EXPECT_FALSE(path_.empty()) << "mkdtemp " << tmpl;
    }
    ~TempDir() {
        if (path_.empty()) return;
        // The error_code overloads report failures here instead of throwing out of the destructor.
        std::error_code ec;
        // A test may have taken rights away to make a file unreadable.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    std::string write(const std::string &name, const std::string &bytes) const {
        std::string p = file(name);
        // The unnamed stream closes at the end of this statement, before the path is returned.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        return p;
    }

private:
    std::filesystem::path path_;
};

}  // namespace rktest
