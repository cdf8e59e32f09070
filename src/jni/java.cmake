# The Java classes the natives bind to, compiled into velk-java.jar; javac -h
# writes the natives' C prototypes, which the native sources include so that
# the compiler checks every signature.
find_package(Java 17 REQUIRED COMPONENTS Development)
include(UseJava)
if(NOT JAVA_INCLUDE_PATH OR NOT JAVA_INCLUDE_PATH2)
  # FindJNI looks only in JAVA_HOME and a few fixed places; the JDK whose javac
  # we use has jni.h beside it.
  get_filename_component(velk_javac ${Java_JAVAC_EXECUTABLE} REALPATH)
  get_filename_component(velk_jdk ${velk_javac} DIRECTORY)
  get_filename_component(velk_jdk ${velk_jdk} DIRECTORY)
  if(EXISTS ${velk_jdk}/include/jni.h AND EXISTS ${velk_jdk}/include/linux/jni_md.h)
    set(JAVA_INCLUDE_PATH ${velk_jdk}/include)
    set(JAVA_INCLUDE_PATH2 ${velk_jdk}/include/linux)
  endif()
endif()
if(NOT JAVA_INCLUDE_PATH OR NOT JAVA_INCLUDE_PATH2)
  message(FATAL_ERROR "jni.h not found: run scripts/deps.sh (openjdk-17-jdk-headless)")
endif()
# The header target add_jar makes takes its include directories from here.
set(JNI_INCLUDE_DIRS ${JAVA_INCLUDE_PATH} ${JAVA_INCLUDE_PATH2})
file(GLOB_RECURSE VELK_JAVA_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/java/*.java)
set(VELK_JAVA_SOURCES ${VELK_JAVA_SOURCES} CACHE INTERNAL "")
add_jar(velk_java SOURCES ${VELK_JAVA_SOURCES} OUTPUT_NAME velk-java
  GENERATE_NATIVE_HEADERS velk_java_native DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/native)
target_include_directories(velk_jni PUBLIC ${JAVA_INCLUDE_PATH} ${JAVA_INCLUDE_PATH2})
target_link_libraries(velk_jni PRIVATE velk_java_native)
set(VELK_JAVA_JAR ${CMAKE_CURRENT_BINARY_DIR}/velk-java.jar CACHE INTERNAL "")
set(VELK_JAVA_NATIVE_HEADERS ${CMAKE_CURRENT_BINARY_DIR}/native CACHE INTERNAL "")
