/*
 * Wraps the JNI calls for strings, arrays and exceptions so that natives test a value instead of a
 * pending exception. Utf and Elements take characters or elements in the constructor and give them
 * back in the destructor through the same JNIEnv, so they must stay on one thread. NewBytes and
 * NewString go the other way and return null on failure. JNI_OnLoad stores the virtual machine
 * pointer that LoadedJavaVM returns.
 */
#include "jni/jni_util.h"

#include <atomic>
#include <climits>

#include "velk/velk_export.h"

namespace velk::fs::jni {

namespace {
std::atomic<JavaVM*> g_vm{nullptr};
}

JavaVM* LoadedJavaVM() { return g_vm.load(std::memory_order_acquire); }
void SetLoadedJavaVM(JavaVM* vm) { g_vm.store(vm, std::memory_order_release); }

bool ClearPending(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

void ThrowNew(JNIEnv* env, const char* className, const char* msg) {
  jclass c = env->FindClass(className);
  if (c == nullptr) {
    ClearPending(env);
    return;
  }
  // A class that was not found leaves nothing pending, so callers cannot count on an exception.
  env->ThrowNew(c, msg);
  env->DeleteLocalRef(c);
}

Utf::Utf(JNIEnv* env, jstring s) : env_(env), s_(s) {
  if (s != nullptr) {
    chars_ = env->GetStringUTFChars(s, nullptr);
    if (chars_ == nullptr) ClearPending(env);
  }
}

Utf::~Utf() {
  if (chars_ != nullptr) env_->ReleaseStringUTFChars(s_, chars_);
}

int Utf::size() const { return chars_ != nullptr ? env_->GetStringUTFLength(s_) : 0; }

namespace {
template <class JArray, class T>
T* GetElems(JNIEnv* env, JArray a);
template <>
jbyte* GetElems(JNIEnv* env, jbyteArray a) {
  return env->GetByteArrayElements(a, nullptr);
}
template <>
jint* GetElems(JNIEnv* env, jintArray a) {
  return env->GetIntArrayElements(a, nullptr);
}
template <>
jlong* GetElems(JNIEnv* env, jlongArray a) {
  return env->GetLongArrayElements(a, nullptr);
}
void ReleaseElems(JNIEnv* env, jbyteArray a, jbyte* e, jint mode) {
  env->ReleaseByteArrayElements(a, e, mode);
}
void ReleaseElems(JNIEnv* env, jintArray a, jint* e, jint mode) {
  env->ReleaseIntArrayElements(a, e, mode);
}
void ReleaseElems(JNIEnv* env, jlongArray a, jlong* e, jint mode) {
  env->ReleaseLongArrayElements(a, e, mode);
}
}  // namespace

template <class JArray, class T>
Elements<JArray, T>::Elements(JNIEnv* env, JArray a, bool copyBack)
    : env_(env), a_(a), copyBack_(copyBack) {
  if (a == nullptr) return;
  len_ = env->GetArrayLength(a);
  elems_ = GetElems<JArray, T>(env, a);
  if (elems_ == nullptr) {
    // len_ was already set from the array, so it is reset to keep size and elements in agreement.
    len_ = 0;
    ClearPending(env);
  }
}

template <class JArray, class T>
Elements<JArray, T>::~Elements() {
  // Mode 0 copies changes back and frees; JNI_ABORT frees without copying back.
  if (elems_ != nullptr) ReleaseElems(env_, a_, elems_, copyBack_ ? 0 : JNI_ABORT);
}

// The member bodies exist only in this file, so a new element type needs a line here plus its own
// GetElems and ReleaseElems.
template class Elements<jbyteArray, jbyte>;
template class Elements<jintArray, jint>;
template class Elements<jlongArray, jlong>;

jbyteArray NewBytes(JNIEnv* env, const void* data, size_t n) {
  // jsize is a 32-bit int; a larger n would be cut by the cast.
  if (n > static_cast<size_t>(INT_MAX)) return nullptr;
  jbyteArray a = env->NewByteArray(static_cast<jsize>(n));
  if (a == nullptr) {
    ClearPending(env);
    return nullptr;
  }
  if (n > 0) env->SetByteArrayRegion(a, 0, static_cast<jsize>(n), static_cast<const jbyte*>(data));
  return a;
}

jstring NewString(JNIEnv* env, const char* text) {
  jstring s = env->NewStringUTF(text);
  if (s == nullptr) ClearPending(env);
  return s;
}

}  // namespace velk::fs::jni

// The library keeps the virtual machine it was loaded into, so it never needs
// libjvm's own look-up of created machines.
extern "C" VELK_EXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
  velk::fs::jni::SetLoadedJavaVM(vm);
  return JNI_VERSION_1_8;
}
