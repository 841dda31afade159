/* An application that embeds Python for a while and then goes on without it.

       exit_host SCRIPT [ARGS...]

   Initialises Python with sys.argv = [SCRIPT, ARGS...], runs SCRIPT as __main__, finalises Python and keeps
   running for a while (replies to calls the script left in flight arrive meanwhile), then exits 0. It prints
   `finalised` once Py_FinalizeEx has returned and `host done <unix time>` just before it returns from main.
   Exit statuses: 2 usage, 3 the script failed, 4 Py_FinalizeEx failed. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <sys/time.h>
#include <time.h>

static double now(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SCRIPT [ARGS...]\n", argv[0]);
    return 2;
  }
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;
  /* The host keeps its own signal dispositions. */
  config.install_signal_handlers = 0;
  PyStatus status = PyConfig_SetBytesArgv(&config, argc - 1, argv + 1);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);

  FILE *script = fopen(argv[1], "r");
  if (script == NULL) {
    perror(argv[1]);
    return 2;
  }
  int failed = PyRun_SimpleFileExFlags(script, argv[1], 1, NULL);
  if (Py_FinalizeEx() < 0) return 4;
  if (failed) return 3;
  printf("finalised\n");
  fflush(stdout);

  /* The host's own work, long enough for every late reply to arrive. */
  struct timespec pause = {1, 500000000};
  while (nanosleep(&pause, &pause) != 0) {
  }
  printf("host done %.3f\n", now());
  fflush(stdout);
  return 0;
}
