/* Preloaded into the agent by the device check's broken-on-purpose runs: swallows every
 * datagram to the service manager that equals CORVANE_CHECK_DROP_NOTIFY ("READY=1" or
 * "WATCHDOG=1"), reporting it sent, so the agent runs on while systemd never hears it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

ssize_t send(int fd, const void* buf, size_t len, int flags) {
  static ssize_t (*real_send)(int, const void*, size_t, int);
  if (!real_send) real_send = (ssize_t(*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
  const char* drop = getenv("CORVANE_CHECK_DROP_NOTIFY");
  if (drop && *drop && len == strlen(drop) && memcmp(buf, drop, len) == 0) return (ssize_t)len;
  return real_send(fd, buf, len, flags);
}
