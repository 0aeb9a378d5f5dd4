/* Raw echo server on libuv: one loop, one thread.
 *
 * Each read gets a fresh buffer that goes straight into uv_write and is
 * freed when the write completes. Reading pauses while more than 1 MiB
 * waits to be written on a connection. */
#include <signal.h>
#include <uv.h>

#include "peer_common.h"

/* Echoes bytes through libuv callbacks: on_connection starts reading, on_alloc supplies a buffer,
   on_read passes it to uv_write, and on_written frees it and may resume a paused read. Connections
   are heap blocks released only in on_closed, after uv_close has finished with the handle. */
#define HIGH_WATER (1u << 20)

typedef struct {
  /* Must stay first: the callbacks cast between the handle and conn_t, and on_closed frees the
     whole struct through it. */
  uv_tcp_t handle;
  int reading;
} conn_t;

typedef struct {
  /* Must stay first, so that on_written can cast the request back to write_t. */
  uv_write_t req;
  char* base;
} write_t;

static uv_loop_t* loop;

static void on_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
  (void)h;
  (void)suggested;
  buf->base = malloc(PEER_READ_SIZE);
  /* A zero length makes libuv report UV_ENOBUFS to on_read, which then closes the connection. */
  buf->len = buf->base ? PEER_READ_SIZE : 0;
}

static void on_closed(uv_handle_t* h) { free(h); }

static void on_read(uv_stream_t* s, ssize_t n, const uv_buf_t* buf);

static void on_written(uv_write_t* req, int status) {
  write_t* w = (write_t*)req;
  conn_t* c = (conn_t*)req->handle;
  free(w->base);
  free(w);
  if (status < 0) return; /* the read side sees the error and closes */
  /* Resumes below 524288 queued bytes though the pause starts above 1048576; the gap keeps reading
     from toggling on every write. */
  if (!c->reading && uv_stream_get_write_queue_size((uv_stream_t*)c) < HIGH_WATER / 2 &&
      !uv_is_closing((uv_handle_t*)c)) {
    c->reading = 1;
    uv_read_start((uv_stream_t*)c, on_alloc, on_read);
  }
}

static void on_read(uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
  conn_t* c = (conn_t*)s;
  if (n > 0) {
    write_t* w = malloc(sizeof(*w));
    if (!w) {
      free(buf->base);
      uv_close((uv_handle_t*)s, on_closed);
      return;
    }
    w->base = buf->base;
    uv_buf_t out = uv_buf_init(buf->base, (unsigned)n);
    /* On failure on_written does not run, so the buffer and request are freed here. */
    if (uv_write(&w->req, s, &out, 1, on_written) != 0) {
      free(w->base);
      free(w);
      uv_close((uv_handle_t*)s, on_closed);
      return;
    }
    if (uv_stream_get_write_queue_size(s) > HIGH_WATER) {
      uv_read_stop(s);
      c->reading = 0;
    }
    return;
  }
  /* Also reached with n == 0, which means nothing to read right now: the buffer is freed and the
     connection stays open. */
  free(buf->base);
  if (n < 0) uv_close((uv_handle_t*)s, on_closed); /* EOF or error */
}

static void on_connection(uv_stream_t* server, int status) {
  if (status < 0) return;
  conn_t* c = calloc(1, sizeof(*c));
  if (!c) return;
  uv_tcp_init(loop, &c->handle);
  if (uv_accept(server, (uv_stream_t*)c) != 0) {
    /* Once initialized, the handle belongs to the loop, so it goes through uv_close, not a plain
       free. */
    uv_close((uv_handle_t*)c, on_closed);
    return;
  }
  uv_tcp_nodelay(&c->handle, 1);
  c->reading = 1;
  uv_read_start((uv_stream_t*)c, on_alloc, on_read);
}

static void on_stop(uv_handle_t* h, int sig) {
  (void)h;
  (void)sig;
  uv_stop(loop);
}

static void on_timeout(uv_timer_t* t) {
  (void)t;
  uv_stop(loop);
}

int main(int argc, char** argv) {
  int port, seconds;
  if (peer_parse_args(argc, argv, &port, &seconds) != 0) return peer_usage(argv[0]);
  signal(SIGPIPE, SIG_IGN);
  loop = uv_default_loop();

  uv_tcp_t server;
  struct sockaddr_in addr;
  uv_tcp_init(loop, &server);
  uv_ip4_addr("127.0.0.1", port, &addr);
  int rc = uv_tcp_bind(&server, (const struct sockaddr*)&addr, 0);
  if (rc == 0) rc = uv_listen((uv_stream_t*)&server, PEER_BACKLOG, on_connection);
  if (rc != 0) {
    fprintf(stderr, "echo_libuv: %s\n", uv_strerror(rc));
    return 1;
  }
  uv_signal_t sigint, sigterm;
  uv_signal_init(loop, &sigint);
  uv_signal_start(&sigint, (uv_signal_cb)on_stop, SIGINT);
  uv_signal_init(loop, &sigterm);
  uv_signal_start(&sigterm, (uv_signal_cb)on_stop, SIGTERM);
  uv_timer_t timer;
  uv_timer_init(loop, &timer);
  /* The cast comes before the multiplication, so 3000000 seconds gives 3000000000 ms instead of
     overflowing int. Repeat 0 fires once. */
  uv_timer_start(&timer, on_timeout, (uint64_t)seconds * 1000, 0);
  printf("echo_libuv listening on 127.0.0.1:%d (libuv %s)\n", port, uv_version_string());
  fflush(stdout);
  uv_run(loop, UV_RUN_DEFAULT);
  return 0;
}
