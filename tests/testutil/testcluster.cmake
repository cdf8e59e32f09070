# Integration tests may start velk-testcluster (tests/testutil/testcluster.h):
# once every test folder is read, each *_itest executable depends on it.
function(velk_itests_need_testcluster)
  if(TARGET velk-testcluster)
    get_property(targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      if(t MATCHES "_itest$")
        add_dependencies(${t} velk-testcluster)
      endif()
    endforeach()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL velk_itests_need_testcluster)
