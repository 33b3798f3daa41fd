// fxwsetup: shows, sets and removes the suite's parameters.
//
//   fxwsetup [-@ NAME | -@ =] ... [-= NAME=VALUE] ... [-! NAME] ...
//
// Shows the value of each NAME (every parameter for "=") with the layer and
// file it comes from; sets and removes definitions in /etc/patch/patch.conf.
// Every operand is checked before anything is changed, and all changes of a
// run are written at once: under a lock, to a temporary file that is read
// back with the property reader, fsynced and renamed over the old file, so
// that concurrent runs lose no update and a reader sees the old file or the
// new one. Comments and the order of other lines are kept. Values that come
// from /etc/patch/secret.conf are never shown.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "argv.h"
#include "engineconf.h"
#include "fsops.h"
#include "paths.h"
#include "properties.h"
#include "propfile.h"
#include "toolmain.h"
#include "util.h"

namespace {

// Exit codes.
enum : int {
    FS_USAGE = 2,     // bad arguments, or not run by the superuser
    FS_NAME = 3,      // a malformed name or assignment
    FS_VALUE = 4,     // a value the property reader could not read back
    FS_UNDEFINED = 5, // a name shown or removed is not defined
    FS_CONFIG = 6,    // a property file is malformed or cannot be read
    FS_WRITE = 7,     // patch.conf cannot be written; it is unchanged
    FS_AFTER = 8,     // patch.conf holds the new values, but a later step failed
    FS_LOCKED = 9,    // another run held the lock too long; patch.conf is unchanged
};

struct Op {
    char kind; // '@', '=', '!'
    std::string name;
    std::string value;
};

struct Problem {
    int code;
    std::string text;
};

[[noreturn]] void usage() {
    fatal(FS_USAGE, _("usage: fxwsetup [-@ name | -@ =] ... [-= name=value] ... [-! name] ..."));
}

std::vector<Problem> check(std::vector<Op> &ops) {
    std::vector<Problem> problems;
    for (auto &op : ops) {
        if (op.kind == '=') {
            std::string arg = op.name;
            size_t eq = arg.find('=');
            if (eq == std::string::npos) {
                problems.push_back(
                    {FS_NAME, strprintf(_("%s: not of the form name=value"), arg.c_str())});
                continue;
            }
            op.name = arg.substr(0, eq);
            op.value = arg.substr(eq + 1);
        }
        if (op.kind == '@' && (op.name == "=" || propValidName(op.name)))
            continue;
        if (!propValidName(op.name)) {
            problems.push_back(
                {FS_NAME, op.name.ends_with(".default") &&
                                  propValidName(op.name.substr(0, op.name.size() - 8))
                              ? strprintf(_("%s: a name ending in \".default\" names a "
                                            "default, which no site file can set"),
                                          op.name.c_str())
                              : strprintf(_("%s: malformed parameter name (letters, "
                                            "digits and \"._+-@/\" only)"),
                                          op.name.c_str())});
            continue;
        }
        std::string line;
        if (op.kind != '=')
            continue;
        switch (propAssignment(op.name, op.value, &line)) {
        case PropValueProblem::None:
            break;
        case PropValueProblem::Newline:
            problems.push_back(
                {FS_VALUE, strprintf(_("%s: a value cannot hold a newline"), op.name.c_str())});
            break;
        case PropValueProblem::CarriageReturn:
            problems.push_back({FS_VALUE, strprintf(_("%s: a value cannot hold a carriage return"),
                                                    op.name.c_str())});
            break;
        case PropValueProblem::TrailingBlank:
            problems.push_back(
                {FS_VALUE, strprintf(_("%s: a value cannot end in white space, which the "
                                       "property reader drops"),
                                     op.name.c_str())});
            break;
        case PropValueProblem::TooLong:
            problems.push_back(
                {FS_VALUE, strprintf(_("%s: the definition would be longer than the %d "
                                       "characters the property reader reads"),
                                     op.name.c_str(), static_cast<int>(propMaxLine))});
            break;
        }
    }
    return problems;
}

// One failure of the highest code, one line for each problem.
[[noreturn]] void refuse(const std::vector<Problem> &problems) {
    int code = 0;
    std::string text;
    for (const auto &p : problems) {
        if (!text.empty())
            text += std::string("\n") + toolName() + ": ";
        text += escapeControls(p.text.c_str());
        code = std::max(code, p.code);
    }
    fail(code, text);
}

// Every failure before the new file is in place leaves patch.conf as it was.
[[noreturn]] void unchanged(const std::string &reason) {
    fail(FS_WRITE, strprintf(_("%s; %s is unchanged"), reason.c_str(), paths::patchConf));
}

std::string readSiteFile() {
    try {
        return fsReadFile(paths::patchConf);
    } catch (const ToolFailure &e) {
        if (e.err == ENOENT)
            return "";
        unchanged(e.text);
    }
}

// A run killed between creating its temporary file and the rename leaves the
// file behind; under the lock no other run is writing one.
void removeLeftovers() {
    std::string prefix = fsBaseName(paths::patchConf);
    prefix.insert(0, 1, '.');
    prefix.append(".tmp-");
    DIR *dir = opendir(paths::siteDir);
    if (dir == nullptr)
        unchanged(sysFailure(paths::siteDir, errno).text);
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent *e = readdir(dir)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            names.emplace_back(e->d_name);
        errno = 0;
    }
    int err = errno;
    closedir(dir);
    if (err != 0)
        unchanged(sysFailure(paths::siteDir, err).text);
    for (const auto &name : names) {
        std::string path = std::string(paths::siteDir) + "/" + name;
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            fprintf(stderr, _("%s: warning: the leftover %s of an earlier run stays: %s\n"),
                    toolName(), escapeControls(path.c_str()).c_str(), strerror(errno));
    }
}

