// fxwsvc against a repository served over the network: a real nginx with
// TLS from a certificate authority made for the test, and a hostile server of
// the test's own, both on the loopback of a network namespace the test
// process makes for itself (nothing reaches the machine's own network).
// Servers are children that die with the test.

#include "tools.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>

namespace {

// Runs fxwsvc against live servers and checks its status, messages, spool and remembered index.
// prepare() publishes one signed repository of two patches, then starts nginx over it with TLS and
// a forked server that misbehaves by path. Each test points patch.conf at the URL whose behaviour
// it wants, using configure(), and runs the tool. Both servers read /srv/repo, so what arrived can
// be compared with what was published. The order in prepare() matters: the namespace comes before
// the sockets, the certificates before nginx, and publishing before the runs.
constexpr int tlsPort = 8443, plainPort = 8080, hostilePort = 8081, downPort = 8099;

// The fixture moves the test process itself into the new network namespace, so the servers it
// forks and the tools it runs share one private loopback.
class RepositoryNet : public ToolTest {
  protected:
    const std::string repo = "/srv/repo";
    const std::string spool = "/var/spool/patch";
    // Some expected messages further down spell the ports out as 8443 and 8099, so a changed port
    // constant needs those strings changed with it.
    const std::string https = "https://127.0.0.1:" + std::to_string(tlsPort);
    const std::string hostile = "http://127.0.0.1:" + std::to_string(hostilePort);
    // Direct children to kill and reap in TearDown(). The hostile server's own children, one per
    // connection, are not listed here; they end through their parent-death signal.
    std::vector<pid_t> servers;

    void prepare() override {
        ToolTest::prepare();
        // Checked before anything is created, so a machine without these programs skips instead of
        // failing halfway through the setup.
        if (access("/usr/sbin/nginx", X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0 ||
            access("/usr/bin/ip", X_OK) != 0)
            GTEST_SKIP() << "nginx-light, openssl and iproute2 are needed";
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(system("/usr/bin/ip link set lo up"), 0);
        makeDir("/srv");
        makeDir("/tmp/keys", 0700);
        ASSERT_EQ(fixrepo({"keygen", "-p", "/tmp/keys/a.pub", "-s", "/tmp/keys/a.key"}).status, 0);
        makeDir("/etc/patch/trusted.d");
        // Key a becomes the one key this host trusts, and it is also the key that signs the index
        // below.
        writeFile("/etc/patch/trusted.d/site.pub", readFile("/tmp/keys/a.pub"));
        // clang-format off
        makePatch("/tmp/src", simple("100011-01", {{"/opt/app/a", std::string(200000, 'a')}}));
        // The last argument makes 100012-01 require 100011-01.
        makePatch("/tmp/src", simple("100012-01", {{"/opt/app/b", "b\n"}}, "100011-01"));
        // clang-format on
        ASSERT_EQ(fixrepo({"add", repo, "/tmp/src/100011-01", "/tmp/src/100012-01"}).status, 0);
        // The name given here is the one the host files its memory under, which is why tests look
        // for /var/lib/mendsuite/repository/site.
        ASSERT_EQ(fixrepo({"publish", repo, "-k", "/tmp/keys/a.key", "-n", "site"}).status, 0);
        // Has to precede startNginx(), as nginx loads the certificate and key when it starts.
        makeCertificates();
        startNginx();
        startHostile();
        // The default source is the well-behaved TLS server; a test that wants another one calls
        // configure() again.
        configure(https + "/repo");
    }

    // SIGKILL cannot be caught, so the blocking waitpid() ends soon and leaves no zombie. The
    // servers go before the base class cleans up. If prepare() skipped early, the list is empty
    // and the loop does nothing.
    void TearDown() override {
        for (pid_t pid : servers) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ToolTest::TearDown();
    }

    RunResult fixrepo(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"fixrepo"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(root, FIXREPO_BINARY, argv);
    }

    // Starts from the stock patch.conf on each call, so settings from an earlier case do not pile
    // up. `urls` may hold several mirrors separated by a space. `extra` comes last because a case
    // may repeat a key: the "another CA" case relies on its cafile line overriding the one written
    // here.
    void configure(const std::string &urls, const std::string &extra = "") {
        writeFile("/etc/patch/patch.conf", readFile(SOURCE_DIR "/data/patch.conf") +
                                               "fixwise.source.repository=" + urls +
                                               "\nfixwise.source.cafile=/tmp/tls/ca.pem\n" + extra);
    }

    // A failed ASSERT returns from this helper only, not from its caller; the failure is still
    // recorded, with the script as its message.
    static void sh(const std::string &script) { ASSERT_EQ(system(script.c_str()), 0) << script; }

    // A CA and a certificate for 127.0.0.1 only; a second CA that signed
    // nothing here.
    void makeCertificates() {
        // set -e stops at the first command that fails, and sh() sees that status. The subject
        // alternative name carries just the IP address, so asking the same server for localhost
        // fails on the name although the chain is good. other.pem is a well-formed CA, so trusting
        // it instead fails on the chain.
        sh("set -e; mkdir -p /tmp/tls; cd /tmp/tls; exec 2>/dev/null;"
           "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
           " -subj /CN=test-ca -keyout ca.key -out ca.pem;"
           "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
           " -subj /CN=other-ca -keyout other.key -out other.pem;"
           "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1"
           " -keyout server.key -out server.csr;"
           "printf 'subjectAltName=IP:127.0.0.1\\n' > ext;"
           "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
           " -extfile ext -out server.pem");
    }

    pid_t spawn(const std::vector<std::string> &argv) {
        // Flushing first keeps the child from starting with a copy of stdio output that the parent
        // has yet to write.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // Covers a test process that dies before TearDown(). The setting survives execv(). The
            // kernel ties it to the thread that forked, so servers must be started from a thread
            // that lives as long as the test.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = open("/dev/null", O_RDWR);
            // Only stdin and stdout are redirected; errors of the program still show in the test's
            // stderr.
            dup2(null, 0);
            dup2(null, 1);
            std::vector<char *> v = execVector(argv);
            execv(v[0], v.data());
            // Reached only when execv() fails. _exit() keeps the forked copy from running the test
            // process's exit handlers.
            _exit(127);
        }
        servers.push_back(pid);
        return pid;
    }

