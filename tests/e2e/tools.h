// The suite's own tools, installed in the private root as `cmake --install`
// puts them, run directly and through mendctl: the fixture and the patches
// the per-tool tests (fixinst_test.cpp, fixdel_test.cpp, fxwsvc_test.cpp,
// fxwsetup_test.cpp) build.
#pragma once

#include "privateroot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

struct PayloadFile {
    std::string path; // below the system root
    std::string content;
    mode_t mode = 0644;
};

struct TestPatch {
    std::string id;
    std::string requires_;
    std::string obsoletes;
    std::string props;
    std::string synopsis;
    std::map<std::string, std::vector<PayloadFile>> packages;
};

/// Every entry below the roots: type, mode, owner, and contents, link target
/// and (unless `times` is false) modification time, so that "unchanged"
/// means byte for byte.
inline std::map<std::string, std::string> snapshot(const std::vector<std::string> &roots,
                                                   bool times = true) {
    static std::map<std::string, std::string> *into;
    static bool withTimes;
    std::map<std::string, std::string> result;
    into = &result;
    withTimes = times;
    auto entry = [](const char *path, const struct stat *st, int, struct FTW *) {
        std::string d = std::to_string(st->st_mode) + " " + std::to_string(st->st_uid) + ":" +
                        std::to_string(st->st_gid);
        if (S_ISREG(st->st_mode)) {
            if (withTimes)
                d += " " + std::to_string(st->st_mtim.tv_sec) + "." +
                     std::to_string(st->st_mtim.tv_nsec);
            d += " ";
            std::ifstream in(path, std::ios::binary);
            d.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (S_ISLNK(st->st_mode)) {
            d += " -> " + std::filesystem::read_symlink(path).string();
        }
        (*into)[path] = d;
        return 0;
    };
    for (const auto &root : roots)
        nftw(root.c_str(), entry, 20, FTW_PHYS);
    return result;
}

/// What the tools may change.
inline const std::vector<std::string> watched = {"/opt", "/var/lib/mendsuite", "/var/spool/patch",
                                                 "/reconfigure"};

/// A tool's usage and superuser checks: arguments, whether root runs it, and
/// the whole error output of the refusal (exit 2, nothing on standard output).
struct UsageCase {
    std::vector<std::string> args;
    bool asRoot;
    std::string err;
};

class ToolTest : public PrivateRootTest {
  protected:
    void prepare() override { installTools(); }

    static void makePatch(const std::string &where, const TestPatch &p) {
        for (const auto &[pkg, files] : p.packages) {
            std::string dir = where + "/" + p.id + "/" + pkg;
            writeFile(dir + "/pkginfo",
                      "PKG=" + pkg + "\nZOLT_PATCHID=" + p.id + "\nZOLT_REQUIRES=" + p.requires_ +
                          "\nZOLT_OBSOLETES=" + p.obsoletes + "\nZOLT_PATCH_PROPERTIES=" + p.props +
                          "\nZOLT_PATCH_SYNOPSIS=" + p.synopsis + "\n");
            makeDir(dir + "/root");
            for (const auto &f : files)
                writeFile(dir + "/root" + f.path, f.content, f.mode);
        }
    }

    static void makeJar(const std::string &where, const TestPatch &p) {
        makePatch("/tmp/jar", p);
        std::string cmd = "cd /tmp/jar && zip -qr " + where + "/" + p.id + ".jar " + p.id;
        ASSERT_EQ(system(cmd.c_str()), 0);
        removeTree("/tmp/jar");
    }

    /// One package PKG<id> replacing or adding the given files.
    static TestPatch simple(const std::string &id, std::vector<PayloadFile> files,
                            const std::string &requires_ = "", const std::string &obsoletes = "") {
        TestPatch p{id, requires_, obsoletes, "", "Patch " + id, {}};
        p.packages["PKG" + id.substr(0, 6)] = std::move(files);
        return p;
    }

    /// Runs /usr/sbin/NAME with `args`, as the superuser unless `user` is given.
    RunResult tool(const std::string &name, const std::vector<std::string> &args) {
        return tool(name, args, root);
    }
    RunResult tool(const std::string &name, const std::vector<std::string> &args,
                   const TestUser &user) {
        std::vector<std::string> argv = {name};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(user, "/usr/sbin/" + name, argv);
    }

    /// Runs each case of `name`'s usage and superuser checks, as the
    /// superuser or as a plain user.
    void expectRefusals(const std::string &name, const std::vector<UsageCase> &cases) {
        TestUser plain = addUser("plain", 3100, 3100);
        for (const auto &c : cases) {
            SCOPED_TRACE(name + " " + testing::PrintToString(c.args));
            RunResult r = tool(name, c.args, c.asRoot ? root : plain);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
        }
    }

    static std::string installed(const std::string &id, const std::vector<std::string> &packages) {
        std::string out = "Checking installed patches...\nInstalling patch packages...\n\n"
                          "Patch packages installed:\n";
        for (const auto &p : packages)
            out += "  " + p + "\n";
        return out + "See /var/lib/mendsuite/installed/" + id + "/log for details\n";
    }
};
