# Java test programs run by a JVM under -Xcheck:jni against libvelkclient.so; one
# JVM per program. Any JNI warning fails the test, and the time-out catches a JVM
# that does not exit by itself.
find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
include(UseJava)
file(GLOB VELK_JNI_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/java/jnitest/*.java)
add_jar(velk_jni_tests SOURCES ${VELK_JNI_TEST_SOURCES} INCLUDE_JARS velk_java
  OUTPUT_NAME velk-jni-tests
  GENERATE_NATIVE_HEADERS velk_jni_tests_native DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/probe_native)

# Test-only natives over the routines under the natives (loaded without the product).
add_library(velkjniprobe SHARED ${CMAKE_CURRENT_LIST_DIR}/probe/jni_probe.cc)
velk_own_target(velkjniprobe)
target_link_libraries(velkjniprobe PRIVATE velk_all velk_jni_tests_native)

# Jars of the contract classes with one class left out: hosts without it.
foreach(missing JNIFsStatus InodeAttributes)
  set(srcs ${VELK_JAVA_SOURCES})
  list(FILTER srcs EXCLUDE REGEX "/${missing}\\.java$")
  add_jar(velk_java_no${missing} SOURCES ${srcs} OUTPUT_NAME velk-java-no-${missing})
endforeach()

set(VELK_JNI_TEST_JAR ${CMAKE_CURRENT_BINARY_DIR}/velk-jni-tests.jar)
set(VELK_JNI_ENV
  "VELK_FILE_KEY=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
  "VELK_TICKETFILE_LOCATION=${CMAKE_CURRENT_BINARY_DIR}/jni-no-ticket"
  "VELK_JAVA=${Java_JAVA_EXECUTABLE}"
  "VELK_TESTCLUSTER=$<TARGET_FILE:velk-testcluster>")
if(VELK_SANITIZE MATCHES "address")
  # The JVM is not instrumented: the runtime must come first, and HotSpot's own
  # SIGSEGV use must be let through.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE velk_libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND VELK_JNI_ENV "LD_PRELOAD=${velk_libasan}"
    "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0")
endif()
# The Java benchmark (bench/java_bench.cmake) runs over the same jar and environment.
set_property(GLOBAL PROPERTY VELK_JNI_TEST_JAR ${VELK_JNI_TEST_JAR})
set_property(GLOBAL PROPERTY VELK_JNI_ENV "${VELK_JNI_ENV}")

# velk_add_java_test(name "main-class [args]" [jar of the contract classes])
function(velk_add_java_test name cls)
  separate_arguments(cls)
  list(POP_FRONT cls main)
  set(contract ${VELK_JAVA_JAR})
  if(ARGC GREATER 2)
    set(contract ${ARGV2})
  endif()
  add_test(NAME jni.${name}
    COMMAND ${Java_JAVA_EXECUTABLE} -Xcheck:jni
            -Djava.library.path=$<TARGET_FILE_DIR:velkclient>:$<TARGET_FILE_DIR:velkjniprobe>
            -cp ${contract}:${VELK_JNI_TEST_JAR} jnitest.${main} ${cls})
  set_tests_properties(jni.${name} PROPERTIES LABELS jni TIMEOUT 60
    ENVIRONMENT "${VELK_JNI_ENV};VELK_JNI_CLASSPATH=${contract}:${VELK_JNI_TEST_JAR};VELK_LIBDIR=$<TARGET_FILE_DIR:velkclient>"
    FAIL_REGULAR_EXPRESSION "WARNING in native method;JNI local refs;FATAL ERROR;FAILED:")
endfunction()

velk_add_java_test(security SecurityTest)
velk_add_java_test(users UsersTest)
velk_add_java_test(rpc RpcTest)
velk_add_java_test(rpc_credentials "RpcTest credentials")
velk_add_java_test(init InitTest)
velk_add_java_test(routines ProbeTest)
velk_add_java_test(clients ClientTest)
velk_add_java_test(init_without_fs_status "InitTest 0" ${CMAKE_CURRENT_BINARY_DIR}/velk-java-no-JNIFsStatus.jar)
velk_add_java_test(init_without_inode_attributes "InitTest 1" ${CMAKE_CURRENT_BINARY_DIR}/velk-java-no-InodeAttributes.jar)

# Every exported native is one the generated headers declare, and the reverse.
add_test(NAME jni.natives_exported
  COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:velkclient> -DHEADERS=${VELK_JAVA_NATIVE_HEADERS}
          -P ${CMAKE_CURRENT_LIST_DIR}/check_natives.cmake.script)
set_tests_properties(jni.natives_exported PROPERTIES LABELS jni)

# libvelkjnitables: every object of the library (as in libvelkclient) plus the
# test-only natives of jnitest.Tables, which make, open and close tables and
# reach into their caches on the clients the library's own natives opened. The
# table tests load it in place of libvelkclient, so that the natives under test
# get real table handles of the same library.
get_property(velk_tables_subs GLOBAL PROPERTY VELK_SUBSYSTEMS)
set(velk_tables_objs)
foreach(s ${velk_tables_subs})
  get_target_property(t ${s} TYPE)
  if(t STREQUAL "STATIC_LIBRARY")
    list(APPEND velk_tables_objs $<TARGET_OBJECTS:${s}>)
  endif()
endforeach()
add_library(velkjnitables SHARED ${CMAKE_CURRENT_LIST_DIR}/tables/jni_tables.cc ${velk_tables_objs})
velk_own_target(velkjnitables)
target_include_directories(velkjnitables PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(velkjnitables PRIVATE ${velk_tables_subs} velk_proto velk_jni_tests_native)
target_link_options(velkjnitables PRIVATE -Wl,--no-undefined)

# velk_add_table_java_test(name "main-class [args]"): a Java test over libvelkjnitables,
# with protoc and the schemas for independent decoding of what the natives return.
function(velk_add_table_java_test name cls)
  velk_add_java_test(${name} "${cls}")
  set_property(TEST jni.${name} APPEND PROPERTY ENVIRONMENT
    "VELK_PROTOC=$<TARGET_FILE:protobuf::protoc>" "VELK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
