// The JSON stream server with loopback clients: what each kind of client receives, dropping clients that
// vanish or stop reading, the client limit, and closing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "detector_library/json_sender.h"
#include "stream_client.h"

namespace {
namespace qxt_detector_library_test_json_sender {

using namespace stream_test;

// The default time-out leaves silent clients in place for the whole of a test that is not about them.
std::unique_ptr<JSON_sender> loopback_sender(int port, int timeout = wait_ms * 1000) {
    return std::make_unique<JSON_sender>(port, timeout, htonl(INADDR_LOOPBACK));
}

struct ClientCase {
    const char *name;
    bool sends_request;
    bool joins_after_first_text;
    const char *body;
};

class ClientKinds : public testing::TestWithParam<ClientCase> {};

TEST_P(ClientKinds, ReceiveTheTextsOfTheirTimeAndTheClosingBracket) {
    const ClientCase &c = GetParam();
    const int port = free_loopback_port();
    auto sender = loopback_sender(port);
    ASSERT_TRUE(sender->listening());
    int client = -1;
    auto join = [&] {
        client = connect_client(port, c.sends_request);
        ASSERT_GE(client, 0);
        ASSERT_TRUE(sender->wait_for_connection(wait_ms));
    };
    if (!c.joins_after_first_text) join();
    EXPECT_TRUE(sender->write("{\"a\":1}"));
    if (c.joins_after_first_text) join();
    if (c.sends_request) {
        ASSERT_TRUE(sender->wait_for_requests(wait_ms));
    }
    EXPECT_TRUE(sender->write("{\"b\":2}"));
    EXPECT_EQ(sender->tracked_sockets(), 2u);
    sender->close_all();
    EXPECT_FALSE(sender->listening());
    EXPECT_EQ(body_of(read_to_end(client)), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    JsonSender, ClientKinds,
    testing::Values(ClientCase{"Reading", true, false, "[\n{\"a\":1}, \n{\"b\":2}\n]"},
                    ClientCase{"JoiningBetweenTexts", true, true, "[\n{\"b\":2}\n]"},
                    // Never readable, so it gets the text it was accepted with and then the end.
                    ClientCase{"Silent", false, false, "[\n{\"a\":1}\n]"}),
    [](const testing::TestParamInfo<ClientCase> &i) { return std::string(i.param.name); });

TEST(JsonSender, ResponseHeaderIsHttp10Json) {
    const int port = free_loopback_port();
    auto sender = loopback_sender(port);
    int client = connect_client(port, true);
    ASSERT_TRUE(sender->wait_for_connection(wait_ms));
    sender->write("{}");
    sender.reset();
    const std::string response = read_to_end(client);
    EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(response.find("\r\nContent-Type: application/json\r\n\r\n[\n{}\n]"), std::string::npos);
    EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST(JsonSender, NullTextSendsNothing) {
    const int port = free_loopback_port();
    auto sender = loopback_sender(port);
    int client = connect_client(port, true);
    ASSERT_TRUE(sender->wait_for_connection(wait_ms));
    EXPECT_TRUE(sender->write(nullptr));  // does not accept either: there is nothing to start the client with
    EXPECT_EQ(sender->tracked_sockets(), 1u);
    sender->write("1");
    ASSERT_TRUE(sender->wait_for_requests(wait_ms));
    EXPECT_TRUE(sender->write(nullptr));
    sender->write("2");
    sender.reset();
    EXPECT_EQ(body_of(read_to_end(client)), "[\n1, \n2\n]");
}

TEST(JsonSender, ClosedClientIsDroppedAndTheOthersGoOn) {
    const int port = free_loopback_port();
    auto sender = loopback_sender(port);
    int clients[2];
    for (int &c : clients) {
        c = connect_client(port, true);
        ASSERT_GE(c, 0);
        ASSERT_TRUE(sender->wait_for_connection(wait_ms));
        sender->write("0");
    }
    const int leaving = clients[0], staying = clients[1];
    ASSERT_EQ(sender->tracked_sockets(), 3u);
    close(leaving);  // with the response unread: the peer resets the connection
    testing::internal::CaptureStderr();
    int writes = 0;
    for (; writes < 50 && sender->tracked_sockets() == 3; ++writes) {
        ASSERT_TRUE(sender->wait_for_requests(wait_ms));
        sender->write("1");
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sender->tracked_sockets(), 2u);
    EXPECT_NE(log.find("JSON_sender: kill client "), std::string::npos) << log;
    sender.reset();
    std::string body = body_of(read_to_end(staying));
    std::string expected = "[\n0";
    for (int i = 0; i < writes; ++i) expected += ", \n1";
    EXPECT_EQ(body, expected + "\n]");
}

TEST(JsonSender, ClientsBeyondTheTableGetACompleteArrayAndAreClosed) {
    const int before = open_descriptor_count();
    const int port = free_loopback_port();
    auto sender = loopback_sender(port);
    std::vector<int> clients;
    for (std::size_t i = 1; i < JSON_sender::max_sockets; ++i) {
        clients.push_back(connect_client(port, false));
        ASSERT_GE(clients.back(), 0);
        ASSERT_TRUE(sender->wait_for_connection(wait_ms));
        sender->write("{\"n\":1}");
    }
    EXPECT_EQ(sender->tracked_sockets(), JSON_sender::max_sockets);
    int extra = connect_client(port, true);
    ASSERT_TRUE(sender->wait_for_connection(wait_ms));
    sender->write("{\"n\":64}");
    EXPECT_EQ(sender->tracked_sockets(), JSON_sender::max_sockets);
    // The sender is still running: the end of this response comes from closing the one client.
    EXPECT_EQ(body_of(read_to_end(extra)), "[\n{\"n\":64}\n]");
    sender.reset();
    EXPECT_EQ(body_of(read_to_end(clients.back())), "[\n{\"n\":1}\n]");
    clients.pop_back();
    for (int c : clients) close(c);
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST(JsonSender, ReaderThatStopsReadingIsDroppedNotWaitedFor) {
    const int port = free_loopback_port();
    // Time-out 0 would mean "wait for ever" on a blocking socket: the sends must not block at all.
    auto sender = loopback_sender(port, 0);
    int stalled = connect_client(port, true, 4096);
    ASSERT_TRUE(sender->wait_for_connection(wait_ms));
    sender->write("{}");
    ASSERT_EQ(sender->tracked_sockets(), 2u);
    // Texts that fit the buffers one by one, until the buffers of both ends are full.
    const std::string text = "\"" + std::string(1 << 15, 'x') + "\"";
    int writes = 0;
    for (; writes < 2048 && sender->tracked_sockets() == 2; ++writes) {
        ASSERT_TRUE(sender->wait_for_requests(wait_ms));
        sender->write(text.c_str());
    }
    EXPECT_GT(writes, 1);
    EXPECT_EQ(sender->tracked_sockets(), 1u);
    close(stalled);
}

// A client that has not completed its request (up to its blank line) within the time-out is dropped, one that
// has is kept past it.
TEST(JsonSender, ClientsWithoutACompleteRequestAreDroppedAtTheirDeadline) {
    const struct {
        const char *name;
        std::string_view sends;
        bool kept;
        const char *body;
    } cases[] = {
        {"request", request, true, "[\n{\"a\":1}, \n{\"b\":2}\n]"},
        {"request with bare line ends", "GET / HTTP/1.0\n\n", true, "[\n{\"a\":1}, \n{\"b\":2}\n]"},
        {"partial request", "GET / HTTP/1.0\r\n", false, "[\n{\"a\":1}"},
        {"nothing", "", false, "[\n{\"a\":1}"},
    };
    for (const auto &c : cases) {
        const int port = free_loopback_port();
        auto sender = loopback_sender(port, 100000);
        const int client = connect_client(port, false);
        ASSERT_GE(client, 0);
        if (!c.sends.empty()) (void)send(client, c.sends.data(), c.sends.size(), MSG_NOSIGNAL);
        ASSERT_TRUE(sender->wait_for_connection(wait_ms));
        sender->write("{\"a\":1}");
        usleep(300000);
        sender->write("{\"b\":2}");
        EXPECT_EQ(sender->tracked_sockets(), c.kept ? 2u : 1u) << c.name;
        sender->close_all();
        EXPECT_EQ(body_of(read_to_end(client)), c.body) << c.name;
    }
}

// Clients that connect and say nothing hold every slot only until their time-out: a later client is then
// tracked and receives its texts, and every descriptor is closed.
TEST(JsonSender, IdleClientsFreeTheirSlotsForLaterOnes) {
    const int before = open_descriptor_count();
    const int port = free_loopback_port();
    // Accepted one by one (the listener's backlog is short); the time-out outlasts the connecting.
    auto sender = loopback_sender(port, 2000000);
    std::vector<int> idle;
    for (std::size_t i = 1; i < JSON_sender::max_sockets; ++i) {
        idle.push_back(connect_client(port, false));
        ASSERT_GE(idle.back(), 0);
        ASSERT_TRUE(sender->wait_for_connection(wait_ms));
        sender->write("{\"idle\":1}");
    }
    ASSERT_EQ(sender->tracked_sockets(), JSON_sender::max_sockets);
    usleep(2500000);
    const int later = connect_client(port, true);
    ASSERT_GE(later, 0);
    ASSERT_TRUE(sender->wait_for_connection(wait_ms));
    sender->write("{\"n\":1}");
    EXPECT_EQ(sender->tracked_sockets(), 2u);
    ASSERT_TRUE(sender->wait_for_requests(wait_ms));
    sender->write("{\"n\":2}");
    for (int client : idle) EXPECT_EQ(body_of(read_to_end(client)), "[\n{\"idle\":1}");
    sender.reset();
    EXPECT_EQ(body_of(read_to_end(later)), "[\n{\"n\":1}, \n{\"n\":2}\n]");
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST(JsonSender, PortIsFreeAgainAfterTheSenderIsGone) {
    const int before = open_descriptor_count();
    const int port = free_loopback_port();
    auto first = loopback_sender(port);
    ASSERT_TRUE(first->listening());
    int client = connect_client(port, true);
    ASSERT_TRUE(first->wait_for_connection(wait_ms));
    first->write("1");
    first.reset();
    close(client);
    auto second = loopback_sender(port);
    EXPECT_TRUE(second->listening());
    second.reset();
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST(JsonSender, WithoutPortOrListenerNothingHappens) {
    JSON_sender idle(0, 1000);
    EXPECT_FALSE(idle.listening());
    EXPECT_TRUE(idle.write("{}"));
    idle.close_all();
    idle.close_all();  // idempotent
    EXPECT_EQ(idle.tracked_sockets(), 0u);
}

}  // namespace qxt_detector_library_test_json_sender
}  // namespace
