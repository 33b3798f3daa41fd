// Fixture spools for the patch readers and the ordering: patch directories
// and zip archives (made with the zip tool) in a fresh directory under /tmp,
// removed again when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "patchsort.h"
#include "patchtext.h"
#include "util.h"

/// One package of a patch: its directory name and its pkginfo text.
using Package = std::pair<std::string, std::string>;

class Spool {
  public:
    Spool() {
        char tmpl[] = "/tmp/patchsort-test.XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    ~Spool() { std::filesystem::remove_all(root_); }
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &name) const { return root_ + "/" + name; }

    /// Writes a file below the spool, making its directories.
    void put(const std::string &name, const std::string &content) const {
        std::filesystem::path p = path(name);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

    /// A patch directory NAME with one directory per package.
    void dir(const std::string &name, const std::vector<Package> &packages) const {
        std::filesystem::create_directories(path(name));
        for (const auto &[pkg, info] : packages)
            put(name + "/" + pkg + "/pkginfo", info);
    }

    /// A zip archive NAME whose members lie under TOP/PACKAGE/pkginfo.
    void jar(const std::string &name, const std::string &top, const std::vector<Package> &packages,
             const std::vector<std::string> &extra = {}) {
        std::string stage = path(".stage" + std::to_string(stages_++));
        std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
        std::filesystem::create_directories(stage + "/" + top);
        for (const auto &[pkg, info] : packages) {
            std::filesystem::create_directories(stage + "/" + top + "/" + pkg);
            std::ofstream(stage + "/" + top + "/" + pkg + "/pkginfo", std::ios::binary) << info;
        }
        for (const std::string &file : extra) {
            std::filesystem::create_directories(
                std::filesystem::path(stage + "/" + file).parent_path());
            std::ofstream(stage + "/" + file) << "x\n";
        }
        // Extras under the top directory go in with it.
        std::string members = top;
        for (const std::string &file : extra)
            if (file.compare(0, top.size() + 1, top + "/") != 0)
                members += " '" + file + "'";
        std::string cmd = "cd '" + stage + "' && zip -q -r '" + path(name) + "' " + members;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::filesystem::remove_all(stage);
    }

    /// The names of a directory in the order its listing returns them.
    std::vector<std::string> listing(const std::string &name) const {
        std::vector<std::string> names;
        DIR *d = opendir(path(name).c_str());
        while (struct dirent *e = d != nullptr ? readdir(d) : nullptr)
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        if (d != nullptr)
            closedir(d);
        return names;
    }

  private:
    std::string root_;
    int stages_ = 0;
};

/// What the sorter handed to its callback: "ID PATH" per patch.
inline std::vector<std::string> sorted(const std::vector<std::string> &paths) {
    std::vector<const char *> argv;
    for (const std::string &p : paths)
        argv.push_back(p.c_str());
    argv.push_back(nullptr);
    std::vector<std::string> order;
    Error error = patchsort(
        argv.data(),
        [](void *arg, Patch *p) {
            static_cast<std::vector<std::string> *>(arg)->push_back(std::string(patchsortGetID(p)) +
                                                                    " " + patchsortGetPath(p));
        },
        &order);
    if (error)
        fatalError(error); // as the front end stops
    return order;
}
