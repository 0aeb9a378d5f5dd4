/* An echo host in C99 on the C interface: every message of more than one
 * byte goes back to the client it came from.
 *
 *   c_echo [PORT]
 *
 * Listens on 127.0.0.1:PORT (default 0: a port the system chooses), prints
 * "listening on 127.0.0.1:PORT" and then one line per connect ("conn IP") and
 * disconnect ("disconn IP"), and stops when its standard input ends. */
#include <stdio.h>
#include <stdlib.h>

#include "NetServer/NetServerC.h"

/* What the callbacks reach through their user pointer. */
struct echo {
  NetServer_Server* server;
  unsigned long messages; /* dispatch thread only */
};

static void NETSERVER_CALL on_conn(void* user, const char* ip) {
  (void)user;
  printf("conn %s\n", ip);
  fflush(stdout);
}

static void NETSERVER_CALL on_disconn(void* user, const char* ip) {
  (void)user;
  printf("disconn %s\n", ip);
  fflush(stdout);
}

/* Dispatch thread: writing back from here is allowed. */
static void NETSERVER_CALL on_recv(void* user, const char* ip, const char* data, int len) {
  struct echo* echo = (struct echo*)user;
  echo->messages++;
  if (NetServer_Write(echo->server, ip, data, len) != 0) {
    fprintf(stderr, "c_echo: cannot answer %s\n", ip);
  }
}

int main(int argc, char** argv) {
  struct echo echo = {NULL, 0};
  char* end = NULL;
  long port = 0;
  if (argc > 2 ||
      (argc == 2 && ((port = strtol(argv[1], &end, 10)) < 0 || port > 65535 || *end != '\0' || end == argv[1]))) {
    fprintf(stderr, "usage: c_echo [PORT]   (PORT 0-65535, 0: any free port)\n");
    return 2;
  }

  echo.server = NetServer_Create("127.0.0.1", (int)port);
  if (echo.server == NULL) {
    fprintf(stderr, "c_echo: out of memory\n");
    return 1;
  }
  if (NetServer_SetCallbacks(echo.server, on_conn, on_disconn, on_recv, &echo) != 0 ||
      NetServer_Start(echo.server) != 0) {
    fprintf(stderr, "c_echo: %s\n", NetServer_LastError(echo.server));
    NetServer_Destroy(echo.server);
    return 1;
  }
  printf("listening on 127.0.0.1:%u\n", (unsigned)NetServer_LocalPort(echo.server));
  fflush(stdout);

  while (getchar() != EOF) {
  }

  /* Stop first: once it returns no callback runs, so echo.messages is ours. */
  NetServer_Stop(echo.server);
  printf("stopped after %lu messages\n", echo.messages);
  NetServer_Destroy(echo.server);
  return 0;
}
