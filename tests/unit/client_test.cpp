// The management client's pure parts: reading its argument vector, the
// name checks, and the command lines it builds for ssh and the target.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "request.h"
#include "runresult.h"
#include "sshcmd.h"
#include "terminal.h"

namespace {

using Words = std::vector<std::string>;

// Checks how the management client reads its argument vector into a Request and turns that into
// command lines for ssh and the remote shell. This helper runs parseRequest on a writable copy,
// while the untouched `words` still show where the password options stood, so each call also
// proves their values emptied. The command tests fill a Request by hand, compare word lists and
// let a real /bin/sh read the quoted text back. The remaining tests cover wiping on its own and
// the escaping of control characters for display.
bool parse(const Words &words, cim::Request &req, std::string &error) {
    Words copy = words; // the parser writes into the vector's texts
    std::vector<char *> argv = execVector(copy);
    bool ok = cim::parseRequest(static_cast<int>(words.size()), argv.data(), req, error);
    // Password values are wiped in the vector itself.
    for (size_t i = 1; i + 1 < words.size(); ++i)
        if (words[i] == "-p" || words[i] == "-l" || words[i] == "--password" ||
            words[i] == "--rolepassword") {
            EXPECT_EQ(strlen(argv[i + 1]), 0u) << words[i];
        }
    return ok;
}

// Covers the whole layout in one vector: the client's own options up to "--", then the -n targets,
// then the tool's arguments.
TEST(ClientRequest, ReadsTheVectorInItsFixedOrder) {
    cim::Request req;
    std::string error;
    ASSERT_TRUE(
        parse({"mendctl.cim", "add", "--trust",  "--username",  "bob",       "-H",      "jump:2222",
               "-p",          "pw",  "-D",       "example.org", "-r",        "patcher", "-l",
               "rpw",         "--",  "-n",       "a",           "-n",        "b.other", "-n",
               "A",           "-n",  "10.0.0.1", "-i",          "123456-01", "-n"},
              req, error))
        << error;
    EXPECT_EQ(req.subcommand, "add");
    EXPECT_TRUE(req.trust);
    EXPECT_EQ(req.login, "bob");
    // With -n targets present, -H names the jump host; without them it is the target itself, as
    // the next test shows.
    EXPECT_TRUE(req.haveJump);
    EXPECT_EQ(req.jump.host, "jump");
    EXPECT_EQ(req.jump.port, 2222);
    EXPECT_EQ(req.password, "pw");
    EXPECT_EQ(req.role, "patcher");
    EXPECT_EQ(req.rolePassword, "rpw");
    std::vector<std::string> names;
    for (const auto &t : req.targets)
        names.push_back(t.name + ":" + std::to_string(t.port));
    // Four -n give three targets: "a" gets the domain from -D, "b.other" has a dot and stays, "A"
    // is the same host as "a" in another case and is dropped, and the address gets no domain. Port
    // 0 stands for none given.
    EXPECT_EQ(names, (Words{"a.example.org:0", "b.other:0", "10.0.0.1:0"}));
    // The first word after the targets that is not -n ends them, so the last "-n" goes to the tool
    // and is not a target without a name.
    EXPECT_EQ(req.toolArgs, (Words{"-i", "123456-01", "-n"}));
}

TEST(ClientRequest, HostAloneIsTheTarget) {
    cim::Request req;
    std::string error;
    ASSERT_TRUE(parse({"mendctl.cim", "get", "-H", "[2001:db8::1]:22", "--"}, req, error));
    EXPECT_FALSE(req.haveJump);
    ASSERT_EQ(req.targets.size(), 1u);
    // The brackets only separate the address from the port and are not part of the name.
    EXPECT_EQ(req.targets[0].name, "2001:db8::1");
    EXPECT_EQ(req.targets[0].port, 22);
    // A password that is the separator itself, followed by the real one.
    cim::Request req2;
    ASSERT_TRUE(parse({"mendctl.cim", "get", "-p", "--", "--", "-n", "a"}, req2, error)) << error;
    EXPECT_EQ(req2.password, "--");
}

TEST(ClientRequest, HostPortForms) {
    // clang-format off
    const std::vector<std::tuple<std::string, bool, std::string, int>> cases = {
        {"host",              true,  "host",        0},
        {"host:22",           true,  "host",        22},
        {"h-1.b_c:65535",     true,  "h-1.b_c",     65535},
        {"AZaz09",            true,  "AZaz09",      0},
        {"[::1]:1",           true,  "::1",         1},
        {"[2001:db8::5]",     true,  "2001:db8::5", 0},
        {"host:0",            false, "", 0},
        {"host:65536",        false, "", 0},
        {"host:+22",          false, "", 0},
        {"host:",             false, "", 0},
        {":22",               false, "", 0},
        {"-host",             false, "", 0},
        {"a:b:c",             false, "", 0},
        {"::1",               false, "", 0},
        {"[::1]x",            false, "", 0},
        {"[host]:22",         false, "", 0},
        {"ho st",             false, "", 0},
        {"host%x",            false, "", 0},
        {"ho[st",             false, "", 0},
        {"ho\\st",            false, "", 0},
        {"ho]st",             false, "", 0},
        {"ho^st",             false, "", 0},
        {"ho`st",             false, "", 0},
        {"",                  false, "", 0},
    };
    // clang-format on
    for (const auto &[text, ok, host, port] : cases) {
        cim::HostPort hp;
        EXPECT_EQ(cim::parseHostPort(text, hp), ok) << text;
        // For refused texts only the return value counts; what is left in `hp` is not looked at.
        if (ok) {
            EXPECT_EQ(hp.host, host) << text;
            EXPECT_EQ(hp.port, port) << text;
        }
    }
}

// Every quoted word comes back from a POSIX shell as the one word it was.
TEST(ClientCommand, QuotedWordsSurviveTheShell) {
    // Each word would be split, expanded, dropped or misread by the shell if it were left bare,
    // apart from "plain" and a few harmless ones: the empty word would vanish and * would turn
    // into file names.
    const Words words = {"plain", "",      "a b", "it's", "\"", "$(id)", "`id`", "\\",
                         "x\ny",  ";|&<>", "'",   "''",   "*",  "~",     "#",    "%h"};
    std::string cmd = "for a in";
    for (const auto &w : words) {
        cmd += ' ';
        cmd += cim::shellQuote(w);
    }
    // Ends every word with a null byte, the one byte no argument can contain; a newline would not
    // do, since "x\ny" has one inside. The word is printed through %s, so "%h" is not read as a
    // format.
    cmd += "; do printf '%s\\0' \"$a\"; done";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit keeps the child from running the test program's
        // exit handlers and flushing its copied buffers.
        _exit(127);
    }
    // While the parent held this end open, the read loop below would never see the end of the
    // output.
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    // Waits only after reading to the end; the other way round, a child blocked on a full pipe
    // would never finish.
    waitpid(pid, nullptr, 0);
    Words back;
    // Two null bytes in a row give an empty word, so "" is compared like the others.
    for (size_t start = 0, nul; (nul = out.find('\0', start)) != std::string::npos; start = nul + 1)
        back.push_back(out.substr(start, nul - start));
    EXPECT_EQ(back, words);
}

