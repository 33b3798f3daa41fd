#include "privateroot.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sched.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "mounts.h"

namespace fs = std::filesystem;

namespace {

// The namespace is made once per process; each test gets a fresh overlay.
int realRootFd = -1;
// Where the tests' tmpfs mounts go.
std::string rootsBase = "/tmp";

// A failure ends the whole test process, not just the current test. The message takes errno as it
// is on entry, so the failing call should be the last thing the condition evaluates.
void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "private root: %s: %s\n", what, strerror(errno));
        abort();
    }
}

// The harness's own descriptors live above the few that tests name (5, for
// an inherited one), whatever the runner left open below them.
int aside(int fd) {
    // Picks the lowest free number from 100 up. The old number is closed below, so the caller must
    // go on with the returned one.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 100);
    check(high >= 0, "move descriptor");
    close(fd);
    return high;
}

// Runs once per process, before the first chroot. The trial in rootCanBePrivate happens in a
// forked child, so this process is still in its first namespace when either branch below starts.
void enterNamespace() {
    if (rootCanBePrivate()) {
        check(unshare(CLONE_NEWNS) == 0, "unshare");
        // A new namespace copies the propagation type of its mounts. Without this step, mounts
        // made under a shared "/" would show up in the original namespace too.
        check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "mount private");
        return;
    }
    char base[] = "/tmp/mendctl-roots.XXXXXX";
    // mkdtemp fills in the X's in place, so `base` holds the real name from here on.
    check(mkdtemp(base) != nullptr, "mkdtemp");
    // Without a private "/", the private roots live on one tmpfs of this
    // process, made private as soon as it is mounted: nothing mounted below
    // it propagates. The original namespace may receive a copy of it, which
    // the cleaner unmounts once this process has ended (the descriptor stays
    // open, unseen by the programs run).
    startMountCleaner(base);
    // Must come after the cleaner has started: the cleaner has to stay in the original namespace
    // to unmount the copy there.
    check(unshare(CLONE_NEWNS) == 0, "unshare");
    check(mount("tmpfs", base, "tmpfs", 0, "mode=0700") == 0, "mount tmpfs");
    check(mount(nullptr, base, nullptr, MS_PRIVATE, nullptr) == 0, "mount private");
    rootsBase = base;
}

} // namespace

