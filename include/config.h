/// Configuration parameters: the defaults ("Config.properties" files below
/// /usr/lib/patch) and the site settings (/etc/patch/patch.conf, then
/// /etc/patch/secret.conf), and the layered lookup host value, system value,
/// system default, site value, default.
#pragma once

#include <string>
#include <vector>

#include "result.h"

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
std::string configValueProblem(const char *key, const char *value, const char *shownAs = nullptr);

struct Properties;

/// One property file of the configuration, loaded into a table of its own.
struct ConfSource {
    std::string file;
    Properties *table;
    bool secret; // values from here are never shown
};

/// The files in the order they are loaded: every "Config.properties" below
/// /usr/lib/patch in the order of the walk, then patch.conf and secret.conf.
struct ConfFiles {
    std::vector<ConfSource> defaults;
    std::vector<ConfSource> site;

    ConfFiles() = default;
    ConfFiles(const ConfFiles &) = delete;
    ConfFiles &operator=(const ConfFiles &) = delete;
    ~ConfFiles(); // frees the tables
};

/// How a program reads them. mendctl reads with the invoking user's rights,
/// a site file through a link too, and secret.conf only with its privileges;
/// the tools, as root, read regular files only (without waiting on one that
/// is none) and never a site file through a link.
struct ConfReading {
    bool strict;
    /// Reads secret.conf into a new table in place of the plain reading (null
    /// for that); an error with `err` set passes the file over.
    Error (*readSecret)(const char *path, Properties **table) = nullptr;
};

/// Loads the files: no error, or the first file's that cannot be read or
/// holds a malformed line ("FILE: error on line N"). A secret.conf that
/// cannot be read is passed over; a missing patch.conf is an error.
Error confLoad(const ConfReading &how, ConfFiles *files);
/// The tools' reading of one file (regular only, a link followed only when
/// `followLink`) into a new table, null after an error.
Error confReadFile(const std::string &path, bool followLink, Properties **table);
/// mendctl's reading of one file (fopen: links followed, any kind of file)
/// into a new table, null after an error.
Error confReadPlain(const char *path, Properties **table);

/// Where a lookup found its value.
struct ConfHit {
    std::string value;
    const char *layer;      // "host value", "system value", ...
    std::string nameInFile; // the name the value is defined under
    const ConfSource *source;
};

/// The layered lookup of `key` over the files, the file loaded last winning
/// within a layer: the value (valid as long as the files), null when no layer
/// defines it; `hit`, when given, says where it was found.
const char *confFind(const ConfFiles &files, const std::string &key, const char *host,
                     ConfHit *hit = nullptr);

void configInit();
/// The parameter's value, valid until the process ends; an undefined
/// parameter ends the run with status 1.
const char *configGet(const char *key);
/// The same lookup, null when no layer defines the parameter.
const char *configFind(const char *key);
