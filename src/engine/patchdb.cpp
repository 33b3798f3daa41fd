// The database of installed patches.

#include "patchdb.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "enginepaths.h"
#include "fsops.h"
#include "toolmain.h"
#include "util.h"

std::string dbRecordDir(const std::string &id) {
    return std::string(enginePaths::installedDir) + "/" + id;
}

std::string dbStageName(const std::string &target, const char *tool, const std::string &id) {
    return fsDirName(target) + "/." + fsBaseName(target) + "." + tool + "-" + id;
}

namespace {
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        result.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return result;
}

std::vector<std::string> listDir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        if (errno == ENOENT)
            return names;
        throwErrno(dir);
    }
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Looked up first: on a read-only file system even a name that is not there
// cannot be unlinked without an error.
bool unlinkIfThere(const std::string &path) {
    struct stat st;
    if (!fsLstat(path, &st))
        return false;
    if (unlink(path.c_str()) != 0)
        throwErrno(path);
    return true;
}

// A created directory goes only when nothing else was put into it since;
// one that holds other files stays, and the run goes on.
void rmdirIfEmpty(const std::string &path) {
    struct stat st;
    if (!fsLstat(path, &st) || rmdir(path.c_str()) == 0)
        return;
    if (errno != ENOTEMPTY && errno != EEXIST)
        throwErrno(path);
    fprintf(stderr, _("%s: %s is not empty and was left in place\n"), toolName(), path.c_str());
}

// Once the files are as they should be, the record is renamed out of the
// way before its saved originals go: a crash in between must not leave a
// record that would be undone or completed again without them.
void dropRecord(const DbRecord &rec) {
    struct stat st;
    std::string gone = dbRecordDir("." + rec.info.id + ".gone");
    if (fsLstat(rec.dir, &st)) {
        fsRemoveTree(gone);
        fsRename(rec.dir, gone);
        fsSyncDir(enginePaths::installedDir);
    }
    if (!rec.backout.empty())
        fsRemoveTree(rec.backout);
    fsRemoveTree(gone);
    fsSyncDir(enginePaths::installedDir);
}

void restoreOriginal(const DbRecord &rec, const std::string &target, const char *tool,
                     bool staged) {
    std::string stage = dbStageName(target, tool, rec.info.id);
    if (!staged)
        dbStageOriginal(rec, target, stage);
    fsRename(stage, target);
    fsSyncDir(fsDirName(target));
}
} // namespace

void dbStageOriginal(const DbRecord &rec, const std::string &target, const std::string &stage) {
    unlinkIfThere(stage);
    fsCopyEntry(rec.saveDir() + target, stage);
}

DbRecord dbReadRecord(const std::string &dir) {
    DbRecord rec;
    rec.dir = dir;
    // Refuses a link or special file before anything is read through it.
    std::string infoText = fsReadFile(dir + "/info");
    bool opened = false;
    std::string error = patchReadPkginfo(dir + "/info", rec.info, &opened);
    if (!opened)
        throw sysFailure(dir + "/info", errno);
    if (!error.empty() || rec.info.id.empty())
        throw ToolFailure{0, dir + "/info: " + _("damaged record")};
    for (const auto &line : lines(infoText)) {
        if (line.compare(0, 9, "PACKAGES=") == 0) {
            std::string v = line.substr(9);
            for (size_t i = 0; i < v.size();) {
                size_t j = v.find(' ', i);
                if (j == std::string::npos)
                    j = v.size();
                if (j > i)
                    rec.info.packages.push_back(v.substr(i, j - i));
                i = j + 1;
            }
        } else if (line.compare(0, 8, "BACKOUT=") == 0) {
            rec.backout = line.substr(8);
        } else if (line.compare(0, 9, "SEQUENCE=") == 0) {
            rec.sequence = atol(line.c_str() + 9);
        }
    }
    for (const auto &line : lines(fsReadFile(dir + "/files"))) {
        if (line.size() < 3 || line[1] != ' ' || line[2] != '/' ||
            strchr("ARD", line[0]) == nullptr)
            throw ToolFailure{0, dir + "/files: " + _("damaged record")};
        rec.files.push_back(DbFile{line[0], line.substr(2)});
    }
    return rec;
}

