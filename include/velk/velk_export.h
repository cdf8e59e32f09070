// Marks the names that libvelkclient.so exports; everything else is hidden.
#ifndef VELK_EXPORT_H_
#define VELK_EXPORT_H_

#define VELK_EXPORT __attribute__((visibility("default")))

#endif  // VELK_EXPORT_H_