// Three forms of the command: without a role the tool runs directly, with a role it runs under
// sudo -n, which fails rather than ask, and with a role password under sudo -S, which reads it
// from standard input with an empty prompt.
TEST(ClientCommand, RemoteWords) {
    cim::Request req;
    req.subcommand = "add";
    req.toolArgs = {"-i", "123456-01"};
    EXPECT_EQ(cim::remoteWords(req), (Words{"/usr/bin/mendctl", "add", "-L", "-i", "123456-01"}));
    req.role = "patcher";
    EXPECT_EQ(cim::remoteWords(req), (Words{"/usr/bin/sudo", "-n", "-u", "patcher", "--",
                                            "/usr/bin/mendctl", "add", "-L", "-i", "123456-01"}));
    req.haveRolePassword = true;
    req.rolePassword = "secret";
    EXPECT_EQ(cim::remoteWords(req), (Words{"/usr/bin/sudo", "-S", "-p", "", "-u", "patcher", "--",
                                            "/usr/bin/mendctl", "add", "-L", "-i", "123456-01"}));
    // The role password is never part of the command.
    EXPECT_EQ(cim::remoteCommand(req).find("secret"), std::string::npos);
}

// The remote script's first bytes are the session marker, however it is
// written into the script.
TEST(ClientCommand, RemoteScriptWritesTheMarkerFirst) {
    cim::Request req;
    req.subcommand = "get";
    // Standard input is at its end from the start and standard error is dropped, so only what the
    // script writes to standard output reaches the pipe.
    std::string command = cim::remoteCommand(req) + " </dev/null 2>/dev/null";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A group of its own: the script's watcher ends its whole group.
        setpgid(0, 0);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // sizeof counts the closing null of the marker, hence the - 1. Only the start is compared, as
    // whatever follows depends on the machine the test runs on.
    EXPECT_EQ(got.substr(0, sizeof cim::SESSION_MARKER - 1), cim::SESSION_MARKER);
    // The marker stands in the command as a printf escape, \036, and not as the raw byte. Each
    // '\'' is a single quote inside a word that is itself in single quotes.
    EXPECT_NE(cim::remoteCommand(req).find("printf '\\''\\036mendctl.cim session\\n'\\''"),
              std::string::npos);
}