    // Waits until something accepts on the port: 200 tries with 20 ms between them, so about four
    // seconds before it gives up and returns false.
    static bool listening(int port) {
        for (int i = 0; i < 200; ++i) {
            // Each try takes a new socket, because the state of a socket after a failed connect()
            // is not something to rely on.
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(s);
            if (ok)
                return true;
            usleep(20000);
        }
        return false;
    }

    void startNginx() {
        makeDir("/tmp/ngx");
        // With no daemon and no master process, the pid that spawn() records is the whole server,
        // and killing it is enough. Every temporary path lies in /tmp/ngx. Both servers have /srv
        // as root, so /repo/fixindex is the file /srv/repo/fixindex. A request for /moved/fixindex
        // is redirected to /repo/fixindex and stays on https, while one below /plain/ is sent to
        // the http port.
        writeFile("/tmp/ngx/nginx.conf",
                  "daemon off; master_process off; pid /tmp/ngx/nginx.pid;\n"
                  "error_log /tmp/ngx/error.log;\n"
                  "events { worker_connections 64; }\n"
                  "http {\n"
                  "  access_log /tmp/ngx/access.log;\n"
                  "  client_body_temp_path /tmp/ngx/body; proxy_temp_path /tmp/ngx/proxy;\n"
                  "  fastcgi_temp_path /tmp/ngx/fcgi; uwsgi_temp_path /tmp/ngx/uwsgi;\n"
                  "  scgi_temp_path /tmp/ngx/scgi;\n"
                  "  types { application/octet-stream jar; }\n"
                  "  server {\n"
                  "    listen 127.0.0.1:" +
                      std::to_string(tlsPort) +
                      " ssl;\n"
                      "    ssl_certificate /tmp/tls/server.pem;\n"
                      "    ssl_certificate_key /tmp/tls/server.key;\n"
                      "    root /srv;\n"
                      "    location /plain/ { return 301 http://127.0.0.1:" +
                      std::to_string(plainPort) +
                      "/repo/$uri; }\n"
                      "    location /moved/ { rewrite ^/moved/(.*)$ /repo/$1 redirect; }\n"
                      "  }\n"
                      "  server { listen 127.0.0.1:" +
                      std::to_string(plainPort) +
                      "; root /srv; }\n"
                      "}\n");
        spawn({"/usr/sbin/nginx", "-p", "/tmp/ngx", "-e", "/tmp/ngx/error.log", "-c",
               "/tmp/ngx/nginx.conf"});
        // Tests may connect as soon as prepare() returns, so both ports are awaited here. If nginx
        // never came up, its error log becomes the failure message.
        ASSERT_TRUE(listening(tlsPort)) << readFile("/tmp/ngx/error.log");
        ASSERT_TRUE(listening(plainPort));
    }

