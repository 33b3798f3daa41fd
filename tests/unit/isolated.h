// Whole outcomes of a piece of the program run in a child (child.h), as a
// value that tests compare and print in one piece.
#pragma once

#include <ostream>
#include <string>
#include <unistd.h>

#include "child.h"

struct Outcome {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool operator==(const Outcome &) const = default;
    friend std::ostream &operator<<(std::ostream &os, const Outcome &o) {
        return os << "{status " << o.status << ", out \"" << o.out << "\", err \"" << o.err
                  << "\"}";
    }
};

/// Runs `body` in a child; a body that returns ends it with status 0.
template <typename F> Outcome isolated(F body) {
    // Returns int for either form of inChild.
    ChildResult r = inChild([&]() -> int {
        body();
        fflush(nullptr);
        _exit(0);
    });
    return {r.status, r.out, r.err};
}
