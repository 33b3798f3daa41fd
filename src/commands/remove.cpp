// The remove subcommand: removes the named patches one by one.

#include "remove.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "multipatch.h"
#include "paths.h"
#include "patchsort.h"
#include "util.h"

// clang-format off
static Filter removeOutFilter[] = {
    {"^$",                      filterIgnore, nullptr},
    {"^Checking installed",     filterIgnore, nullptr},
    {"^Backing out patch",      filterIgnore, nullptr},
    {"^Fixdel is terminating",  filterIgnore, nullptr},
    {"^Patch [-0-9]* has not",  filterError,  nullptr},
    {nullptr,                   filterPrint,  nullptr},
};

static Filter removeErrFilter[] = {
    {nullptr,                   filterError,  nullptr},
};
// clang-format on

int removeMPExecuteOne(Subcommand *, const char *id) {
    printf(_("remove patch %s"), id);
    putchar('\n');
    // The ID is the tool's only operand; one that begins with "-" would be
    // taken for an option of a tool that runs as the superuser.
    if (id[0] == '-') {
        fflush(stdout);
        fprintf(stderr, _("%s: not a patch ID\n"), escapeControls(id).c_str());
        return 1;
    }
    ArgList args;
    arglist_vconcat(&args, "fixdel", id, nullptr);
    int status =
        arglist_runFilter(removeOutFilter, removeErrFilter, paths::fixdel, args, RunAs::Superuser);
    arglist_free(&args);
    return status == 0 ? 0 : 1;
}

namespace {

// An installed patch as the plan sees it: its record (the info file in the
// database, readable by all) read into the one model of a patch.
struct Installed {
    Patch patch;
    bool gone = false;
};

// The installed records, in the order of the directory; none when the
// database cannot be read (each removal then finds out for itself). A record
// that does not read as one (no ID, or damaged) is passed over: whatever this
// plan misses, each removal checks again under its lock, and fixdel says
// what is wrong with it.
std::vector<Installed> readInstalled() {
    std::vector<Installed> all;
    DIR *d = opendir(paths::installedDb);
    if (d == nullptr)
        return all;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string file = std::string(paths::installedDb) + "/" + e->d_name + "/info";
        int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            continue;
        Installed p;
        struct stat st;
        PkginfoStop stop;
        bool read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    !pkginfoReadInto(&p.patch, fd, st.st_size, file.c_str(), nullptr, &stop);
        close(fd);
        if (read && p.patch.id)
            all.push_back(std::move(p));
    }
    closedir(d);
    return all;
}

std::string joined(const std::vector<std::string> &ids) {
    std::string text;
    for (const auto &id : ids)
        text += (text.empty() ? "" : " ") + id;
    return text;
}

