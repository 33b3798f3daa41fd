// Crashes and failures at every call that changes the file system.
//
// For each run of fixinst (with and without -B), fixdel and fxwsetup, a clean
// run's system calls are recorded with strace; then, for every call that
// changes the file system, the tool is killed there (SIGKILL injected at that
// call) and, in a second pass, the call is made to fail (EIO, ENOSPC for
// writes). After the next run of a tool has recovered, the tree (type, mode,
// owner, content, link target) and the database must equal exactly the state
// before the run or the state after a clean one, with no stage file left, and
// a run whose tree is not the after state must not have exited 0.
//
// CI runs a sample of the points; MENDSUITE_INJECT_ALL=1 runs every one
// (scripts/inject-faults). Each scenario prints its figures.

#include "privateroot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> watched = {"/opt", "/var/lib/mendsuite", "/etc/patch",
                                          "/reconfigure"};

using Tree = std::map<std::string, std::string>;

Tree *into;

int entry(const char *path, const struct stat *st, int, struct FTW *) {
    std::string d = S_ISDIR(st->st_mode)   ? "d"
                    : S_ISREG(st->st_mode) ? "f"
                    : S_ISLNK(st->st_mode) ? "l"
                                           : "?";
    d += " " + std::to_string(st->st_mode & 07777) + " " + std::to_string(st->st_uid) + ":" +
         std::to_string(st->st_gid);
    if (S_ISREG(st->st_mode)) {
        std::ifstream in(path, std::ios::binary);
        d += " ";
        d.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (S_ISLNK(st->st_mode)) {
        d += " -> " + fs::read_symlink(path).string();
    }
    (*into)[path] = d;
    return 0;
}

Tree snapshot() {
    Tree t;
    into = &t;
    for (const auto &root : watched)
        nftw(root.c_str(), entry, 20, FTW_PHYS);
    return t;
}

// Files whose content differs between two clean runs (a time, a sequence)
// are compared by type, mode and owner only.
Tree normalized(Tree t, const std::set<std::string> &volatileFiles) {
    for (const auto &p : volatileFiles)
        if (auto it = t.find(p); it != t.end()) {
            size_t cut = it->second.find(' ', it->second.find(' ', 2) + 1);
            it->second = it->second.substr(0, cut);
        }
    return t;
}

bool isStageFile(const std::string &path) {
    std::string base = fs::path(path).filename();
    if (base.empty() || base[0] != '.')
        return false;
    for (const char *mark : {".fixinst-", ".fixdel-", ".tmp-", ".part-"})
        if (base.find(mark) != std::string::npos)
            return true;
    for (const char *end : {".new", ".del", ".gone"})
        if (base.ends_with(end))
            return true;
    return false;
}

// The paths where two trees differ (at most three), for the report.
std::string differences(const Tree &expected, const Tree &got) {
    std::vector<std::string> found;
    for (const auto &[p, d] : expected) {
        auto it = got.find(p);
        if (it == got.end())
            found.push_back(p + " missing");
        else if (it->second != d)
            found.push_back(p + " differs");
    }
    for (const auto &[p, d] : got)
        if (expected.find(p) == expected.end())
            found.push_back(p + " extra");
    std::string text;
    for (size_t i = 0; i < found.size() && i < 3; ++i)
        text += (i ? ", " : "") + found[i];
    return found.size() > 3 ? text + ", ..." : text;
}

struct Point {
    std::string call;
    int nth; // the nth call of that name in the tool's process
    bool write;
};

// The changing calls of the tool's own process in an `strace -f -y` record.
std::vector<Point> changingCalls(const std::string &trace) {
    std::vector<Point> points;
    std::map<std::string, int> seen;
    std::istringstream in(trace);
    std::string line;
    long mainPid = -1;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        long pid;
        if (!(ls >> pid))
            continue;
        if (mainPid < 0)
            mainPid = pid;
        if (pid != mainPid)
            continue;
        std::string rest;
        std::getline(ls, rest);
        rest.erase(0, rest.find_first_not_of(' '));
        size_t paren = rest.find('(');
        if (rest.starts_with("<...") || rest.starts_with("+++") || rest.starts_with("---") ||
            paren == std::string::npos)
            continue;
        std::string call = rest.substr(0, paren);
        int nth = ++seen[call];
        bool changes = false;
        if (call == "openat" || call == "open")
            changes = rest.find("O_WRONLY") != std::string::npos ||
                      rest.find("O_RDWR") != std::string::npos ||
                      rest.find("O_CREAT") != std::string::npos;
        else if (call == "write")
            // Only into files: not the standard streams, pipes or devices.
            changes = rest.compare(paren + 1, std::string::npos, "") != 0 &&
                      rest.find("</", paren) != std::string::npos &&
                      rest.find("</dev/", paren) == std::string::npos &&
                      rest.find("</memfd:", paren) == std::string::npos &&
                      rest.find("</proc/", paren) == std::string::npos &&
                      rest.find("<pipe:", paren) > rest.find("</", paren);
        else
            changes = true;
        if (changes)
            points.push_back({call, nth, call == "write"});
    }
    return points;
}

