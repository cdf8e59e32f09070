// The library's build version, for hosts. Both functions never fail and return
// the same constant string on every call.
#ifndef VELK_BUILD_VERSION_H_
#define VELK_BUILD_VERSION_H_

#include "velk/velk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The two strings themselves, set when the library is built.
VELK_EXPORT extern const char* const velk_build_version;
VELK_EXPORT extern const char* const velk_build_version_id;

// The version text: a build number, followed by "DEV" for a development build.
VELK_EXPORT const char* getVelkBuildVersion(void);
// "$Id: velk-version: <version> <build number>:<12-digit changeset id> $".
VELK_EXPORT const char* getVelkBuildVersionId(void);

#ifdef __cplusplus
}
#endif

#endif  // VELK_BUILD_VERSION_H_
