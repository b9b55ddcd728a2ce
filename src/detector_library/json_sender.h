// The JSON stream server: a polled TCP server that sends every client one endless HTTP/1.0 response holding a
// JSON array, one text per write. Nothing happens between writes; a write never waits for a client.
//
// Ownership: a JSON_sender owns its listening socket and every client it tracks, and closes each exactly once
// (when a send to it falls short, when it has not completed its request within the time-out, in close_all, or in
// the destructor). Sends use MSG_NOSIGNAL and clients are non-blocking, so a vanished or stalled client is dropped
// instead of raising SIGPIPE or blocking the caller, and one that connects and says nothing frees its slot.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "quillax/network.h"

class JSON_sender {
public:
    // At most this many sockets are tracked, the listening one included.
    static constexpr std::size_t max_sockets = 64;

    // port 0: no listener (every write sends nothing). timeout: the time in microseconds a client has, from being
    // accepted, to complete its request (up to its blank line); 0 or less: no limit. bind_address: the IPv4
    // address to listen on, in network byte order.
    JSON_sender(int port, int timeout, in_addr_t bind_address = htonl(INADDR_ANY));
    ~JSON_sender();
    JSON_sender(const JSON_sender &) = delete;
    JSON_sender &operator=(const JSON_sender &) = delete;

    // Listens on the port (replacing a listener it already has); false, with a message, when it cannot.
    bool open(int port);
    // Closes the listening socket; the clients stay. Returns false.
    bool close();
    // Drops the clients whose time to request has run out; sends ", \n" and the text to every client that polls
    // readable, then accepts the waiting clients and sends
    // each the response header, "[\n" and the text. False only when accepting failed for another reason than
    // "no client waiting". A null text sends nothing.
    bool write(const char *text);
    // Sends "\n]" to every client (best effort) and closes them and the listener. Idempotent.
    void close_all();

    // Sockets tracked, the listener included.
    std::size_t tracked_sockets() const { return master.size(); }
    bool listening() const { return sock >= 0; }
    // For callers that must order their writes with their clients: waits at most timeout_ms for a connection to
    // be waiting on the listener, respectively for every tracked client to poll readable.
    bool wait_for_connection(int timeout_ms) const;
    bool wait_for_requests(int timeout_ms) const;

private:
    bool accept_clients(const char *text);
    void kill_client(int client);
    void drop_idle_clients();

    using clock = std::chrono::steady_clock;

    int sock = -1;            // the listening socket, -1 when there is none
    std::vector<int> master;  // the listening socket first, then every tracked client
    int timeout;              // microseconds
    // Clients whose request is not complete yet, with the moment they are dropped (none without a time-out).
    std::unordered_map<int, clock::time_point> awaiting_request;
    int close_all_sockets = 0;
    in_addr_t bind_address;
};

// Shuts the socket down for sending, drains what the peer sent (one read, never waiting), shuts it down for
// receiving and closes it; prints the two shutdown results on standard error and returns the close result.
int close_socket(int s);

// ---- the process-wide sender behind send_json_custom ----

// The address later process-wide senders listen on ("0.0.0.0", the default, is every local address); for
// callers that keep the stream on one interface, such as the loopback.
void set_json_stream_bind_address(const char *ipv4);
// The process-wide sender, or null. The pointer is valid until delete_json_sender; use it from the thread that
// sends (it is not guarded).
JSON_sender *json_stream_sender();
// Sends the JSON text of one frame's detections through send_json_custom.
void send_json(detection *dets, int nboxes, int classes, char **names, long long frame_id, int port, int timeout);
