#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "Peers.h"
#include "broker/CurlPP.h"
#include "broker/HttpHelperImpl.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

using tolq::qzc::HttpHelperImpl;
namespace capture = Zvf::cantlow::testing;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class HttpHelperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server.reset(new testpeers::Peer({"python3", testpeers::callServer(), "--port", "0", "--quiet"}, "PORT "));
    }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override {
        ASSERT_TRUE(server && server->ok()) << "call server did not start";
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_DEBUG);
        capture::startCapture();
    }
    void TearDown() override { capture::stopCapture(); }

    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(server->port()) + path;
    }

    // Waits until the transfer of a request on another thread has started.
    static bool waitForTransfer() {
        for (int i = 0; i < 500; ++i) {
            if (capture::captured("perform request")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static std::unique_ptr<testpeers::Peer> server;
};
std::unique_ptr<testpeers::Peer> HttpHelperTest::server;

TEST_F(HttpHelperTest, GetAnswersCarryStatusAndBody) {
    struct Case {
        const char* path;
        long status;
        const char* body;
    } cases[] = {
        {"/SEP1.cnf.xml", 200, nullptr},
        {"/status/404", 404, "status 404"},
        {"/status/500", 500, "status 500"},
        // The redirect's cookie goes with the redirected request...
        {"/redirect-cookie", 200, "cookie: session=abc123"},
        // ...but not with the next request.
        {"/needs-cookie", 200, "cookie: none"},
    };
    HttpHelperImpl helper;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string body = "old";
        long status = -1;
        EXPECT_EQ(0, helper.doGet(url(c.path), 20, {}, true, body, status, ""));
        EXPECT_EQ(c.status, status);
        if (c.body) { EXPECT_EQ(c.body, body); }
    }
    std::string body;
    long status = 0, redirects = -1;
    EXPECT_EQ(0, helper.doGet(url("/redirect-cookie"), 20, {}, true, 5, body, status, redirects, ""));
    EXPECT_EQ(1, redirects);
    EXPECT_TRUE(body.find("<deviceName>") == std::string::npos);
}

namespace {
// Peak resident memory of this process, in KiB.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Serves a 300 MiB body, announced (Content-Length) on /announced and unannounced
// (sent until the connection closes) on /unannounced.
const char* const kHugeBodyServer = R"(
import http.server, socketserver, sys
SIZE = 300 * 1024 * 1024
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200)
        if self.path == "/announced":
            self.send_header("Content-Length", str(SIZE))
        self.end_headers()
        block = b"x" * 65536
        try:
            for _ in range(SIZE // len(block)):
                self.wfile.write(block)
        except (BrokenPipeError, ConnectionResetError):
            pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(("127.0.0.1", 0), H)
print("PORT %d" % s.server_address[1], flush=True)
s.serve_forever()
)";
}  // namespace

// A body over the cap fails the fetch, and memory stays near the cap.
TEST_F(HttpHelperTest, HugeResponseBodyIsRefusedWithMemoryBounded) {
    testpeers::Peer huge({"python3", "-c", kHugeBodyServer}, "PORT ");
    ASSERT_TRUE(huge.ok());
    ASSERT_EQ(8u * 1024 * 1024, HttpHelperImpl::maxResponseBytes()) << "the default";
    const long before = peakResidentKiB();
    for (const char* path : {"/announced", "/unannounced"}) {
        SCOPED_TRACE(path);
        HttpHelperImpl helper;
        std::string body = "untouched";
        long status = 0;
        capture::startCapture();
        mrw::HttpResponse r = helper.doGet("http://127.0.0.1:" + std::to_string(huge.port()) + path, 20,
                                           mrw::HttpHeaderList(), true, body, status, "big");
        EXPECT_NE(mrw::HttpResponseEnum::eOk, r);
        EXPECT_EQ("untouched", body);
        EXPECT_TRUE(capture::captured("Response body over 8388608 bytes refused"));
    }
    EXPECT_LT(peakResidentKiB() - before, 64 * 1024) << "KiB more at the peak";

    // A smaller cap is a setting.
    HttpHelperImpl::setMaxResponseBytes(4);
    HttpHelperImpl helper;
    std::string body;
    long status = 0;
    EXPECT_NE(mrw::HttpResponseEnum::eOk,
              helper.doGet(url("/status/200"), 5, mrw::HttpHeaderList(), true, body, status, "small"));
    HttpHelperImpl::setMaxResponseBytes(HttpHelperImpl::kDefaultMaxResponseBytes);
    EXPECT_EQ(mrw::HttpResponseEnum::eOk,
              helper.doGet(url("/status/200"), 5, mrw::HttpHeaderList(), true, body, status, "small"));
}