    // The hostile server: by path, "/endless/..." sends bytes for ever,
    // "/drip/..." one byte a second, "/cut/PATH" the first half of the
    // repository's file with its whole length announced and then closes
    // (and answers a range request properly), "/long/PATH" the file, archives
    // with bytes after their end, "/tampered/fixindex" the index
    // with one byte changed, anything else 503; as a proxy, the same by the
    // URL's path. It records each request line and Range header in
    // /tmp/hostile.log.
    void startHostile() {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(hostilePort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // The socket listens before the fork, so a client that connects at once waits in the
        // backlog. That is why this server needs no listening() loop, unlike nginx.
        ASSERT_EQ(listen(s, 16), 0);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // A client that hangs up then makes write() fail instead of killing the process; the
            // endless answer depends on this to stop. The children forked per connection inherit
            // it.
            signal(SIGPIPE, SIG_IGN);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // The loop has no way out, so the forked server never returns into the test's code.
            for (;;) {
                int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                // One process per connection lets a dripping or endless answer run on without
                // holding up the next request.
                if (fork() == 0) {
                    // Each connection dies with the server, which dies with the test.
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    serve(c);
                    _exit(0);
                }
                // The accepting process gives up its copy; otherwise descriptors would pile up and
                // a connection would stay open after the child serving it had gone.
                close(c);
                // Reaps the children that have finished, without waiting for those still sending.
                while (waitpid(-1, nullptr, WNOHANG) > 0) {
                }
            }
        }
        // The child keeps the listening socket; the test process has no use for its own copy.
        close(s);
        servers.push_back(pid);
    }

    // A failed write is ignored on purpose, as a client that refuses an answer may close before
    // all of it is sent.
    static void put(int c, const std::string &t) {
        if (write(c, t.data(), t.size()) < 0) {
        }
    }

