// The least a reader of follow-mode log streams can cost: one thread, one epoll set, one
// read per readiness event, the engine's stream frames counted and thrown away. Nothing is
// decoded, batched, encoded, sent or stored. It shows what the agent's CPU per line cannot
// fall below while it takes each line as the engine hands it over.
//
//     read_floor SOCKET API_VERSION SETTLE_SECONDS WINDOW_SECONDS GATHER_MS CONTAINER...
//
// GATHER_MS > 0 sleeps that long after each round of events, so that the lines of a slow
// program gather in the socket and one read takes several. Prints one line of figures over
// WINDOW_SECONDS after SETTLE_SECONDS.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { kMaxStreams = 1024 };

// Per stream: the HTTP header is skipped (HTTP/1.0, so the body is not chunked), then the
// multiplexed frames (8-byte header, big-endian payload size) are counted.
struct Stream {
  int fd;
  int header_done;
  char tail[4];  // the last bytes of the header seen so far, to find its end across reads
  uint8_t frame_head[8];
  int head_have;
  uint32_t payload_left;
};

static struct Stream streams[kMaxStreams];

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

// User and system CPU of this process so far.
static void cpu(double* user, double* sys) {
  struct rusage r;
  getrusage(RUSAGE_SELF, &r);
  *user = seconds(r.ru_utime);
  *sys = seconds(r.ru_stime);
}

// Frames completed in `buf`.
static long consume(struct Stream* s, const char* buf, ssize_t n) {
  long frames = 0;
  ssize_t i = 0;
  while (!s->header_done && i < n) {
    memmove(s->tail, s->tail + 1, 3);
    s->tail[3] = buf[i++];
    if (memcmp(s->tail, "\r\n\r\n", 4) == 0) s->header_done = 1;
  }
  while (i < n) {
    if (s->payload_left > 0) {
      ssize_t take = n - i < (ssize_t)s->payload_left ? n - i : (ssize_t)s->payload_left;
      s->payload_left -= (uint32_t)take;
      i += take;
      if (s->payload_left == 0) ++frames;
      continue;
    }
    s->frame_head[s->head_have++] = (uint8_t)buf[i++];
    if (s->head_have == 8) {
      s->head_have = 0;
      s->payload_left = (uint32_t)s->frame_head[4] << 24 | (uint32_t)s->frame_head[5] << 16 |
                        (uint32_t)s->frame_head[6] << 8 | (uint32_t)s->frame_head[7];
      if (s->payload_left == 0) ++frames;
    }
  }
  return frames;
}

int main(int argc, char** argv) {
  if (argc < 7 || argc - 6 > kMaxStreams || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) {
    fprintf(stderr, "usage: read_floor SOCKET API_VERSION SETTLE WINDOW GATHER_MS CONTAINER...\n");
    return 2;
  }
  const char* socket_path = argv[1];
  const char* api = argv[2];
  double settle = atof(argv[3]), window = atof(argv[4]);
  int gather_ms = atoi(argv[5]);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 6; i < argc; ++i) {
    struct Stream* s = &streams[i - 6];
    s->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strcpy(a.sun_path, socket_path);
    if (connect(s->fd, (struct sockaddr*)&a, sizeof a) != 0) {
      perror("connect");
      return 1;
    }
    char req[512];
    int n = snprintf(req, sizeof req,
                     "GET /v%s/containers/%s/logs?follow=1&stdout=1&stderr=1&timestamps=1&since=%ld HTTP/1.0\r\n"
                     "Host: docker\r\n\r\n",
                     api, argv[i], (long)time(NULL));
    if (n <= 0 || n >= (int)sizeof req || write(s->fd, req, (size_t)n) != n) {
      perror("request");
      return 1;
    }
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = s};
    epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev);
  }
  static char buf[65536];
  long frames = 0, reads = 0;
  double start = now(), t0 = 0, u0 = 0, s0 = 0;
  int measuring = 0;
  for (;;) {
    struct epoll_event evs[64];
    int n = epoll_wait(ep, evs, 64, 100);
    double t = now();
    if (!measuring && t - start >= settle) {
      measuring = 1;
      t0 = t;
      cpu(&u0, &s0);
      frames = reads = 0;
    }
    if (measuring && t - t0 >= window) break;
    for (int i = 0; i < n; ++i) {
      struct Stream* s = evs[i].data.ptr;
      ssize_t r = read(s->fd, buf, sizeof buf);
      if (r <= 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, NULL);
        continue;
      }
      ++reads;
      frames += consume(s, buf, r);
    }
    if (gather_ms > 0) usleep((useconds_t)gather_ms * 1000);
  }
  double u1, s1;
  cpu(&u1, &s1);
  double dt = now() - t0, dc = (u1 - u0) + (s1 - s0);
  printf("%.1f lines/s, %.1f reads/s, %.3f %% of a core (%.0f %% of it in the kernel), %.2f ms per 1000 lines\n",
         (double)frames / dt, (double)reads / dt, 100 * dc / dt, dc > 0 ? 100 * (s1 - s0) / dc : 0.0,
         frames ? 1e6 * dc / (double)frames : 0.0);
  return 0;
}