// The order matters: namespace, descriptor of the real root, mounts, chroot, and only then the
// files, whose absolute paths would otherwise name the host's own.
void PrivateRootTest::SetUp() {
    // A skip returns from SetUp here with entered_ still false, which makes TearDown do nothing.
    REQUIRE_ROOT();
    if (realRootFd < 0) {
        enterNamespace();
        // Opened after the namespace is made and before any chroot, so that it leads to the real
        // "/" as this namespace sees it. It is TearDown's only way back.
        realRootFd = open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        check(realRootFd >= 0, "open /");
        realRootFd = aside(realRootFd);
    }
    std::string tmpl = rootsBase + "/mendctl-root.XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    mountPoint_ = tmpl;
    check(mount("tmpfs", tmpl.c_str(), "tmpfs", 0, "mode=0755") == 0, "mount tmpfs");
    // An overlay needs its upper and work directories on one filesystem, so both go on the tmpfs
    // just mounted, which also holds the mount point.
    std::string upper = mountPoint_ + "/upper", work = mountPoint_ + "/work",
                merged = mountPoint_ + "/merged";
    for (const auto &d : {upper, work, merged})
        check(mkdir(d.c_str(), 0755) == 0, "mkdir");
    // Reads fall through to the host's files, while writes and deletions stay in `upper`. The
    // overlay shows only the filesystem of "/" itself, not what is mounted below it, so /dev and
    // /proc are added separately.
    std::string opts = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
    check(mount("overlay", merged.c_str(), "overlay", 0, opts.c_str()) == 0, "mount overlay");
    // MS_REC brings along what is mounted below /dev, such as /dev/pts.
    check(mount("/dev", (merged + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
          "bind /dev");
    check(mount("proc", (merged + "/proc").c_str(), "proc", 0, nullptr) == 0, "mount /proc");
    // The host's /var/tmp changes under a running test (unit tests make their
    // temporary directories there), so each root has an empty one of its own.
    check(mount("tmpfs", (merged + "/var/tmp").c_str(), "tmpfs", 0, "mode=1777") == 0,
          "mount /var/tmp");
    // A bind of a shared mount joins its peers; unmounting the root's tree
    // at the end must not reach the host's /dev (when "/" could not be made
    // private, the copies of the host's mounts here are still shared).
    check(mount(nullptr, mountPoint_.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
          "mount private");
    // chroot does not move the working directory by itself, so the process first goes to the new
    // root and then makes that directory "/".
    check(chdir(merged.c_str()) == 0 && chroot(".") == 0 && chdir("/") == 0, "chroot");
    entered_ = true;

    // The program under test, as it is installed.
    fs::create_directories("/usr/bin");
    fs::copy_file(MENDCTL_BINARY, "/usr/bin/mendctl", fs::copy_options::overwrite_existing);
    // The mode is set after the owner, because a change of owner can clear the set-user-ID bit.
    check(chown("/usr/bin/mendctl", 0, 0) == 0 && chmod("/usr/bin/mendctl", 04755) == 0, "install");
    makeDir("/tmp/standin", 01777);
    makeDir("/etc/patch");
    // Leftovers of the host must not leak into a test: a suite once used and
    // purged there leaves its history, database, spools and marker.
    for (const char *p :
         {"/etc/patch/authorizations", "/etc/patch/patch.conf", "/etc/patch/secret.conf"})
        unlink(p);
    for (const char *p : {"/reconfigure", "/var/log/mendsuite", "/var/lib/mendsuite",
                          "/var/spool/patch", "/var/spool/patch-source", "/run/mendsuite"})
        removeTree(p);
    // Last, so that a fixture's prepare finds the root entered, mendctl installed and the host's
    // leftovers gone.
    prepare();
}

void PrivateRootTest::TearDown() {
    if (!entered_)
        return;
    // The descriptor points outside the chroot, so going there and making it the root undoes the
    // chroot. This has to precede the unmount, since mountPoint_ is a path of the real root.
    check(fchdir(realRootFd) == 0 && chroot(".") == 0, "leave root");
    // Detaches the overlay and the mounts inside it in one go, even if a process left over from
    // the test still uses them.
    umount2(mountPoint_.c_str(), MNT_DETACH);
    rmdir(mountPoint_.c_str());
    entered_ = false;
}

// Replaces the file instead of rewriting it: the unlink drops a symbolic link or an old owner and
// mode at `path`. The new file starts as 0600 and gets its exact mode at the end, whatever the
// umask is.
void PrivateRootTest::writeFile(const std::string &path, const std::string &content, mode_t mode,
                                uid_t uid, gid_t gid) {
    fs::create_directories(fs::path(path).parent_path());
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, path.c_str());
    check(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
          "write");
    close(fd);
    check(chown(path.c_str(), uid, gid) == 0 && chmod(path.c_str(), mode) == 0, "chmod");
}

std::string PrivateRootTest::readFile(const std::string &path) {
    return readWholeFile(path);
}

// Does not follow a symbolic link, so a dangling one counts as existing.
bool PrivateRootTest::exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Only the last directory gets the owner and mode; missing parents keep the defaults. A directory
// that already exists is kept with its contents and has its owner and mode reset.
void PrivateRootTest::makeDir(const std::string &path, mode_t mode, uid_t uid, gid_t gid) {
    fs::create_directories(path);
    check(chown(path.c_str(), uid, gid) == 0 && chmod(path.c_str(), mode) == 0, "makeDir");
}

// A missing path is no error, and a symbolic link is removed without touching its target.
void PrivateRootTest::removeTree(const std::string &path) {
    fs::remove_all(path);
}

void PrivateRootTest::zipDirectory(const std::string &stage, const std::string &top,
                                   const std::string &archive) {
    RunOptions o;
    o.cwd = stage;
    // Runs in `stage` so that the stored names start with `top`. A relative `archive` would
    // therefore be created below `stage`.
    RunResult r = runProgram(root, "/usr/bin/zip", {"zip", "-qr", archive, top}, o);
    EXPECT_EQ(r.status, 0) << "zip " << archive << ": " << r.err;
}

std::vector<std::string> PrivateRootTest::tempDirsLeft() {
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator("/var/tmp"))
        if (e.path().filename().string().rfind("patchsort.", 0) == 0)
            left.push_back(e.path());
    return left;
}

// Appends the lines unchecked, so the name and IDs should be new to the root's files. The group
// gets the user's name.
TestUser PrivateRootTest::addUser(const std::string &name, uid_t uid, gid_t gid) {
    std::ofstream("/etc/passwd", std::ios::app)
        << name << ":x:" << uid << ":" << gid << "::/tmp:/bin/sh\n";
    std::ofstream("/etc/group", std::ios::app) << name << ":x:" << gid << ":\n";
    return TestUser{name, uid, gid};
}

// Members are joined by commas: "staff", 50 and {"a", "b"} give "staff:x:50:a,b".
void PrivateRootTest::addGroup(const std::string &name, gid_t gid,
                               const std::vector<std::string> &members) {
    std::string list;
    for (const auto &m : members)
        list += (list.empty() ? "" : ",") + m;
    std::ofstream("/etc/group", std::ios::app) << name << ":x:" << gid << ":" << list << "\n";
}

void PrivateRootTest::grant(const std::string &content) {
    writeFile("/etc/patch/authorizations", content, 0644);
}

// The counter belongs to the fixture object, so the first call in each test makes admin0 with user
// and group ID 2000, and the next admin1 with 2001.
TestUser PrivateRootTest::adminUser(bool read, bool write) {
    int n = nextUser_++;
    std::string name = "admin" + std::to_string(n);
    TestUser u = addUser(name, 2000 + n, 2000 + n);
    // grant replaces the whole file, so the present text is read first and extended; earlier users
    // keep their authorizations.
    std::string text = readFile("/etc/patch/authorizations");
    if (read)
        text += "orvane.admin.mendsuite.read: " + name + "\n";
    if (write)
        text += "orvane.admin.mendsuite.write: " + name + "\n";
    grant(text);
    return u;
}

void PrivateRootTest::installSetuid(const std::string &binary, const std::string &path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(binary, path, fs::copy_options::overwrite_existing);
    check(chown(path.c_str(), 0, 0) == 0 && chmod(path.c_str(), 04755) == 0, "install set-user-ID");
}

// Clears the databases, spools and tool directories first, so a second call in one test starts
// over and drops what the first one gathered there.
void PrivateRootTest::installTools(bool testCopies) {
    for (const char *d : {"/var/lib/mendsuite", "/var/spool/patch", "/var/spool/patch-source",
                          "/usr/lib/patch", "/opt", "/reconfigure"})
        removeTree(d);
    // clang-format off
    const char *const tools[][3] = {
        {FIXINST_BINARY,  FIXINST_TEST_BINARY,  "/usr/sbin/fixinst"},
        {FIXDEL_BINARY,   FIXDEL_TEST_BINARY,   "/usr/sbin/fixdel"},
        {FXWSVC_BINARY,   FXWSVC_TEST_BINARY,   "/usr/sbin/fxwsvc"},
        {FXWSETUP_BINARY, FXWSETUP_TEST_BINARY, "/usr/sbin/fxwsetup"},
    };
    // clang-format on
    fs::create_directories("/usr/sbin");
    for (const auto &[installed, testCopy, to] : tools) {
        // Either build lands under the same installed name, so tests run the tools by the same
        // paths in both cases.
        const char *from = testCopies ? testCopy : installed;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        check(chmod(to, 0755) == 0, "install tool");
    }
    // fxwsvc's transfer child has no test hooks: the same program either way.
    fs::create_directories("/usr/lib/mendsuite");
    fs::copy_file(FXWFETCH_BINARY, "/usr/lib/mendsuite/fxwfetch",
                  fs::copy_options::overwrite_existing);
    // Others may execute the program but not read it.
    check(chmod("/usr/lib/mendsuite/fxwfetch", 0711) == 0, "install tool");
    writeFile("/usr/lib/patch/Config.properties", readFile(SOURCE_DIR "/data/Config.properties"));
    writeFile("/etc/patch/patch.conf", readFile(SOURCE_DIR "/data/patch.conf"));
    makeDir("/var/lib/mendsuite/installed");
    makeDir("/var/lib/mendsuite/backout", 0700);
    makeDir("/var/spool/patch");
    makeDir("/var/spool/patch-source");
    makeDir("/opt/app");
}

// An empty `script` leaves an earlier script of that tool in place instead of removing it.
void PrivateRootTest::installStandin(const std::string &path, const std::string &script) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(STANDIN_BINARY, path, fs::copy_options::overwrite_existing);
    check(chown(path.c_str(), 0, 0) == 0 && chmod(path.c_str(), 0755) == 0, "install stand-in");
    if (!script.empty())
        setStandinScript(fs::path(path).filename(), script);
}

