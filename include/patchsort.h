/// Patch ordering: patch records read from the packages' pkginfo files of
/// patch directories and ".jar" zip archives, duplicate and obsolete removal,
/// requirement resolution, and the walk that hands each remaining patch to a
/// callback after the patches of the set it requires.
#pragma once

struct Patch;

using PatchCallback = void (*)(void *arg, Patch *patch);

/// Orders the patches at `paths` (null-terminated; each without ".jar") and
/// calls `callback(arg, patch)` once per patch in installation order. Every
/// failure stops the process before the first callback.
void patchsort(const char *const *paths, PatchCallback callback, void *arg);

const char *patchsortGetID(const Patch *patch);
const char *patchsortGetPath(const Patch *patch);
int patchsortHasProp(const Patch *patch, const char *property);
