# The Java benchmark: puts, gets and scans through the table natives from a JVM,
# beside the C++ paths (put_bench, scan_bench). It needs the Java test helpers
# and libvelkjnitables of tests/jni, so it exists only with the tests. Run it
# with ctest -L bench in a Release tree (the only kind that has it: the figures
# of other builds mean nothing); VELK_JAVA_BENCH_ROWS sets the rows of each case
# (default 500000).
if(TARGET velk_jni_tests AND TARGET velkjnitables AND CMAKE_BUILD_TYPE STREQUAL "Release")
  find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
  include(UseJava)
  get_property(VELK_JNI_TEST_JAR GLOBAL PROPERTY VELK_JNI_TEST_JAR)
  get_property(VELK_JNI_ENV GLOBAL PROPERTY VELK_JNI_ENV)
  add_jar(velk_java_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/java/jnitest/JavaBench.java
    INCLUDE_JARS velk_java velk_jni_tests OUTPUT_NAME velk-java-bench)
  add_dependencies(velk_java_bench put_bench scan_bench velkjnitables)
  add_test(NAME bench.java
    COMMAND ${Java_JAVA_EXECUTABLE} -Djava.library.path=$<TARGET_FILE_DIR:velkjnitables>
            -cp ${VELK_JAVA_JAR}:${VELK_JNI_TEST_JAR}:${CMAKE_CURRENT_BINARY_DIR}/velk-java-bench.jar
            jnitest.JavaBench)
  set_tests_properties(bench.java PROPERTIES LABELS bench TIMEOUT 600
    ENVIRONMENT "${VELK_JNI_ENV};VELK_BENCH_DIR=${CMAKE_CURRENT_BINARY_DIR}"
    FAIL_REGULAR_EXPRESSION "FATAL ERROR;FAILED:;called without parsing Conf file")
endif()