// The key is the tool's base name: /usr/sbin/fixinst is driven by /tmp/standin/fixinst.sh. Two
// tools with the same base name would share script and records.
void PrivateRootTest::setStandinScript(const std::string &tool, const std::string &script) {
    writeFile("/tmp/standin/" + tool + ".sh", script, 0644);
}

void PrivateRootTest::wrapWithStandin(const std::string &path) {
    // Aside under its own name, so that it reports errors as itself.
    std::string real = "/usr/libexec/real/" + fs::path(path).filename().string();
    makeDir("/usr/libexec/real");
    fs::rename(path, real);
    installStandin(path, "exec " + real + " \"$@\"\n");
}

void PrivateRootTest::installScriptedStandin(const std::string &path, const std::string &pick) {
    std::string tool = fs::path(path).filename();
    makeDir("/tmp/standin/" + tool + ".cases");
    // The case's .sh text is sourced, not run as a child, so it sees the tool's arguments and can
    // end the run with an exit code of its own before the last line.
    std::string play = R"SH([ -f $d.out ] && cat $d.out
[ -f $d.err ] && cat $d.err >&2
[ -f $d.sh ] && . $d.sh
exit $(cat $d.code 2>/dev/null || echo 0)
)SH";
    installStandin(path, pick + "\nd=/tmp/standin/" + tool + ".cases/$id\n" + play);
}

