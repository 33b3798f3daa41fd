/// The configuration as the suite's tools see it: the same files and the same
/// layered lookup as mendctl's `configGet` (host value, system value, system
/// default, site value, default), but each file in a table of its own, so
/// that a lookup can tell where its value comes from, and with failures
/// reported to the caller instead of ending the process.
///
/// mendctl's own configuration module switches privileges and stops on every
/// failure; the tools run as the superuser and have exit codes of their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config.h"

struct Properties;

struct ConfSource {
    std::string file;
    Properties *table;
    bool secret; // values from here are never shown
};

struct ConfHit {
    std::string value;
    const char *layer;      // "host value", "system value", ...
    std::string nameInFile; // the name the value is defined under
    const ConfSource *source;
};

class EngineConf {
  public:
    /// Loads every "Config.properties" below /usr/lib/patch, patch.conf and
    /// secret.conf. Returns "" or the message for a malformed or unreadable
    /// file ("FILE: error on line N" as the reader words it).
    std::string load();
    /// The layered lookup of `key`; nothing when no layer defines it.
    std::optional<ConfHit> lookup(const std::string &key) const;
    /// Every key a lookup can find: the names of the defaults without their
    /// suffixes, and the site names without host or system qualifier.
    std::vector<std::string> keys() const;
    /// A value given on the command line, which wins over every file.
    void override(const std::string &key, const std::string &value);
    const std::string &host() const { return host_; }
    /// The secret.conf source, when that file was read.
    const ConfSource *secretSource() const;

  private:
    std::vector<ConfSource> defaults_; // in the order of the walk
    std::vector<ConfSource> site_;     // patch.conf, then secret.conf
    std::vector<std::pair<std::string, std::string>> overrides_;
    std::string host_;
};

/// Loads a file with the property reader into a new table. Returns "" or the message.
/// A missing file gives a null table and "" when `optional`; `malformed`
/// tells a bad line from a file that cannot be read. Only a regular file is
/// read; a symbolic link is refused unless `followLink` (the defaults files,
/// which the walk of the defaults directory finds through links too).
std::string confLoadFile(const std::string &path, bool optional, Properties **table,
                         bool *malformed, bool followLink = false);
