// ssh and remote command lines, built from checked words only.

#include "sshcmd.h"

#include <cstdio>
#include <string_view>

namespace cim {

namespace {

// Runs on the target under /bin/sh, the words as its positional parameters
// after the mode ("p": the first line of standard input is the role password
// for sudo -S; "r": a role without one; "-": none). For "r", sudo is asked
// first whether the role may run the command at all: when not, and not for
// want of a password, the script ends with ROLE_REFUSED (254) before anything
// runs. Without a terminal sshd signals nothing when the connection ends, so
// a watcher reads the session's standard input (which the client keeps open
// and never writes after the password) and ends the command's process group
// at end of file. The password lives in a shell variable only, never in an
// argument vector or environment.
// The marker goes in as printf's escapes, from the one constant.
const char *const scriptHead = "m=$1; shift\n";
const char *const scriptBody =
    "if [ \"$m\" = r ]; then\n"
    "  s=$1; shift\n"
    "  e=$(LC_ALL=C \"$s\" -l \"$@\" 2>&1 >/dev/null </dev/null) ||\n"
    "    case $e in *'password is required'*) ;; *) exit 254 ;; esac\n"
    "  set -- \"$s\" \"$@\"\n"
    "fi\n"
    "exec 3<&0\n"
    "if [ \"$m\" = p ]; then\n"
    "  IFS= read -r p <&3 || p=\n"
    "  printf '%s\\n' \"$p\" | \"$@\" 3<&- &\n"
    "else\n"
    "  \"$@\" 3<&- </dev/null &\n"
    "fi\n"
    "c=$!\n"
    "p=\n"
    "(while read -r _; do :; done; kill -TERM \"$c\" 0) <&3 >/dev/null 2>&1 &\n"
    "w=$!\n"
    "exec 3<&-\n"
    "wait \"$c\"\n"
    "s=$?\n"
    "kill \"$w\" 2>/dev/null\n"
    "exit \"$s\"\n";

std::string markerEscaped() {
    std::string out;
    for (unsigned char c : std::string_view(SESSION_MARKER)) {
        char octal[8];
        snprintf(octal, sizeof octal, "\\%03o", c);
        out += c == '\n' ? std::string("\\n")
               : c < 0x20 || c == '\'' || c == '\\' || c == '%'
                   ? octal
                   : std::string(1, static_cast<char>(c));
    }
    return out;
}

const std::string script =
    std::string(scriptHead) + "printf '" + markerEscaped() + "'\n" + scriptBody;

// Options shared by the outer ssh and the jump host's inner one. The outer
// logs at INFO, where ssh says why an established connection was lost (its
// keep-alive timeout); the inner one's failures show at ERROR.
std::vector<std::string> commonOptions(const SshOptions &opts, const std::string &log,
                                       const char *logLevel) {
    int interval = (opts.connectTimeout + 2) / 3;
    if (interval < 1)
        interval = 1;
    return {
        "-T",
        "-o",
        opts.password ? "BatchMode=no" : "BatchMode=yes",
        "-o",
        opts.trust ? "StrictHostKeyChecking=accept-new" : "StrictHostKeyChecking=yes",
        "-o",
        "ConnectTimeout=" + std::to_string(opts.connectTimeout),
        // A target that vanishes is noticed within about the connection timeout.
        "-o",
        "ServerAliveInterval=" + std::to_string(interval),
        "-o",
        "ServerAliveCountMax=3",
        "-o",
        "NumberOfPasswordPrompts=1",
        // ssh's own messages go to the log, so its standard error carries only
        // what the remote command writes; the log gives the reason of a failure.
        "-o",
        logLevel,
        "-E",
        log,
    };
}

} // namespace

std::string shellQuote(const std::string &word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::vector<std::string> remoteWords(const Request &req) {
    std::vector<std::string> words;
    if (!req.role.empty()) {
        words.push_back(REMOTE_SUDO);
        if (req.haveRolePassword) {
            words.insert(words.end(), {"-S", "-p", ""});
        } else {
            words.push_back("-n");
        }
        words.insert(words.end(), {"-u", req.role, "--"});
    }
    words.insert(words.end(), {REMOTE_MENDCTL, req.subcommand, "-L"});
    words.insert(words.end(), req.toolArgs.begin(), req.toolArgs.end());
    return words;
}

std::string remoteCommand(const Request &req) {
    bool pass = !req.role.empty() && req.haveRolePassword;
    std::string cmd = "exec /bin/sh -c ";
    cmd += shellQuote(script);
    cmd += pass ? " mendctl.cim p" : !req.role.empty() ? " mendctl.cim r" : " mendctl.cim -";
    for (const std::string &w : remoteWords(req)) {
        cmd += ' ';
        cmd += shellQuote(w);
    }
    return cmd;
}

std::vector<std::string> sshArgv(const Request &req, const Target &target, const SshOptions &opts,
                                 const std::string &log, const std::string &jumpLog) {
    std::vector<std::string> argv = {SSH};
    std::vector<std::string> common = commonOptions(opts, log, "LogLevel=INFO");
    argv.insert(argv.end(), common.begin(), common.end());
    if (req.haveJump) {
        // Our own inner ssh, not -J: it gets the same host-key, batch,
        // timeout and keep-alive options, and its words are quoted here. ssh
        // runs it through the shell (with exec) after expanding %h and %p (the target
        // as ssh resolved it); no other word holds a "%".
        std::string proxy = SSH;
        for (const std::string &w : commonOptions(opts, jumpLog, "LogLevel=ERROR")) {
            proxy += ' ';
            proxy += shellQuote(w);
        }
        if (!req.login.empty()) {
            proxy += " -l ";
            proxy += shellQuote(req.login);
        }
        if (req.jump.port != 0) {
            proxy += " -p ";
            proxy += std::to_string(req.jump.port);
        }
        proxy += " -W %h:%p -- ";
        proxy += shellQuote(req.jump.host);
        // A master outlives this run, and its ProxyCommand with it: that
        // one must not hold the run's error pipe (its own messages go to
        // its log).
        if (!opts.controlPath.empty())
            proxy += " 2>/dev/null";
        argv.insert(argv.end(), {"-o", "ProxyCommand=" + proxy});
    }
    if (!opts.controlPath.empty())
        argv.insert(argv.end(),
                    {"-o", opts.freshMaster ? "ControlMaster=yes" : "ControlMaster=auto", "-o",
                     "ControlPath=" + opts.controlPath, "-o",
                     "ControlPersist=" + std::to_string(opts.persist)});
    if (!req.login.empty())
        argv.insert(argv.end(), {"-l", req.login});
    if (target.port != 0)
        argv.insert(argv.end(), {"-p", std::to_string(target.port)});
    argv.insert(argv.end(), {"--", target.name, remoteCommand(req)});
    return argv;
}

std::vector<std::string> sshExitArgv(const Request &req, const Target &target,
                                     const SshOptions &opts) {
    std::vector<std::string> argv = {SSH, "-o", "ControlPath=" + opts.controlPath, "-o",
                                     "LogLevel=QUIET"};
    if (!req.login.empty())
        argv.insert(argv.end(), {"-l", req.login});
    if (target.port != 0)
        argv.insert(argv.end(), {"-p", std::to_string(target.port)});
    argv.insert(argv.end(), {"-O", "exit", "--", target.name});
    return argv;
}

PreparedExec sshPrepared(const std::vector<std::string> &argv) {
    ArgList list;
    for (const std::string &word : argv)
        arglist_concat_arg(&list, word.c_str());
    return arglist_prepare(argv[0].c_str(), list);
}

} // namespace cim
