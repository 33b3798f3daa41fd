// The suite's own tools, installed in the private root as `cmake --install`
// puts them, run directly and through mendctl: the fixture and the patches
// the per-tool tests (fixinst_test.cpp, fixdel_test.cpp, fxwsvc_test.cpp,
// fxwsetup_test.cpp) build.
#pragma once

#include "privateroot.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <map>
#include <sstream>
#include <pwd.h>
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

// Who the tools name as the one who asked, when the kernel keeps no audit
// login user for this process: the mendctl user, or "unknown" for a direct
// run. Where it keeps one, every run names that user.
inline std::string loginUser() {
    std::ifstream in("/proc/self/loginuid");
    unsigned long uid = static_cast<uid_t>(-1);
    if (!(in >> uid) || uid == static_cast<uid_t>(-1))
        return "";
    struct passwd *pw = getpwuid(static_cast<uid_t>(uid));
    return pw != nullptr ? std::string(pw->pw_name) + "(" + std::to_string(uid) + ")"
                         : std::to_string(uid);
}

// The history's lines with their times checked and cut off.
inline std::string withoutTimes(const std::string &history) {
    std::istringstream in(history);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        size_t blank = line.find(' ');
        std::string time = line.substr(0, blank);
        EXPECT_EQ(time.size(), 20u) << line;
        EXPECT_EQ(time.find_first_not_of("0123456789-:TZ"), std::string::npos) << line;
        out += line.substr(blank + 1) + "\n";
    }
    return out;
}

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

    void makeJar(const std::string &where, const TestPatch &p) {
        makePatch("/tmp/jar", p);
        zipDirectory("/tmp/jar", p.id, where + "/" + p.id + ".jar");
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

/// The tools built for the tests (`NAME-test`), which stop at the point
/// named by MENDSUITE_TEST_HOOK until the test lets them go on, and another
/// user, mallory, who can write to /srv/gw (group-writable, without the
/// sticky bit, which the kernel's protection of links does not cover).
class RacedToolTest : public ToolTest {
  protected:
    TestUser mallory{"mallory", 3200, 3300};
    /// What the attacks aim at and what the tools change.
    const std::vector<std::string> system_ = {"/root/target", "/etc/victim", "/var/lib/mendsuite",
                                              "/opt"};
    const std::string checking = "Checking installed patches...\n";
    const std::string installing = checking + "Installing patch packages...\n";

    void prepare() override {
        installTools(true);
        for (const char *d :
             {"/srv", "/spool", "/run/mendsuite", "/tmp/hook.reached", "/tmp/hook.go"})
            removeTree(d);
        addUser(mallory.name, mallory.uid, mallory.gid);
        makeDir("/srv/gw", 0775, 0, mallory.gid);
        makeDir("/root/target", 0700);
        writeFile("/etc/victim", "secret\n", 0600);
    }

    void TearDown() override {
        for (const char *m : {"/opt/small", "/opt/ro", "/var/lib/mendsuite/installed"})
            umount2(m, MNT_DETACH);
        ToolTest::TearDown();
    }

    /// A patch /spool/ID of one package, PKG plus its base number.
    static void spoolPatch(const std::string &id, const std::vector<PayloadFile> &files,
                           const std::string &props = "") {
        TestPatch p = simple(id, files);
        p.props = props;
        removeTree("/spool/" + id);
        makePatch("/spool", p);
    }

    /// Runs /usr/sbin/NAME as the superuser with `env` added.
    RunResult toolWith(const std::string &name, const std::vector<std::string> &args,
                       const std::vector<std::string> &env) {
        std::vector<std::string> argv = {name};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.env = env;
        return runProgram(root, "/usr/sbin/" + name, argv, options);
    }
    RunResult install(const std::string &id, const std::vector<std::string> &env = {}) {
        return toolWith("fixinst", {"/spool/" + id}, env);
    }

    static void waitFor(const char *path) {
        for (int i = 0; i < 2000 && access(path, F_OK) != 0; ++i)
            usleep(10 * 1000);
    }

    /// A second process, as `user`, that waits until the tool reaches its
    /// hook, does `attack` there and lets the tool go on.
    static pid_t attacker(const TestUser &user, const std::function<void()> &attack) {
        unlink("/tmp/hook.reached");
        unlink("/tmp/hook.go");
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(1, &user.gid) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
                setresuid(user.uid, user.uid, user.uid) != 0)
                _exit(120);
            waitFor("/tmp/hook.reached");
            attack();
            close(open("/tmp/hook.go", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
            _exit(0);
        }
        return pid;
    }

    static void reap(pid_t pid) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
    }

    /// Starts a tool that stops at `hook` and is left there; its output is
    /// dropped.
    static pid_t startStopped(const std::vector<std::string> &argv, const std::string &hook) {
        unlink("/tmp/hook.reached");
        unlink("/tmp/hook.go");
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char *> cargv = execVector(argv);
            std::string h = "MENDSUITE_TEST_HOOK=" + hook;
            char *env[] = {const_cast<char *>("PATH=/usr/bin:/bin"), h.data(), nullptr};
            execve(("/usr/sbin/" + argv[0]).c_str(), cargv.data(), env);
            _exit(122);
        }
        waitFor("/tmp/hook.reached");
        return pid;
    }

    /// Makes /usr/sbin/TOOL stop at `hook` also when mendctl, which gives
    /// it a clean environment, starts it: a script in its place that execs
    /// the tests' copy, so the tool keeps the script's process and parent.
    void hookThroughMendctl(const std::string &tool, const std::string &hook) {
        const std::string path = "/usr/sbin/" + tool;
        ASSERT_EQ(rename(path.c_str(), (path + ".hooked").c_str()), 0);
        writeFile(path,
                  "#!/bin/sh\nMENDSUITE_TEST_HOOK=" + hook + " exec " + path + ".hooked \"$@\"\n",
                  0755);
    }

    /// Starts mendctl with `args` as `user`, the leader of a process group of
    /// its own (which the tools it starts join), its output dropped.
    static pid_t startMendctl(const TestUser &user, const std::vector<std::string> &args) {
        unlink("/tmp/hook.reached");
        unlink("/tmp/hook.go");
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<std::string> argv = {"mendctl"};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char *> cargv = execVector(argv);
            char *env[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
            if (setpgid(0, 0) != 0 || setgroups(1, &user.gid) != 0 ||
                setresgid(user.gid, user.gid, user.gid) != 0 ||
                setresuid(user.uid, user.uid, user.uid) != 0)
                _exit(120);
            execve("/usr/bin/mendctl", cargv.data(), env);
            _exit(122);
        }
        return pid;
    }

    /// Waits, bounded, until `path` holds `count` lines.
    static void waitForLines(const std::string &path, size_t count) {
        for (int i = 0; i < 2000; ++i) {
            std::ifstream in(path);
            std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) >= count)
                return;
            usleep(10 * 1000);
        }
    }

    /// Lets a stopped tool go on and returns its status (128 + signal).
    static int finish(pid_t pid) {
        close(open("/tmp/hook.go", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        int status = -1;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};
