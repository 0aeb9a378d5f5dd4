/* Command line shared by the raw echo peers:
 *
 *   PEER PORT [--seconds N]
 *
 * Each peer listens on 127.0.0.1:PORT, returns every byte it reads to the
 * connection it came from, and exits after N seconds (default 3600) or on
 * SIGINT/SIGTERM, so that none outlives a benchmark run by much. */
#ifndef BENCH_PEER_COMMON_H
#define BENCH_PEER_COMMON_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PEER_BACKLOG 4096
#define PEER_READ_SIZE 65536

static int peer_parse_args(int argc, char** argv, int* port, int* seconds) {
  *port = 0;
  *seconds = 3600;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      *seconds = atoi(argv[++i]);
      if (*seconds <= 0) return -1;
    } else if (*port == 0 && atoi(argv[i]) > 0 && atoi(argv[i]) < 65536) {
      *port = atoi(argv[i]);
    } else {
      return -1;
    }
  }
  if (*port == 0) return -1;
  return 0;
}

static int peer_usage(const char* argv0) {
  fprintf(stderr, "usage: %s PORT [--seconds N]\n", argv0);
  return 2;
}

#endif
