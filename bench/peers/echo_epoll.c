/* The floor: a minimal single-threaded epoll echo server in C.
 *
 * Reads into one shared buffer and writes straight back. Only bytes the
 * socket would not take are kept per connection; while a connection has
 * such bytes it is not read (so a client that stops reading cannot grow
 * the server's memory).
 *
 * Built a second time with ECHO_FAULTS defined, it becomes echo_faulty: the
 * same server with one deliberate fault per connection, for checking that
 * the load generator notices broken echoes:
 *   echo_faulty PORT --fault corrupt|drop|close|hang|stall [--fault-at N] [--seconds S]
 * corrupt flips a bit of byte N of each connection's stream, drop leaves
 * byte N out, close closes the connection once N bytes have arrived, hang
 * stops echoing from byte N on. stall echoes everything correctly, but the
 * whole server stops for --stall-ms (default 300) once, when the first
 * connection's byte N arrives: a closed-loop client sees that as one slow
 * frame per connection, an open-loop one in every frame due meanwhile. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "peer_common.h"

struct conn {
  int fd;
  char* pending; /* unsent bytes, or NULL */
  size_t len, off;
#ifdef ECHO_FAULTS
  unsigned long long seen; /* bytes received so far */
#endif
};

#ifdef ECHO_FAULTS
enum fault { FAULT_CORRUPT, FAULT_DROP, FAULT_CLOSE, FAULT_HANG, FAULT_STALL };
static enum fault fault_kind = FAULT_CORRUPT;
static unsigned long long fault_at = 10000;
static long stall_ms = 300;
static int stalled = 0;

/* Applies the fault to buf[0..*n) received at stream offset c->seen.
 * Returns -1 when the connection is to be closed. */
static int inject(struct conn* c, char* buf, size_t* n) {
  unsigned long long from = c->seen, to = c->seen + *n;
  c->seen = to;
  if (to <= fault_at) return 0;
  size_t at = fault_at > from ? (size_t)(fault_at - from) : 0;
  switch (fault_kind) {
    case FAULT_CORRUPT:
      if (fault_at >= from) buf[at] ^= 0x01;
      break;
    case FAULT_DROP:
      if (fault_at >= from) {
        memmove(buf + at, buf + at + 1, *n - at - 1);
        *n -= 1;
      }
      break;
    case FAULT_CLOSE:
      return -1;
    case FAULT_HANG:
      *n = at;
      break;
    case FAULT_STALL:
      if (!stalled && fault_at >= from) {
        struct timespec pause = {stall_ms / 1000, (stall_ms % 1000) * 1000000L};
        stalled = 1;
        nanosleep(&pause, NULL);
      }
      break;
  }
  return 0;
}
#endif

static volatile sig_atomic_t stop_requested = 0;
static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

static int ep;
static char buf[65536];

static void conn_close(struct conn* c) {
  close(c->fd); /* also leaves the epoll set */
  free(c->pending);
  free(c);
}

static void watch(struct conn* c, unsigned events) {
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = events;
  ev.data.ptr = c;
  epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
}

/* Writes p[0..n); keeps what the socket does not take. 0 ok, -1 broken. */
static int send_all(struct conn* c, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(c->fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= (size_t)w;
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      char* keep = malloc(n);
      if (!keep) return -1;
      memcpy(keep, p, n);
      c->pending = keep;
      c->len = n;
      c->off = 0;
      watch(c, EPOLLOUT);
      return 0;
    } else {
      return -1;
    }
  }
  return 0;
}

static void on_readable(struct conn* c) {
  for (int rounds = 0; rounds < 16; ++rounds) {
    ssize_t r = recv(c->fd, buf, sizeof(buf), 0);
    if (r > 0) {
      size_t n = (size_t)r;
#ifdef ECHO_FAULTS
      if (inject(c, buf, &n) != 0) {
        conn_close(c);
        return;
      }
#endif
      if (send_all(c, buf, n) != 0) {
        conn_close(c);
        return;
      }
      if (c->pending) return; /* wait for EPOLLOUT */
      if ((size_t)r < sizeof(buf)) return;
    } else if (r == 0) {
      conn_close(c);
      return;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      conn_close(c);
      return;
    }
  }
}

static void on_writable(struct conn* c) {
  while (c->off < c->len) {
    ssize_t w = send(c->fd, c->pending + c->off, c->len - c->off, MSG_NOSIGNAL);
    if (w > 0) {
      c->off += (size_t)w;
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      conn_close(c);
      return;
    }
  }
  free(c->pending);
  c->pending = NULL;
  watch(c, EPOLLIN);
  on_readable(c); /* level-triggered: data that waited is read now */
}

int main(int argc, char** argv) {
  int port, seconds;
#ifdef ECHO_FAULTS
  /* Takes --fault and --fault-at out of the command line first. */
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--fault") == 0 && i + 1 < argc) {
      const char* f = argv[++i];
      if (strcmp(f, "corrupt") == 0) fault_kind = FAULT_CORRUPT;
      else if (strcmp(f, "drop") == 0) fault_kind = FAULT_DROP;
      else if (strcmp(f, "close") == 0) fault_kind = FAULT_CLOSE;
      else if (strcmp(f, "hang") == 0) fault_kind = FAULT_HANG;
      else if (strcmp(f, "stall") == 0) fault_kind = FAULT_STALL;
      else return peer_usage(argv[0]);
    } else if (strcmp(argv[i], "--fault-at") == 0 && i + 1 < argc) {
      fault_at = strtoull(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--stall-ms") == 0 && i + 1 < argc) {
      stall_ms = atol(argv[++i]);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
#endif
  if (peer_parse_args(argc, argv, &port, &seconds) != 0) return peer_usage(argv[0]);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, (struct sockaddr*)&addr, sizeof(addr)) != 0 || listen(lfd, PEER_BACKLOG) != 0) {
    perror("echo_epoll: bind/listen");
    return 1;
  }
  ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event lev;
  memset(&lev, 0, sizeof(lev));
  lev.events = EPOLLIN;
  lev.data.ptr = NULL; /* the listener */
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  printf("%s listening on 127.0.0.1:%d\n", argv[0], port);
  fflush(stdout);

  time_t deadline = time(NULL) + seconds;
  struct epoll_event events[256];
  while (!stop_requested && time(NULL) < deadline) {
    int n = epoll_wait(ep, events, 256, 200);
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      if (c == NULL) {
        for (;;) {
          int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          struct conn* nc = calloc(1, sizeof(*nc));
          if (!nc) {
            close(fd);
            continue;
          }
          nc->fd = fd;
          struct epoll_event ev;
          memset(&ev, 0, sizeof(ev));
          ev.events = EPOLLIN;
          ev.data.ptr = nc;
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        continue;
      }
      if (c->pending) {
        if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) on_writable(c);
      } else {
        on_readable(c);
      }
    }
  }
  return 0;
}
