// Fuzz target: the JSON stream server from its clients' side. The input is a script of client actions on a fresh
// loopback server: connecting, sending request bytes (whole, in pieces, or never), closing early, shutting down
// one direction, reading or not, waiting past the time-out, and the server's writes between them. Every
// descriptor must be closed once the server is gone, and the server never tracks more sockets than its table.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "detector_library/json_sender.h"
#include "fuzz_support.h"

namespace {

constexpr int kTimeoutUs = 2000;  // the clients' time to complete a request
constexpr std::size_t kMaxClients = 8;
constexpr int kMaxWaits = 4;  // waits per input, so that an input stays fast

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A port nothing listens on now, chosen by the kernel.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Connects without waiting: clients closed before the server accepted them still fill its backlog, and a connect
// to a full backlog would wait for the kernel's retries.
int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (s >= 0 && (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 || errno == EINPROGRESS)) return s;
    if (s >= 0) close(s);
    return -1;
}

void drain(int s) {
    char buf[4096];
    while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// The script: each action is one byte (its low 3 bits the action, the rest the client it concerns), some followed
// by a length byte and that many bytes of data.
struct script {
    const std::uint8_t *at, *end;
    bool more() const { return at < end; }
    std::uint8_t next() { return at < end ? *at++ : 0; }
};

void run_script(script in, int port) {
    JSON_sender sender(port, kTimeoutUs, htonl(INADDR_LOOPBACK));
    if (!sender.listening()) return;
    std::vector<int> clients;
    int frame = 0, waits = 0;
    while (in.more()) {
        const std::uint8_t op = in.next();
        const std::size_t who = clients.empty() ? 0 : (op >> 3) % clients.size();
        switch (op & 7) {
        case 0:  // a client connects; the server accepts it when it next writes
            if (clients.size() < kMaxClients) {
                const int c = connect_to(port);
                if (c >= 0) clients.push_back(c);
            }
            break;
        case 1: {  // a client sends request bytes (a piece, a whole request, or anything)
            const std::size_t n = in.next();
            std::string bytes;
            while (bytes.size() < n && in.more()) bytes.push_back(static_cast<char>(in.next()));
            if (!clients.empty()) (void)send(clients[who], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            break;
        }
        case 2:  // a client closes early
            if (!clients.empty()) {
                close(clients[who]);
                clients.erase(clients.begin() + static_cast<long>(who));
            }
            break;
        case 3:  // a client stops sending
            if (!clients.empty()) shutdown(clients[who], SHUT_WR);
            break;
        case 4:  // a client reads what it has
            if (!clients.empty()) drain(clients[who]);
            break;
        case 5:  // time passes beyond the clients' time-out
            if (waits++ < kMaxWaits) usleep(kTimeoutUs + 500);
            break;
        default: {  // the server writes a frame
            const std::string text = "{\"frame\":" + std::to_string(frame++) + "}";
            sender.write(text.c_str());
            break;
        }
        }
        if (sender.tracked_sockets() > JSON_sender::max_sockets) std::abort();
    }
    sender.close_all();
    for (int c : clients) close(c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qxfuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const int port = free_port();
    if (size > 4096 || port < 0) return 0;
    const int before = open_descriptors();
    qxfuzz::run([&] { run_script(script{data, data + size}, port); });
    if (open_descriptors() != before) {
        std::fprintf(stderr, "==qxfuzz== the stream server left %d descriptors open\n", open_descriptors() - before);
        std::abort();
    }
    return 0;
}