void PrivateRootTest::scriptCase(const std::string &tool, const std::string &id,
                                 const std::string &out, int code, const std::string &err,
                                 const std::string &sh) {
    std::string d = "/tmp/standin/" + tool + ".cases/" + id;
    writeFile(d + ".out", out);
    writeFile(d + ".err", err);
    writeFile(d + ".code", std::to_string(code) + "\n");
    // Removes the shell text of an earlier definition, so giving a case again replaces it
    // entirely.
    if (sh.empty())
        unlink((d + ".sh").c_str());
    else
        writeFile(d + ".sh", sh);
}

std::vector<StandinRecord> PrivateRootTest::records(const std::string &tool) {
    return parseStandinRecords(readFile("/tmp/standin/" + tool + ".rec"));
}

std::vector<std::vector<std::string>> PrivateRootTest::argvsOf(const std::string &tool) {
    std::vector<std::vector<std::string>> argvs;
    for (auto &rec : records(tool))
        argvs.push_back(std::move(rec.argv));
    return argvs;
}

std::vector<std::string> superuserEnv() {
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                                    "LOGNAME=root", "USER=root", "SHELL=/bin/sh"};
#ifdef MENDCTL_SANITIZE // only an instrumented mendctl passes them on
    for (const auto &e : sanitizerEnv())
        env.push_back(e);
