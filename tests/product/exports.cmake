# The shared library exports exactly the names in exported_symbols.txt.
add_test(NAME product.exports
  COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:velkclient>
          -DEXPECTED=${CMAKE_CURRENT_LIST_DIR}/exported_symbols.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
set_tests_properties(product.exports PROPERTIES LABELS unit)