// Applies the edits to patch.conf.
void edit(const std::vector<Op> &ops, const EngineConf &before) {
    toolFailsWith(FS_WRITE);
    std::unique_ptr<ToolLock> lock;
    try {
        fsMakeDirs(paths::siteDir, 0755);
        lock = std::make_unique<ToolLock>("patch.conf", toolName());
    } catch (const LockBusy &e) {
        fail(FS_LOCKED, strprintf(_("%s; %s is unchanged"), e.what(), paths::patchConf));
    } catch (const ToolFailure &e) {
        unchanged(e.text);
    }
    removeLeftovers();
    std::string text = readSiteFile();
    PropFile file;
    int tooLong = 0;
    if (int bad = propParse(text, &file, &tooLong); bad != 0)
        fail(FS_CONFIG, strprintf(_("%s: error on line %d"), paths::patchConf, bad));
    if (tooLong != 0)
        fail(FS_CONFIG,
             strprintf(_("%s: line %d is longer than %d characters; it must be shortened by hand"),
                       paths::patchConf, tooLong, static_cast<int>(propMaxLine)));

    std::vector<Problem> problems;
    std::map<std::string, std::optional<std::string>> expect; // final value, or none when removed
    const ConfSource *secret = before.secretSource();
    for (const auto &op : ops) {
        if (op.kind == '=') {
            std::string line;
            propAssignment(op.name, op.value, &line);
            propSet(file, op.name, line);
            expect[op.name] = op.value;
        } else if (op.kind == '!') {
            if (propUnset(file, op.name) == 0 && expect.count(op.name) == 0) {
                bool inSecret =
                    secret != nullptr && propertiesGet(secret->table, op.name.c_str()) != nullptr;
                problems.push_back(
                    {FS_UNDEFINED, inSecret ? strprintf(_("%s is set in %s, which fxwsetup "
                                                          "does not change"),
                                                        op.name.c_str(), paths::secretConf)
                                            : strprintf(_("%s is not set in %s"), op.name.c_str(),
                                                        paths::patchConf)});
            }
            expect[op.name] = std::nullopt;
        }
    }
    if (!problems.empty())
        refuse(problems);
    std::string updated = propRender(file);
    if (updated == text)
        return;
    // Read back with the property reader itself before the old file goes.
    auto readBack = [&](const std::string &temp) {
        Properties *table = nullptr;
        if (Error error = confReadFile(temp, false, &table))
            throw ToolFailure{0, error.message};
        for (const auto &[name, value] : expect) {
            const char *got = propertiesGet(table, name.c_str());
            if (value ? got == nullptr || *value != got : got != nullptr)
                throw ToolFailure{0, strprintf(_("%s: the new definition of %s does not read back"),
                                               paths::patchConf, name.c_str())};
        }
        propertiesFree(table);
    };
    try {
        fsWriteAtomic(paths::patchConf, updated, 0644, 0, 0, readBack);
        toolFailsWith(FS_AFTER);
    } catch (const ToolFailure &e) {
        // The rename is the change: what the file holds now says whether the
        // failure came before it or after.
        std::string now;
        try {
            now = fsReadFile(paths::patchConf);
        } catch (const ToolFailure &) {
            now = text;
        }
        if (now == updated)
            fail(FS_AFTER, strprintf(_("%s holds the new values, but they may not survive a "
                                       "crash: %s"),
                                     paths::patchConf, e.what()));
        unchanged(e.text);
    }
}