#endif
    return env;
}

RunResult PrivateRootTest::run(const TestUser &user, const std::vector<std::string> &args,
                               const RunOptions &options) {
    std::vector<std::string> argv = {"mendctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(user, "/usr/bin/mendctl", argv, options);
}

// Standard input and output are memory files, not pipes: a program can write a lot without
// blocking, and the parent need not read until it has ended.
RunResult PrivateRootTest::runProgram(const TestUser &user, const std::string &path,
                                      const std::vector<std::string> &argv,
                                      const RunOptions &options) {
    int out = memfd_create("stdout", MFD_CLOEXEC);
    int err = memfd_create("stderr", MFD_CLOEXEC);
    int in = memfd_create("stdin", MFD_CLOEXEC);
    check(out >= 0 && err >= 0 && in >= 0, "memfd_create");
    check(write(in, options.input.data(), options.input.size()) ==
              static_cast<ssize_t>(options.input.size()),
          "write stdin");
    // The child inherits this file offset, so without the rewind it would find its input already
    // at the end.
    lseek(in, 0, SEEK_SET);

    std::vector<std::string> env;
    if (!options.replaceEnv) {
        env.push_back("PATH=/usr/bin:/bin");
        env.push_back("HOME=/tmp");
        env.push_back("LOGNAME=" + user.name);
        for (const auto &e : sanitizerEnv())
            env.push_back(e);
    }
    // Appended, not merged: a name that is also in the minimal environment appears twice unless
    // replaceEnv is set.
    env.insert(env.end(), options.env.begin(), options.env.end());

    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        // The copies made by dup2 are not close-on-exec, so they survive the execve while the
        // memory files' own descriptors do not.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd : options.inheritFds)
            fcntl(fd, F_SETFD, 0);
        // An ignored signal stays ignored across execve, unlike a handler.
        if (options.ignoreSigchld)
            signal(SIGCHLD, SIG_IGN);
        // After the dup2 calls, which would otherwise open these numbers again.
        for (int fd : options.closeFds)
            close(fd);
        // Done while still root, so a user may be started in a directory they could not enter. The
        // codes 120, 121 and 122 tell a failed chdir, identity change and execve apart.
        if (chdir(options.cwd.c_str()) != 0)
            _exit(120);
        if (user.uid != 0) {
            gid_t groups[64];
            int n = 64;
            // The groups come from the root's own files, so memberships made with addGroup count;
            // more than 64 fail the start. The user ID goes last, since without root the groups
            // could no longer be changed. Setting the real, effective and saved IDs leaves no way
            // back to root.
            if (getgrouplist(user.name.c_str(), user.gid, groups, &n) < 0 ||
                setgroups(n, groups) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
                setresuid(user.uid, user.uid, user.uid) != 0)
                _exit(121);
        }
        std::vector<char *> cargv = execVector(argv), cenv = execVector(env);
        execve(path.c_str(), cargv.data(), cenv.data());
        _exit(122);
    }
    // Only against a stalled run, which ends with its failure just before
    // ctest's own limit of 300 s: a thousand runs of a stand-in under the
    // sanitizers on two busy cores take two minutes.
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(280);
    // With WNOHANG, waitpid returns 0 while the child runs, so the loop can watch the deadline
    // between its short sleeps.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child, so that no zombie is left and `status` holds the signal.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << path << " did not finish in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    RunResult r;
    // Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9
    // = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readWhole(out);
    r.err = readWhole(err);
    close(out);
    close(err);
    close(in);
    return r;
}

