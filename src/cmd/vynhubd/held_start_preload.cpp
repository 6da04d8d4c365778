// Preloaded into vynhubd by its tests (LD_PRELOAD) to hold the program inside a shared library's initializer,
// the stretch of its first moments where no code of the program itself has run but its pre-initialization
// functions: when VYN_HELD_START_FIFO names a FIFO, the initializer opens it and reads it until the test closes
// its end. A test that has opened the FIFO for writing knows the program is there.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

__attribute__((constructor)) static void holdInALibraryInitializer() {
  const char* path = std::getenv("VYN_HELD_START_FIFO");
  if (!path || !*path) return;
  int fd = -1;
  do fd = ::open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fd);
}
