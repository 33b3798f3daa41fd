// The layers of the parameter lookup, shared by mendctl and the tools. Kept
// apart from the loading, which switches privileges: the tools link only this.

#include "config.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "util.h"

std::vector<ConfLayer> configLayers(const std::string &key, const char *host) {
    std::vector<ConfLayer> layers;
    if (host != nullptr)
        layers.push_back({ConfLayer::Site, key + "@" + host, N_("host value")});
    // clang-format off
    layers.push_back({ConfLayer::Site,     key + "/" + systemQualifier,              N_("system value")});
    layers.push_back({ConfLayer::Defaults, key + "/" + systemQualifier + ".default", N_("system default")});
    layers.push_back({ConfLayer::Site,     key,                                      N_("site value")});
    layers.push_back({ConfLayer::Defaults, key + ".default",                         N_("default")});
    // clang-format on
    return layers;
}

namespace {

// The suite's own parameters whose readers refuse some values, and the form
// each reader takes: the client's numbers and output form, the report files
// it writes, the engine's directories.
struct ValueRule {
    const char *key;
    enum Kind { Number, Output, File, Directory } kind;
    long min, max;
};

// clang-format off
const ValueRule valueRules[] = {
    {"mendctl.remote.window",             ValueRule::Number,    1, 1024      },
    {"mendctl.remote.connect.timeout",    ValueRule::Number,    1, 3600      },
    {"mendctl.remote.command.timelimit",  ValueRule::Number,    0, 86400 * 7 },
    {"mendctl.remote.firstwave",          ValueRule::Number,    0, 1000000   },
    {"mendctl.remote.firstwave.failures", ValueRule::Number,    0, 1000000   },
    {"mendctl.remote.output",             ValueRule::Output,    0, 0         },
    {"mendctl.remote.output.limit",       ValueRule::Number,    1, 1 << 30   },
    {"mendctl.remote.persist",            ValueRule::Number,    0, 3600      },
    {"mendctl.remote.report",             ValueRule::File,      0, 0         },
    {"mendctl.remote.retry",              ValueRule::File,      0, 0         },
    {engineParams::downloadDir,           ValueRule::Directory, 0, 0         },
    {engineParams::backoutDir,            ValueRule::Directory, 0, 0         },
    {engineParams::sourceDir,             ValueRule::Directory, 0, 0         },
};
// clang-format on

// The reader's message, its %s arguments' control characters escaped.
std::string formatted(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformatEscaped(format, ap);
    va_end(ap);
    return text;
}

} // namespace

std::string configValueProblem(const char *key, const char *value, const char *shownAs) {
    const char *shown = shownAs != nullptr ? shownAs : key;
    // A host value or a system value is read as the parameter itself.
    std::string plain(key, strcspn(key, "@"));
    const std::string system = std::string("/") + systemQualifier;
    if (plain.size() > system.size() && plain.ends_with(system))
        plain.resize(plain.size() - system.size());
    for (const ValueRule &r : valueRules) {
        if (plain != r.key)
            continue;
        switch (r.kind) {
        case ValueRule::Number: {
            char *end = nullptr;
            errno = 0;
            long n = strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || errno != 0 || n < r.min || n > r.max)
                return formatted(_("%s: not a valid value for %s (a whole number from %d to %d)"),
                                 value, shown, static_cast<int>(r.min), static_cast<int>(r.max));
            return "";
        }
        case ValueRule::Output:
            if (strcmp(value, "lines") != 0 && strcmp(value, "grouped") != 0)
                return formatted(_("%s: not a valid value for %s (lines or grouped)"), value,
                                 shown);
            return "";
        case ValueRule::File:
            // Empty: no file. A name ending in "/" can only be a directory.
            if (*value != '\0' && value[strlen(value) - 1] == '/')
                return formatted(_("%s: %s cannot be written: %s"), shown, value, strerror(EISDIR));
            return "";
        case ValueRule::Directory:
            if (value[0] != '/')
                return formatted(_("%s:  not an absolute path"), value);
            return "";
        }
    }
    return "";
}
