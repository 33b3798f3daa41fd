/*
 * Builds a small network of hosts on one machine for tests. A host is a process with network,
 * mount and host name namespaces of its own; its root is an overlay of its own layer, a shared
 * suite layer and "/", and a veth pair ties it to one bridge. SetUp makes the scratch tmpfs, the
 * PID namespace, the bridge, the suite layer and the record of the client; addHost merely records
 * a host, and startHosts brings up those not yet running. Programs then go through startOn and
 * finish, which share a Started. TearDown kills the PID namespace's init, which takes the hosts'
 * processes with it, before it unmounts the scratch tmpfs.
 */
#include "fleet.h"

#include <algorithm>
#include <cerrno>
#include <crypt.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "mounts.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char *const ip = "/usr/sbin/ip";

// Aborts the whole test process instead of failing one test, since nothing later can work on a
// half-built fleet. The message ends with errno, so it tells most when the condition is a system
// call that has just failed. Forked children leave with _exit codes instead.
void check(bool ok, const std::string &what) {
    if (!ok) {
        fprintf(stderr, "fleet: %s: %s\n", what.c_str(), strerror(errno));
        abort();
    }
}

// Unlinking first gives the path a new inode, so a link there is replaced and not written through.
// The file starts as 0600 and gets its real mode last: chown clears the set-user-ID bit of an
// executable, and chmod, unlike open, is not cut by the umask.
void put(const std::string &path, const std::string &content, mode_t mode, uid_t uid, gid_t gid) {
    fs::create_directories(fs::path(path).parent_path());
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    check(fd >= 0, path);
    check(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), path);
    close(fd);
    check(chown(path.c_str(), uid, gid) == 0 && chmod(path.c_str(), mode) == 0, path);
}

// An existing directory is kept and gets the given mode and owner. Parents made on the way keep
// the default mode, so a parent whose mode matters needs a call of its own.
void dir(const std::string &path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    fs::create_directories(path);
    check(chown(path.c_str(), uid, gid) == 0 && chmod(path.c_str(), mode) == 0, path);
}

// The mode must follow chown, which would otherwise drop the set-user-ID bit that the suite's
// mendctl (04755) needs.
void copy(const std::string &from, const std::string &to, mode_t mode) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    check(chown(to.c_str(), 0, 0) == 0 && chmod(to.c_str(), mode) == 0, to);
}

// Runs a program of the machine and waits; its status.
int runPlain(const std::vector<std::string> &argv) {
    // Returns the raw wait status, so 0 means a normal exit with 0, while a failed exec (127)
    // comes back as 32512. The first argument must be a full path, as execv does not search PATH.
    // Standard error stays visible.
    std::vector<char *> args = execVector(argv);
    pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::string hashPassword(const std::string &password) {
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    // The fixed salt gives the same hash for the same password in every run. On failure crypt_r
    // returns null or a string that starts with an asterisk, hence the test for the dollar sign.
    const char *h = crypt_r(password.c_str(), "$6$fleettestsalt$", &data);
    check(h != nullptr && h[0] == '$', "crypt");
    return h;
}

// Reads the tables through the host's own process, which shows that host's network namespace.
// Ports stand there as four hex digits, so port 22 is looked for as ":0016 ", and state 0A is a
// listening socket. Both tables must have it, because sshd is told to listen on an IPv4 and an
// IPv6 address.
bool listening(pid_t pid, int port) {
    char want[16];
    snprintf(want, sizeof want, ":%04X ", port);
    for (const char *table : {"tcp", "tcp6"}) {
        std::istringstream in(readWholeFile("/proc/" + std::to_string(pid) + "/net/" + table));
        bool found = false;
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string sl, local, remote, state;
            f >> sl >> local >> remote >> state;
            if (state == "0A" && (local + " ").find(want) != std::string::npos)
                found = true;
        }
        if (!found)
            return false;
    }
    return true;
}

// In sanitizer builds the remote mendctl, started by sshd, gets the
// sanitizers' options that the test runs with.
std::string sshdSetEnv() {
    std::string line;
    for (const auto &e : sanitizerEnv())
        line += " " + e;
    return line.empty() ? "" : "SetEnv" + line + "\n";
}

// The client's host is up once its holder became the sleeper.
// Compared as files: a host that is a chroot shows its path from this root.
bool sleeping(pid_t pid) {
    // Until it calls exec, the holder still runs the test's own program, so its exe differs in
    // device and inode from the sleep program seen through its root.
    std::string proc = "/proc/" + std::to_string(pid);
    struct stat exe, sleep;
    return stat((proc + "/exe").c_str(), &exe) == 0 &&
           stat((proc + "/root/usr/bin/sleep").c_str(), &sleep) == 0 &&
           exe.st_dev == sleep.st_dev && exe.st_ino == sleep.st_ino;
}

} // namespace

