// What the front end does with a failure the ordering returns: it stops with
// it. For the tests that check the text and the status of such a stop.
#pragma once

#include "patchsort.h"
#include "util.h"

inline void orStop(const Error &error) {
    if (error)
        fatalError(error);
}

template <typename T> T orStop(Result<T> result) {
    if (!result)
        fatalError(result.error());
    return *result;
}
