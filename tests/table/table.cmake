# LevelDB's bytewise comparator is the reference for key-index separators.
find_library(VELK_LEVELDB_LIBRARY leveldb)
find_path(VELK_LEVELDB_INCLUDE leveldb/comparator.h)
if(VELK_LEVELDB_LIBRARY AND VELK_LEVELDB_INCLUDE AND TARGET test_table_key_index_test)
  target_link_libraries(test_table_key_index_test PRIVATE ${VELK_LEVELDB_LIBRARY})
  target_compile_definitions(test_table_key_index_test PRIVATE VELK_HAVE_LEVELDB=1)
endif()
