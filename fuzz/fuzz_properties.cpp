// The property-file reader on arbitrary file contents. The input is written
// to a memory file and read through its /proc path; a malformed line ends the
// load with an error, and the table is released either way, so that the leak
// checker judges the reader.

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("properties", MFD_CLOEXEC);
    static std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    Properties *table = newProperties("fuzz", 300);
    Error error = propertiesRead(table, path.c_str());
    // Every key that was added must be found again, also before a bad line.
    for (int32_t i = 0; i < table->bucketCount; ++i)
        for (PropertyEntry *e = table->buckets[i]; e != nullptr; e = e->next)
            if (propertiesGet(table, e->key) == nullptr)
                __builtin_trap();
    // Only a line can be at fault: the memory file reads to its end.
    if (error.err != 0)
        __builtin_trap();
    propertiesFree(table);
    return 0;
}
