// TableSchemaBase: what the spill and its writer need of a table's schema, the
// column family of an id. Implemented by the schema cache and by tests.
#ifndef VELK_TABLE_TABLE_SCHEMA_BASE_H_
#define VELK_TABLE_TABLE_SCHEMA_BASE_H_

#include "proto/dbserver.pb.h"

namespace velk::fs {

class TableSchemaBase {
 public:
  virtual ~TableSchemaBase() = default;
  // The family of `id`, or null when the schema has none; owned by the schema.
  virtual const SchemaFamily* FindFamily(int id) const = 0;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_TABLE_SCHEMA_BASE_H_