const char *const traced =
    "openat,open,write,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,"
    "rmdir,link,linkat,symlink,symlinkat,fchmod,fchmodat,chmod,fchown,fchownat,chown,lchown,"
    "utimensat";

struct Figures {
    int points = 0, runs = 0, before = 0, after = 0, neither = 0, falseSuccess = 0, stageLeft = 0,
        missed = 0, historyWrong = 0, failedExit0 = 0, cleanedByNextRun = 0;
    std::vector<std::string> notes;
};

class Injection : public PrivateRootTest {
  protected:
    void prepare() override {
        if (access("/usr/bin/strace", X_OK) != 0)
            GTEST_SKIP() << "needs strace";
        removeTree("/srv");
        removeTree("/tmp/inject");
        installTools();
        writeFile("/etc/patch/patch.conf", "# site\nkept=1\n");
        writeFile("/opt/app/conf", "old conf\n", 0640, 5, 6);
        ASSERT_EQ(symlink("conf", "/opt/app/link"), 0);
        // A patch that replaces a file and a link, adds a file in new
        // directories and, in a second package, one more file.
        const std::string p = "/srv/100001-01";
        for (const char *pkg : {"PKGone", "PKGtwo"})
            writeFile(p + "/" + pkg + "/pkginfo",
                      std::string("PKG=") + pkg + "\nZOLT_PATCHID=100001-01\n");
        writeFile(p + "/PKGone/root/opt/app/conf", "new conf\n", 0600);
        writeFile(p + "/PKGone/root/opt/app/link", "no longer a link\n");
        writeFile(p + "/PKGone/root/opt/app/new/bin/tool", "#!/bin/sh\n", 04755);
        writeFile(p + "/PKGtwo/root/opt/app/added", "added\n");
    }

    RunResult tool(const std::vector<std::string> &argv) {
        return runProgram(root, "/usr/sbin/" + argv[0], argv);
    }

    static void save() {
        ASSERT_EQ(system("mkdir -p /tmp/inject/before && cd / && "
                         "cp -a --parents opt var/lib/mendsuite etc/patch /tmp/inject/before/ && "
                         "{ [ ! -e reconfigure ] || cp -a reconfigure /tmp/inject/before/; }"),
                  0);
    }

    static void restore() {
        ASSERT_EQ(system("rm -rf /opt /var/lib/mendsuite /etc/patch /reconfigure && "
                         "cp -a /tmp/inject/before/. /"),
                  0);
    }

    static size_t historyLines() {
        std::ifstream in("/var/log/mendsuite/history");
        return static_cast<size_t>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    }

