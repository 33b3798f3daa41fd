// mendctl.cim: the management client. mendctl starts it, without
// privileges, for every request that names target systems or a connection;
// it runs the request on each target over OpenSSH, as the remote
// "/usr/bin/mendctl SUBCOMMAND -L ...", and reports per target.
//
// Any user can start it by hand, so the vector is read as untrusted and
// every name is checked before an ssh starts. The same program is ssh's
// askpass helper when the client's socket variable is set.

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <libintl.h>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "askpass.h"
#include "process.h"
#include "config.h"
#include "control.h"
#include "fanout.h"
#include "paths.h"
#include "report.h"
#include "request.h"
#include "sshcmd.h"
#include "util.h"

namespace {

std::string workDir;

// The private directory goes with whatever is left in it, on every exit.
void removeWorkDir() {
    if (workDir.empty())
        return;
    if (DIR *dir = opendir(workDir.c_str())) {
        while (dirent *e = readdir(dir))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((workDir + "/" + e->d_name).c_str());
        closedir(dir);
    }
    rmdir(workDir.c_str());
    workDir.clear();
}

// A setting for one run, from the caller's environment, comes before the
// parameter; either is checked as `set` checks the parameter.
const char *setting(const char *key, const char *variable, const char **shownAs) {
    *shownAs = nullptr;
    if (variable != nullptr)
        if (const char *value = getenv(variable)) {
            *shownAs = variable;
            return value;
        }
    return configFind(key);
}

const char *checkedSetting(const char *key, const char *variable) {
    const char *shownAs = nullptr;
    const char *value = setting(key, variable, &shownAs);
    if (value != nullptr)
        if (std::string problem = configValueProblem(key, value, shownAs); !problem.empty())
            fatal(cim::EXIT_LOCAL, "%s", problem.c_str());
    return value;
}

int intParameter(const char *key, const char *variable, int fallback) {
    const char *value = checkedSetting(key, variable);
    return value == nullptr ? fallback : atoi(value);
}

// Three pipe ends per running ssh: the window never asks for more
// descriptors than the process may have.
int fitWindow(int window) {
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return window;
    rlim_t need = static_cast<rlim_t>(window) * 3 + 16;
    if (lim.rlim_cur < need && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = std::min(need, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < need)
        window = std::max(1, static_cast<int>((lim.rlim_cur - 16) / 3));
    return window;
}

} // namespace

int main(int argc, char **argv) {
    // Other local users can read the vector: the passwords leave it first.
    std::vector<std::string> words(argv, argv + argc);
    cim::wipePasswords(argc, argv);
    std::vector<char *> vector;
    for (std::string &w : words)
        vector.push_back(w.data());
    vector.push_back(nullptr);
    installOutOfMemoryHandler();
    signal(SIGCHLD, SIG_DFL);
    fixStandardDescriptors();
    setlocale(LC_ALL, "");
    bindtextdomain("ZOLT_PATCH_LOCALMENDCTL", LOCALEDIR);
    textdomain("ZOLT_PATCH_LOCALMENDCTL");

    const char *socketPath = getenv(cim::ASKPASS_VARIABLE);
    if (socketPath != nullptr && argc == 2)
        return cim::askpassHelper(socketPath, argv[1]);
    unsetenv(cim::ASKPASS_VARIABLE);

    cim::Request req;
    std::string error;
    if (!cim::parseRequest(argc, vector.data(), req, error)) {
        fprintf(stderr, "mendctl.cim: %s\n", error.c_str());
        // The usage is for a vector made by hand; a refused name is the
        // user's, who typed mendctl's options, not these.
        if (!req.refused)
            fprintf(stderr, "%s\n",
                    _("usage: mendctl.cim subcommand [--trust] [connection-option value] ... -- "
                      "[-n system-name] ... [argument] ..."));
        return cim::EXIT_MALFORMED;
    }
    if (access(cim::SSH, X_OK) != 0)
        fatal_perror(cim::EXIT_LOCAL, cim::SSH);

    // The client is unprivileged: the defaults and patch.conf, never
    // secret.conf (configInit passes it over without privileges).
    configInit();
    cim::FleetSettings settings;
    // clang-format off
    settings.window         = fitWindow(intParameter("mendctl.remote.window", "MENDCTL_REMOTE_WINDOW", 32));
    settings.connectTimeout = intParameter("mendctl.remote.connect.timeout", "MENDCTL_REMOTE_CONNECT_TIMEOUT", 10);
    settings.timeLimit      = intParameter("mendctl.remote.command.timelimit", "MENDCTL_REMOTE_TIMELIMIT", 0);
    settings.firstWave      = intParameter("mendctl.remote.firstwave", nullptr, 0);
    settings.waveFailures   = intParameter("mendctl.remote.firstwave.failures", nullptr, 0);
    settings.outputLimit    = static_cast<size_t>(intParameter("mendctl.remote.output.limit", nullptr, 64 * 1024 * 1024));
    settings.persist        = intParameter("mendctl.remote.persist", nullptr, 60);
    // clang-format on
    if (settings.persist > 0) {
        std::string problem;
        settings.controlDir =
            cim::controlDirectory(getenv("XDG_RUNTIME_DIR"), "/tmp", getuid(), problem);
        if (settings.controlDir.empty())
            fprintf(stderr, "mendctl.cim: %s; %s\n", problem.c_str(), _("sessions are not reused"));
    }
    const char *output = checkedSetting("mendctl.remote.output", "MENDCTL_REMOTE_OUTPUT");
    settings.grouped = output != nullptr && strcmp(output, "grouped") == 0;

    // The files a script reads afterwards: checked before anything runs.
    const char *const fileKeys[] = {"mendctl.remote.report", "mendctl.remote.retry"};
    std::string filePaths[2];
    std::vector<cim::TargetRecord> records;
    for (int i = 0; i < 2; ++i)
        if (const char *value = configFind(fileKeys[i]); value != nullptr && *value != '\0') {
            filePaths[i] = value;
            // A site-wide value names each user's own file with "~/".
            if (filePaths[i].compare(0, 2, "~/") == 0) {
                const passwd *pw = getpwuid(getuid());
                if (pw == nullptr || pw->pw_dir[0] != '/')
                    fatal(cim::EXIT_LOCAL, _("%s: %s cannot be written: %s"), fileKeys[i], value,
                          _("the user has no home directory"));
                filePaths[i].replace(0, 1, pw->pw_dir);
            }
            settings.records = &records;
            if (!cim::canReplace(filePaths[i]))
                fatal(cim::EXIT_LOCAL, _("%s: %s cannot be written: %s"), fileKeys[i],
                      filePaths[i].c_str(), strerror(errno));
        }

    char dir[] = "/tmp/mendctl-cim.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        fatal_perror(cim::EXIT_LOCAL, "/tmp");
    workDir = dir;
    atexit(removeWorkDir);
    settings.workDir = workDir;
    if (req.havePassword) {
        settings.askpassSocket = workDir + "/askpass";
        setenv("SSH_ASKPASS", paths::cimClient, 1);
        setenv("SSH_ASKPASS_REQUIRE", "force", 1);
        setenv(cim::ASKPASS_VARIABLE, settings.askpassSocket.c_str(), 1);
    }

    int status = cim::runFleet(req, settings);
    for (int i = 0; i < 2; ++i) {
        if (filePaths[i].empty())
            continue;
        std::string text = i == 0 ? cim::reportText(records) : cim::retryText(records);
        if (!cim::replaceFile(filePaths[i], text)) {
            fprintf(stderr, "mendctl.cim: %s\n",
                    formatEscaped(_("%s: %s cannot be written: %s"), fileKeys[i],
                                  filePaths[i].c_str(), strerror(errno))
                        .c_str());
            status = cim::EXIT_LOCAL;
        }
    }
    explicit_bzero(req.password.data(), req.password.size());
    explicit_bzero(req.rolePassword.data(), req.rolePassword.size());
    removeWorkDir();
    return status;
}
