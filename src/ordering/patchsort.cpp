// Patch records, metadata readers and the dependency ordering.

#include "patchsort.h"

#include "util.h"

void patchsort(const char *const *, PatchCallback, void *) {}
const char *patchsortGetID(const Patch *) { return nullptr; }
const char *patchsortGetPath(const Patch *) { return nullptr; }
int patchsortHasProp(const Patch *, const char *) { return 0; }
