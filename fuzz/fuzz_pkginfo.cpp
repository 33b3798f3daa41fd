// The pkginfo reader over arbitrary file contents. The input is split at each
// form feed into the pkginfo files of several packages, read into one record
// in turn as the patch-directory reader does; a failure ends the input.

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "patchsort.h"
#include "util.h"

namespace {

// One memory file, rewritten for each package and opened by name.
int file = -1;
std::string name;

void put(const std::string &content) {
    if (ftruncate(file, 0) != 0 ||
        pwrite(file, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (file < 0) {
        file = memfd_create("pkginfo", MFD_CLOEXEC);
        if (file < 0)
            abort();
        name = "/proc/self/fd/" + std::to_string(file);
    }
    std::string input(reinterpret_cast<const char *>(data), size);
    Patch *patch = newpatch("fuzz");
    size_t start = 0;
    for (;;) {
        size_t end = input.find('\f', start);
        put(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        Result<int> read = readpkginfo(patch, name.c_str());
        if (read && *read != 1)
            abort();
        // A failure says what failed, as the ordering's callers show it.
        if (!read && (read.error().status != EXIT_BAD_PATCH || read.error().message.empty() ||
                      read.error().message.find('\n') != std::string::npos))
            abort();
        if (!read || end == std::string::npos)
            break;
        start = end + 1;
    }
    // What the record offers its users must hold up, after a failure too.
    patchsortHasProp(patch, "reconfigafter");
    for (const PatchList *list : {&patch->requires_, &patch->obsoletes})
        for (const PatchListEntry *e = list->head.next; e != &list->head; e = e->next)
            if (e->next->prev != e || e->id.compare(0, e->base.size(), e->base) != 0)
                abort();
    patchfree(patch);
    return 0;
}