    // Runs the scenario and checks every point of a sample (or all).
    void inject(const std::string &name, const std::vector<std::string> &argv,
                const std::vector<std::string> &recovery) {
        save();
        Tree before = snapshot();
        // A first run makes what outlives a restore (the history's and the
        // locks' directories), so that every later run makes the same calls.
        ASSERT_EQ(tool(argv).status, 0);
        restore();
        std::vector<std::string> rec = {"strace",
                                        "-f",
                                        "-qq",
                                        "-y",
                                        "-o",
                                        "/tmp/inject/trace",
                                        "-e",
                                        std::string("trace=") + traced,
                                        "/usr/sbin/" + argv[0]};
        rec.insert(rec.end(), argv.begin() + 1, argv.end());
        RunResult clean = runProgram(root, "/usr/bin/strace", rec);
        ASSERT_EQ(clean.status, 0) << clean.err;
        Tree after1 = snapshot();
        std::vector<Point> points = changingCalls(readFile("/tmp/inject/trace"));
        ASSERT_FALSE(points.empty());
        restore();
        ASSERT_EQ(snapshot(), before);
        sleep(1); // a time of day in a record shows as a difference
        ASSERT_EQ(tool(argv).status, 0);
        Tree after2 = snapshot();
        std::set<std::string> volatileFiles;
        for (const auto &[p, d] : after1)
            if (after2.count(p) != 0 && after2[p] != d)
                volatileFiles.insert(p);
        Tree after = normalized(after1, volatileFiles);
        before = normalized(before, volatileFiles);

        bool all = getenv("MENDSUITE_INJECT_ALL") != nullptr;
        size_t step = all ? 1 : std::max<size_t>(1, points.size() / 6);
        Figures fig;
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = pass % step; i < points.size(); i += step) {
                const Point &pt = points[i];
                std::string what =
                    pt.call + ":" +
                    (pass == 0 ? "signal=SIGKILL"
                               : std::string("error=") + (pt.write ? "ENOSPC" : "EIO")) +
                    ":when=" + std::to_string(pt.nth);
                restore();
                size_t history = historyLines();
                std::vector<std::string> run = {"strace",
                                                "-qq",
                                                "-o",
                                                "/dev/null",
                                                "-e",
                                                "trace=" + pt.call,
                                                "-e",
                                                "inject=" + what,
                                                "/usr/sbin/" + argv[0]};
                run.insert(run.end(), argv.begin() + 1, argv.end());
                RunResult r = runProgram(root, "/usr/bin/strace", run);
                ++fig.runs;
                if (pass == 0 && r.status != 128 + SIGKILL) {
                    ++fig.missed;
                    fig.notes.push_back(what + ": not killed (status " + std::to_string(r.status) +
                                        ")");
                }
                if (size_t lines = historyLines(); lines > history + 1) {
                    ++fig.historyWrong;
                } else if (lines == history + 1) {
                    // The line states the run's real outcome.
                    std::string text = readFile("/var/log/mendsuite/history");
                    text.pop_back();
                    std::string last = text.substr(text.find_last_of('\n') + 1);
                    std::string outcome =
                        r.status == 0 ? " outcome=ok"
                                      : " outcome=failed status=" + std::to_string(r.status);
                    if (!last.ends_with(outcome)) {
                        ++fig.historyWrong;
                        fig.notes.push_back(what + ": history line " + last);
                    }
                }
                Tree ran = normalized(snapshot(), volatileFiles);
                tool(recovery);
                Tree now = normalized(snapshot(), volatileFiles);
                // A failed call the run could not recover from in itself
                // must not end in success; one after its commit point may,
                // when the next run finishes the clean-up.
                if (pass == 1 && r.status == 0) {
                    ++fig.failedExit0;
                    if (now != after) {
                        ++fig.falseSuccess;
                        fig.notes.push_back(what + ": exit 0, " + differences(after, now));
                    } else if (ran != after) {
                        ++fig.cleanedByNextRun;
                    }
                }
                bool stage = false;
                for (const auto &[p, d] : now)
                    stage = stage || isStageFile(p);
                fig.stageLeft += stage;
                if (now == before) {
                    ++fig.before;
                } else if (now == after) {
                    ++fig.after;
                } else {
                    ++fig.neither;
                    fig.notes.push_back(what +
                                        ": neither; against before: " + differences(before, now) +
                                        "; against after: " + differences(after, now) + "; " +
                                        r.err.substr(0, 200));
                }
            }
        }
        fig.points = static_cast<int>(points.size());
        printf("injection %-10s points %3d runs %3d before %3d after %3d neither %2d "
               "false-successes %2d stage-left %2d failed-exit-0 %2d (left to the next run %2d) "
               "not-killed %2d history wrong %d\n",
               name.c_str(), fig.points, fig.runs, fig.before, fig.after, fig.neither,
               fig.falseSuccess, fig.stageLeft, fig.failedExit0, fig.cleanedByNextRun, fig.missed,
               fig.historyWrong);
        for (const auto &n : fig.notes)
            printf("  %s\n", n.c_str());
        fflush(stdout);
        EXPECT_EQ(fig.neither, 0);
        EXPECT_EQ(fig.stageLeft, 0);
        EXPECT_EQ(fig.falseSuccess, 0);
        EXPECT_EQ(fig.missed, 0);
        EXPECT_EQ(fig.historyWrong, 0);
    }
};

TEST_F(Injection, FixinstWithBackoutDirectory) {
    inject("fixinst-B", {"fixinst", "-B", "/var/lib/mendsuite/backout", "/srv/100001-01"},
           {"fixdel", "999999-01"});
}

TEST_F(Injection, FixinstWithoutBackoutDirectory) {
    inject("fixinst", {"fixinst", "/srv/100001-01"}, {"fixdel", "999999-01"});
}

TEST_F(Injection, Fixdel) {
    ASSERT_EQ(tool({"fixinst", "-B", "/var/lib/mendsuite/backout", "/srv/100001-01"}).status, 0);
    inject("fixdel", {"fixdel", "100001-01"}, {"fixdel", "999999-01"});
}

TEST_F(Injection, Fxwsetup) {
    inject("fxwsetup", {"fxwsetup", "-=", "a.b=new value", "-!", "kept"},
           {"fxwsetup", "-!", "inject.none"});
}

} // namespace