namespace {
// What each subcommand's usage says: the remote form, then the local form.
struct Usage {
    // The pointers are not owned; they refer to literals or to the static strings in usages(),
    // which live as long as the program.
    const char *word;
    const char *remote;
    const char *local;
};

const char *const connection = "    -n system-name\n"
                               "    -H host-name:port\n"
                               "    -u user-name\n"
                               "    -p user-password\n"
                               "    -r role-name\n"
                               "    -l role-password\n";

// The texts are static because the table keeps their c_str() pointers. They must be defined before
// the table and not be changed afterwards.
const std::vector<Usage> &usages() {
    static const std::string patches = "    -i patch-id ...\n    -x idlist=patch-list-file\n";
    static const std::string dir = "    -d patch-dir\n";
    // Does not use `connection`, because here -n takes several systems and a system list file may
    // be given as well.
    static const std::string add = "mendctl add\n" + patches + dir +
                                   "    -n system-name ...\n"
                                   "    -x mlist=system-list-file\n"
                                   "    -H host-name:port\n"
                                   "    -u user-name\n"
                                   "    -p user-password\n"
                                   "    -r role-name\n"
                                   "    -l role-password\n";
    static const std::string addL = "mendctl add -L\n" + patches + dir;
    static const std::string analyze = "mendctl analyze\n" + patches + connection;
    static const std::string analyzeL = "mendctl analyze -L\n" + patches;
    static const std::string download = "mendctl download\n" + patches + dir + connection;
    static const std::string downloadL = "mendctl download -L\n" + patches + dir;
    static const std::string get =
        std::string("mendctl get [opts] [parameter-name] ...\n") + connection;
    static const std::string order = "mendctl order\n" + patches + dir + connection;
    static const std::string orderL = "mendctl order -L\n" + patches + dir;
    static const std::string remove = std::string("mendctl remove -i patch-id\n") + connection;
    static const std::string set =
        std::string("mendctl set [opts] parameter-name=parameter-value ...\n") + connection;
    static const std::string unset =
        std::string("mendctl unset [opts] parameter-name ...\n") + connection;
    static const std::string update = "mendctl update\n" + patches + dir + connection;
    static const std::string updateL = "mendctl update -L\n" + patches + dir;
    // clang-format off
    static const std::vector<Usage> table = {
        {"add",      add.c_str(),      addL.c_str()},
        {"analyze",  analyze.c_str(),  analyzeL.c_str()},
        {"download", download.c_str(), downloadL.c_str()},
        {"get",      get.c_str(),      "mendctl get -L [parameter-name] ...\n"},
        {"order",    order.c_str(),    orderL.c_str()},
        {"remove",   remove.c_str(),   "mendctl remove -L -i patch-id\n"},
        {"set",      set.c_str(),      "mendctl set -L parameter-name=parameter-value ...\n"},
        {"unset",    unset.c_str(),    "mendctl unset -L parameter-name ...\n"},
        {"update",   update.c_str(),   updateL.c_str()},
    };
    // clang-format on
    return table;
}

// Each line of a text with four spaces in front, as prefixEachLine writes it.
std::string indented(const std::string &text) {
    // A last line without a newline gains one, and empty text stays empty. Option lines already
    // start with four spaces and so end up with eight.
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out += "    " + line + "\n";
    return out;
}
} // namespace

std::string usageOf(const std::string &subcommand) {
    for (const auto &u : usages())
        if (subcommand == u.word)
            return "Usage:\n" + indented(u.remote) + indented(u.local);
    // Marks the test as failed but lets it go on with an empty text.
    ADD_FAILURE() << "no usage for " << subcommand;
    return "";
}

// A single "Usage:" heading stands above all the forms, so this is not the same as joining the
// results of usageOf.
std::string generalUsage() {
    std::string out = "Usage:\n";
    for (const auto &u : usages())
        out += indented(u.remote) + indented(u.local);
    return out;
}

const std::vector<std::string> &subcommandWords() {
    // Kept apart from the table in usages(); a new subcommand has to be added to both, in the same
    // order.
    static const std::vector<std::string> words = {
        "add", "analyze", "download", "get", "order", "remove", "set", "unset", "update"};
    return words;
}