// The order matters: the namespaces come before what is mounted or forked in them, init before the
// bridge it holds, and the suite layer before the first host. A skip or failure returns early, and
// TearDown then undoes what its fields say was made.
void FleetTest::SetUp() {
    REQUIRE_ROOT();
    for (const char *p : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/sudo", ip}) {
        if (access(p, X_OK) != 0) {
            // CI installs them (scripts/test); elsewhere the fleet is skipped.
            if (getenv("CI") != nullptr)
                FAIL() << p << " is missing";
            GTEST_SKIP() << p
                         << " is missing: the fleet needs openssh-server, openssh-client, sudo";
        }
    }
    auto begin = Clock::now();
    // The mount point is the one thing made outside: named after this
    // process, so that a later run removes it when a crash left it (empty:
    // the mounts died with their namespace).
    if (DIR *tmp = opendir("/tmp")) {
        while (dirent *e = readdir(tmp)) {
            int owner = 0;
            // For "mendctl-fleet.1234.Ab3dEf" owner becomes 1234. Signal 0 only asks whether that
            // process exists; just ESRCH proves it gone, so a directory whose owner lives under
            // another user stays. rmdir cannot remove a directory that holds anything.
            if (sscanf(e->d_name, "mendctl-fleet.%d.", &owner) == 1 && kill(owner, 0) != 0 &&
                errno == ESRCH)
                rmdir((std::string("/tmp/") + e->d_name).c_str());
        }
        closedir(tmp);
    }
    std::string tmpl = "/tmp/mendctl-fleet." + std::to_string(getpid()) + ".XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    scratch_ = tmpl;
    // Where "/" is not a mount point (a plain chroot), its propagation cannot
    // be made private: everything then lives on the scratch tmpfs, made
    // private at once. The original namespace may receive a copy of that
    // one tmpfs; a process left there unmounts it when this test ends or dies.
    bool rootPrivate = rootCanBePrivate();
    // Must run before the unshare below, as the cleaner has to stay in the original mount
    // namespace.
    if (!rootPrivate)
        cleaner_ = startMountCleaner(scratch_);
    check(unshare(CLONE_NEWNS) == 0, "unshare mount namespace");
    if (rootPrivate)
        check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "mount private");
    check(mount("tmpfs", tmpl.c_str(), "tmpfs", 0, "mode=0755") == 0, "mount tmpfs");
    check(mount(nullptr, tmpl.c_str(), nullptr, MS_PRIVATE, nullptr) == 0, "mount private");
    entered_ = true;
    suite_ = scratch_ + "/suite";
    dir(suite_, 0755);

    // init of the PID namespace, holding the bridge's network namespace.
    check(unshare(CLONE_NEWPID) == 0, "unshare PID namespace");
    int ready[2];
    check(pipe2(ready, O_CLOEXEC) == 0, "pipe");
    init_ = fork();
    check(init_ >= 0, "fork init");
    if (init_ == 0) {
        // If the test dies without TearDown, init is killed too, and with it the rest of the
        // namespace.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (unshare(CLONE_NEWNET) != 0)
            _exit(1);
        // Orphans of the namespace (ssh's backgrounded masters, the tools'
        // daemons) come here: reaped as they end, so that no zombie piles up
        // over a long run. SIGCHLD is ignored by default, so it is blocked and
        // waited for.
        sigset_t chld, none;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigemptyset(&none);
        sigprocmask(SIG_BLOCK, &chld, nullptr);
        signal(SIGCHLD, [](int) {});
        (void)!write(ready[1], "r", 1);
        // Several children may end behind one SIGCHLD, so each round reaps until none is left. A
        // signal that arrives between the last waitpid and sigsuspend stays pending while blocked
        // and ends sigsuspend at once, so no wake-up is lost.
        for (;;) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            sigsuspend(&none);
        }
    }
    // With the test's copy of the write end closed, an init that dies early makes the read return
    // 0 and the check fail; otherwise the read would wait forever.
    close(ready[1]);
    char c;
    check(read(ready[0], &c, 1) == 1, "init ready");
    close(ready[0]);
    // Opened only after init has reported: before its unshare this path would still name the
    // machine's own network, and the bridge would be made there.
    fabricNs_ = open(("/proc/" + std::to_string(init_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    check(fabricNs_ >= 0, "open fabric namespace");
    runInFabric({"link set lo up", "link add br0 type bridge", "link set br0 up"});
    writeSuite();
    // Added up before addHost, which counts its own time; the other order would count the client
    // twice.
    setupMillis += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    // The client is the first host, so it gets number 10. The pointer kept here, like those in
    // hosts, needs all_ to leave its elements in place as it grows.
    client = &addHost("client", false);
}

// Each step is guarded by its own field, so this also works after a SetUp that stopped halfway.
// The processes go before the mounts they use.
void FleetTest::TearDown() {
    if (init_ > 0) {
        // Every process of the PID namespace dies with its init.
        // init's exit waits for the namespace's other processes, whose
        // parent is this process: reap them all, init among them.
        kill(init_, SIGKILL);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        // Waits for any child, so programs started but never finished are reaped here as well. A
        // reaped child leads straight to the next one, 0 means some still run, and ECHILD means
        // none is left; after ten seconds it gives up and goes on.
        while (Clock::now() < deadline) {
            pid_t p = waitpid(-1, nullptr, WNOHANG);
            if (p < 0 && errno == ECHILD)
                break;
            if (p == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        init_ = -1;
    }
    if (fabricNs_ >= 0)
        close(fabricNs_);
    fabricNs_ = -1;
    if (entered_) {
        // Detaching works even while something still holds a file open below it. The directory can
        // be removed only once the tmpfs is off it.
        umount2(scratch_.c_str(), MNT_DETACH);
        rmdir(scratch_.c_str());
        entered_ = false;
    }
    if (cleaner_ >= 0) {
        close(cleaner_);
        cleaner_ = -1;
    }
}

// Runs the lines as one batch in a child that enters the bridge's network namespace, so the test
// itself never leaves its own. Starting 100 hosts takes 300 lines but one ip process. The batch
// file has a fixed name, which is fine as the call waits for ip before it returns.
void FleetTest::runInFabric(const std::vector<std::string> &ipBatch) {
    std::string file = scratch_ + "/fabric.ip", text;
    for (const auto &line : ipBatch)
        text += line + "\n";
    put(file, text, 0644, 0, 0);
    pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        if (setns(fabricNs_, CLONE_NEWNET) != 0)
            _exit(126);
        execl(ip, "ip", "-b", file.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "ip in the bridge's namespace: " + text);
}

void FleetTest::suiteFile(const std::string &path, const std::string &content, mode_t mode,
                          uid_t uid, gid_t gid) {
    put(suite_ + path, content, mode, uid, gid);
}

// Fills the layer that lies between "/" and each host's own layer. What is put here appears in
// every host, unless that host's layer has the same path.
void FleetTest::writeSuite() {
    const std::string &s = suite_;
    copy(MENDCTL_BINARY, s + "/usr/bin/mendctl", 04755);
    copy(FIXINST_BINARY, s + "/usr/sbin/fixinst", 0755);
    copy(FIXDEL_BINARY, s + "/usr/sbin/fixdel", 0755);
    copy(FXWSVC_BINARY, s + "/usr/sbin/fxwsvc", 0755);
    copy(FXWSETUP_BINARY, s + "/usr/sbin/fxwsetup", 0755);
    copy(FXWFETCH_BINARY, s + "/usr/lib/mendsuite/fxwfetch", 0711);
    copy(CLIENT_BINARY, s + "/usr/sadm/lib/mendsuite/mendctl.cim", 0755);
    copy(STANDIN_BINARY, s + "/usr/lib/fleet/standin", 0755);
    suiteFile("/usr/lib/patch/Config.properties",
              readWholeFile(SOURCE_DIR "/data/Config.properties"));
    suiteFile("/etc/patch/patch.conf", readWholeFile(SOURCE_DIR "/data/patch.conf"));
    suiteFile("/etc/patch/authorizations", "orvane.admin.mendsuite.read: alice, bob, patcher\n"
                                           "orvane.admin.mendsuite.write: alice, bob, patcher\n");
    for (const char *d : {"/var/spool/patch", "/var/spool/patch-source", "/var/lib/mendsuite",
                          "/var/lib/mendsuite/installed", "/opt/app", "/run/sshd", "/var/log"})
        dir(s + d, 0755);
    dir(s + "/var/lib/mendsuite/backout", 0700);
    dir(s + "/tmp", 01777);
    dir(s + "/tmp/standin", 01777);
    // The machine's own state never reaches a host: the suite's directories
    // hide what lies below them in "/", and a whiteout each what the tools
    // make themselves (the history, the locks, the reconfiguration marker).
    for (const char *d : {"/etc/patch", "/usr/lib/patch", "/var/lib/mendsuite", "/var/spool/patch",
                          "/var/spool/patch-source"})
        check(setxattr((s + d).c_str(), "trusted.overlay.opaque", "y", 1, 0) == 0, d);
    // Set explicitly, as /run was so far made only as the parent of /run/sshd.
    dir(s + "/run", 0755);
    for (const char *w : {"/var/log/mendsuite", "/run/mendsuite", "/reconfigure"})
        check(mknod((s + w).c_str(), S_IFCHR, makedev(0, 0)) == 0, w);

    // The users are appended to the machine's accounts, so that system accounts, such as the one
    // sshd uses for privilege separation, still resolve. If the machine already has a user of the
    // same name, its line comes first and is the one found.
    std::string passwd = readWholeFile("/etc/passwd"), group = readWholeFile("/etc/group"),
                shadow = readWholeFile("/etc/shadow");
    const std::pair<TestUser, const char *> users[] = {
        {alice,   alicePassword},
        {bob,     bobPassword  },
        {patcher, rolePassword }
    };
    for (const auto &[u, pw] : users) {
        std::string home = "/home/" + u.name;
        passwd += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) +
                  "::" + home + ":/bin/sh\n";
        group += u.name + ":x:" + std::to_string(u.gid) + ":\n";
        // The password counts as changed on day 19000 and valid for 99999 days, so no login fails
        // on an expired password.
        shadow += u.name + ":" + hashPassword(pw) + ":19000:0:99999:7:::\n";
        dir(s + home, 0755, u.uid, u.gid);
    }
    suiteFile("/etc/passwd", passwd);
    suiteFile("/etc/group", group);
    suiteFile("/etc/shadow", shadow, 0640);
    // With "files" alone, lookups depend on the suite's own files and not on name services the
    // machine may be set up with. Host names come from the /etc/hosts that startHosts writes.
    suiteFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files\n");
    // Nothing answers there: a name missing from /etc/hosts fails at once.
    suiteFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    // Both users may run mendctl as patcher, by different ways: alice without a password, bob
    // after typing one, which targetpw makes patcher's password and not his own. The lecture is
    // off because it would add text to the output that tests compare.
    suiteFile("/etc/sudoers",
              "Defaults lecture=never\n"
              "Defaults !syslog\n"
              "Defaults:bob targetpw\n"
              "root ALL=(ALL:ALL) ALL\n"
              "alice ALL=(patcher) NOPASSWD: /usr/bin/mendctl\n"
              "bob ALL=(patcher) /usr/bin/mendctl\n",
              0440);
    // Passwords are checked against the suite's shadow file, as PAM is off. The listening
    // addresses are missing on purpose: they differ by host and come from startHosts on the
    // command line. The host key is the file newHostKey puts in each host's own layer.
    suiteFile("/etc/ssh/sshd_config.fleet", "HostKey /etc/ssh/fleet_host_key\n"
                                            "PidFile none\n"
                                            "UsePAM no\n"
                                            "PasswordAuthentication yes\n"
                                            "KbdInteractiveAuthentication no\n"
                                            "PermitRootLogin no\n"
                                            "AuthorizedKeysFile .ssh/authorized_keys\n"
                                            "MaxStartups 200\n"
                                            // INFO: each accepted login is a line.
                                            "LogLevel INFO\n" +
                                                sshdSetEnv());

    // One key for the users, accepted by every host.
    std::string key = scratch_ + "/userkey";
    check(runPlain({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "alice", "-f",
                    key}) == 0,
          "ssh-keygen");
    // The public half goes to both users in the shared layer; startHosts gives the private half to
    // alice on the client. Owner and modes matter, because sshd by default ignores an
    // authorized_keys file that others could write.
    for (const TestUser &u : {alice, bob}) {
        std::string ssh = s + "/home/" + u.name + "/.ssh";
        dir(ssh, 0700, u.uid, u.gid);
        put(ssh + "/authorized_keys", readWholeFile(key + ".pub"), 0600, u.uid, u.gid);
    }
}

// Nothing runs yet: this fills in the record and makes the directories of the host's overlay.
// Names must be unique, since the layer is named after the host.
FleetHost &FleetTest::addHost(const std::string &name, bool sshd, int port) {
    auto begin = Clock::now();
    FleetHost h;
    h.name = name;
    int n = 10 + static_cast<int>(all_.size());
    h.number = n;
    // A /16: room for thousands of hosts.
    char addr[32];
    // Host 300 gets 198.18.1.44. Its IPv6 address takes the decimal digits as they are,
    // 2001:db8::300, which is a valid group up to four digits.
    snprintf(addr, sizeof addr, "198.18.%d.%d", n / 256, n % 256);
    h.addr = addr;
    h.addr6 = "2001:db8::" + std::to_string(n);
    h.port = port;
    h.sshd = sshd;
    h.upper = scratch_ + "/hosts/" + name;
    for (const char *d : {"/upper", "/work", "/merged"})
        dir(h.upper + d, 0755);
    // Must come before the push below, which stores a copy: a key made later in h would not reach
    // all_.
    if (sshd)
        newHostKey(h);
    all_.push_back(h);
    if (sshd)
        hosts.push_back(&all_.back());
    setupMillis += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    return all_.back();
}

// The old pair is removed first because ssh-keygen asks before it overwrites a file. After a
// second call the client's known_hosts still has the former key, as startHosts does not rewrite
// that file, so the client then meets a changed host key.
void FleetTest::newHostKey(FleetHost &h) {
    std::string key = h.upper + "/upper/etc/ssh/fleet_host_key";
    fs::create_directories(fs::path(key).parent_path());
    unlink(key.c_str());
    unlink((key + ".pub").c_str());
    check(runPlain({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", h.name, "-f",
                    key}) == 0,
          "ssh-keygen");
    std::string pub = readWholeFile(key + ".pub");
    // The public key file reads "type key name" with a newline; cutting at the last blank drops
    // the name and the newline and leaves the two fields known_hosts needs.
    h.hostKey = pub.substr(0, pub.rfind(' '));
}

// A running host is written through its own root, so the change passes through the mounted
// overlay; otherwise the file goes straight into the host's upper layer. The path must begin with
// a slash, as the walk over the parents ends at "/".
void FleetTest::hostFile(const FleetHost &host, const std::string &path, const std::string &content,
                         mode_t mode, uid_t uid, gid_t gid) {
    if (host.pid > 0) {
        put(inHost(host, path), content, mode, uid, gid);
        return;
    }
    // Directories made in the host's own layer hide the layers below: each
    // gets the mode and owner it has there.
    std::string upper = host.upper + "/upper";
    for (fs::path d = fs::path(path).parent_path(); d != "/"; d = d.parent_path()) {
        if (fs::exists(upper + d.string()))
            continue;
        struct stat st;
        if (stat((suite_ + d.string()).c_str(), &st) != 0 && stat(d.c_str(), &st) != 0)
            continue;
        fs::create_directories(upper + d.string());
        check(chown((upper + d.string()).c_str(), st.st_uid, st.st_gid) == 0 &&
                  chmod((upper + d.string()).c_str(), st.st_mode & 07777) == 0,
              d.string());
    }
    put(upper + path, content, mode, uid, gid);
}

// Valid only while the host runs. An absolute symbolic link met on the way is resolved from the
// test's root, not from the host's.
std::string FleetTest::inHost(const FleetHost &host, const std::string &path) const {
    return "/proc/" + std::to_string(host.pid) + "/root" + path;
}

// May be called again: hosts that already run or are marked down are left alone, so it also starts
// hosts added later and restarts those stopHost ended.
void FleetTest::startHosts() {
    auto begin = Clock::now();
    std::string etcHosts = "127.0.0.1 localhost\n", known;
    // Hosts marked down are listed too, so their names still resolve. The client has no sshd and
    // thus no known_hosts line. On port 22 a name stands plain, on another as "[name]:2222".
    for (const FleetHost &h : all_) {
        etcHosts += h.addr + " " + h.name + " " + h.name + ".fleet.test\n";
        if (!h.sshd)
            continue;
        for (const std::string &n : {h.name, h.name + ".fleet.test", h.addr, h.addr6})
            known += (h.port == 22 ? n : "[" + n + "]:" + std::to_string(h.port)) + " " +
                     h.hostKey + "\n";
    }
    suiteFile("/etc/hosts", etcHosts);
    std::string ssh = client->upper + "/upper/home/alice/.ssh";
    dir(client->upper + "/upper/home/alice", 0755, alice.uid, alice.gid);
    dir(ssh, 0700, alice.uid, alice.gid);
    // Written only when absent, so a file that a test supplied or the client has changed survives.
    // A host added after the first start is therefore not in it.
    if (!fs::exists(ssh + "/known_hosts"))
        put(ssh + "/known_hosts", known, 0644, alice.uid, alice.gid);
    if (!fs::exists(ssh + "/id_ed25519"))
        put(ssh + "/id_ed25519", readWholeFile(scratch_ + "/userkey"), 0600, alice.uid, alice.gid);

    // Every host's process first enters its namespaces and waits; the veth
    // pairs are made from the bridge's side; then each configures its own
    // end, enters its root and becomes sshd (or a sleeper, for the client).
    struct Pending {
        FleetHost *host;
        int ready, go;
    };
    std::vector<Pending> pending;
    for (FleetHost &h : all_) {
        if (h.pid > 0 || h.down)
            continue;
        std::string batch = h.upper + "/host.ip";
        // A fixed hardware address: a restarted host is still the one the
        // others' neighbour caches know.
        char mac[32];
        snprintf(mac, sizeof mac, "02:00:c6:12:%02x:%02x", h.number / 256, h.number % 256);
        // "nodad" skips duplicate address detection; without it the IPv6 address would stay
        // tentative for a while, and sshd could not bind to it yet.
        put(batch,
            "link set lo up\nlink set eth0 address " + std::string(mac) + "\naddr add " + h.addr +
                "/16 dev eth0\naddr add " + h.addr6 + "/64 dev eth0 nodad\nlink set eth0 up\n",
            0644, 0, 0);
        std::string merged = h.upper + "/merged";
        // A restarted host gets a fresh work directory.
        fs::remove_all(h.upper + "/work");
        dir(h.upper + "/work", 0755);
        // Lower layers are listed from the top down, so the suite hides "/". Writes go to the
        // upper directory, which outlives the process: a restarted host finds its files again.
        std::string opts =
            "lowerdir=" + suite_ + ":/,upperdir=" + h.upper + "/upper,workdir=" + h.upper + "/work";
        std::string port = std::to_string(h.port);
        // -D keeps sshd in the foreground, so the process forked below stays the host's process
        // and h.pid remains right. -e sends its log to standard error, which the child points at a
        // file.
        std::vector<std::string> argv =
            h.sshd ? std::vector<std::string>{"/usr/sbin/sshd",
                                              "-D",
                                              "-e",
                                              "-f",
                                              "/etc/ssh/sshd_config.fleet",
                                              "-o",
                                              "ListenAddress=" + h.addr + ":" + port,
                                              "-o",
                                              "ListenAddress=[" + h.addr6 + "]:" + port}
                   : std::vector<std::string>{"/usr/bin/sleep", "infinity"};
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        const char *ipArgs[] = {"ip", "-b", batch.c_str(), nullptr};
        // The first pipe tells the test that the namespaces exist, the second holds the host back
        // until its link is there.
        int r[2], g[2];
        check(pipe2(r, O_CLOEXEC) == 0 && pipe2(g, O_CLOEXEC) == 0, "pipe");
        pid_t pid = fork();
        check(pid >= 0, "fork host");
        if (pid == 0) {
            char c;
            if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
                sethostname(h.name.data(), h.name.size()) != 0 || write(r[1], "r", 1) != 1 ||
                read(g[0], &c, 1) != 1)
                _exit(120);
            // ip runs in a child of its own, as exec would replace the host's process. It must
            // come before the change of root, since the batch file lies on the scratch tmpfs.
            pid_t p = fork();
            if (p == 0) {
                execv(ip, const_cast<char **>(ipArgs));
                _exit(127);
            }
            int st = 0;
            if (p < 0 || waitpid(p, &st, 0) != p || st != 0)
                _exit(121);
            if (mount("overlay", merged.c_str(), "overlay", 0, opts.c_str()) != 0 ||
                mount("/dev", (merged + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                mount("proc", (merged + "/proc").c_str(), "proc", 0, nullptr) != 0 ||
                chdir(merged.c_str()) != 0)
                _exit(122);
            // Where "/" is no mount point (a plain chroot) the root cannot be
            // pivoted: the host is then a chroot, entered so by startOn too.
            if (syscall(SYS_pivot_root, ".", ".") == 0 ? umount2(".", MNT_DETACH) != 0
                                                       : chroot(".") != 0)
                _exit(122);
            // A change of root does not by itself settle the working directory, so it is set to
            // the host's own root here, whichever way was taken above.
            if (chdir("/") != 0)
                _exit(122);
            // Opened after the change of root, so the log lands in the host's own layer, where
            // loginsAccepted reads it. Appending keeps the lines from before a restart.
            int log = open("/var/log/sshd.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(log, 2);
            execv(args[0], args.data());
            _exit(123);
        }
        // Closing the child's ends here lets the read below see the end of the pipe if the child
        // dies before it reports.
        close(r[1]);
        close(g[0]);
        h.pid = pid;
        pending.push_back({&h, r[0], g[1]});
    }
    std::vector<std::string> links;
    for (const Pending &p : pending) {
        char c;
        // The link line names the host's network namespace by its process; before this byte
        // arrives, that could still be the one the process was forked in.
        check(read(p.ready, &c, 1) == 1, "host " + p.host->name + " ready");
        close(p.ready);
        std::string v = "v" + std::to_string(p.host->number);
        p.host->veth = v;
        links.push_back("link add " + v + " type veth peer name eth0 netns /proc/" +
                        std::to_string(p.host->pid) + "/ns/net");
        links.push_back("link set " + v + " master br0");
        links.push_back("link set " + v + " up");
    }
    if (!links.empty())
        runInFabric(links);
    for (const Pending &p : pending) {
        // Sent only after the batch above has made the links, because the host configures eth0 as
        // soon as it reads the byte.
        check(write(p.go, "g", 1) == 1, "host go");
        close(p.go);
    }
    // One limit of 20 seconds for all the hosts together, not for each.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    for (const Pending &p : pending) {
        while (p.host->sshd ? !listening(p.host->pid, p.host->port) : !sleeping(p.host->pid)) {
            int status;
            // A host that has already ended is reported at once instead of at the deadline. The
            // status is the raw one: exit code 122, a failed mount or change of root, shows as
            // 31232.
            if (waitpid(p.host->pid, &status, WNOHANG) == p.host->pid)
                FAIL() << p.host->name << ": host set-up failed with status " << status;
            if (Clock::now() > deadline)
                FAIL() << p.host->name << ": sshd does not listen";
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    setupMillis += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

void FleetTest::stopHost(FleetHost &host) {
    // The link goes first, while the host's namespace still holds its peer:
    // once the host is dead, the kernel tears that namespace down in the
    // background and takes the pair with it, at a moment of its choosing.
    runInFabric({"link del " + host.veth});
    // Only the host's main process is signalled; programs started there with startOn are not. The
    // record and its layer stay, so startHosts can bring the host back under the same address.
    kill(host.pid, SIGKILL);
    waitpid(host.pid, nullptr, 0);
    host.pid = -1;
}

// Returns at once; the caller passes the result to finish, which reaps the process and closes its
// descriptors. Input and output are memory files and not pipes, so a program with much output
// never blocks for want of a reader. The host must be running.
Started FleetTest::startOn(const FleetHost &host, const TestUser &user,
                           const std::vector<std::string> &argv, const RunOptions &options) {
    Started s;
    s.out = memfd_create("stdout", MFD_CLOEXEC);
    s.err = memfd_create("stderr", MFD_CLOEXEC);
    s.in = memfd_create("stdin", MFD_CLOEXEC);
    check(s.out >= 0 && s.err >= 0 && s.in >= 0, "memfd_create");
    check(write(s.in, options.input.data(), options.input.size()) ==
              static_cast<ssize_t>(options.input.size()),
          "stdin");
    // The child shares this file offset; without the rewind it would find its input already at the
    // end.
    lseek(s.in, 0, SEEK_SET);
    std::vector<int> ns;
    // The namespaces, then the host's root: a host that is a chroot has one
    // below its mount namespace's root.
    for (const char *kind : {"ns/net", "ns/uts", "ns/mnt", "root"}) {
        // Opened before the fork, so the child needs no path to them after it has entered the
        // host. The order is fixed, as the child uses them by index: the mount namespace comes
        // before the root, because entering it resets root and working directory.
        ns.push_back(
            open(("/proc/" + std::to_string(host.pid) + "/" + kind).c_str(), O_RDONLY | O_CLOEXEC));
        check(ns.back() >= 0, "open namespace");
    }
    std::vector<std::string> env;
    if (!options.replaceEnv) {
        env = {"PATH=/usr/bin:/bin", "HOME=" + (user.uid == 0 ? "/root" : "/home/" + user.name),
               "LOGNAME=" + user.name, "USER=" + user.name};
        for (const auto &e : sanitizerEnv())
            env.push_back(e);
    }
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<char *> cargv = execVector(argv), cenv = execVector(env);
    // execve does not search PATH, so the bare name is mapped here for mendctl alone; any other
    // program needs its full path in the host.
    std::string path = argv[0] == "mendctl" ? "/usr/bin/mendctl" : argv[0];
    fflush(nullptr);
    pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        if (setns(ns[0], CLONE_NEWNET) != 0 || setns(ns[1], CLONE_NEWUTS) != 0 ||
            setns(ns[2], CLONE_NEWNS) != 0 || fchdir(ns[3]) != 0 || chroot(".") != 0 ||
            chdir(options.cwd.c_str()) != 0)
            _exit(119);
        dup2(s.in, 0);
        dup2(s.out, 1);
        dup2(s.err, 2);
        // Runs inside the host's root, so the groups come from the host's own /etc/group. The user
        // is changed last, since an ordinary user may no longer set groups. A user in more than 64
        // groups ends with 121.
        if (user.uid != 0) {
            gid_t groups[64];
            int n = 64;
            if (getgrouplist(user.name.c_str(), user.gid, groups, &n) < 0 ||
                setgroups(static_cast<size_t>(n), groups) != 0 ||
                setresgid(user.gid, user.gid, user.gid) != 0 ||
                setresuid(user.uid, user.uid, user.uid) != 0)
                _exit(121);
        }
        execve(path.c_str(), cargv.data(), cenv.data());
        _exit(122);
    }
    for (int fd : ns)
        close(fd);
    s.pid = pid;
    return s;
}

// Counts the entries of the process's fd directory again and again and keeps the highest count. It
// is a sample: a short peak between two rounds can be missed. It returns when the process ends or
// the limit passes.
size_t FleetTest::mostDescriptorsOpen(const Started &s, std::chrono::seconds limit) {
    size_t most = 0;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        siginfo_t info{};
        // WNOWAIT leaves the ended process to be reaped by finish, which still needs its status
        // and usage. While it runs, si_pid stays 0.
        if (waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == s.pid)
            break;
        std::error_code ec;
        size_t n = 0;
        for (auto it =
                 std::filesystem::directory_iterator("/proc/" + std::to_string(s.pid) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        most = std::max(most, n);
    }
    return most;
}

// Past the limit the process is killed and the test marked as failed, but what it wrote is still
// returned, with status 137 (128 plus signal 9). Only the process itself is killed, not programs
// it started.
RunResult FleetTest::finish(Started &s, std::chrono::seconds limit) {
    int status = 0;
    auto deadline = Clock::now() + limit;
    rusage usage{};
    while (wait4(s.pid, &status, WNOHANG, &usage) == 0) {
        if (Clock::now() > deadline) {
            kill(s.pid, SIGKILL);
            wait4(s.pid, &status, 0, &usage);
            ADD_FAILURE() << "did not finish in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // wait4 also counts the children the process itself waited for. The peak memory is in
    // kilobytes; one second and 250000 microseconds of CPU time give 1.25.
    lastMaxRssKb = usage.ru_maxrss;
    lastCpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readWhole(s.out);
    r.err = readWhole(s.err);
    for (int fd : {s.out, s.err, s.in})
        close(fd);
    // The descriptors are closed, so the old numbers must not be used again.
    s = Started{};
    return r;
}

RunResult FleetTest::runOn(const FleetHost &host, const TestUser &user,
                           const std::vector<std::string> &argv, const RunOptions &options) {
    Started s = startOn(host, user, argv, options);
    return finish(s);
}

RunResult FleetTest::mendctl(const std::vector<std::string> &args, const RunOptions &options) {
    std::vector<std::string> argv = {"mendctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runOn(*client, alice, argv, options);
}

// Reads the log from the host's layer, not through its process, so it also works for a stopped
// host. The log grows over restarts, so the count covers all of the host's runs.
size_t FleetTest::loginsAccepted(const FleetHost &host) const {
    std::istringstream in(readWholeFile(host.upper + "/upper/var/log/sshd.log"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find("Accepted ") != std::string::npos;
    return n;
}

// Finds the fleet's processes by comparing each process's PID namespace link with init's. The
// result includes init itself and the hosts' own processes, with process numbers as the test sees
// them.
std::vector<std::pair<pid_t, std::string>> FleetTest::processes() const {
    std::vector<std::pair<pid_t, std::string>> result;
    char buf[256];
    ssize_t n = readlink(("/proc/" + std::to_string(init_) + "/ns/pid").c_str(), buf, sizeof buf);
    if (n <= 0)
        return result;
    std::string ours(buf, static_cast<size_t>(n));
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return result;
    while (dirent *e = readdir(d)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string base = "/proc/" + std::string(e->d_name);
        // A process may end during the scan; its link then cannot be read and it is left out.
        n = readlink((base + "/ns/pid").c_str(), buf, sizeof buf);
        if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != ours)
            continue;
        std::string cmd = readWholeFile(base + "/cmdline");
        // The kernel ends each argument with a null byte, so the sleeper reads "/usr/bin/sleep
        // infinity " with a blank at the end.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        result.emplace_back(pid, cmd);
    }
    closedir(d);
    return result;
}
