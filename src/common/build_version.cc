#include "velk/velk_build_version.h"

#ifndef VELK_BUILD_NUMBER
#define VELK_BUILD_NUMBER "0"
#endif
#ifndef VELK_BUILD_SUFFIX
#define VELK_BUILD_SUFFIX "DEV"
#endif
#ifndef VELK_CHANGESET
#define VELK_CHANGESET "000000000000"
#endif

// Pointers to the two strings, set when the library is built. Declared extern
// "C" in the header, so they have external linkage and their plain names.
const char* const velk_build_version = VELK_BUILD_NUMBER VELK_BUILD_SUFFIX;
const char* const velk_build_version_id = "$Id: velk-version: " VELK_BUILD_NUMBER VELK_BUILD_SUFFIX
                                          " " VELK_BUILD_NUMBER ":" VELK_CHANGESET " $";

extern "C" const char* getVelkBuildVersion(void) { return velk_build_version; }
extern "C" const char* getVelkBuildVersionId(void) { return velk_build_version_id; }