// Before anything is removed: whether every named patch can go in the order
// of removal, each after the installed patches that require it. Requirements
// are met as the tools meet them (patchSatisfies). Returns false, with the
// message written, when one cannot.
bool removalPlanHolds(const std::vector<std::string> &order) {
    std::vector<Installed> db = readInstalled();
    if (db.empty())
        return true;
    std::unordered_map<std::string_view, size_t> byId;
    // Per base: the patches that stand for it (patchEachProvided), and the
    // requirements on it (patch, requirement). The keys are the records'
    // texts, which stay where they are from here on.
    std::unordered_map<std::string_view, std::vector<size_t>> providing;
    std::unordered_map<std::string_view, std::vector<std::pair<size_t, const PatchListEntry *>>>
        requiring;
    for (size_t i = 0; i < db.size(); ++i) {
        const Patch &p = db[i].patch;
        byId[*p.id] = i;
        patchEachProvided(p, [&](std::string_view base, int32_t) { providing[base].push_back(i); });
        for (const PatchListEntry &r : p.requires_)
            requiring[r.base].push_back({i, &r});
    }
    auto met = [&](const PatchListEntry &ref) {
        auto it = providing.find(ref.base);
        if (it != providing.end())
            for (size_t i : it->second)
                if (!db[i].gone && patchSatisfies(db[i].patch, ref))
                    return true;
        return false;
    };
    std::set<std::string> named(order.begin(), order.end());
    std::unordered_map<std::string, size_t> position;
    for (size_t i = 0; i < order.size(); ++i)
        position.emplace(order[i], i);
    // Each named patch's dependents: named ones must go before it, others
    // stop the removal.
    std::map<std::string, std::vector<std::string>> before;
    for (const auto &id : order) {
        auto it = byId.find(id);
        if (it == byId.end() || db[it->second].gone)
            continue;
        Installed &x = db[it->second];
        x.gone = true;
        // Its going can leave unmet only requirements on what it stood for.
        std::vector<std::string_view> bases;
        patchEachProvided(x.patch, [&](std::string_view base, int32_t) { bases.push_back(base); });
        std::vector<std::string> unnamed, later;
        for (std::string_view b : bases) {
            auto req = requiring.find(b);
            if (req == requiring.end())
                continue;
            for (const auto &[i, ref] : req->second) {
                const Installed &p = db[i];
                if (p.gone || met(*ref))
                    continue;
                const std::string &pid = *p.patch.id;
                auto &list = named.count(pid) != 0 ? later : unnamed;
                if (std::find(list.begin(), list.end(), pid) == list.end())
                    list.push_back(pid);
            }
        }
        // Named dependents in the order of removal, the others by name.
        std::sort(later.begin(), later.end(), [&](const std::string &a, const std::string &b) {
            return position[a] < position[b];
        });
        std::sort(unnamed.begin(), unnamed.end());
        if (!unnamed.empty()) {
            fflush(stdout);
            fprintf(stderr,
                    _("patch %s is required by %s, installed and not named; nothing was "
                      "removed.\n"),
                    escapeControls(id.c_str()).c_str(),
                    escapeControls(joined(unnamed).c_str()).c_str());
            return false;
        }
        before[id] = later;
    }
    bool holds = true;
    std::vector<std::string> wrong;
    for (const auto &[id, deps] : before)
        if (!deps.empty()) {
            holds = false;
            wrong.push_back(id);
        }
    if (holds)
        return true;
    // An order that works: the typed order, each patch moved after the
    // patches that require it (removal goes from the last named to the first).
    std::vector<std::string> removal;
    std::set<std::string> placed;
    std::set<std::string> onPath;
    std::function<void(const std::string &)> place = [&](const std::string &id) {
        if (placed.count(id) != 0 || onPath.count(id) != 0)
            return;
        onPath.insert(id);
        for (const auto &dep : before[id])
            place(dep);
        onPath.erase(id);
        placed.insert(id);
        removal.push_back(id);
    };
    for (const auto &id : order)
        place(id);
    std::reverse(removal.begin(), removal.end());
    fflush(stdout);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const std::string &id = *it;
        if (before[id].empty())
            continue;
        std::vector<std::string> typed(before[id].rbegin(), before[id].rend());
        fprintf(stderr, _("patch %s is required by %s, which would be removed after it.\n"),
                escapeControls(id.c_str()).c_str(), escapeControls(joined(typed).c_str()).c_str());
    }
    fprintf(stderr, _("Nothing was removed. Name the patches in this order: %s\n"),
            escapeControls(joined(removal).c_str()).c_str());
    return false;
}

int removeExecute(Subcommand *sc, int count, char **operands) {
    std::vector<std::string> order;
    for (PatchIdNode *node = multiPatch; node != nullptr; node = node->next)
        order.push_back(node->id);
    if (order.size() > 1 && !removalPlanHolds(order))
        return 1;
    return multiPatchExecute(sc, count, operands);
}

} // namespace

UsageTexts remove_usage(Subcommand *) {
    static const char *texts[3];
    texts[0] = _("mendctl remove -i patch-id\n"
                 "    -n system-name\n"
                 "    -H host-name:port\n"
                 "    -u user-name\n"
                 "    -p user-password\n"
                 "    -r role-name\n"
                 "    -l role-password\n");
    texts[1] = _("mendctl remove -L -i patch-id\n");
    texts[2] = nullptr;
    return texts;
}

// clang-format off
static MultiPatchSubcommand MPremove = {
  .sc = {
      .name              = "remove",
      .options           = "n:i:x:D:H:LVhl:p:r:u:",
      .command           = mendctlCommand,
      .parseOpt          = multiPatchParseOpt,
      .parseLongOpt      = mendctlParseLongOpt,
      .validate          = multiPatchValidate,
      .authCheck         = mendctlAuthCheckSAPW,
      .execute           = removeExecute,
      .usageTexts        = remove_usage,
      .generalUsageTexts = remove_usage,
  },
  .executeOne      = removeMPExecuteOne,
  .patchesRequired = 1,
};
// clang-format on

Subcommand *removeSC = &MPremove.sc;
