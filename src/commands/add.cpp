// The add subcommand: installs the named patches in dependency order.

#include "add.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "auth.h"
#include "config.h"
#include "marker.h"
#include "multipatch.h"
#include "patchsort.h"
#include "paths.h"
#include "readlogfile.h"
#include "util.h"

static const char *backoutdir;

// clang-format off
static Filter addOutFilter[] = {
    // Only ends a suppressed stretch: the line goes on through the table.
    {"^[^ ]",                          filterEndIgnore,   nullptr},
    {"^$",                             filterIgnore,      nullptr},
    {"^Checking installed",            filterIgnore,      nullptr},
    {"^Verifying sufficient",          filterIgnore,      nullptr},
    {"^Fixinst is terminating",        filterIgnore,      nullptr},
    {"^Installing patch packages",     filterIgnore,      nullptr},
    {"^Executing postpatch",           filterIgnore,      nullptr},
    {"^Executing prepatch",            filterIgnore,      nullptr},
    // Starts one on the list of installed packages: this line and the
    // indented lines after it are not shown.
    {"^Patch packages installed",      filterStartIgnore, nullptr},
    {"^Patch [-0-9]* failed",          filterError,       nullptr},
    {"^Patch [-0-9]* has already",     filterError,       nullptr},
    {"^See ([^ ]*/log)$0 for details", filterLogFile,     nullptr},
    {"^See fixinst\\(1M\\)",           filterIgnore,      nullptr},
    {nullptr,                          filterPrint,       nullptr},
};

static Filter addErrFilter[] = {
    {nullptr,                          filterError,       nullptr},
};
// clang-format on

// What root installs is decided by whoever can write the spool, a directory
// on the way to it, or a patch in it: all must be root's or the invoking
// user's, the spool and the patches writable by their owner alone. Checked
// as the invoking user, before any patch is read, so that a refusal changes
// nothing. What is missing is left to the reading, which says so.
static void checkSpool(const char *spooldir, const std::vector<std::string> &patches) {
    const uid_t user = getuid();
    TrustRefusal why;
    const char *spoolRule =
        _("a spool directory must be owned by root or by you and writable by its owner alone");
    const char *patchRule =
        _("a patch and what it holds must be owned by root or by you and writable by the owner "
          "alone");
    auto refuse = [&](const char *rule) {
        fatal(EXIT_FAILED, "%s", trustRefusalText(why, rule).c_str());
    };
    // Whether `path` is there and a directory; refused when not trusted.
    auto check = [&](const std::string &path, const char *rule, bool *isDir) {
        std::string real;
        int fd = trustWalk(path, user, true, &why, &real);
        if (fd < 0) {
            if (why.kind == TrustRefusal::byError && why.err == ENOENT)
                return false;
            refuse(nullptr);
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            why.kind = TrustRefusal::byError;
            why.path = real;
            why.err = errno;
            refuse(nullptr);
        }
        *isDir = S_ISDIR(st.st_mode);
        bool ok = trustOwnerAlone(real, st, user, &why);
        if (ok && *isDir && rule != spoolRule)
            ok = trustTree(fd, real, user, &why);
        close(fd);
        if (!ok)
            refuse(rule);
        return true;
    };
    bool isDir = false;
    if (!check(spooldir, spoolRule, &isDir))
        return;
    // The reading takes the directory ID, else ID.jar.
    for (const auto &path : patches)
        if (!check(path, patchRule, &isDir) || !isDir)
            check(path + ".jar", patchRule, &isDir);
}

int addExecute(Subcommand *, int, char **) {
    const char *spooldir = multiPatchSpool();
    backoutdir = configGet(engineParams::backoutDir);

    std::vector<std::string> names = multiPatchSpoolPaths(spooldir);
    checkSpool(spooldir, names);
    std::vector<const char *> patchPaths;
    for (const auto &name : names)
        patchPaths.push_back(name.c_str());
    patchPaths.push_back(nullptr);

    int result = 0;
    if (Error error = patchsort(patchPaths.data(), addCB, &result))
        fatalError(error);
    return result;
}

void addCheckWorkName(const char *path, const char *id) {
    // The longest name mktmpdir can give: base, "/patchsort.", a process ID
    // of up to 20 characters, "." and a counter below 1000.
    const size_t tmpdirMax = strlen(paths::tmpBase) + strlen("/patchsort.") + 20 + 1 + 3;
    size_t n = id != nullptr ? strlen(id) : 0;
    // The ID becomes one name inside the temporary directory, on which the
    // install tool runs as the superuser: it must not lead out of it.
    if (n == 0 || n > NAME_MAX || strchr(id, '/') != nullptr || strcmp(id, ".") == 0 ||
        strcmp(id, "..") == 0 || tmpdirMax + 1 + n >= PATH_MAX)
        fatal(EXIT_BAD_PATCH, _("%s: bad patch ID %s"), path, id != nullptr ? id : "");
}

