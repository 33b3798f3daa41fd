// A private root with the probe (tests/support/probe.cpp) installed
// set-user-ID root at /usr/bin/probe, for library parts that no subcommand
// of its own reaches.
#pragma once

#include "privateroot.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

class ProbeTest : public PrivateRootTest {
  protected:
    void SetUp() override {
        PrivateRootTest::SetUp();
        if (IsSkipped())
            return;
        std::filesystem::copy_file(PROBE_BINARY, "/usr/bin/probe",
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(chown("/usr/bin/probe", 0, 0), 0);
        ASSERT_EQ(chmod("/usr/bin/probe", 04755), 0);
    }

    RunResult probe(const TestUser &user, const std::vector<std::string> &args,
                    const RunOptions &options = {}) {
        std::vector<std::string> argv = {"probe"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(user, "/usr/bin/probe", argv, options);
    }
};
