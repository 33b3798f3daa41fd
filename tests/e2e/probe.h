// A private root with the probe (tests/support/probe.cpp) installed
// set-user-ID root at /usr/bin/probe, for library parts that no subcommand
// of its own reaches.
#pragma once

#include "privateroot.h"

class ProbeTest : public PrivateRootTest {
  protected:
    void prepare() override { installSetuid(PROBE_BINARY, "/usr/bin/probe"); }

    RunResult probe(const TestUser &user, const std::vector<std::string> &args,
                    const RunOptions &options = {}) {
        std::vector<std::string> argv = {"probe"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(user, "/usr/bin/probe", argv, options);
    }
};
