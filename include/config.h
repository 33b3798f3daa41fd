/// Configuration parameters: the defaults ("Config.properties" files below
/// /usr/lib/patch) and the site settings (/etc/patch/patch.conf, then
/// /etc/patch/secret.conf), and the layered lookup host value, system value,
/// system default, site value, default.
#pragma once

#include <string>
#include <vector>

/// The parameters that name the engine's directories, which mendctl and the
/// tools both ask for.
namespace engineParams {
inline constexpr const char *downloadDir = "fixwise.download.directory";
inline constexpr const char *backoutDir = "fixwise.backout.directory";
inline constexpr const char *sourceDir = "fixwise.source.directory";
} // namespace engineParams

/// The system's name, the qualifier of system values and system defaults.
inline constexpr const char *systemQualifier = "Velmos";

/// One layer of the lookup: which files it looks in and under which name.
struct ConfLayer {
    enum Kind { Site, Defaults } kind; // patch.conf and secret.conf, or Config.properties
    std::string name;                  // the key as this layer names it
    const char *label;                 // for people; looked up in the catalogue where shown
};

/// The layers of the lookup of `key`, the first that defines it winning:
/// host value (left out when `host` is null), system value, system default,
/// site value, default.
std::vector<ConfLayer> configLayers(const std::string &key, const char *host);

/// For the suite's own parameters whose readers check their values (the
/// client's mendctl.remote.* and the engine's directories): the message the
/// reader gives for `value`, naming `shownAs` (the key when null); empty when
/// it takes it, and for any other name.
std::string configValueProblem(const char *key, const char *value,
                               const char *shownAs = nullptr);

void configInit();
/// The parameter's value, valid until the process ends; an undefined
/// parameter ends the run with status 1.
const char *configGet(const char *key);
/// The same lookup, null when no layer defines the parameter.
const char *configFind(const char *key);
