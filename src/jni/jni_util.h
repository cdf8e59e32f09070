// Small tools every Java native uses: the virtual machine the library was loaded
// into, a guard that keeps C++ exceptions from crossing into Java, scoped access
// to strings and primitive arrays (always released, never copied back unless
// asked), and exception helpers. All of it runs on the calling Java thread.
#ifndef VELK_JNI_JNI_UTIL_H_
#define VELK_JNI_JNI_UTIL_H_

#include <jni.h>

#include <cstdint>
#include <exception>

#include "common/trace.h"

namespace velk::fs::jni {

// The virtual machine given to JNI_OnLoad (null before the library is loaded by one).
JavaVM* LoadedJavaVM();
void SetLoadedJavaVM(JavaVM* vm);

// Runs body(); a C++ exception that escapes it is traced and `onFailure` returned
// (a pending Java exception stays pending for Java to see).
template <class R, class F>
R Guarded(R onFailure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err, "native failed: %s", e.what());
  } catch (...) {
    VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err, "native failed: unknown exception");
  }
  return onFailure;
}
template <class F>
void GuardedVoid(F&& body) noexcept {
  Guarded(0, [&] {
    body();
    return 0;
  });
}

// True (and the exception cleared) when a Java exception is pending.
bool ClearPending(JNIEnv* env);

// Throws a new exception of the named class with the message; nothing when the
// class cannot be found (its own error is then cleared).
void ThrowNew(JNIEnv* env, const char* className, const char* msg);
inline void ThrowIllegalArgument(JNIEnv* env, const char* msg) {
  ThrowNew(env, "java/lang/IllegalArgumentException", msg);
}

// The modified UTF-8 characters of a Java string, for the scope; null for a null
// string or when the characters cannot be taken (the error is then cleared).
class Utf {
 public:
  Utf(JNIEnv* env, jstring s);
  ~Utf();
  Utf(const Utf&) = delete;
  Utf& operator=(const Utf&) = delete;
  const char* get() const { return chars_; }
  explicit operator bool() const { return chars_ != nullptr; }
  // Bytes of the text, without the terminating zero.
  int size() const;

 private:
  JNIEnv* env_;
  jstring s_;
  const char* chars_ = nullptr;
};

// The elements of a primitive array for the scope, released with mode 0 (copy
// back) when asked, else JNI_ABORT; null for a null array or when they cannot be
// taken (the error is then cleared).
template <class JArray, class T>
class Elements {
 public:
  Elements(JNIEnv* env, JArray a, bool copyBack = false);
  ~Elements();
  Elements(const Elements&) = delete;
  Elements& operator=(const Elements&) = delete;
  T* get() const { return elems_; }
  jsize size() const { return len_; }
  explicit operator bool() const { return elems_ != nullptr; }

 private:
  JNIEnv* env_;
  JArray a_;
  T* elems_ = nullptr;
  jsize len_ = 0;
  bool copyBack_;
};
using Bytes = Elements<jbyteArray, jbyte>;
using Ints = Elements<jintArray, jint>;
using Longs = Elements<jlongArray, jlong>;

// A local reference deleted at the end of the scope (null is allowed).
class LocalRef {
 public:
  LocalRef(JNIEnv* env, jobject o) : env_(env), o_(o) {}
  ~LocalRef() {
    if (o_ != nullptr) env_->DeleteLocalRef(o_);
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  jobject get() const { return o_; }

 private:
  JNIEnv* env_;
  jobject o_;
};

// A new Java byte array holding n bytes (null, error cleared, when it cannot be made).
jbyteArray NewBytes(JNIEnv* env, const void* data, size_t n);
// A new Java string of the text (null, error cleared, when it cannot be made).
jstring NewString(JNIEnv* env, const char* text);

}  // namespace velk::fs::jni

#endif  // VELK_JNI_JNI_UTIL_H_
