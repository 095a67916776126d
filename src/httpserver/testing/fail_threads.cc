// For tests, preloaded into a process: pthread_create fails with EAGAIN, as
// at a process or memory limit, once the process has started as many threads
// as TOVO_FAIL_THREADS_AFTER says (unset: never).
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

long Allowed() {
  const char* text = std::getenv("TOVO_FAIL_THREADS_AFTER");
  return text ? std::strtol(text, nullptr, 10) : -1;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
  static const auto kReal =
      reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  static const long kAllowed = Allowed();
  static std::atomic<long> started{0};
  if (kAllowed >= 0 && started.fetch_add(1) >= kAllowed) return EAGAIN;
  return kReal(thread, attr, start, arg);
}
