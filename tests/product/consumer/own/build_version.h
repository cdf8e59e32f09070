/* The program's own build_version.h, on the include path after the library's flags. */
#ifndef OWN_BUILD_VERSION_H
#define OWN_BUILD_VERSION_H
#define OWN_BUILD_VERSION "own-1"
#endif
