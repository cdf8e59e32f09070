/* The program's own export.h, on the include path after the library's flags. */
#ifndef OWN_EXPORT_H
#define OWN_EXPORT_H
#define OWN_EXPORT_MARK 1
#endif
