/*
 * Relays TCP connections from local clients to a server on a loopback port, holding what it reads
 * for half the given round trip. One thread runs a poll loop that accepts clients, opens an
 * upstream connection for each, fills timestamped queues through take_in and empties them through
 * give_out once chunks fall due. The connections live inside run(), so they need no lock; the
 * destructor ends the loop through the atomic stop_.
 */
#include "delay_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace regops_bench {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from one side, due at the other; an empty chunk is the end.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
  bool end = false;
};

// One direction of a connection.
struct Flow {
  int from, to;
  std::deque<Chunk> queue;
  bool read_done = false, write_done = false;
};

// Both flows hold the same two descriptors, swapped, so neither owns them; run() closes them once
// both directions have finished writing.
struct Pair {
  Flow up, down;  // client to registry, registry to client
};

// Turns off Nagle's algorithm, so that small writes add no wait of their own to the simulated
// delay. The socket must not block either: take_in reads until EAGAIN, on the thread that serves
// every connection.
void no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int connect_upstream(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what is there into the queue, due half a round trip from now.
void take_in(Flow& f, std::chrono::microseconds half) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(f.from, buffer, sizeof buffer);
    if (n > 0) {
      f.queue.push_back({Clock::now() + half, std::string(buffer, static_cast<size_t>(n))});
      continue;
    }
    // End of file and hard errors both queue an end chunk, delayed like data, so the shutdown
    // cannot overtake bytes still waiting.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      f.read_done = true;
      f.queue.push_back({Clock::now() + half, "", true});
    }
    return;
  }
}

// Writes what is due, in order.
void give_out(Flow& f) {
  while (!f.queue.empty() && f.queue.front().due <= Clock::now() && !f.write_done) {
    Chunk& c = f.queue.front();
    if (c.end) {
      shutdown(f.to, SHUT_WR);
      f.write_done = true;
      f.queue.pop_front();
      return;
    }
    ssize_t n = write(f.to, c.bytes.data(), c.bytes.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      f.write_done = true;  // the other side went away
      f.queue.clear();
      return;
    }
    // A short write keeps the rest at the front: if 40000 of 65536 bytes go out, 25536 stay,
    // already due, for a later round.
    c.bytes.erase(0, static_cast<size_t>(n));
    if (!c.bytes.empty()) return;
    f.queue.pop_front();
  }
}

}  // namespace

// The round trip becomes microseconds before it is halved: 5 ms gives 2500, where whole
// milliseconds would round down to 2. Binding to port zero lets the system choose one, which
// getsockname reads back.
DelayProxy::DelayProxy(int upstream_port, std::chrono::milliseconds rtt)
    : upstream_port_(upstream_port), half_(std::chrono::duration_cast<std::chrono::microseconds>(rtt) / 2) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 512) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("the delay proxy cannot listen");
  }
  port_ = ntohs(a.sin_port);
  fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

DelayProxy::~DelayProxy() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

void DelayProxy::run() {
  std::list<Pair> pairs;
  while (!stop_) {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    for (Pair& p : pairs) {
      for (Flow* f : {&p.up, &p.down}) {
        short want = f->read_done ? 0 : POLLIN;
        fds.push_back({f->from, want, 0});
      }
    }
    // Even with nothing queued the loop wakes after about 20 ms, which is how it notices stop_ and
    // lets the destructor's join return.
    Clock::time_point soonest = Clock::now() + std::chrono::milliseconds(20);
    for (Pair& p : pairs) {
      for (Flow* f : {&p.up, &p.down}) {
        if (!f->queue.empty() && f->queue.front().due < soonest) soonest = f->queue.front().due;
      }
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now());
    // An overdue chunk makes the wait negative, which poll would take as no timeout at all, hence
    // the floor of zero.
    poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, wait.count())));
    if (fds[0].revents & POLLIN) {
      while (int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) {
        if (client < 0) break;
        int upstream = connect_upstream(upstream_port_);
        if (upstream < 0) {
          close(client);
          continue;
        }
        no_delay(client);
        no_delay(upstream);
        pairs.push_back({{client, upstream, {}}, {upstream, client, {}}});
      }
    }
    size_t i = 1;
    for (Pair& p : pairs) {
      for (Flow* f : {&p.up, &p.down}) {
        // Pairs accepted in this round sit at the end of the list without a slot in fds; the
        // bounds check leaves them for the next poll.
        if (i < fds.size() && fds[i].fd == f->from && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          take_in(*f, half_);
        }
        ++i;
      }
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
      give_out(it->up);
      give_out(it->down);
      bool over = it->up.write_done && it->down.write_done;
      if (over) {
        close(it->up.from);
        close(it->down.from);
        it = pairs.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Pair& p : pairs) {
    close(p.up.from);
    close(p.down.from);
  }
}

}  // namespace regops_bench
