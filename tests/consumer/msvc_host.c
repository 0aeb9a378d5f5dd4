/* An echo host as an MSVC-ABI program would be, built by clang for
 * i686-pc-windows-msvc and linked by lld-link against the package's
 * NetServer.lib (tests/consumer/run.sh, mode msvc). It links no C runtime
 * at all, neither mingw's nor MSVC's: it calls kernel32 through an import
 * library made at test time and starts at host_start. It behaves as
 * examples/c_echo.c does, so tests/echo_check.py checks it from the
 * outside: "listening on 127.0.0.1:PORT", "conn IP", "disconn IP", every
 * message echoed, the end at the end of its standard input.
 *
 * Before it listens it checks the version and that a write to a client
 * that is not there is refused; at the end, that the server's counts match
 * what its stdcall callbacks saw. Any failure prints a line "FAILED: ..."
 * and exits 1. */
#include <NetServer/NetServerC.h>

typedef void* HANDLE;
typedef unsigned long DWORD;
typedef int BOOL;
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)

__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD which);
__declspec(dllimport) BOOL
    __stdcall WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void* overlapped);
__declspec(dllimport) BOOL __stdcall ReadFile(HANDLE file, void* data, DWORD size, DWORD* read, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

/* Counts of the callbacks, written on the library's threads. */
static volatile long g_conns;
static volatile long g_disconns;
static volatile long g_messages;
static volatile long g_bytes;

/* A line built in a buffer of its own and written at once, so that lines of
 * two threads never mix. */
typedef struct Line {
  char text[160];
  int length;
} Line;

static void line_text(Line* line, const char* text) {
  while (*text && line->length < (int)sizeof line->text - 1) line->text[line->length++] = *text++;
}

/* 32-bit: a 64-bit division would need the C runtime's helper. */
static void line_number(Line* line, unsigned long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0 && line->length < (int)sizeof line->text - 1) line->text[line->length++] = digits[--count];
}

static void line_print(Line* line) {
  DWORD written;
  line->text[line->length++] = '\n';
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line->text, (DWORD)line->length, &written, 0);
}

static void say(const char* first, const char* second) {
  Line line;
  line.length = 0;
  line_text(&line, first);
  line_text(&line, second);
  line_print(&line);
}

static void fail(const char* what, const char* why) {
  say("FAILED: ", what);
  if (why) say("  ", why);
  ExitProcess(1);
}

static void expect_count(const char* name, unsigned long long got, unsigned long long want) {
  Line line;
  line.length = 0;
  line_text(&line, "stats ");
  line_text(&line, name);
  line_text(&line, " ");
  line_number(&line, (unsigned long)got);
  if (got != want) {
    line_text(&line, ", the callbacks saw ");
    line_number(&line, (unsigned long)want);
    line_print(&line);
    fail("a count of NetServer_GetStats differs from the callbacks", name);
  }
  line_print(&line);
}

static void NETSERVER_CALL on_conn(void* user, const char* ip) {
  (void)user;
  __atomic_add_fetch(&g_conns, 1, __ATOMIC_SEQ_CST);
  say("conn ", ip);
}

static void NETSERVER_CALL on_disconn(void* user, const char* ip) {
  (void)user;
  __atomic_add_fetch(&g_disconns, 1, __ATOMIC_SEQ_CST);
  say("disconn ", ip);
}

static void NETSERVER_CALL on_recv(void* user, const char* ip, const char* data, int len) {
  __atomic_add_fetch(&g_messages, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&g_bytes, len, __ATOMIC_SEQ_CST);
  if (NetServer_Write((NetServer_Server*)user, ip, data, len) != 0) say("cannot answer ", ip);
}

void host_start(void) {
  NetServer_Server* server;
  NetServer_Stats stats;
  char buffer[256];
  DWORD got;
  Line line;

  if (NetServer_Version() != NETSERVER_VERSION) fail("NetServer_Version() is not the header's NETSERVER_VERSION", 0);
  /* A failure the library finds and says why. */
  server = NetServer_Create("not an address", 0);
  if (!server || NetServer_Start(server) != -1 || NetServer_LastError(server)[0] == '\0')
    fail("an address that is not one was not refused with a reason", 0);
  NetServer_Destroy(server);
  server = NetServer_Create("127.0.0.1", 0);
  if (!server) fail("NetServer_Create", 0);
  if (NetServer_SetCallbacks(server, on_conn, on_disconn, on_recv, server) != 0 || NetServer_Start(server) != 0)
    fail("NetServer_Start", NetServer_LastError(server));
  if (NetServer_LocalPort(server) == 0) fail("NetServer_LocalPort is 0 for a started server", 0);
  if (NetServer_Write(server, "127.0.0.200", "x", 1) != -1) fail("a write to a client that is not there was taken", 0);

  line.length = 0;
  line_text(&line, "listening on 127.0.0.1:");
  line_number(&line, NetServer_LocalPort(server));
  line_print(&line);

  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, 0) && got > 0) {
  }

  /* The clients have ended (their disconn lines came before the end of the
   * input), so the counts are still. */
  stats.size = sizeof stats;
  if (NetServer_GetStats(server, &stats) != 0) fail("NetServer_GetStats", 0);
  if (stats.size != sizeof stats) fail("NetServer_GetStats changed the size it was given", 0);
  expect_count("accepted", stats.accepted, (unsigned long long)g_conns);
  expect_count("closed", stats.closed, (unsigned long long)g_disconns);
  expect_count("clients", stats.clients, 0);
  expect_count("messages_out", stats.messages_out, (unsigned long long)g_messages);
  expect_count("bytes_out", stats.bytes_out, (unsigned long long)g_bytes);
  /* Messages of 0 or 1 byte are counted in but not passed to the host. */
  if (stats.messages_in < stats.messages_out || stats.bytes_in < stats.bytes_out)
    fail("fewer messages or bytes counted in than echoed", 0);
  if (g_conns == 0 || g_messages == 0) fail("no client was served", 0);

  NetServer_Destroy(server);
  say("stopped", "");
  ExitProcess(0);
}