void addCB(void *arg, Patch *patch) {
    int *result = static_cast<int *>(arg);
    const char *path = patchsortGetPath(patch);
    const char *id = patchsortGetID(patch);
    addCheckWorkName(path, id);

    printf(_("add patch %s"), id);
    putchar('\n');

    struct stat st;
    if (stat(path, &st) != 0)
        fatal_perror(EXIT_FAILED, path);

    // unzip and chmod run with the privileges off, so wholly as the invoking
    // user.
    bool isDir = S_ISDIR(st.st_mode);
    char *tmpdir;
    Result<int> unzipped = mkInstallTmpdir(isDir ? nullptr : path, &tmpdir);
    if (!unzipped)
        fatalError(unzipped.error());
    std::string work = std::string(tmpdir) + "/" + id;
    // The stops below remove the directory first: it holds the patch.
    if (isDir) {
        if (symlink(path, work.c_str()) != 0) {
            int err = errno;
            rmrfBeforeFatal(tmpdir);
            errno = err;
            fatal_perror(EXIT_FAILED, work.c_str());
        }
    } else {
        if (*unzipped != 0) {
            rmrfBeforeFatal(tmpdir);
            fatal(EXIT_INTERNAL, _("%s: unzip failed"), path);
        }
        InstallUmask readable;
        if (runl(paths::chmod, "chmod", "-R", "u+x", work.c_str(), nullptr) != 0) {
            rmrfBeforeFatal(tmpdir);
            fatal(EXIT_INTERNAL, _("%s: chmod failed"), path);
        }
    }

    ArgList args;
    arglist_concat_arg(&args, "fixinst");
    if (backoutdir != nullptr && backoutdir[0] != '\0')
        arglist_concat_opt_arg(&args, 'B', backoutdir);
    arglist_concat_arg(&args, work.c_str());

    // Only the tool becomes the superuser: its output, which patch metadata
    // and scripts write, is filtered here as the invoking user.
    int status =
        arglist_runFilter(addOutFilter, addErrFilter, paths::fixinst, args, RunAs::Superuser);
    arglist_free(&args);

    filterLogFile(nullptr, nullptr);
    rmrf(tmpdir);
    free(tmpdir);

    // A wait status of 0 is a normal exit with code 0: an install ended by
    // a signal is a failed one.
    if (status == 0 && patchsortAsksForReconfiguration(patch)) {
        // The one privileged action of this process: a fixed path and no
        // input of anyone's. One that is there is emptied (replaced, not
        // opened); a marker that cannot be made goes unreported.
        PrivilegesOn on;
        (void)markerMakeReconfigure(AT_FDCWD, paths::reconfigure, MarkerThere::Replace);
    }

    int code = waitExitCode(status);
    if (code > *result)
        *result = code;
}

UsageTexts add_usage(Subcommand *) {
    static const char *texts[3];
    texts[0] = _("mendctl add\n"
                 "    -i patch-id ...\n"
                 "    -x idlist=patch-list-file\n"
                 "    -d patch-dir\n"
                 "    -n system-name ...\n"
                 "    -x mlist=system-list-file\n"
                 "    -H host-name:port\n"
                 "    -u user-name\n"
                 "    -p user-password\n"
                 "    -r role-name\n"
                 "    -l role-password\n");
    texts[1] = _("mendctl add -L\n"
                 "    -i patch-id ...\n"
                 "    -x idlist=patch-list-file\n"
                 "    -d patch-dir\n");
    texts[2] = nullptr;
    return texts;
}

// clang-format off
static MultiPatchSubcommand MPadd = {
  .sc = {
      .name              = "add",
      .options           = "d:n:i:x:D:H:LVhl:p:r:u:",
      .command           = mendctlCommand,
      .parseOpt          = addParseOpt,
      .parseLongOpt      = mendctlParseLongOpt,
      .validate          = multiPatchValidate,
      .authCheck         = mendctlAuthCheckSAPW,
      .execute           = addExecute,
      .usageTexts        = add_usage,
      .generalUsageTexts = add_usage,
  },
  .executeOne      = nullptr,
  .patchesRequired = 1,
};
// clang-format on

Subcommand *addSC = &MPadd.sc;
