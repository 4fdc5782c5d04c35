// The socket options of the HTTP stand-ins: those of the Go servers they
// stand in for (Vault, distribution), which set TCP_NODELAY on every
// connection. cpp-httplib writes a reply's headers and body separately, and
// without it Nagle's algorithm holds the body back about 40 ms on a
// kept-alive connection, a stall the real servers do not have.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace regops_test {

inline void answer_like_go(httplib::Server& server) {
  // set_socket_options replaces cpp-httplib's own, which set SO_REUSEADDR.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  });
}

}  // namespace regops_test