// A definition that some other one overrides is legal but has no effect
// here: say so, without showing a secret value.
void warnShadowed(const std::string &name, const EngineConf &conf) {
    const ConfSource *secret = conf.secretSource();
    if (secret != nullptr && propertiesGet(secret->table, name.c_str()) != nullptr) {
        fprintf(stderr,
                _("%s: warning: %s is also set in %s, whose value still takes precedence\n"),
                toolName(), name.c_str(), paths::secretConf);
        return;
    }
    std::string base = name, system = std::string("/") + systemQualifier;
    if (name.ends_with("@" + conf.host()))
        base = name.substr(0, name.size() - conf.host().size() - 1);
    else if (name.ends_with(system))
        base = name.substr(0, name.size() - system.size());
    else if (name.find('@') != std::string::npos)
        return; // a value for another host
    std::optional<ConfHit> hit = conf.lookup(base);
    if (hit && hit->source != nullptr &&
        !(hit->nameInFile == name && hit->source->file == paths::patchConf))
        fprintf(stderr,
                _("%s: warning: %s has no effect on this host: %s in %s takes precedence\n"),
                toolName(), name.c_str(), escapeControls(hit->nameInFile.c_str()).c_str(),
                escapeControls(hit->source->file.c_str()).c_str());
}

// Names and values from any property file may hold control characters: the
// listing shows them escaped, never raw.
void show(const std::string &key, const ConfHit &hit) {
    printf("# %s: %s in %s\n", _(hit.layer), escapeControls(hit.nameInFile.c_str()).c_str(),
           escapeControls(hit.source != nullptr ? hit.source->file.c_str() : "").c_str());
    std::string line;
    if (hit.source != nullptr && hit.source->secret)
        line = key + "=" + SECRET_MASK;
    else if (propAssignment(key, hit.value, &line) != PropValueProblem::None)
        line = key + "=" + hit.value;
    printf("%s\n", escapeControls(line.c_str()).c_str());
}

int run(int argc, char **argv) {
    std::vector<Op> ops;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0' || strchr("@=!", arg[1]) == nullptr)
            usage();
        if (arg[2] != '\0')
            ops.push_back(Op{arg[1], arg + 2, ""});
        else if (i + 1 < argc)
            ops.push_back(Op{arg[1], argv[++i], ""});
        else
            usage();
    }
    if (ops.empty())
        usage();
    if (std::vector<Problem> problems = check(ops); !problems.empty())
        refuse(problems);

    auto conf = std::make_unique<EngineConf>();
    if (std::string error = conf->load(); !error.empty())
        fail(FS_CONFIG, error);
    bool edits = false;
    for (const auto &op : ops)
        edits = edits || op.kind != '@';
    if (edits) {
        edit(ops, *conf);
        conf = std::make_unique<EngineConf>();
        if (std::string error = conf->load(); !error.empty())
            fail(FS_AFTER, strprintf(_("%s holds the new values, but the configuration "
                                       "cannot be read: %s"),
                                     paths::patchConf, error.c_str()));
        std::map<std::string, bool> warned;
        for (const auto &op : ops)
            if (op.kind == '=' && !warned[op.name]) {
                warned[op.name] = true;
                warnShadowed(op.name, *conf);
            }
    }

    int status = 0;
    for (const auto &op : ops) {
        if (op.kind != '@')
            continue;
        std::vector<std::string> keys =
            op.name == "=" ? conf->keys() : std::vector<std::string>{op.name};
        for (const auto &key : keys) {
            if (std::optional<ConfHit> hit = conf->lookup(key)) {
                show(key, *hit);
            } else {
                fflush(stdout);
                fprintf(stderr, _("%s: %s is not defined\n"), toolName(), key.c_str());
                status = FS_UNDEFINED;
            }
        }
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
    // Until an edit begins, what fails undecided is the reading.
    return toolMain({"fxwsetup", FS_CONFIG}, run, argc, argv);
}
