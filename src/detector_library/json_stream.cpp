// The process-wide JSON stream: one sender created by the first send_json_custom, guarded by one mutex, and
// destroyed by delete_json_sender or when the library unloads (its clients then receive the closing bracket).
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "detector_library/json_sender.h"
#include "quillax/detect.h"
#include "quillax/stream.h"

namespace {

struct StreamSlot {
    std::mutex mutex;
    std::unique_ptr<JSON_sender> sender;
    in_addr_t bind_address = htonl(INADDR_ANY);
};

// Built on first use so that no other static object's start-up can reach it unconstructed; destroyed at exit.
StreamSlot &stream_slot() {
    static StreamSlot slot;
    return slot;
}

}  // namespace

void set_json_stream_bind_address(const char *ipv4) {
    in_addr parsed{};
    StreamSlot &slot = stream_slot();
    std::lock_guard lock(slot.mutex);
    slot.bind_address = (ipv4 && inet_pton(AF_INET, ipv4, &parsed) == 1) ? parsed.s_addr : htonl(INADDR_ANY);
}

JSON_sender *json_stream_sender() {
    StreamSlot &slot = stream_slot();
    std::lock_guard lock(slot.mutex);
    return slot.sender.get();
}

extern "C" void send_json_custom(const char *send_buf, int port, int timeout) {
    try {
        StreamSlot &slot = stream_slot();
        std::lock_guard lock(slot.mutex);
        if (!slot.sender) slot.sender = std::make_unique<JSON_sender>(port, timeout, slot.bind_address);
        slot.sender->write(send_buf);
    } catch (...) {
        std::fprintf(stderr, " Error in send_json_custom() function \n");
    }
}

extern "C" void delete_json_sender(void) {
    try {
        StreamSlot &slot = stream_slot();
        std::lock_guard lock(slot.mutex);
        // Destroyed here, not merely forgotten: its clients get the closing bracket and the port is free again.
        slot.sender.reset();
    } catch (...) {
        std::fprintf(stderr, " Error in delete_json_sender() function \n");
    }
}

void send_json(detection *dets, int nboxes, int classes, char **names, long long frame_id, int port, int timeout) {
    try {
        char *text = detection_to_json(dets, nboxes, classes, names, frame_id, nullptr);
        if (!text) return;
        send_json_custom(text, port, timeout);
        std::printf(" JSON-stream sent. \n");
        std::free(text);
    } catch (...) {
        std::fprintf(stderr, " Error in send_json() function \n");
    }
}
