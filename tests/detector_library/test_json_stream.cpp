// The process-wide JSON stream behind send_json_custom: read by curl and parsed as JSON, the first port kept,
// the sender destroyed by delete_json_sender, and no descriptor left behind by clients coming and going.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "detector_library/json_sender.h"
#include "quillax/stream.h"
#include "stream_client.h"

namespace {
namespace qxt_detector_library_test_json_stream {

using namespace stream_test;

// Drives the one JSON stream sender that the whole process shares, through send_json_custom,
// send_json and delete_json_sender. The tests send a first text to bring the sender up, connect a
// client, wait until the connection is pending and then send the texts that client should receive.
// Deleting the sender ends the response, so a client can then be read to its end. As the sender
// and its bind address outlive a test, the fixture clears both around each one.
class JsonStream : public testing::Test {
protected:
    void SetUp() override {
        // The sender goes first, so that the one a test creates starts after the loopback address
        // is set.
        delete_json_sender();
        set_json_stream_bind_address("127.0.0.1");
    }
    void TearDown() override {
        delete_json_sender();
        set_json_stream_bind_address(nullptr);
    }
};

// A file that can't be opened gives an empty string, which then shows up as a failed comparison.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started; its exit status is dropped.
std::string run(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

TEST_F(JsonStream, CurlReadsAnArrayThatJsonParses) {
    if (std::system("command -v curl >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "curl or python3 missing (scripts/setup.sh installs them)";
    const int port = free_loopback_port();
    // Names of this process's own: two runs of the suite at once must not read each other's response.
    const std::string dir = testing::TempDir() + "qx_" + std::to_string(getpid()) + "_";
    const std::string hdr = dir + "json_stream_hdr", body = dir + "json_stream_body";
    // Creates the sender so that curl has a port to connect to. No client is there yet, so this
    // text is missing from the expected body.
    send_json_custom("{\"t\":0}", port, 400000);
    ASSERT_NE(json_stream_sender(), nullptr);
    const std::string curl = "curl -sN --http1.0 --max-time 5 -D " + hdr + " http://127.0.0.1:" +
                             std::to_string(port) + "/ > " + body;
    FILE *reader = popen(curl.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    // popen returns before curl has connected; without this wait the next text could go out with
    // no client to take it.
    ASSERT_TRUE(json_stream_sender()->wait_for_connection(wait_ms));
    send_json_custom("{\"a\":1}", port, 400000);
    // A client gets further texts only once its request can be read, so sending at once could lose
    // the second one.
    ASSERT_TRUE(json_stream_sender()->wait_for_requests(wait_ms));
    send_json_custom("{\"b\":2}", port, 400000);
    // Must precede pclose, which waits for curl to exit: curl reads until the response ends, or
    // its five seconds run out.
    delete_json_sender();
    pclose(reader);
    EXPECT_EQ(read_file(body), "[\n{\"a\":1}, \n{\"b\":2}\n]");
    const std::string header = read_file(hdr);
    EXPECT_EQ(header.rfind("HTTP/1.0 200 OK", 0), 0u) << header;
    EXPECT_NE(header.find("Content-Type: application/json"), std::string::npos) << header;
    // Parsing fails without the closing bracket, leaving the output empty instead of "2".
    EXPECT_EQ(run("python3 -c 'import json,sys; print(len(json.load(sys.stdin)))' < " + body), "2\n");
    std::remove(hdr.c_str());
    std::remove(body.c_str());
}

TEST_F(JsonStream, LaterCallsKeepTheFirstPort) {
    const int first = free_loopback_port();
    send_json_custom("0", first, 1000);
    const int other = free_loopback_port();
    ASSERT_NE(other, first);
    int client = connect_client(first, true);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(json_stream_sender()->wait_for_connection(wait_ms));
    // Names the other port, yet the text reaches the client on the first one.
    send_json_custom("1", other, 1000);
    EXPECT_EQ(connect_client(other, true), -1);  // nothing listens there
    delete_json_sender();
    EXPECT_EQ(body_of(read_to_end(client)), "[\n1\n]");
}

TEST_F(JsonStream, DeleteClosesTheSenderSoThatTheNextOneCanListen) {
    const int port = free_loopback_port();
    send_json_custom("0", port, 1000);
    int client = connect_client(port, true);
    ASSERT_TRUE(json_stream_sender()->wait_for_connection(wait_ms));
    send_json_custom("1", port, 1000);
    delete_json_sender();
    EXPECT_EQ(json_stream_sender(), nullptr);
    EXPECT_EQ(body_of(read_to_end(client)), "[\n1\n]");
    send_json_custom("2", port, 1000);
    ASSERT_NE(json_stream_sender(), nullptr);
    EXPECT_TRUE(json_stream_sender()->listening());
    send_json_custom(nullptr, port, 1000);  // a null text is no crash
}

TEST_F(JsonStream, SendJsonStreamsOneFramesDetections) {
    const int port = free_loopback_port();
    // Class 0 has probability 0 and class 1 has 0.75, so only "dog" may appear in the output.
    float prob[2] = {0.0f, 0.75f};
    detection d{};
    d.bbox = box{0.5f, 0.25f, 0.125f, 0.5f};
    d.classes = 2;
    d.prob = prob;
    char cat[] = "cat", dog[] = "dog";
    char *names[] = {cat, dog};
    // Brings up the listener beforehand, so that the client is already waiting when send_json
    // writes its frame.
    send_json_custom("{}", port, 1000);
    int client = connect_client(port, true);
    ASSERT_TRUE(json_stream_sender()->wait_for_connection(wait_ms));
    testing::internal::CaptureStdout();
    send_json(&d, 1, 2, names, 7, port, 1000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " JSON-stream sent. \n");
    delete_json_sender();
    const std::string body = body_of(read_to_end(client));
    EXPECT_EQ(body.rfind("[\n{\n \"frame_id\":7, \n", 0), 0u) << body;
    EXPECT_NE(body.find("\"class_id\":1, \"name\":\"dog\""), std::string::npos) << body;
    EXPECT_EQ(body.find("\"cat\""), std::string::npos) << body;
    EXPECT_EQ(body.substr(body.size() - 2), "\n]");
}

TEST_F(JsonStream, ClientsComingAndGoingLeaveNoDescriptorOpen) {
    const int before = open_descriptor_count();
    const int port = free_loopback_port();
    send_json_custom("{\"frame\":0}", port, 1000);
    // The fixed seed repeats the same joins and departures on every run.
    std::mt19937 rng(18);
    std::vector<int> clients;
    for (int step = 1; step <= 200; ++step) {
        // An empty list forces a join, which also keeps the modulo below from dividing by zero.
        if (clients.empty() || rng() % 2) {
            int c = connect_client(port, rng() % 2);
            ASSERT_GE(c, 0);
            clients.push_back(c);
        } else {
            std::size_t k = rng() % clients.size();
            close(clients[k]);
            clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(k));
        }
        send_json_custom(("{\"frame\":" + std::to_string(step) + "}").c_str(), port, 1000);
    }
    // The count includes the listener as well as the clients.
    EXPECT_LE(json_stream_sender()->tracked_sockets(), JSON_sender::max_sockets);
    // The test's own ends count as open descriptors too, so they are closed before the comparison.
    for (int c : clients) close(c);
    delete_json_sender();
    EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace qxt_detector_library_test_json_stream
}  // namespace
