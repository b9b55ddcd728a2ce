// The JSON stream server on POSIX sockets: listener, per-write fan-out to ready clients, accepting, closing.
#include "detector_library/json_sender.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string_view>

namespace {

constexpr std::string_view status_line = "HTTP/1.0 200 OK\r\n";
constexpr std::string_view header_block =
    "Server: Vavazazad/2.2\r\nAccept-Range: bytes\r\nConnection: close\r\nMax-Age: 0\r\nExpires: 0\r\n"
    "Cache-Control: no-cache, private\r\nPragma: no-cache\r\nContent-Type: application/json\r\n\r\n";
constexpr int listen_backlog = 10;
// Connections taken per write, so that a flood of connects cannot keep one write busy.
constexpr int max_accepts_per_write = 2 * static_cast<int>(JSON_sender::max_sockets);

// One send of the pieces, never raising SIGPIPE and never waiting: true only when every byte went out, since
// a stream with a piece missing is no longer valid JSON.
bool send_pieces(int s, std::initializer_list<std::string_view> pieces) {
    iovec parts[8];
    msghdr msg{};
    std::size_t total = 0;
    for (std::string_view p : pieces) {
        if (p.empty() || msg.msg_iovlen == std::size(parts)) continue;
        parts[msg.msg_iovlen++] = iovec{const_cast<char *>(p.data()), p.size()};
        total += p.size();
    }
    msg.msg_iov = parts;
    if (total == 0) return true;
    ssize_t sent;
    do sent = sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    return sent >= 0 && static_cast<std::size_t>(sent) == total;
}

bool accept_would_retry(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO;
}

// Whether the client has sent the whole request (its blank line), or closed or failed: looked at without taking
// the bytes, since a request left unread is what keeps the client polling readable for its texts.
bool request_complete(int client) {
    char head[8192];
    const ssize_t got = recv(client, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return true;  // closed: the next send drops it
    if (got < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    const std::string_view seen(head, static_cast<std::size_t>(got));
    return seen.find("\r\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos;
}

// Waits at most timeout_ms for every socket to poll readable.
bool wait_all_readable(const std::vector<int> &sockets, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<pollfd> fds;
    for (int s : sockets) fds.push_back(pollfd{s, POLLIN, 0});
    while (!fds.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left.count(), 0))) < 0 && errno != EINTR)
            return false;
        std::erase_if(fds, [](const pollfd &p) { return p.revents != 0; });
        if (!fds.empty() && std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
}

}  // namespace

int close_socket(int s) {
    const int out = shutdown(s, SHUT_WR);
    char scratch[1024] = {0};
    (void)recv(s, scratch, sizeof(scratch), MSG_DONTWAIT);
    const int in = shutdown(s, SHUT_RD);
    const int closed = ::close(s);
    std::fprintf(stderr, "Close socket: out = %d, in = %d \n", out, in);
    return closed;
}

JSON_sender::JSON_sender(int port, int timeout, in_addr_t bind_address) : timeout(timeout), bind_address(bind_address) {
    if (port) open(port);
}

JSON_sender::~JSON_sender() {
    close_all();
    close();
}

bool JSON_sender::open(int port) {
    if (sock >= 0) close();
    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
        std::fprintf(stderr, "error JSON_sender: couldn't create a socket for port %d!\n", port);
        return false;
    }
    const int reuse = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0)
        std::fprintf(stderr, "setsockopt(SO_REUSEADDR) failed\n");
    int nonblocking = 1;
    if (int r = ioctl(sock, FIONBIO, &nonblocking); r != 0)
        std::fprintf(stderr, "ioctlsocket(FIONBIO) failed with error: %d\n", r);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = bind_address;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0) {
        std::fprintf(stderr, "error JSON_sender: couldn't bind sock %d to port %d!\n", sock, port);
        return close();
    }
    if (listen(sock, listen_backlog) < 0) {
        std::fprintf(stderr, "error JSON_sender: couldn't listen on sock %d on port %d !\n", sock, port);
        return close();
    }
    master.insert(master.begin(), sock);
    return true;
}

bool JSON_sender::close() {
    if (sock >= 0) {
        std::erase(master, sock);
        shutdown(sock, SHUT_RDWR);
        ::close(sock);
        sock = -1;
    }
    return false;
}

bool JSON_sender::write(const char *text) {
    if (!text || master.empty()) return true;
    drop_idle_clients();
    std::vector<pollfd> fds;
    for (int s : master) fds.push_back(pollfd{s, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 0) <= 0) return true;
    const std::string_view piece(text);
    bool connection_waiting = false;
    for (const pollfd &p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == sock) {
            connection_waiting = true;
        } else if (!send_pieces(p.fd, {", \n", piece})) {
            kill_client(p.fd);
        }
    }
    // Accepted after the fan-out, so that a new client starts with this text and no separator.
    return connection_waiting ? accept_clients(text) : true;
}

bool JSON_sender::accept_clients(const char *text) {
    for (int taken = 0; taken < max_accepts_per_write; ++taken) {
        const int client = accept4(sock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (accept_would_retry(errno)) return true;
            std::fprintf(stderr, "error JSON_sender: couldn't accept connection on sock %d !\n", sock);
            return false;
        }
        // With the table full the client still gets a complete one-text array, then it is let go.
        const bool tracked = master.size() < max_sockets;
        const bool sent = send_pieces(client, {status_line, header_block, "[\n", text, tracked ? "" : "\n]"});
        std::fprintf(stderr, "JSON_sender: new client %d\n", client);
        if (!sent) std::fprintf(stderr, "JSON_sender: kill client %d\n", client);
        if (tracked && sent) {
            master.push_back(client);
            if (timeout > 0) awaiting_request[client] = clock::now() + std::chrono::microseconds(timeout);
        } else {
            close_socket(client);
        }
    }
    return true;
}

// A client that has not completed its request by its deadline is dropped: otherwise clients that connect and say
// nothing would hold every slot. The sockets are non-blocking, so socket time-outs would not do this.
void JSON_sender::drop_idle_clients() {
    const clock::time_point now = clock::now();
    std::vector<int> expired;
    for (auto it = awaiting_request.begin(); it != awaiting_request.end();) {
        if (request_complete(it->first)) {
            it = awaiting_request.erase(it);
            continue;
        }
        if (now >= it->second) expired.push_back(it->first);
        ++it;
    }
    for (int client : expired) {
        std::fprintf(stderr, "JSON_sender: client %d sent no request in time\n", client);
        kill_client(client);
    }
}

void JSON_sender::kill_client(int client) {
    std::fprintf(stderr, "JSON_sender: kill client %d\n", client);
    close_socket(client);
    std::erase(master, client);
    awaiting_request.erase(client);
}

void JSON_sender::close_all() {
    close_all_sockets = 1;
    for (int client : master) {
        if (client == sock) continue;
        (void)send_pieces(client, {"\n]"});
        std::fprintf(stderr, "JSON_sender: close clinet: %d \n", close_socket(client));
    }
    master.clear();
    awaiting_request.clear();
    if (sock >= 0) {
        std::fprintf(stderr, "JSON_sender: close acceptor: %d \n\n", close_socket(sock));
        sock = -1;
    }
}

bool JSON_sender::wait_for_connection(int timeout_ms) const {
    return sock >= 0 && wait_all_readable({sock}, timeout_ms);
}

bool JSON_sender::wait_for_requests(int timeout_ms) const {
    std::vector<int> clients;
    std::copy_if(master.begin(), master.end(), std::back_inserter(clients), [this](int s) { return s != sock; });
    return wait_all_readable(clients, timeout_ms);
}
