/// The configuration as the suite's tools see it: the files loaded and looked
/// up as mendctl's `configGet` does it (the config module's `confLoad` and
/// `confFind`), read as the tools read them, with a value given on the
/// command line over every file, failures reported to the caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config.h"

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
    ConfFiles files_;
    std::vector<std::pair<std::string, std::string>> overrides_;
    std::string host_;
};
