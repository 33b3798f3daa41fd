// What the stand-in (standin.cpp) records of each run, and the reader of its
// record file: one "KEY VALUE" line per item, backslash and newline escaped in
// texts, "end" after each run.
#pragma once

#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

struct StandinRecord {
    std::vector<std::string> argv;
    uid_t ruid = 0, euid = 0, suid = 0;
    std::vector<uid_t> parentUids; // real, effective, saved, file system
    gid_t rgid = 0, egid = 0, sgid = 0;
    std::vector<gid_t> groups;
    std::vector<std::string> env;
    std::vector<int> fds;
    std::string cwd;
    std::string core; // soft and hard core-file limit, "SOFT HARD"
    int umask = -1;

    // The "=" is part of the comparison, so that PATH does not match an entry such as PATHX=1.
    bool hasEnv(const std::string &name) const {
        for (const auto &e : env)
            if (e.compare(0, name.size() + 1, name + "=") == 0)
                return true;
        return false;
    }
    // Gives "" both for an unset variable and for an empty one; hasEnv tells them apart.
    std::string getEnv(const std::string &name) const {
        for (const auto &e : env)
            if (e.compare(0, name.size() + 1, name + "=") == 0)
                return e.substr(name.size() + 1);
        return "";
    }
};

/// The runs a record file holds, in order.
inline std::vector<StandinRecord> parseStandinRecords(const std::string &text) {
    auto unescape = [](const std::string &s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            // Pairs are taken from left to right, so a recorded \\n gives a backslash and an n,
            // not a newline. A lone backslash at the end is kept.
            if (s[i] == '\\' && i + 1 < s.size()) {
                ++i;
                out += s[i] == 'n' ? '\n' : s[i];
            } else {
                out += s[i];
            }
        }
        return out;
    };
    std::vector<StandinRecord> result;
    std::istringstream in(text);
    std::string line;
    StandinRecord rec;
    while (std::getline(in, line)) {
        std::string key = line.substr(0, line.find(' '));
        std::string value = line.size() > key.size() ? line.substr(key.size() + 1) : "";
        std::istringstream v(value);
        if (key == "argv")
            rec.argv.push_back(unescape(value));
        else if (key == "uid")
            v >> rec.ruid >> rec.euid >> rec.suid;
        else if (key == "parentuid")
            for (uid_t u; v >> u;)
                rec.parentUids.push_back(u);
        else if (key == "gid")
            v >> rec.rgid >> rec.egid >> rec.sgid;
        else if (key == "groups")
            for (gid_t g; v >> g;)
                rec.groups.push_back(g);
        else if (key == "env")
            rec.env.push_back(unescape(value));
        else if (key == "fd")
            rec.fds.push_back(std::stoi(value));
        else if (key == "cwd")
            rec.cwd = unescape(value);
        else if (key == "core")
            rec.core = value;
        else if (key == "umask")
            rec.umask = std::stoi(value);
        else if (key == "end") {
            // Lines after the last "end" are dropped.
            result.push_back(rec);
            rec = StandinRecord{};
        }
    }
    return result;
}
