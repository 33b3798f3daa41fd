/// The authorization database: which login names hold which authorization.
///
/// The file /etc/patch/authorizations has lines "AUTHORIZATION: MEMBER ...",
/// members separated by commas and/or blanks; a member is a login name or
/// "@group" (every member of the group, primary or supplementary). "#" starts
/// a comment line. The file counts only when it is a regular file owned by
/// user ID 0 and writable by neither group nor others, checked on the open
/// descriptor. The user whose real user ID is 0 holds every authorization.
#pragma once

#include <string>
#include <vector>

struct AuthGrant {
    std::string authorization;
    std::vector<std::string> members;
};

/// Parses the text of an authorization file; malformed lines are reported on
/// standard error with `name` and the line number, and skipped.
std::vector<AuthGrant> authdbParse(const char *name, const std::string &text);

/// Loads `path` (normally /etc/patch/authorizations); to be called while the
/// process still has the rights to open it. A missing file grants nothing,
/// silently; a file that does not qualify, or whose reading fails, grants
/// nothing, with one warning.
void authdbLoad(const char *path);

/// Nonzero when `login` holds `authorization`.
int authdbLookup(const char *authorization, const char *login);
