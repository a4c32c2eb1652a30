/* The anchor for command runs: THREADS threads each starting /bin/true with
 * posix_spawn and waiting for it, for SECONDS seconds; prints runs/s. */
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;
static double seconds;
static long counts[64];

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void* loop(void* arg) {
  long* count = arg;
  char* argv[] = {"true", NULL};
  double end = now() + seconds;
  while (now() < end) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", NULL, NULL, argv, environ) != 0) break;
    int status;
    waitpid(pid, &status, 0);
    ++*count;
  }
  return NULL;
}

int main(int argc, char** argv) {
  int threads = argc > 1 ? atoi(argv[1]) : 2;
  seconds = argc > 2 ? atof(argv[2]) : 5;
  if (threads < 1 || threads > 64) return 2;
  pthread_t t[64];
  for (int i = 0; i < threads; ++i) pthread_create(&t[i], NULL, loop, &counts[i]);
  long total = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(t[i], NULL);
    total += counts[i];
  }
  printf("%.0f\n", total / seconds);
  return 0;
}
