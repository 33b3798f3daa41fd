// The authorization database of /etc/patch/authorizations.

#include "authdb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

namespace {
// Filled by authdbLoad and read by authdbLookup; while it is empty, each lookup answers 0.
std::vector<AuthGrant> grants;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The cast keeps bytes of 0x80 and above, negative where char is signed, from counting as control
// characters, so UTF-8 names pass.
bool validName(const std::string &s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (isBlank(c) || c == ',' || c == ':' || c == '#' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}
} // namespace

std::vector<AuthGrant> authdbParse(const char *name, const std::string &text) {
    std::vector<AuthGrant> result;
    size_t start = 0;
    int lineno = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then becomes size + 1,
        // which ends the loop.
        size_t stop = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, stop - start);
        start = stop + 1;
        // Counted before blank and comment lines are skipped, so that messages give the line's
        // real position in the file.
        ++lineno;

        size_t i = 0;
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i == line.size() || line[i] == '#')
            continue;
        size_t colon = line.find(':', i);
        AuthGrant grant;
        if (colon != std::string::npos) {
            size_t e = colon;
            while (e > i && isBlank(line[e - 1]))
                --e;
            grant.authorization = line.substr(i, e - i);
        }
        bool ok = colon != std::string::npos && validName(grant.authorization);
        // Splits the members at blanks and commas: "x.read: joe, @staff" gives "joe" and "@staff".
        // Without a colon, npos + 1 wraps to 0, but ok is already false and the loop doesn't run.
        for (size_t j = colon + 1; ok && j < line.size();) {
            while (j < line.size() && (isBlank(line[j]) || line[j] == ','))
                ++j;
            size_t k = j;
            while (k < line.size() && !isBlank(line[k]) && line[k] != ',')
                ++k;
            // Reached when only separators were left, as after a trailing comma.
            if (k == j)
                break;
            std::string member = line.substr(j, k - j);
            // The "@" of a group is taken off before the check, so a lone "@" leaves an empty name
            // and spoils the line.
            std::string bare = member[0] == '@' ? member.substr(1) : member;
            if (!validName(bare))
                ok = false;
            grant.members.push_back(member);
            j = k;
        }
        // One bad member drops the whole line, its good members included; the other lines still
        // count.
        if (!ok) {
            fprintf(stderr, _("%s: error on line %d"), name, lineno);
            fputc('\n', stderr);
            continue;
        }
        result.push_back(std::move(grant));
    }
    return result;
}

void authdbLoad(const char *path) {
    // Cleared first, so that every early return below leaves no grants from an earlier load.
    grants.clear();
    // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps a FIFO without a writer
    // from hanging the open.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A file that doesn't exist is no error: it grants nothing, silently.
        if (errno != ENOENT)
            fprintf(stderr,
                    _("%s: not a regular file owned by root and writable only by root, ignored\n"),
                    path);
        return;
    }
    struct stat st;
    // Checked on the open descriptor, not the path, so the file examined is the one read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fprintf(stderr,
                _("%s: not a regular file owned by root and writable only by root, ignored\n"),
                path);
        close(fd);
        return;
    }
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // What was read so far is not the file: it grants nothing.
            fprintf(stderr,
                    _("%s: not a regular file owned by root and writable only by root, ignored\n"),
                    path);
            close(fd);
            return;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    grants = authdbParse(path, text);
}

static bool inGroup(const char *group, const char *login) {
    struct group *gr = getgrnam(group);
    if (gr == nullptr)
        return false;
    struct passwd *pw = getpwnam(login);
    // Compares the login's primary group, since a group's member list commonly leaves out users
    // who have it as their primary one.
    if (pw != nullptr && pw->pw_gid == gr->gr_gid)
        return true;
    for (char **m = gr->gr_mem; m != nullptr && *m != nullptr; ++m)
        if (strcmp(*m, login) == 0)
            return true;
    return false;
}

int authdbLookup(const char *authorization, const char *login) {
    // Several lines may name the same authorization; their members add up, as the search goes on
    // after a line without a match.
    for (const auto &grant : grants) {
        if (grant.authorization != authorization)
            continue;
        for (const auto &member : grant.members) {
            if (member[0] == '@' ? inGroup(member.c_str() + 1, login) : member == login)
                return 1;
        }
    }
    return 0;
}
