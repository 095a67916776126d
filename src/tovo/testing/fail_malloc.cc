// For tests, preloaded into a process: malloc fails (null, ENOMEM) for every
// request of TOVO_FAIL_MALLOC_FROM bytes or more (unset: never), as it does
// at a memory limit; smaller requests, and realloc, go through. The C++
// allocation functions take their memory from malloc, so a container that
// grows that large throws std::bad_alloc where it grows. An anonymous
// mapping that large that the program asks for itself (a table with memory
// of its own) fails too; malloc's own mappings do not pass through here.
#include <dlfcn.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// glibc's own malloc, which the one here hands every other request to.
extern "C" void* __libc_malloc(size_t size);  // NOLINT(readability-identifier-naming)

namespace {

size_t FailFrom() {
  const char* text = std::getenv("TOVO_FAIL_MALLOC_FROM");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : SIZE_MAX;
}

}  // namespace

extern "C" void* malloc(size_t size) {
  static const size_t kFrom = FailFrom();
  if (size >= kFrom) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd,
                      off_t offset) {
  using Mmap = void* (*)(void*, size_t, int, int, int, off_t);
  static const auto kRealMmap = reinterpret_cast<Mmap>(dlsym(RTLD_NEXT, "mmap"));
  static const size_t kFrom = FailFrom();
  if ((flags & MAP_ANONYMOUS) != 0 && length >= kFrom) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return kRealMmap(addr, length, prot, flags, fd, offset);
}