TEST(ClientCommand, SshVectors) {
    cim::Request req;
    req.subcommand = "get";
    req.login = "bob";
    cim::Target target{"alpha", 2222};
    cim::SshOptions opts;
    const Words common = {"-T",
                          "-o",
                          "BatchMode=yes",
                          "-o",
                          "StrictHostKeyChecking=yes",
                          "-o",
                          "ConnectTimeout=10",
                          "-o",
                          "ServerAliveInterval=4",
                          "-o",
                          "ServerAliveCountMax=3",
                          "-o",
                          "NumberOfPasswordPrompts=1",
                          "-o",
                          "LogLevel=INFO"};
    Words want = {"/usr/bin/ssh"};
    want.insert(want.end(), common.begin(), common.end());
    // The "--" ends ssh's options, so a host name after it cannot be taken for one.
    want.insert(want.end(), {"-E", "/w/0.log", "-l", "bob", "-p", "2222", "--", "alpha",
                             cim::remoteCommand(req)});
    // The jump log's path is passed in here too, but without a jump host it must not show up in
    // the vector.
    EXPECT_EQ(cim::sshArgv(req, target, opts, "/w/0.log", "/w/0.jump.log"), want);

    req.haveJump = true;
    req.jump = {"jump", 2200};
    opts.trust = true;
    opts.password = true;
    // The target's port is 0, so no -p may appear for it; the jump host's 2200 belongs in the
    // proxy command alone.
    Words got = cim::sshArgv(req, {"beta", 0}, opts, "/w/1.log", "/w/1.jump.log");
    // One string that ssh hands to a shell, so the option words are quoted for it. %h:%p stays as
    // it is, because ssh puts in the target's host and port.
    const std::string proxy =
        "ProxyCommand=/usr/bin/ssh '-T' '-o' 'BatchMode=no' '-o' "
        "'StrictHostKeyChecking=accept-new' '-o' 'ConnectTimeout=10' '-o' "
        "'ServerAliveInterval=4' '-o' 'ServerAliveCountMax=3' '-o' 'NumberOfPasswordPrompts=1' "
        "'-o' 'LogLevel=ERROR' '-E' '/w/1.jump.log' -l 'bob' -p 2200 -W %h:%p -- 'jump'";
    // Stops here if the vector is too short for the fixed positions below: ssh and -T take 0 and
    // 1, seven -o pairs 2 to 15, -E and its file 16 and 17, and the proxy option 18 and 19.
    ASSERT_GE(got.size(), 23u);
    EXPECT_EQ(got[2], "-o");
    EXPECT_EQ(got[3], "BatchMode=no");
    EXPECT_EQ(got[5], "StrictHostKeyChecking=accept-new");
    EXPECT_EQ(got[18], "-o");
    EXPECT_EQ(got[19], proxy);
    EXPECT_EQ(Words(got.begin() + 20, got.end()),
              (Words{"-l", "bob", "--", "beta", cim::remoteCommand(req)}));
}

