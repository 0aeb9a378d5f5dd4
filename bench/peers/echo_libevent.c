/* Raw echo server on libevent: one event base, one thread.
 *
 * Each connection is a bufferevent whose input is moved to its output.
 * Reading pauses while more than 1 MiB waits to be written. */
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include "peer_common.h"

/* Echoes bytes on a single event loop: the listener hands each new socket to on_accept, which
   wraps it in a bufferevent, and from then on on_read, on_write and on_event drive that
   connection. No per-connection struct exists, since the bufferevent's own buffers and enabled
   flags hold its state. Signals and the timer end the loop through on_stop. */
#define HIGH_WATER (1u << 20)

static void on_read(struct bufferevent* bev, void* arg) {
  (void)arg;
  struct evbuffer* out = bufferevent_get_output(bev);
  /* Moves the buffered data rather than copying it, and leaves the input empty. */
  evbuffer_add_buffer(out, bufferevent_get_input(bev));
  /* Checked after the append, so output can pass the limit by what one callback moved. Reading
     resumes only once on_write sees the output drained. */
  if (evbuffer_get_length(out) > HIGH_WATER) bufferevent_disable(bev, EV_READ);
}

static void on_write(struct bufferevent* bev, void* arg) {
  (void)arg;
  /* Called when the output fell to its low watermark (0): read again. */
  bufferevent_enable(bev, EV_READ);
}

static void on_event(struct bufferevent* bev, short what, void* arg) {
  (void)arg;
  /* The flags arrive combined, such as EOF with BEV_EVENT_READING, hence the bit test. Freeing
     also closes the socket and drops unsent output. */
  if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) bufferevent_free(bev);
}

static void on_accept(struct evconnlistener* l, evutil_socket_t fd, struct sockaddr* sa, int len, void* arg) {
  (void)sa;
  (void)len;
  (void)arg;
  struct event_base* base = evconnlistener_get_base(l);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  /* From here the bufferevent owns fd; only if creation fails must it be closed by hand. */
  struct bufferevent* bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
  if (!bev) {
    evutil_closesocket(fd);
    return;
  }
  bufferevent_setcb(bev, on_read, on_write, on_event, NULL);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
}

static void on_stop(evutil_socket_t fd, short what, void* arg) {
  (void)fd;
  (void)what;
  event_base_loopbreak((struct event_base*)arg);
}

int main(int argc, char** argv) {
  int port, seconds;
  if (peer_parse_args(argc, argv, &port, &seconds) != 0) return peer_usage(argv[0]);
  signal(SIGPIPE, SIG_IGN);
  struct event_base* base = event_base_new();
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct evconnlistener* l =
      evconnlistener_new_bind(base, on_accept, NULL, LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_FREE, PEER_BACKLOG,
                              (struct sockaddr*)&addr, sizeof(addr));
  if (!l) {
    perror("echo_libevent: bind/listen");
    return 1;
  }
  struct event* sigint = evsignal_new(base, SIGINT, on_stop, base);
  struct event* sigterm = evsignal_new(base, SIGTERM, on_stop, base);
  event_add(sigint, NULL);
  event_add(sigterm, NULL);
  struct event* timer = evtimer_new(base, on_stop, base);
  /* Relative to now, and at least one second because peer_parse_args rejects zero and less. */
  struct timeval tv = {seconds, 0};
  evtimer_add(timer, &tv);
  printf("echo_libevent listening on 127.0.0.1:%d (libevent %s, %s)\n", port, event_get_version(),
         event_base_get_method(base));
  fflush(stdout);
  event_base_dispatch(base);
  return 0;
}
