// The pkginfo text of a one-package test patch, shared by the unit tests'
// spools and the end-to-end tests.
#pragma once

#include <string>

/// A pkginfo text with the given ID, requirements and obsoletions.
inline std::string pkginfo(const std::string &id, const std::string &requires_ = "",
                           const std::string &obsoletes = "") {
    std::string text = "PKG=SUNWtest\nZOLT_PATCHID=" + id + "\n";
    if (!requires_.empty())
        text += "ZOLT_REQUIRES=" + requires_ + "\n";
    if (!obsoletes.empty())
        text += "ZOLT_OBSOLETES=" + obsoletes + "\n";
    return text;
}