// Wiping walks the vector as the parser would: a "-p" that is the value of -u, stands after "--"
// or takes the subcommand's place is no password option. An unknown option such as -x does not
// stop the walk, and a last "-p" without a value is left alone.
TEST(ClientRequest, PasswordsWipedFromTheVector) {
    struct Case {
        Words words;
        Words after;
    };
    // clang-format off
    const Case cases[] = {
        {{"c", "get", "-p", "pw", "-u", "-p", "--", "-n", "-p"},        {"c", "get", "-p", "", "-u", "-p", "--", "-n", "-p"}},
        {{"c", "add", "--trust", "--password", "pw", "-r", "r", "-l", "rpw", "--"},
                                                                        {"c", "add", "--trust", "--password", "", "-r", "r", "-l", "", "--"}},
        {{"c", "get", "--rolepassword", "--", "--", "-n", "a"},         {"c", "get", "--rolepassword", "", "--", "-n", "a"}},
        {{"c", "get", "-x", "-p", "pw", "--"},                          {"c", "get", "-x", "-p", "", "--"}},
        {{"c", "get", "-p"},                                            {"c", "get", "-p"}},
        {{"c", "-p", "prompt"},                                         {"c", "-p", "prompt"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        std::vector<std::vector<char>> storage;
        std::vector<char *> argv;
        for (const auto &w : c.words)
            storage.emplace_back(w.begin(), w.end()), storage.back().push_back('\0');
        // A second loop, because adding the closing null can move a word's bytes; pointers taken
        // earlier could dangle.
        for (auto &w : storage)
            argv.push_back(w.data());
        // This vector has no null pointer at its end, so the count alone has to bound the walk.
        cim::wipePasswords(static_cast<int>(argv.size()), argv.data());
        // Each text is read up to its first null, so a wiped value compares as "".
        Words after(argv.begin(), argv.end());
        EXPECT_EQ(after, c.after) << testing::PrintToString(c.words);
    }
}

// Tab and well-formed UTF-8 pass unchanged, carriage return and escape get short names, and other
// control bytes become \xNN. Bytes that form no valid character are escaped one by one. The C1
// controls are escaped in their two-byte form as well: c2 9b is shown as \xc2\x9b, while c2 a0,
// just past that range, is kept.
TEST(ClientTerminal, ControlCharactersShownEscaped) {
    struct Case {
        // std::string rather than a C string, so that the text with a null byte inside keeps all
        // its 5 bytes.
        std::string in, shown;
    };
    // clang-format off
    const Case cases[] = {
        {"plain text, tab\tkept",         "plain text, tab\tkept"},
        {"a\rb",                          "a\\rb"},
        {"\033[1A\033[2Kforged",          "\\e[1A\\e[2Kforged"},
        {"\033]0;title\a",                "\\e]0;title\\x07"},
        {"\033]52;c;aGk=\033\\",          "\\e]52;c;aGk=\\e\\"},
        {std::string("nul\0x", 5),        "nul\\x00x"},
        {"\b\x7f\x01\x1f",                "\\x08\\x7f\\x01\\x1f"},
        {"\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b" "2J \xc2\x9d" "0;t",  "\\xc2\\x9b2J \\xc2\\x9d0;t"},      // C1 CSI, OSC
        {"\xc2\xa0",                      "\xc2\xa0"},                          // U+00A0
        {"\x9b" "2J",                     "\\x9b2J"},                           // a lone C1 byte
        {"\xc0\xaf \xe0\x80\xaf",         "\\xc0\\xaf \\xe0\\x80\\xaf"},        // overlong
        {"\xed\xa0\x80",                  "\\xed\\xa0\\x80"},                   // a surrogate
        {"\xf4\x90\x80\x80",              "\\xf4\\x90\\x80\\x80"},              // above U+10FFFF
        {"\xe2\x82",                      "\\xe2\\x82"},                        // cut short
        {"\xff\xfe",                      "\\xff\\xfe"},
    };
    // clang-format on
    for (const Case &c : cases) {
        // Starts with some text to show that appendShown adds to the string and does not replace
        // it.
        std::string out = "prefix: ";
        cim::appendShown(out, c.in.data(), c.in.size());
        EXPECT_EQ(out, "prefix: " + c.shown) << testing::PrintToString(c.in);
    }
}

} // namespace