    // Answers one request and returns. It reads up to the blank line that ends the headers, and a
    // client that closes earlier gets no answer and no log entry.
    static void serve(int c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                return;
            req.append(buf, static_cast<size_t>(n));
        }
        std::string line = req.substr(0, req.find("\r\n"));
        // Takes for granted a method of three letters and a space. From "GET /cut/fixindex
        // HTTP/1.1" the second space is at 17, so the 13 characters from position 4 are taken:
        // "/cut/fixindex".
        std::string path = line.substr(4, line.find(' ', 4) - 4);
        size_t r = req.find("Range: bytes=");
        // "Range: bytes=" is 13 characters long, and atol() stops at the dash, so "Range:
        // bytes=500-" gives 500. Without the header the value is -1, which is what the log shows
        // and what /cut/ tests.
        long from = r == std::string::npos ? -1 : atol(req.c_str() + r + 13);
        FILE *log = fopen("/tmp/hostile.log", "a");
        // Logged before the answer begins, so a test can tell that a request has arrived while its
        // body is still dripping. The path is logged before a proxy request's URL is cut down,
        // which leaves absolute URLs visible in the log.
        fprintf(log, "%s range=%ld\n", path.c_str(), from);
        fclose(log);
        // Asked as a proxy: served by the path of the absolute URL.
        if (path.starts_with("http://") && path.find('/', 7) != std::string::npos)
            path = path.substr(path.find('/', 7));
        // Each branch strips its own prefix by length: 5 for "/cut/", 6 for "/long/", 10 for
        // "/tampered/". So /cut/patches/100011-01.jar reads /srv/repo/patches/100011-01.jar.
        auto file = [](const std::string &rest) { return readFile("/srv/repo/" + rest); };
        if (path.starts_with("/endless/")) {
            // No Content-Length is sent, so the client cannot refuse by the announced size and has
            // to count what arrives.
            put(c, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            std::string block(65536, 'x');
            // 100000 blocks of 65536 bytes are about 6.5 GB, far beyond the 33554432 bytes at
            // which the test expects the client to stop.
            for (int i = 0; i < 100000; ++i)
                if (write(c, block.data(), block.size()) < 0)
                    return;
        } else if (path.starts_with("/drip/")) {
            put(c, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            // At most 120 bytes in about two minutes, well below the 100 bytes a second that the
            // "drip" case sets as its limit.
            for (int i = 0; i < 120; ++i) {
                put(c, "x");
                sleep(1);
            }
        } else if (path.starts_with("/cut/")) {
            std::string body = file(path.substr(5));
            if (from < 0) {
                // The announced length is the whole file's, so the early close is recognisable as
                // a cut. The division rounds down: of 1001 bytes, 500 are sent.
                put(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body.substr(0, body.size() / 2));
            } else {
                // The offset must not lie beyond the end of the file, or substr() throws. With
                // 1000 bytes and an offset of 500, the answer holds 500 bytes and says "bytes
                // 500-999/1000".
                std::string rest = body.substr(static_cast<size_t>(from));
                put(c, "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                           std::to_string(rest.size()) + "\r\nContent-Range: bytes " +
                           std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + rest);
            }
        } else if (path.starts_with("/long/")) {
            // The index as it is; every archive with bytes after its end.
            std::string body = file(path.substr(6));
            if (path.ends_with(".jar"))
                body += std::string(100000, 'z');
            // Sent without a length, so the surplus shows only while the body is being received.
            put(c, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
        } else if (path.starts_with("/tampered/")) {
            std::string body = file(path.substr(10));
            // "Synopsis: " is 10 characters long, so the P of "Patch" becomes an X. The size and
            // layout stay as they were, which leaves the change for the signature check to find.
            // The requested file must contain this text, as the index does.
            body[body.find("Synopsis: Patch") + 10] = 'X';
            put(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
        } else {
            put(c, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        // Marks the end of the body for those answers that announced no length.
        shutdown(c, SHUT_WR);
    }

    // Names are sorted because directory order is unspecified. Hidden entries such as .partial are
    // left out, and a directory that does not exist gives the same empty string as an empty one.
    static std::string listing(const std::string &dir) {
        std::vector<std::string> names;
        if (exists(dir))
            for (const auto &e : std::filesystem::directory_iterator(dir))
                if (e.path().filename().string()[0] != '.')
                    names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto &n : names)
            out += n + "\n";
        return out;
    }

    // What a process of the test's root is: its program, and where it was
    // started from.
    static std::string procLink(pid_t pid, const char *what) {
        char buf[4096];
        // readlink() adds no terminating null, so the string is built from the returned length. A
        // process that has gone gives an empty string.
        ssize_t n =
            readlink(("/proc/" + std::to_string(pid) + "/" + what).c_str(), buf, sizeof buf);
        return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
    }

    // Whether `text` is anywhere in the memory of `pid` (mappings of at most
    // 256 MiB: the sanitizers' shadow is reserved, never written).
    static bool inMemory(pid_t pid, const std::string &text) {
        std::string dir = "/proc/" + std::to_string(pid);
        std::istringstream maps(readFile(dir + "/maps"));
        int mem = open((dir + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        std::string line;
        std::vector<char> buf;
        while (std::getline(maps, line)) {
            unsigned long from = 0, to = 0;
            char perms[5] = "";
            if (sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' ||
                to - from > (256ul << 20))
                continue;
            // Each mapping is read whole and searched on its own, and only the bytes that pread()
            // returned count. Text lying across two mappings would not be found.
            buf.resize(to - from);
            ssize_t n = pread(mem, buf.data(), buf.size(), static_cast<off_t>(from));
            if (n > 0 && std::search(buf.begin(), buf.begin() + n, text.begin(), text.end()) !=
                             buf.begin() + n)
                return close(mem), true;
        }
        close(mem);
        return false;
    }

    RunResult fxwsvc(const std::vector<std::string> &args, const RunOptions &o = {}) {
        std::vector<std::string> argv = {"fxwsvc"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(root, "/usr/sbin/fxwsvc", argv, o);
    }
};

TEST_F(RepositoryNet, DownloadsOverHttpsIgnoringTheEnvironmentsProxy) {
    // A proxy and a CA store in the caller's environment are not used.
    RunOptions o;
    // Nothing listens on port 9 in this namespace, and other.pem did not sign the server's
    // certificate. Had either been used, the run could not end with status 0.
    o.env = {"https_proxy=http://127.0.0.1:9", "http_proxy=http://127.0.0.1:9",
             "ALL_PROXY=http://127.0.0.1:9", "SSL_CERT_FILE=/tmp/tls/other.pem",
             "CURL_CA_BUNDLE=/tmp/tls/other.pem"};
    RunResult r = fxwsvc({"-i"}, o);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listing(spool), "100011-01.jar\n100012-01.jar\n");
    EXPECT_EQ(readFile(spool + "/100011-01.jar"), readFile(repo + "/patches/100011-01.jar"));
    EXPECT_EQ(readFile("/opt/app/b"), "b\n");
    // Through a redirect to https, as well.
    configure(https + "/moved");
    EXPECT_EQ(fxwsvc({"-l"}).status, 0);
    // The publisher checks the served repository as a host would.
    RunResult v =
        fixrepo({"verify", https + "/repo", "-p", "/tmp/keys/a.pub", "-c", "/tmp/tls/ca.pem"});
    EXPECT_EQ(v.status, 0) << v;
    // Compared up to the expiry date only, as the date depends on when the test runs.
    EXPECT_TRUE(v.out.starts_with("Repository site, version 1, expires ")) << v;
    v = fixrepo({"verify", https + "/repo", "-p", "/tmp/keys/a.pub", "-c", "/tmp/tls/other.pem"});
    EXPECT_EQ(v.status, 1) << v;
    EXPECT_TRUE(v.err.starts_with("fixrepo: " + https + "/repo/fixindex: ")) << v;
}

TEST_F(RepositoryNet, TransfersThatFailOrAreRefused) {
    // clang-format off
    struct Case { std::string name, urls, extra; std::vector<std::string> args; int status; std::string reason; };
    // In this table status 9 goes with transfers that could not be completed (TLS, too slow, 503,
    // nothing listening) and 10 with content or redirects that are refused. The reason need only
    // occur somewhere in stderr.
    const Case cases[] = {
        {"redirect to http", https + "/plain", "", {"-l"}, 10, "redirects are followed only to https://"},
        {"another CA", https + "/repo", "fixwise.source.cafile=/tmp/tls/other.pem\n", {"-l"}, 9, "https://127.0.0.1:8443/repo/fixindex: "},
        {"another name", "https://localhost:" + std::to_string(tlsPort) + "/repo", "", {"-l"}, 9, "https://localhost:8443/repo/fixindex: "},
        {"endless body", hostile + "/endless", "", {"-l"}, 10, "larger than 33554432 bytes"},
        {"drip", hostile + "/drip", "fixwise.source.lowspeed.time=1\nfixwise.source.lowspeed.limit=100\n", {"-l"}, 9, "/drip/fixindex: "},
        {"tampered", hostile + "/tampered", "", {"-l"}, 10, "not signed by a trusted key"},
        {"server error", hostile + "/busy", "", {"-l"}, 9, "503"},
        {"archive too long", hostile + "/long", "", {"-d"}, 10, "/long/patches/100011-01.jar: larger than "},
        {"down", "https://127.0.0.1:" + std::to_string(downPort), "", {"-l"}, 9, "https://127.0.0.1:8099/fixindex: "},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.urls, c.extra);
        RunResult r = fxwsvc(c.args);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r;
        EXPECT_EQ(listing(spool), "");
        // The index is remembered once accepted, even when its archives are refused.
        EXPECT_EQ(exists("/var/lib/mendsuite/repository/site"), c.name == "archive too long");
        // Gives the next case a host without memory. Without this the "down" case would find the
        // site directory left by "archive too long".
        removeTree("/var/lib/mendsuite/repository");
    }
}

TEST_F(RepositoryNet, AHostileOrDownFirstMirrorFallsBackToTheSecond) {
    // Mirrors are tried in the order they are written.
    configure(hostile + "/tampered " + https + "/repo");
    RunResult r = fxwsvc({"-d"});
    EXPECT_EQ(r.status, 0) << r;
    // The whole of stderr is compared: the first mirror's refusal is reported once, and the run
    // still succeeds.
    EXPECT_EQ(r.err, "fxwsvc: " + hostile + "/tampered/fixindex: not signed by a trusted key\n");
    EXPECT_EQ(listing(spool), "100011-01.jar\n100012-01.jar\n");
    // Emptied so that the second run has to download again. What the host remembers of the index
    // stays, and the same index is accepted once more.
    removeTree(spool);
    makeDir(spool);
    configure("https://127.0.0.1:" + std::to_string(downPort) + " " + https + "/repo");
    r = fxwsvc({"-d"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(r.err.starts_with("fxwsvc: https://127.0.0.1:8099/fixindex: ")) << r;
    EXPECT_EQ(listing(spool), "100011-01.jar\n100012-01.jar\n");
}

TEST_F(RepositoryNet, ACutTransferIsResumedAndCheckedWhole) {
    // The index is cut as well as the archive, so the run can succeed only if both were completed
    // by a range request.
    configure(hostile + "/cut");
    RunResult r = fxwsvc({"-d", "-p", "100011-01"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(readFile(spool + "/100011-01.jar"), readFile(repo + "/patches/100011-01.jar"));
    std::string log = readFile("/tmp/hostile.log");
    size_t half = readFile(repo + "/patches/100011-01.jar").size() / 2;
    // Two requests must be in the log: the first without a range, and one that starts exactly
    // where the first answer stopped. `half` rounds down in the same way as serve() does.
    EXPECT_NE(log.find("/cut/patches/100011-01.jar range=-1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("/cut/patches/100011-01.jar range=" + std::to_string(half) + "\n"),
              std::string::npos)
        << log;
}

TEST_F(RepositoryNet, TheTransferChildHoldsNothingOfRootsMemory) {
    // A value of secret.conf, and a proxy whose password is in it: the
    // hostile server, as a proxy, drips the index while the child is looked at.
    const std::string secret = std::string("nothing-for-the-") + "network-" + "4c1e9d";
    const std::string password = std::string("proxy-") + "password-" + "77a0";
    writeFile("/etc/patch/secret.conf",
              "fixwise.test.secret=" + secret + "\nfixwise.source.proxy=http://user:" + password +
                  "@127.0.0.1:" + std::to_string(hostilePort) + "\n",
              0600);
    configure(hostile + "/drip");
    RunResult r;
    // fxwsvc blocks until its transfer ends, so it runs in a thread while the child is examined.
    // `r` belongs to that thread until join().
    std::thread run([&] { r = fxwsvc({"-l"}); });
    pid_t child = -1;
    for (int i = 0; i < 2000 && child < 0; ++i) {
        // Looks for the helper for up to 2000 rounds of 10 ms. Only names made of digits are
        // processes, and one that ends during the scan gives an empty link, which does not match.
        for (const auto &e : std::filesystem::directory_iterator("/proc")) {
            std::string n = e.path().filename();
            if (n.find_first_not_of("0123456789") == std::string::npos &&
                procLink(std::stoi(n), "exe") == "/usr/lib/mendsuite/fxwfetch")
                child = std::stoi(n);
        }
        if (child < 0)
            usleep(10000);
    }
    ASSERT_GT(child, 0);
    // Wait until it is in the transfer, through the proxy.
    for (int i = 0; i < 1000 && !exists("/tmp/hostile.log"); ++i)
        usleep(10000);
    std::string dir = "/proc/" + std::to_string(child);
    std::string statLine = readFile(dir + "/stat");
    // The program name in the stat line may itself hold spaces or parentheses, so the search is
    // for the last ')'. Skipping ") S " then reaches the parent's pid: "42 (fxwfetch) S 41" gives
    // 41.
    pid_t parent = atoi(statLine.c_str() + statLine.rfind(')') + 4);
    std::string env = readFile(dir + "/environ");
    std::string maps = readFile(dir + "/maps");
    std::string cmdline = readFile(dir + "/cmdline");
    std::string status = readFile(dir + "/status");
    // Undumpable: its files in /proc are root's, not the transfer user's.
    struct stat procStat {};
    stat((dir + "/environ").c_str(), &procStat);
    // All reading of /proc has to happen before the kill below, since the entries vanish with the
    // process.
    bool secretInChild = inMemory(child, secret);
    bool secretInParent = inMemory(parent, secret);
    // Ends the drip early; fxwsvc then reports a failed transfer and the thread can be joined.
    kill(child, SIGKILL);
    run.join();
    EXPECT_EQ(procLink(parent, "exe").empty() ? "/usr/sbin/fxwsvc" : procLink(parent, "exe"),
              "/usr/sbin/fxwsvc");
    // A fresh image: the helper's, nothing of fxwsvc mapped; an environment
    // of nothing (but the sanitizers' options where the tests run under them).
    std::string expectedEnv;
    // The kernel shows environment entries each followed by a null byte, so the expected text is
    // built in that form. Without sanitizers it is empty.
    for (const std::string &e : sanitizerEnv())
        expectedEnv += e + '\0';
    EXPECT_EQ(env, expectedEnv);
    EXPECT_NE(maps.find("/usr/lib/mendsuite/fxwfetch"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("fxwsvc"), std::string::npos) << maps;
    // The first number of the Uid line is the real user, so this pattern would match a process
    // running as root.
    EXPECT_TRUE(status.find("\nUid:\t0\t") == std::string::npos) << status;
    EXPECT_EQ(procStat.st_uid, 0u);
    // Neither the secret nor the proxy's password in what any user can read.
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find(password), std::string::npos) << cmdline;
    // The explicit length of 9 keeps the null after the eight letters, so the first argument must
    // be exactly "fxwfetch".
    EXPECT_TRUE(cmdline.starts_with(std::string("fxwfetch\0", 9))) << cmdline;
    // The secret is in root's memory and not in the child's.
    EXPECT_TRUE(secretInParent);
    // The matching check on the parent is what gives this one weight: it shows that the search
    // does find the secret where it is present.
    EXPECT_FALSE(secretInChild);
    // The transfer went through the proxy; the child ended, the run failed.
    EXPECT_NE(
        readFile("/tmp/hostile.log")
            .find("http://127.0.0.1:" + std::to_string(hostilePort) + "/drip/fixindex range=-1\n"),
        std::string::npos);
    EXPECT_EQ(r.status, 9) << r;
    EXPECT_EQ(listing(spool), "");
}

TEST_F(RepositoryNet, TheTransferChildSpeaksTheRunsLanguage) {
    // The German locale is built only if the test's root does not have it yet.
    RunResult have = runProgram(root, "/usr/bin/locale", {"locale", "-a"});
    if (have.out.find("de_DE.utf8\n") == std::string::npos) {
        RunResult made = runProgram(root, "/usr/bin/localedef",
                                    {"localedef", "-i", "de_DE", "-f", "UTF-8", "de_DE.UTF-8"});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    const std::string mo = "/LC_MESSAGES/ZOLT_PATCH_LOCALMENDCTL.mo";
    std::filesystem::create_directories(std::string(MENDCTL_LOCALEDIR) + "/de/LC_MESSAGES");
    // Copies the catalogue from the build tree to the place where the programs look for it,
    // replacing one that is already there.
    std::filesystem::copy_file(std::string(MENDCTL_BUILD_LOCALEDIR) + "/de" + mo,
                               std::string(MENDCTL_LOCALEDIR) + "/de" + mo,
                               std::filesystem::copy_options::overwrite_existing);
    // The helper's own message, in the language fxwsvc was started in.
    configure(hostile + "/long");
    RunOptions o;
    o.env = {"LANG=de_DE.UTF-8"};
    RunResult r = fxwsvc({"-d"}, o);
    EXPECT_EQ(r.status, 10) << r;
    // The same refusal as the "archive too long" case, in German: the URL is unchanged and only
    // "larger than" is translated.
    EXPECT_NE(r.err.find("/long/patches/100011-01.jar: größer als "), std::string::npos) << r;
    EXPECT_EQ(listing(spool), "");
}

} // namespace
