// A temporary .reg file for the platform's registry: the process's own (RKCOM_REGISTRY, for
// the duration of the object) or one handed to a child process.
#pragma once

#include <stdlib.h>

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace rktest {

class RegFile {
public:
    enum Scope { Process, FileOnly };
    explicit RegFile(const std::string &body, Scope scope = Process)
        : dir_("rkcom-reg"), scope_(scope) {
        path_ = dir_.write("rkcom.reg", text(body));
        if (scope_ == Process) use(path_);
    }
    ~RegFile() {
        if (scope_ == Process) use(kNone);
    }
    RegFile(const RegFile &) = delete;
    RegFile &operator=(const RegFile &) = delete;
    const std::string &path() const { return path_; }
    const TempDir &dir() const { return dir_; }

    // The whole file for a body of sections.
    static std::string text(const std::string &body) {
        return "Windows Registry Editor Version 5.00\r\n\r\n" + body + "\r\n";
    }
    // The library's own key as a section header.
    static std::string key(const std::string &sub = "") {
        return "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom" + (sub.empty() ? "" : "\\" + sub) + "]\r\n";
    }
    // COM port mappings: COMn -> device.
    static std::string ports(const std::vector<std::pair<int, std::string>> &map) {
        std::string s = key("Ports");
        for (auto &[n, dev] : map) s += "\"COM" + std::to_string(n) + "\"=\"" + dev + "\"\r\n";
        return s;
    }
    // A registry that has nothing (an empty file): what the tests run with otherwise.
    static constexpr const char *kNone = "/dev/null";

private:
    static void use(const std::string &path) {
        setenv("RKCOM_REGISTRY", path.c_str(), 1);
        RkpRegistryReload();
    }
    TempDir dir_;
    Scope scope_;
    std::string path_;
};

}  // namespace rktest