TEST_F(HttpHelperTest, TransportFailuresMapToResults) {
    struct Case {
        const char* what;
        std::string url;
        int result;
    } cases[] = {
        {"unresolvable host", "http://no-such-host.invalid/x", 1},
        {"closed port", "http://127.0.0.1:" + std::to_string(testpeers::closedPort()) + "/x", 4},
        {"unsupported scheme", "gopherx://127.0.0.1/", 14},
    };
    HttpHelperImpl helper;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body = "untouched";
        long status = 7;
        EXPECT_EQ(c.result, helper.doGet(c.url, 20, {}, true, body, status, ""));
        EXPECT_EQ(0, status);
        EXPECT_EQ("untouched", body);
    }
}

TEST_F(HttpHelperTest, CurlCodesMapToLibraryResults) {
    const int table[][2] = {{0, 0},   {5, 2},   {6, 1},   {7, 4},   {28, 3}, {42, 13},
                            {68, 5},  {70, 6},  {35, 14}, {60, 14}, {71, 14}, {3, 14}};
    for (const auto& row : table) EXPECT_EQ(row[1], HttpHelperImpl::mapCurlCode(row[0])) << row[0];
}

TEST_F(HttpHelperTest, HeadersAndPostBody) {
    HttpHelperImpl helper;
    std::string body;
    long status = 0;
    ASSERT_EQ(0, helper.doGet(url("/echo"), 20, {{"X-One", "1"}, {"", "skipped"}, {"X-Two", "a b"}}, true, body,
                              status, ""));
    EXPECT_NE(std::string::npos, body.find("X-One: 1\n"));
    EXPECT_NE(std::string::npos, body.find("X-Two: a b\n"));
    EXPECT_EQ(std::string::npos, body.find("skipped"));

    // The body is sent as text: up to the first zero byte.
    ASSERT_EQ(0, helper.doPost(url("/echo"), 20, {{"Content-Type", "text/plain"}},
                               mrw::SafeBuffer(std::string("abc\0def", 7)), body, status, ""));
    EXPECT_EQ(200, status);
    EXPECT_EQ(0u, body.find("POST /echo"));
    EXPECT_EQ("abc", body.substr(body.size() - 3));
    EXPECT_EQ(std::string::npos, body.find("def"));

    std::string out = "keep";
    long st = 99;
    EXPECT_EQ(0, helper.doPut(url("/echo"), 20, {}, mrw::SafeBuffer(std::string("x")), out, st, ""));
    EXPECT_EQ(0, helper.doDelete(url("/echo"), 20, {}, out, st, ""));
    EXPECT_EQ(0, helper.doPatch(url("/echo"), 20, {}, mrw::SafeBuffer(std::string("x")), out, st, ""));
    EXPECT_EQ("keep", out);
    EXPECT_EQ(99, st);
    EXPECT_TRUE(capture::captured("doPut(" + url("/echo") + ") - Currently not supported!"));
}

TEST_F(HttpHelperTest, DebugOutputDropsCredentials) {
    HttpHelperImpl helper;
    std::string body;
    long status = 0;
    ASSERT_EQ(0, helper.doGet(url("/echo"), 20, {}, true, body, status, ""));
    int debugLines = 0;
    for (const auto& e : capture::capturedEntries())
        if (e.function == "curlDebugCallback") ++debugLines;
    EXPECT_EQ(0, debugLines) << "GET is not verbose";

    capture::startCapture();
    const std::string withUser =
        "http://bob:s3cret@127.0.0.1:" + std::to_string(server->port()) + "/echo";
    ASSERT_EQ(0, helper.doPost(withUser, 20, {}, mrw::SafeBuffer(std::string("x")), body, status, ""));
    EXPECT_NE(std::string::npos, body.find("Authorization: Basic"));  // it was sent
    bool sawConnection = false;
    for (const auto& e : capture::capturedEntries()) {
        if (e.function != "curlDebugCallback") continue;
        EXPECT_EQ(std::string::npos, e.text.find("with user '")) << e.text;
        EXPECT_EQ(std::string::npos, e.text.find("Authorization: ")) << e.text;
        if (e.text.find("Connected to") != std::string::npos) sawConnection = true;
    }
    EXPECT_TRUE(sawConnection);

    const struct {
        const char* text;
        bool dropped;
    } texts[] = {{"Server auth using Basic with user 'bob'\n", true},
                 {"Authorization: Bearer x", true},
                 {"<getDevices><user>ann</user>", true},
                 {"Cookie: iPlanetDirectoryPro: token", true},
                 {"Connected to host", false}};
    for (const auto& t : texts) EXPECT_EQ(t.dropped, tolq::qzc::carriesCredential(t.text)) << t.text;
}

