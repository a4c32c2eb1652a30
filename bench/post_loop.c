// A keep-alive POST load client that, unlike wrk, can send
// "Expect: 100-continue" the way clients do: the head first, the body only
// once "100 Continue" has come. One thread, CONNS connections on epoll, for
// SECONDS; prints the requests answered per second and the statuses seen.
//   cc -O2 -o post_loop bench/post_loop.c
//   post_loop PORT PATH BODY_FILE CONTENT_TYPE CONNS SECONDS [expect]
//             [Header: value]...
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum State { kHead, kContinue, kBody, kAnswer };

struct Conn {
  int fd;
  enum State state;
  size_t sent;      // of the head or body being written
  char in[65536];   // what came back of the current answer
  size_t in_len;
};

static char* head;
static size_t head_len;
static char* body;
static size_t body_len;
static int expect;
static long answered, statuses[6];

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void Die(const char* what) {
  perror(what);
  exit(1);
}

static int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS)
    Die("connect");
  return fd;
}

// Writes what is left of `data`; 1 once all of it is out, -1 on an error.
static int Put(struct Conn* c, const char* data, size_t len) {
  while (c->sent < len) {
    ssize_t n = send(c->fd, data + c->sent, len - c->sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN ? 0 : -1;
    c->sent += (size_t)n;
  }
  c->sent = 0;
  return 1;
}

// The length of a complete answer at the start of c->in (head and a body of
// Content-Length), or 0 while it is incomplete.
static size_t Complete(struct Conn* c) {
  c->in[c->in_len < sizeof c->in ? c->in_len : sizeof c->in - 1] = '\0';
  char* end = strstr(c->in, "\r\n\r\n");
  if (end == NULL) return 0;
  size_t head_end = (size_t)(end - c->in) + 4;
  size_t length = 0;
  char* cl = strcasestr(c->in, "\r\nContent-Length:");
  if (cl != NULL && cl < end) length = strtoul(cl + 17, NULL, 10);
  if (strncmp(c->in + 9, "100", 3) == 0) length = 0;
  return c->in_len >= head_end + length ? head_end + length : 0;
}

// Advances one connection as far as it goes without blocking; -1 when it
// broke.
static int Step(struct Conn* c) {
  for (;;) {
    int r;
    switch (c->state) {
      case kHead:
        r = Put(c, head, head_len);
        if (r <= 0) return r;
        c->state = expect ? kContinue : kBody;
        break;
      case kBody:
        r = Put(c, body, body_len);
        if (r <= 0) return r;
        c->state = kAnswer;
        break;
      case kContinue:
      case kAnswer: {
        size_t done = Complete(c);
        if (done == 0) {
          if (c->in_len >= sizeof c->in - 1) return -1;
          ssize_t n = recv(c->fd, c->in + c->in_len, sizeof c->in - 1 - c->in_len, 0);
          if (n < 0) return errno == EAGAIN ? 0 : -1;
          if (n == 0) return -1;
          c->in_len += (size_t)n;
          break;
        }
        int status = atoi(c->in + 9);
        memmove(c->in, c->in + done, c->in_len - done);
        c->in_len -= done;
        if (status == 100) {
          if (c->state != kContinue) return -1;
          c->state = kBody;
          break;
        }
        if (c->state == kContinue) return -1;  // answered without 100
        ++answered;
        ++statuses[status / 100 <= 5 ? status / 100 : 0];
        c->state = kHead;
        break;
      }
    }
  }
}

static char* ReadFile(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) Die(path);
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* data = malloc((size_t)n + 1);
  if (fread(data, 1, (size_t)n, f) != (size_t)n) Die("read");
  fclose(f);
  *len = (size_t)n;
  return data;
}

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr,
            "usage: post_loop PORT PATH BODY_FILE CONTENT_TYPE CONNS SECONDS "
            "[expect] [Header: value]...\n");
    return 2;
  }
  int port = atoi(argv[1]);
  body = ReadFile(argv[3], &body_len);
  int conns = atoi(argv[5]);
  double seconds = atof(argv[6]);
  int first_header = 7;
  if (argc > 7 && strcmp(argv[7], "expect") == 0) {
    expect = 1;
    first_header = 8;
  }
  size_t cap = 4096;
  for (int i = first_header; i < argc; ++i) cap += strlen(argv[i]) + 2;
  head = malloc(cap);
  head_len = (size_t)snprintf(head, cap,
                              "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: %s\r\nContent-Length: %zu\r\n%s",
                              argv[2], argv[4], body_len,
                              expect ? "Expect: 100-continue\r\n" : "");
  for (int i = first_header; i < argc; ++i) {
    head_len += (size_t)snprintf(head + head_len, cap - head_len, "%s\r\n",
                                 argv[i]);
  }
  head_len += (size_t)snprintf(head + head_len, cap - head_len, "\r\n");

  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct Conn* all = calloc((size_t)conns, sizeof *all);
  for (int i = 0; i < conns; ++i) {
    all[i].fd = Connect(port);
    struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLET,
                             .data.ptr = &all[i]};
    epoll_ctl(ep, EPOLL_CTL_ADD, all[i].fd, &ev);
  }
  double start = Now(), end = start + seconds;
  int broken = 0;
  struct epoll_event events[256];
  while (Now() < end) {
    int n = epoll_wait(ep, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      struct Conn* c = events[i].data.ptr;
      if (c->fd < 0) continue;
      if (Step(c) < 0) {
        close(c->fd);
        c->fd = -1;
        ++broken;
      }
    }
  }
  double took = Now() - start;
  printf("%.0f req/s; %ld answered (2xx %ld, 4xx %ld, 5xx %ld); %d connections "
         "broke\n",
         answered / took, answered, statuses[2], statuses[4], statuses[5],
         broken);
  return broken == conns ? 1 : 0;
}
