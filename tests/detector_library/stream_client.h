// Loopback clients for the JSON stream tests: free ports, connecting, reading a response to its end, and
// counting the process's open descriptors. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

namespace stream_test {

constexpr int wait_ms = 5000;
constexpr std::string_view request = "GET / HTTP/1.0\r\n\r\n";

inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A port nothing listens on at the moment (the kernel's choice of an ephemeral one).
inline int free_loopback_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// A connected client, or -1. rcvbuf > 0 shrinks its receive buffer first (a reader that fills up quickly).
inline int connect_client(int port, bool send_request, int rcvbuf = 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a = loopback(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    if (send_request) (void)send(s, request.data(), request.size(), MSG_NOSIGNAL);
    return s;
}

// Everything the peer sends until it closes (or nothing arrives for wait_ms); closes the client.
inline std::string read_to_end(int s) {
    std::string got;
    char buf[4096];
    pollfd p{s, POLLIN, 0};
    while (got.size() < (1u << 24) && poll(&p, 1, wait_ms) > 0) {
        ssize_t r = recv(s, buf, sizeof(buf), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    close(s);
    return got;
}

// The body of an HTTP response (after the blank line), or "" when there is no header end.
inline std::string body_of(const std::string &response) {
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

inline int open_descriptor_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - 1;  // the directory's own descriptor
}

}  // namespace stream_test