std::vector<DbRecord> dbLoadInstalled() {
    std::vector<DbRecord> result;
    for (const auto &name : listDir(enginePaths::installedDir))
        if (name[0] != '.')
            result.push_back(dbReadRecord(dbRecordDir(name)));
    return result;
}

void dbWriteRecord(const DbRecord &rec) {
    std::string info = patchFormat(rec.info);
    std::string packages;
    for (const auto &p : rec.info.packages)
        packages += (packages.empty() ? "" : " ") + p;
    info += "PACKAGES=" + packages + "\nBACKOUT=" + rec.backout +
            "\nSEQUENCE=" + std::to_string(rec.sequence) + "\n";
    std::string files;
    for (const auto &f : rec.files)
        files += std::string(1, f.kind) + " " + f.path + "\n";
    fsWriteAtomic(rec.dir + "/info", info, 0644);
    fsWriteAtomic(rec.dir + "/files", files, 0644);
}

void dbUndoInstall(const DbRecord &rec, bool committing) {
    for (auto f = rec.files.rbegin(); f != rec.files.rend(); ++f) {
        if (f->kind == 'D') {
            rmdirIfEmpty(f->path);
            continue;
        }
        unlinkIfThere(dbStageName(f->path, "fixinst", rec.info.id));
        if (!committing)
            continue;
        if (f->kind == 'R')
            restoreOriginal(rec, f->path, "fixinst", false);
        else if (unlinkIfThere(f->path))
            fsSyncDir(fsDirName(f->path));
    }
    dropRecord(rec);
}

void dbCompleteRemoval(const DbRecord &rec, bool staged) {
    for (auto f = rec.files.rbegin(); f != rec.files.rend(); ++f) {
        if (f->kind == 'D')
            rmdirIfEmpty(f->path);
        else if (f->kind == 'R')
            restoreOriginal(rec, f->path, "fixdel", staged);
        else if (unlinkIfThere(f->path))
            fsSyncDir(fsDirName(f->path));
    }
    dropRecord(rec);
}

void dbRecover(const char *tool) {
    std::vector<std::string> names = listDir(enginePaths::installedDir);
    for (const auto &name : names) {
        bool install = name.size() > 5 && name.compare(name.size() - 4, 4, ".new") == 0;
        bool removal = name.size() > 5 && name.compare(name.size() - 4, 4, ".del") == 0;
        bool gone = name.size() > 6 && name.compare(name.size() - 5, 5, ".gone") == 0;
        if (name[0] != '.' || (!install && !removal && !gone))
            continue;
        std::string dir = dbRecordDir(name);
        if (gone) {
            // The files were already put right; only what is left of the
            // record and its saved originals goes.
            std::string backout;
            try {
                backout = dbReadRecord(dir).backout;
            } catch (const ToolFailure &) {
            }
            if (!backout.empty())
                fsRemoveTree(backout);
            fsRemoveTree(dir);
            fsSyncDir(enginePaths::installedDir);
            continue;
        }
        DbRecord rec;
        try {
            rec = dbReadRecord(dir);
        } catch (const ToolFailure &) {
            // A record that died before its info was complete changed no file.
            struct stat st;
            if (install && !fsLstat(dir + "/committing", &st)) {
                fsRemoveTree(dir);
                continue;
            }
            throw;
        }
        struct stat st;
        if (install) {
            dbUndoInstall(rec, fsLstat(dir + "/committing", &st));
            fprintf(stderr, _("%s: the interrupted installation of patch %s was undone\n"), tool,
                    rec.info.id.c_str());
        } else {
            dbCompleteRemoval(rec, false);
            fprintf(stderr, _("%s: the interrupted removal of patch %s was completed\n"), tool,
                    rec.info.id.c_str());
        }
    }
}

std::unique_ptr<DirLock> dbOpenForChange(const char *tool, std::vector<DbRecord> *installed) {
    fsMakeDirs(enginePaths::installedDir, 0755);
    auto lock = std::make_unique<DirLock>(enginePaths::installedDir);
    dbRecover(tool);
    *installed = dbLoadInstalled();
    return lock;
}
