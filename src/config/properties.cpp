// Property files.

#include "properties.h"

#include "util.h"

Properties *newProperties(const char *, int) { return nullptr; }
int propertiesLoad(Properties *, const char *) { return -1; }
const char *propertiesGet(Properties *, const char *) { return nullptr; }
unsigned propertiesHash(const char *, int32_t) { return 0; }
void propertiesFree(Properties *) {}
