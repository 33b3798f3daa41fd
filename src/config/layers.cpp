// The layers of the parameter lookup, shared by mendctl and the tools. Kept
// apart from the loading, which switches privileges: the tools link only this.

#include "config.h"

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
