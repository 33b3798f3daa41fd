/// Configuration parameters: the defaults ("Config.properties" files below
/// /usr/lib/patch) and the site settings (/etc/patch/patch.conf, then
/// /etc/patch/secret.conf), and the layered lookup host value, system value,
/// system default, site value, default.
#pragma once

void configInit();
/// The parameter's value, valid until the process ends; an undefined
/// parameter ends the run with status 1.
const char *configGet(const char *key);
