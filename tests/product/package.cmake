# The installed library is usable from a program's own build: through
# find_package(velkclient) and through pkg-config.
# A sanitized library needs its runtime in the program too.
set(velk_consumer_flags "")
if(VELK_SANITIZE)
  set(velk_consumer_flags "-fsanitize=${VELK_SANITIZE}")
endif()
add_test(NAME product.package
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
          "${velk_consumer_flags}")
set_tests_properties(product.package PROPERTIES LABELS unit TIMEOUT 120)
