/* The anchor for command runs: THREADS threads each starting a command with
 * posix_spawn and waiting for it, for SECONDS seconds; prints runs/s.
 *
 *   spawn_loop THREADS SECONDS [-o] [-w WINDOW] [COMMAND ARG...]
 *
 * COMMAND defaults to /bin/true. With -o the child's standard output is a
 * pipe that the thread reads to its end before it waits, as a server that
 * answers with the output has to. With -w, one more line per WINDOW seconds
 * follows the total: the runs/s completed in that window. */
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define kMaxWindows 4096

extern char** environ;
static double seconds, window, start;
static int read_output;
static char** command;
static long counts[64];
static long windows[kMaxWindows];
static pthread_mutex_t windows_lock = PTHREAD_MUTEX_INITIALIZER;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Starts the command once and waits for it; 0 on success. */
static int run_once(void) {
  pid_t pid;
  if (!read_output) {
    if (posix_spawn(&pid, command[0], NULL, NULL, command, environ) != 0) return -1;
  } else {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    int err = posix_spawn(&pid, command[0], &actions, NULL, command, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (err != 0) {
      close(fds[0]);
      return -1;
    }
    static __thread char buf[65536];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    close(fds[0]);
  }
  int status;
  waitpid(pid, &status, 0);
  return 0;
}

static void* loop(void* arg) {
  long* count = arg;
  double end = start + seconds;
  while (now() < end) {
    if (run_once() != 0) break;
    ++*count;
    if (window > 0) {
      long slot = (long)((now() - start) / window);
      if (slot < kMaxWindows) {
        pthread_mutex_lock(&windows_lock);
        ++windows[slot];
        pthread_mutex_unlock(&windows_lock);
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  int threads = argc > 1 ? atoi(argv[1]) : 2;
  seconds = argc > 2 ? atof(argv[2]) : 5;
  int i = 3;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "-o") == 0) {
      read_output = 1;
    } else if (strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
      window = atof(argv[++i]);
    } else {
      fprintf(stderr, "usage: spawn_loop THREADS SECONDS [-o] [-w WINDOW] [COMMAND ARG...]\n");
      return 2;
    }
  }
  static char* true_argv[] = {"/bin/true", NULL};
  command = i < argc ? argv + i : true_argv;
  if (threads < 1 || threads > 64) return 2;
  pthread_t t[64];
  start = now();
  for (int n = 0; n < threads; ++n) pthread_create(&t[n], NULL, loop, &counts[n]);
  long total = 0;
  for (int n = 0; n < threads; ++n) {
    pthread_join(t[n], NULL);
    total += counts[n];
  }
  printf("%.0f\n", total / seconds);
  /* A run that ends after the deadline counts in a window past the last
   * full one; it is left out. */
  if (window > 0) {
    for (long w = 0; w < (long)(seconds / window) && w < kMaxWindows; ++w) {
      printf("%.0f\n", windows[w] / window);
    }
  }
  return 0;
}