TEST_F(HttpHelperTest, SecondRequestRefusedWhileOneRuns) {
    HttpHelperImpl helper;
    auto running = std::async(std::launch::async, [&] {
        std::string body;
        long status = 0, redirects = 0;
        int r = helper.doGet(url("/slow/1.5"), 20, {}, true, 0, body, status, redirects, "");
        return std::make_pair(r, body);
    });
    ASSERT_TRUE(waitForTransfer());
    std::string body = "untouched";
    long status = 5, redirects = 5;
    auto t0 = Clock::now();
    EXPECT_EQ(13, helper.doGet(url("/status/200"), 20, {}, true, 0, body, status, redirects, ""));
    EXPECT_EQ(13, helper.doPost(url("/echo"), 20, {}, mrw::SafeBuffer(std::string("x")), body, status, ""));
    EXPECT_LT(secondsSince(t0), 1.0);
    EXPECT_EQ("untouched", body);
    EXPECT_EQ(5, status);
    EXPECT_TRUE(capture::captured("cannot doGet while pending request to " + url("/status/200")));
    EXPECT_TRUE(capture::captured("cannot doPost while pending request to " + url("/echo")));
    auto first = running.get();
    EXPECT_EQ(0, first.first);
    EXPECT_EQ("slow", first.second);
}

TEST_F(HttpHelperTest, FirstGetMakesOthersWait) {
    HttpHelperImpl helper;
    auto running = std::async(std::launch::async, [&] {
        std::string body;
        long status = 0;
        return helper.doGet(url("/slow/1"), 20, {}, true, body, status, "");
    });
    ASSERT_TRUE(waitForTransfer());
    std::string body;
    long status = 0;
    EXPECT_EQ(0, helper.doGet(url("/status/200"), 20, {}, true, body, status, ""));
    EXPECT_EQ(200, status);
    EXPECT_EQ(0, running.get());
    EXPECT_FALSE(capture::captured("while pending request"));
}

TEST_F(HttpHelperTest, DestroyingTheHelperCancelsTheTransfer) {
    for (bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "GET");
        capture::startCapture();
        auto helper = std::make_unique<HttpHelperImpl>();
        HttpHelperImpl* raw = helper.get();
        std::string body = "untouched";
        long status = 0;
        auto running = std::async(std::launch::async, [&] {
            long redirects = 0;
            return post ? raw->doPost(url("/slow/30"), 20, {}, mrw::SafeBuffer(std::string("x")), body, status, "")
                        : raw->doGet(url("/slow/30"), 20, {}, true, 0, body, status, redirects, "");
        });
        ASSERT_TRUE(waitForTransfer());
        auto t0 = Clock::now();
        helper.reset();  // the request still runs on its own thread
        EXPECT_EQ(13, running.get());
        EXPECT_LT(secondsSince(t0), 5.0);
        EXPECT_EQ("untouched", body);
        EXPECT_TRUE(capture::captured("cancel pending request"));
        EXPECT_TRUE(capture::captured("curlProgressCallback returning -1"));
    }
}

TEST_F(HttpHelperTest, SlowAnswerTimesOut) {
    HttpHelperImpl helper;
    std::string body = "untouched";
    long status = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(3, helper.doGet(url("/slow/40"), 20, {}, true, body, status, ""));
    EXPECT_GE(secondsSince(t0), 19.0);
    EXPECT_EQ(0, status);
    EXPECT_EQ("untouched", body);
}

class HttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir.reset(new testpeers::TempDir());
        const std::string cmd = std::string("sh ") + MAKE_TEST_CA + " " + dir->path();
        ASSERT_EQ(0, std::system(cmd.c_str()));
        for (const char* name : {"good", "wrong", "self"}) {
            servers.emplace_back(new testpeers::Peer(
                {"openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-cert",
                 dir->path() + "/" + name + ".pem", "-key", dir->path() + "/" + name + ".key"},
                "ACCEPT 127.0.0.1:"));
        }
    }
    static void TearDownTestSuite() {
        servers.clear();
        dir.reset();
        HttpHelperImpl::setTrustedCaFile("");
    }
    static std::string url(int i) { return "https://127.0.0.1:" + std::to_string(servers[i]->port()) + "/"; }

    static std::unique_ptr<testpeers::TempDir> dir;
    static std::vector<std::unique_ptr<testpeers::Peer>> servers;
};
std::unique_ptr<testpeers::TempDir> HttpsTest::dir;
std::vector<std::unique_ptr<testpeers::Peer>> HttpsTest::servers;

TEST_F(HttpsTest, PeerCertificateIsChecked) {
    for (auto& s : servers) ASSERT_TRUE(s->ok());
    struct Case {
        const char* what;
        int server;
        bool trustCa;
        int result;
    } cases[] = {
        {"signed by the trusted CA", 0, true, 0},
        {"signed by an unknown CA", 0, false, 14},
        {"wrong name", 1, true, 14},
        {"self-signed", 2, true, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpHelperImpl::setTrustedCaFile(c.trustCa ? dir->path() + "/ca.pem" : dir->path() + "/self.pem");
        HttpHelperImpl helper;
        std::string body;
        long status = 0;
        EXPECT_EQ(c.result, helper.doGet(url(c.server), 20, {}, true, body, status, ""));
        if (c.result == 0) { EXPECT_EQ(200, status); }
        if (c.result != 0) {
            std::string postBody;
            EXPECT_EQ(c.result, helper.doPost(url(c.server), 20, {}, mrw::SafeBuffer(std::string("x")), postBody,
                                              status, ""));
        }
    }
}

}  // namespace
