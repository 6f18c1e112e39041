// HTTPFSM and get() on the running runtime with the socket handler, against a
// Python server of the test's own and openssl s_server -WWW, both on loopback
// in the test's network namespace. curl fetches the same URLs for comparison.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "FsmResourceCheck.h"
#include "FsmTestSupport.h"
#include "HoldingResolver.h"
#include "TestPki.h"
#include "cfg/applstrt.h"
#include "httpclient/httpfsm.h"
#include "httpclient/httpproof.h"
#include "httpclient/httpresponse.h"
#include "httpint.h"
#include "sockhandler/socklib.h"

namespace {

// Goes to the Python server on its command line and to the client through testSettings; the
// ServerProof test needs the same key on both sides.
const char kServerKey[] = "test-server-key-18";

// Letters from a to z, round and round, so that a lost or doubled byte shows in a comparison: n =
// 28 gives the alphabet followed by "ab". Letter i depends on i alone, so a shorter body is the
// beginning of a longer one. The servers are expected to build their bodies by the same rule.
std::string bodyOf(size_t n) {
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
    return s;
}

// Gives an empty string when the file cannot be opened, so the stats file may be polled before the
// server has written it.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The URL stands in single quotes in a shell command, so it must not hold one itself; extra goes
// in unquoted because it may carry several options. The exit status is not looked at: a curl that
// fails shows up as output that differs from the expected body.
std::string curl(const std::string& url, const std::string& extra = "") {
    std::string cmd = "curl -s --http1.1 " + extra + " '" + url + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return "<curl failed>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// What one request gave, filled on the loop thread.
struct Result {
    // Guards the fields below while a request runs, as the loop thread writes them and the test
    // thread waits. Once wait() has returned true the tests read them without the lock, which
    // relies on the result being the last callback of a request.
    std::mutex lock;
    std::condition_variable cond;
    bool done = false;
    // Neither a status nor an error code, so a comparison cannot pass before a result has come.
    int code = -1;
    std::string text, body, contentType;
    std::vector<std::string> events;

    static void onResult(void* user, int, int code, const char* text) {
        auto* r = static_cast<Result*>(user);
        std::lock_guard<std::mutex> guard(r->lock);
        r->code = code;
        r->text = text ? text : "";
        r->events.push_back("result");
        r->done = true;
        // Notified with the lock still held: the waiting test cannot return from wait(), and so
        // cannot drop the Result, while cond is in use here.
        r->cond.notify_all();
    }
    static void onData(void* user, int, const char* type, const char* data, int length) {
        auto* r = static_cast<Result*>(user);
        std::lock_guard<std::mutex> guard(r->lock);
        r->contentType = type ? type : "";
        // Assigned and not appended, because the whole body is expected in one call. A second call
        // would replace the first and also leave a second "data" event for the tests that compare
        // events.
        r->body.assign(data, size_t(length));
        r->events.push_back("data");
    }
    static void onSaved(void* user, int, const char*) {
        auto* r = static_cast<Result*>(user);
        std::lock_guard<std::mutex> guard(r->lock);
        // Only the event is kept; its place before "data" and "result" is what the download test
        // checks.
        r->events.push_back("saved");
    }
    bool finished() {
        std::lock_guard<std::mutex> guard(lock);
        return done;
    }
    // Returns false when the time is up, so a request that hangs fails its test instead of
    // blocking the run. The predicate covers a result that came before the call as well as a
    // spurious wake-up.
    bool wait(int seconds = 30) {
        std::unique_lock<std::mutex> guard(lock);
        return cond.wait_for(guard, std::chrono::seconds(seconds), [&] { return done; });
    }
};

// A request to HTTPFSM from the requester species (in the connection
// handler's place), zeroed but for its type and session.
MsgBuf* newRequest(int32_t type, int32_t sessionId, HTTP_REQUEST** out = nullptr) {
    MsgBuf* buf = sys_getBufFor({SPEC_HTTPFSM_ID, 0}, sizeof(HTTP_REQUEST));
    auto* req = static_cast<HTTP_REQUEST*>(fsm_msgData(buf));
    // Callbacks, body pointer and TLS block have to read as absent unless the test sets them,
    // whatever the buffer held before.
    memset(req, 0, sizeof *req);
    req->type = type;
    req->sessionId = sessionId;
    if (out) *out = req;
    return buf;
}

// Sent in the name of SPEC_connhandler, instance 0, where the fixture has put the test species;
// answers therefore end up in fsmtest::onMessage. The TLS tests pass HTTPS_Request as the signal,
// and their answers come as HTTPS_Request_Resp.
bool postRequest(MsgBuf* buf, uint32_t signal = HTTP_Request) {
    return sys_postMsg(sys_getGlobData(), signal, SPEC_HTTPFSM_ID, 0, SPEC_connhandler, 0, buf);
}

// Gives each test a temporary directory, a Python server and a started client. A test that needs
// other settings, the manual clock or another species descriptor calls stop() and then start()
// itself, since SetUp has already started the client with testSettings.
class HttpFsmTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/httpfsm-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        stats_ = dir_ + "/stats";
        peer_ =
            std::make_unique<testpki::Child>(std::vector<std::string>{"python3", HTTP_PEER_SCRIPT, stats_, kServerKey});
        ASSERT_TRUE(peer_->waitFor("READY")) << peer_->output();
        // The server prints READY and its port; 6 skips the word and the one character behind it,
        // and atoi stops at the line end.
        port_ = atoi(peer_->output().substr(peer_->output().find("READY") + 6).c_str());
        ASSERT_GT(port_, 0);
        start(testSettings());
    }
    void TearDown() override {
        // Comes first: once the runtime is down, no callback can write into a Result or call
        // onMessage while these are being dropped.
        stop();
        fsmtest::onMessage = nullptr;
        results_.clear();
        testpki::sh("rm -rf " + dir_);
    }
    // With the manual clock the runtime's timers wait for advanceTo().
    void start(const HttpClientSettings& settings, bool manualClock = false,
               const SPEC_DESC* httpfsm = &httpfsm_specDesc) {
        // Settings, clock mode and species rows are all in place before start_zul_icemodule runs,
        // and stop() puts them back after the module has ended.
        httpfsm_setSettings(settings);
        rows_[0] = fsmtest::kTestSpecies[0];  // a requester of the test's own, in the connection handler's place
        rows_[1] = {FSM_ID(FSMMOD_SOCKHANDLER, 0), &sockhandler_specDesc, 1, fsmtest::kTestSpecies[2].inst};
        rows_[2] = {SPEC_HTTPFSM_ID, httpfsm, 1, fsmtest::kTestSpecies[2].inst};
        // Closes the table, with no species id and no descriptor.
        rows_[3] = {FSM_NO_ID, nullptr, -1, nullptr};
        manualClock_ = manualClock;
        if (manualClock) sys_useManualClock(true);
        // Counted from before the start: whatever the runtime's life left behind fails.
        resources_.begin();
        fsmcfg_setSpeciesConfig(rows_);
        // When this assertion fails it leaves start() with running_ still false, so a later stop()
        // does not try to end a module that never came up.
        ASSERT_EQ(start_zul_icemodule(), 0);
        running_ = true;
    }
    void stop() {
        // Lets a test stop the client in its body and TearDown call stop() again.
        if (!running_) return;
        stop_zul_icemodule();
        fsmcfg_setSpeciesConfig(nullptr);
        running_ = false;
        // Ends the count begun in start(). It comes after the module has stopped and its rows are
        // gone, because what a running client holds would otherwise be taken for left behind.
        resources_.end();
        if (manualClock_) sys_useManualClock(false);
        manualClock_ = false;
        // The settings outlive the runtime, so the next start must not inherit those of this test.
        httpfsm_setSettings(httpfsm_defaultSettings());
    }
    HttpClientSettings testSettings() const {
        HttpClientSettings settings = httpfsm_defaultSettings();
        settings.serverProofKey = kServerKey;
        return settings;
    }
    // Moves the manual clock to `ms`, each timer due on the way handled before the next fires.
    void advanceTo(uint64_t ms) {
        // ms is a point in time and not a step. Work already queued is handled first, so that a
        // timer it sets exists before the clock moves. Timers then fire one at a time, and the
        // sync after each lets a handler set a follow-up that is itself due before ms.
        ASSERT_TRUE(fsmtest::syncLoop());
        while (sys_manualClockFireNext(ms)) ASSERT_TRUE(fsmtest::syncLoop());
    }
    // Waits until the server has written `word` at least n times.
    bool waitStat(const std::string& word, int n) {
        // 6000 rounds of 5 ms make at least 30 seconds. This is real time even with the manual
        // clock, because the server is a process of its own.
        for (int i = 0; i < 6000; ++i) {
            if (statCount(word) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    Result* fetch(const std::string& u, const char* user = nullptr, const char* password = nullptr, bool proof = false,
                  const char* file = nullptr, bool checkName = false, const char* tlsName = nullptr) {
        // The fixture owns the Result until TearDown has stopped the client, so a request still
        // pending at the end of a test writes into live memory. The unique_ptr keeps the address
        // given to get() valid while the vector grows.
        results_.push_back(std::make_unique<Result>());
        Result* r = results_.back().get();
        int id = get(u.c_str(), user, password, nullptr, proof, checkName, tlsName, file ? Result::onSaved : nullptr,
                     nullptr, Result::onResult, Result::onData, r, file);
        // The id only says that the request was taken. A malformed URL gets one too, and its
        // failure arrives later through onResult.
        EXPECT_GT(id, 0);
        return r;
    }
    int statCount(const std::string& word) {
        std::istringstream in(readFile(stats_));
        int n = 0;
        // Counts whole lines equal to word, adding 1 or 0 for each: "accept" stands for a
        // connection, "request /silent" for a request with that path.
        for (std::string line; std::getline(in, line);) n += line == word;
        return n;
    }

    std::string dir_, stats_;
    std::unique_ptr<testpki::Child> peer_;
    int port_ = 0;
    bool running_ = false;
    bool manualClock_ = false;
    FsmSpecCfg rows_[4];
    fsmtest::ResourceCheck resources_;
    std::vector<std::unique_ptr<Result>> results_;
};

TEST_F(HttpFsmTest, BodiesByEveryFramingMatchCurl) {
    struct Case {
        const char* path;
        size_t length;
    } cases[] = {
        {"/len/5000", 5000},   {"/len/0", 0},          {"/chunked/4321", 4321}, {"/chunked/999", 999},
        {"/close/3000", 3000}, {"/http10/2500", 2500}, {"/continue/70", 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Result* r = fetch(url(c.path));
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->code, 200);
        // A successful request has an empty text; the error results further down carry one.
        EXPECT_EQ(r->text, "");
        EXPECT_EQ(r->body, bodyOf(c.length));
        // bodyOf tells whether the server sent what was meant, curl whether this client read what
        // was sent. A difference in only one of the two lines points to the side at fault.
        EXPECT_EQ(curl(url(c.path)), r->body);
    }
}

TEST_F(HttpFsmTest, KeepAliveReusesTheSocket) {
    // Each result is awaited before the next request, so the socket is free again when it is
    // wanted. Requests side by side would each need a connection.
    for (int i = 0; i < 3; ++i) {
        Result* r = fetch(url("/len/10"));
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->code, 200);
    }
    EXPECT_EQ(statCount("accept"), 1);
    // A response that closes leaves nothing to reuse.
    ASSERT_TRUE(fetch(url("/close/5"))->wait());
    ASSERT_TRUE(fetch(url("/len/5"))->wait());
    // "/close/5" still travels on the first connection and ends it, so only "/len/5" opens
    // another: two in all.
    EXPECT_EQ(statCount("accept"), 2);
}

// One result code carries two kinds of failure: statuses the server sent, such as 401 and 404, and
// the client's own codes from 1 up, such as 1 for a URL it cannot use and 3 for a refused
// connection.
TEST_F(HttpFsmTest, ErrorResultsAndDocuments) {
    Result* auth = fetch(url("/401"));
    ASSERT_TRUE(auth->wait());
    EXPECT_EQ(auth->code, 401);
    // A 401 comes with a small document as its text, whereas the 404 below has the plain entry of
    // the status table.
    EXPECT_EQ(auth->text,
              "<Error>  <Title>Authentication Failure</Title>  <Message>Wrong username and/or password.\nCheck "
              "spelling and Caps lock.</Message></Error>");
    Result* missing = fetch(url("/404"));
    ASSERT_TRUE(missing->wait());
    EXPECT_EQ(missing->code, 404);
    EXPECT_EQ(missing->text, "404 Not Found");
    // The result is the only event, so no data callback runs for a 404.
    EXPECT_EQ(missing->events, std::vector<std::string>{"result"});

    Result* bad = fetch("ftp://127.0.0.1/x");
    ASSERT_TRUE(bad->wait());
    EXPECT_EQ(bad->code, 1);
    EXPECT_EQ(bad->text, "Invalid URL");
    // Nothing is expected to listen on port 1 in the test's namespace, so the connection is
    // refused at once instead of timing out.
    Result* refused = fetch("http://127.0.0.1:1/");
    ASSERT_TRUE(refused->wait());
    EXPECT_EQ(refused->code, 3);
    EXPECT_EQ(refused->text, "Unable to connect");
}

// A URL cannot write lines of its own into the request: one with CR LF fails
// before anything is sent.
TEST_F(HttpFsmTest, AUrlCannotWriteRequestLines) {
    // The blank would end the request target, the CR LF would begin a header line, and "X-Pad:"
    // would take in the rest of the real request line. HttpUrl_decode stops at the first blank, so
    // it does not even get to the line breaks.
    Result* r = fetch(url("/auth") + " HTTP/1.1\r\nAuthorization: Basic ZXZl\r\nX-Pad:");
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->code, 1);
    EXPECT_EQ(r->text, "Invalid URL");
    EXPECT_EQ(r->body, "");
    // No connection at all: the URL is refused before the client looks for a server.
    EXPECT_EQ(statCount("accept"), 0);
}

// Asking for a proof makes the reply depend on it: a wrong one and an absent one both end in 7,
// although the server did answer.
TEST_F(HttpFsmTest, ServerProof) {
    struct Case {
        const char* path;
        int code;
        const char* text;
        bool data;
    } cases[] = {
        {"/proof/right", 200, "", true},
        {"/proof/wrong", 7, "Invalid server", false},
        {"/proof/missing", 7, "Invalid server", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Result* r = fetch(url(c.path), "alice", "secret", true);
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->text, c.text);
        // The body must not reach the requester when the proof fails, so it stays empty in those
        // two cases.
        EXPECT_EQ(r->body, c.data ? "protected" : "");
    }
}

// Flags are set by species name and read back through the descriptor found by id. An unknown name
// and a null name are both answered with false and not with a crash.
TEST_F(HttpFsmTest, InstanceDataAndTraceFlags) {
    EXPECT_NE(HTTPFSM_getData(), nullptr);
    ASSERT_TRUE(setSpeciesTraceFlags("HTTPFSM", 0x1203, 0));
    EXPECT_EQ(sys_getSpecDesc(sys_getGlobData(), SPEC_HTTPFSM_ID)->traceFlags, 0x1203);
    EXPECT_FALSE(setSpeciesTraceFlags("NoSuchSpecies", 0x1203, 0));
    EXPECT_FALSE(setSpeciesTraceFlags(nullptr, 0x1203, 0));
    stop();
    // The instance data is gone once the client has stopped, so code that asks for it must be
    // ready for null.
    EXPECT_EQ(HTTPFSM_getData(), nullptr);
}

// The server sends back the Authorization value it received, which makes the body of the reply the
// evidence of what went over the wire.
TEST_F(HttpFsmTest, PlainHttpCarriesNoPassword) {
    Result* r = fetch(url("/auth"), "alice", "secret");
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->body, "Basic YWxpY2U=");  // "alice" alone
    // With true and a password the coded text covers user, colon and password. An empty password
    // drops the colon too, giving the same text as the plain request above, and an empty user
    // gives no line at all.
    EXPECT_EQ(httpfsm_authorizationLine(true, "alice", "secret"), "Authorization: Basic YWxpY2U6c2VjcmV0");
    EXPECT_EQ(httpfsm_authorizationLine(true, "alice", ""), "Authorization: Basic YWxpY2U=");
    EXPECT_EQ(httpfsm_authorizationLine(false, "", "secret"), "");
}

TEST_F(HttpFsmTest, DownloadIsSavedBeforeTheDataCallback) {
    std::string path = dir_ + "/download.bin";
    Result* r = fetch(url("/chunked/3000"), nullptr, nullptr, false, path.c_str());
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(readFile(path), bodyOf(3000));
    // The file has been written by the time "saved" comes, and the body is still handed over in
    // memory after it.
    EXPECT_EQ(r->events, (std::vector<std::string>{"saved", "data", "result"}));

    // The directory does not exist, so writing fails. The request then ends with 9, the internal
    // error, although the server's answer was fine.
    Result* bad = fetch(url("/len/10"), nullptr, nullptr, false, (dir_ + "/no/such/dir/f").c_str());
    ASSERT_TRUE(bad->wait());
    EXPECT_EQ(bad->code, 9);
}

// Fills every session with requests that are not answered, then sends one more. The limit comes
// from HTTPFSM_MAX_SESSIONS, so the test follows when that changes.
TEST_F(HttpFsmTest, TwentyFirstConcurrentRequestIsRefused) {
    std::vector<Result*> silent;
    for (int i = 0; i < HTTPFSM_MAX_SESSIONS; ++i) silent.push_back(fetch(url("/silent")));
    // Every session is taken once the server has seen all twenty connections.
    for (int i = 0; i < 2000 && statCount("accept") < HTTPFSM_MAX_SESSIONS; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Checked again because the loop above also ends when its time is up, after 2000 rounds of 10
    // ms.
    ASSERT_EQ(statCount("accept"), HTTPFSM_MAX_SESSIONS);
    Result* extra = fetch(url("/len/1"));
    ASSERT_TRUE(extra->wait());
    // The number is that of an HTTP status but the text is the client's own; the status table has
    // "500 Internal Server Error" for it.
    EXPECT_EQ(extra->code, 500);
    EXPECT_EQ(extra->text, "too many requests");
    // Stopping the client ends the others.
    stop();
    for (Result* r : silent) {
        // One second is enough, as stopping the client is expected to have delivered the results
        // already.
        ASSERT_TRUE(r->wait(1));
        EXPECT_EQ(r->code, 9);
    }
}

// The request timer on the manual clock: 30 s without an answer.
TEST_F(HttpFsmTest, RequestTimesOutAfterThirtySeconds) {
    // SetUp started the client on the real clock, and the clock mode is chosen only in start(), so
    // the client is started anew.
    stop();
    start(testSettings(), true);
    Result* r = fetch(url("/silent"));
    // The server has seen the request, so the client's timer was set at time 0. Moving the clock
    // earlier could set it later and shift the limits below.
    ASSERT_TRUE(waitStat("request /silent", 1));
    // One millisecond short of the limit and then exactly on it, which pins the timeout to 30000
    // ms and not to some time near it.
    advanceTo(29999);
    EXPECT_FALSE(r->finished());
    advanceTo(30000);
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->code, 4);
    EXPECT_EQ(r->text, "Network failure");
}

// A body of exactly 4000 bytes passes and one of 4001 fails, in each framing. A length can be
// judged from the head alone, while chunked bodies and those that run to the close name no total
// and are caught only by counting.
TEST_F(HttpFsmTest, BodyOverTheCapFails) {
    stop();
    HttpClientSettings settings = httpfsm_defaultSettings();
    settings.maxBody = 4000;
    start(settings);
    struct Case {
        const char* path;
        int code;
    } cases[] = {{"/len/4000", 200}, {"/len/4001", 9}, {"/chunked/4001", 9}, {"/close/4001", 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Result* r = fetch(url(c.path));
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->code, c.code);
    }
}

// Calls get() from outside the loop thread, four callers at once, to show that requests may be
// posted from any of them and that each finds its own result.
TEST_F(HttpFsmTest, GetFromFourThreads) {
    std::vector<std::thread> threads;
    std::mutex lock;
    std::vector<std::unique_ptr<Result>> all;
    for (int t = 0; t < 4; ++t) {
        // t is copied into the lambda because the loop goes on counting while the thread runs;
        // everything else is shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // fetch() is not used here, since it appends to results_ without a lock. The
                // Results go into a local vector guarded by a mutex instead.
                auto r = std::make_unique<Result>();
                // The twenty lengths all differ, from 100 to 104 for the first thread up to 400 to
                // 404 for the last.
                std::string u = url("/len/" + std::to_string(100 * (t + 1) + i));
                EXPECT_GT(get(u.c_str(), nullptr, nullptr, nullptr, false, false, nullptr, nullptr, nullptr,
                              Result::onResult, Result::onData, r.get(), nullptr),
                          0);
                std::lock_guard<std::mutex> guard(lock);
                // Moving the unique_ptr leaves the Result at its address, so the pointer get() was
                // given remains good even if the callbacks are already running.
                all.push_back(std::move(r));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (auto& r : all) {
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->code, 200);
    }
    // The Results belong to this test and go when it returns, before TearDown, so the client is
    // stopped while they still exist.
    stop();
}

// Look-ups run off the loop thread: while one name hangs, other sessions are
// served and their timers run.
TEST_F(HttpFsmTest, NameLookupsNeverBlockTheLoop) {
    // Kept to be put back at the end, as the default resolver is shared by the whole process. The
    // call returns a reference of its own, released below.
    GResolver* previous = g_resolver_get_default();
    // An SRV record points at the Python server.
    GResolver* fake =
        fsmtest::newHoldingResolver({{{"held.example.test", "127.0.0.1"}, {"web.example.test", "127.0.0.1"}},
                                     {{"_http._tcp.srv.example.test", {"web.example.test", port_}}}});
    // GLib takes its own reference to the resolver, which is why fake is still released at the end
    // of the test.
    g_resolver_set_default(fake);
    fsmtest::HoldingResolver& dns = fsmtest::holdingResolver();
    // The first look-up hangs from here until release(). waitAsked makes sure that it has begun;
    // otherwise the other requests could be finished before there was anything to hold them up.
    dns.hold();
    Result* held = fetch("http://held.example.test:" + std::to_string(port_) + "/len/3");
    ASSERT_TRUE(dns.waitAsked(std::chrono::seconds(20)));
    struct Case {
        std::string url;
        int code;
        size_t length;
    } cases[] = {
        {"http://web.example.test:" + std::to_string(port_) + "/len/7", 200, 7},  // no SRV: address with the URL's port
        {"http://srv.example.test/len/9", 200, 9},                                // SRV with its own port
        {"http://nowhere.example.test/len/1", 2, 0},
    };
    // Each of these needs a look-up and a connection of its own, and each result is awaited while
    // the first name is still hanging. The unknown name ends with 2, "Not found in DNS".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Result* r = fetch(c.url);
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->body.size(), c.length);
    }
    // The other requests have overtaken it; after the release it finishes as if nothing had
    // happened.
    EXPECT_FALSE(held->finished());
    dns.release();
    ASSERT_TRUE(held->wait());
    EXPECT_EQ(held->code, 200);
    EXPECT_EQ(held->body, "abc");
    g_resolver_set_default(previous);
    g_object_unref(previous);
    g_object_unref(fake);
}

// One request timer for the client: a second GET 20 s after the first
// restarts it, so the first's 30 s pass unnoticed and the second times out at 50 s.
TEST_F(HttpFsmTest, ASecondGetAfterTwentySecondsRestartsTheOneTimer) {
    stop();
    start(testSettings(), true);
    Result* first = fetch(url("/silent"));
    // The first request must have reached the server before the clock moves, so that its timer
    // counts from 0. The same wait before the next move lets the second request count from 20000.
    ASSERT_TRUE(waitStat("request /silent", 1));
    advanceTo(20000);
    Result* second = fetch(url("/silent"));
    ASSERT_TRUE(waitStat("request /silent", 2));
    // 20000 + 30000 = 50000 is when the restarted timer runs out, so one millisecond earlier both
    // requests must still be open.
    advanceTo(49999);
    EXPECT_FALSE(first->finished());
    EXPECT_FALSE(second->finished());
    advanceTo(50000);
    ASSERT_TRUE(second->wait());
    EXPECT_EQ(second->code, 4);
    EXPECT_EQ(second->text, "Network failure");
    // The timeout ends the second request alone. The first has no timer left, stays open, and gets
    // its result only from stop(), with 9.
    EXPECT_FALSE(first->finished());
    stop();
    ASSERT_TRUE(first->wait(1));
    EXPECT_EQ(first->code, 9);
}

// A pooled socket no session uses: CR LF on each 15 s tick while its credit
// (100, less 15 a tick) stays above 0, so six of them, and closed at the seventh.
TEST_F(HttpFsmTest, IdleSocketKeptAliveThenClosedAtTheSeventhTick) {
    stop();
    start(testSettings(), true);
    Result* r = fetch(url("/len/1"));
    ASSERT_TRUE(r->wait());
    for (int tick = 1; tick <= 6; ++tick) {
        SCOPED_TRACE(tick);
        // Tick k is due at k times 15000 ms. After six ticks the credit is 100 - 90 = 10, still
        // above 0; the seventh brings it to -5.
        advanceTo(uint64_t(tick) * 15000);
        ASSERT_TRUE(waitStat("idle-crlf", tick));
        // The wait above accepts n or more, so the exact count is checked as well: one CR LF for
        // each tick and no extra.
        EXPECT_EQ(statCount("idle-crlf"), tick);
        EXPECT_EQ(statCount("closed"), 0);
    }
    advanceTo(7 * 15000);
    ASSERT_TRUE(waitStat("closed", 1));
    // Still six, so the seventh tick closes the socket without writing to it first.
    EXPECT_EQ(statCount("idle-crlf"), 6);
    EXPECT_EQ(statCount("accept"), 1);
}

// A requester species of its own gets the body as HTTP_Request_Resp pieces.
TEST_F(HttpFsmTest, PiecesForAnOutsideRequester) {
    struct Piece {
        int32_t type;
        int32_t length;
        std::string data;
    };
    // Static, so that the lambda below can reach them without a capture. They outlive the test,
    // which is why they are cleared at its start for a repeated run.
    static std::mutex lock;
    static std::vector<Piece> pieces;
    {
        std::lock_guard<std::mutex> guard(lock);
        pieces.clear();
    }
    fsmtest::onMessage = [](FsmTask* t) {
        if (t->signal != HTTP_Request_Resp) return;
        auto* m = static_cast<HTTP_REQUEST_RESP*>(fsm_msgData(t->msg));
        std::lock_guard<std::mutex> guard(lock);
        pieces.push_back(Piece{m->type, m->length, m->data ? std::string(m->data, size_t(m->length)) : ""});
        // The receiver owns the piece's data and frees it once the copy has been made.
        g_free(m->data);
    };
    HTTP_REQUEST* req = nullptr;
    // The session id is chosen by the requester. The answers belong to it, and the close at the
    // end has to name the same one.
    MsgBuf* buf = newRequest(HTTPREQ_GET, 4711, &req);
    g_strlcpy(req->url, url("/len/4000").c_str(), sizeof req->url);
    ASSERT_TRUE(postRequest(buf));
    for (int i = 0; i < 4000; ++i) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // back() on an empty vector is undefined, hence the first test. The loop gives up
            // after 4000 rounds of 5 ms, some 20 seconds, and the size check below then fails.
            if (!pieces.empty() && pieces.back().type == HTTPRESP_DONE) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(pieces.size(), 4u);
    const int32_t types[] = {HTTPRESP_DATA, HTTPRESP_DATA, HTTPRESP_DATA, HTTPRESP_DONE};
    // 4000 bytes arrive as 1500 + 1500 + 1000, followed by an empty piece that marks the end.
    const int32_t lengths[] = {1500, 1500, 1000, 0};
    std::string body;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pieces[i].type, types[i]) << i;
        EXPECT_EQ(pieces[i].length, lengths[i]) << i;
        body += pieces[i].data;
    }
    EXPECT_EQ(body, bodyOf(4000));
    // The requester closes the session, as HTTPFSM does for its own requests.
    ASSERT_TRUE(postRequest(newRequest(HTTPREQ_CLOSE, 4711)));
}

// POST through a requester species of its own: post-ready, then the body.
TEST_F(HttpFsmTest, PostThroughTheRequester) {
    static std::mutex lock;
    static std::vector<std::pair<int32_t, std::string>> got;
    {
        std::lock_guard<std::mutex> guard(lock);
        got.clear();
    }
    // This lambda plays the requester's half of the exchange on the loop thread. HTTPFSM answers
    // the POST with post-ready, and only then is the request sent that lets the body go out.
    fsmtest::onMessage = [](FsmTask* t) {
        if (t->signal != HTTP_Request_Resp) return;
        auto* m = static_cast<HTTP_REQUEST_RESP*>(fsm_msgData(t->msg));
        {
            std::lock_guard<std::mutex> guard(lock);
            got.emplace_back(m->type, m->data ? std::string(m->data, size_t(m->length)) : "");
        }
        g_free(m->data);
        // Only m->data has been freed; m itself lies in the message and may still be read.
        if (m->type == HTTPRESP_POST_READY) {
            MsgBuf* buf = fsm_getBuf(t, sizeof(HTTP_REQUEST));
            auto* req = static_cast<HTTP_REQUEST*>(fsm_msgData(buf));
            memset(req, 0, sizeof *req);
            req->type = HTTPREQ_SEND_DATA;
            req->sessionId = m->sessionId;
            req->contentType = "text/plain";
            req->final = 1;
            fsm_sendMsg(t, HTTP_Request, SPEC_HTTPFSM_ID, 0, buf);
        }
    };
    const std::string payload = "name=value&other=" + bodyOf(3000);
    HTTP_REQUEST* req = nullptr;
    MsgBuf* buf = newRequest(HTTPREQ_POST, 815, &req);
    g_strlcpy(req->url, url("/echo").c_str(), sizeof req->url);
    g_strlcpy(req->postExtra, "X-Extra: yes", sizeof req->postExtra);
    // A heap copy handed over with the request, which the test does not free.
    req->body = static_cast<char*>(g_memdup2(payload.data(), payload.size()));
    req->bodyLength = int32_t(payload.size());
    ASSERT_TRUE(postRequest(buf));
    for (int i = 0; i < 4000; ++i) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!got.empty() && got.back().first == HTTPRESP_DONE) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> guard(lock);
    // Post-ready, at least one data piece and done. How many pieces the echo comes in is left
    // open.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front().first, HTTPRESP_POST_READY);
    EXPECT_EQ(got.back().first, HTTPRESP_DONE);
    std::string echoed;
    // Leaves out the first entry, post-ready, and the last, done. Writing i + 1 < size avoids
    // subtracting from an unsigned size.
    for (size_t i = 1; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i].first, HTTPRESP_DATA);
        echoed += got[i].second;
    }
    // The echo starts with the content type, given only in the second request, and the value of
    // X-Extra, given only in the first, so both steps must have reached the server.
    EXPECT_EQ(echoed, "text/plain|yes|" + payload);
    ASSERT_TRUE(postRequest(newRequest(HTTPREQ_CLOSE, 815)));
}

// Flow control: after more than ten unanswered pieces reading pauses until the
// requester resumes it.
TEST_F(HttpFsmTest, FlowControlPausesUntilResumed) {
    static std::mutex lock;
    static std::vector<int32_t> types;
    static std::string body;
    static int32_t session = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        types.clear();
        body.clear();
    }
    fsmtest::onMessage = [](FsmTask* t) {
        // SIG_A comes from the test thread. It moves the resume onto the loop thread, where the
        // requester species can send it with its own task.
        if (t->signal == fsmtest::SIG_A) {
            // The test says: resume.
            MsgBuf* buf = fsm_getBuf(t, sizeof(HTTP_REQUEST));
            auto* req = static_cast<HTTP_REQUEST*>(fsm_msgData(buf));
            memset(req, 0, sizeof *req);
            req->type = HTTPREQ_RESUME;
            // Taken from the latest piece, so the resume names the session that is paused.
            req->sessionId = session;
            fsm_sendMsg(t, HTTP_Request, SPEC_HTTPFSM_ID, 0, buf);
            return;
        }
        if (t->signal != HTTP_Request_Resp) return;
        auto* m = static_cast<HTTP_REQUEST_RESP*>(fsm_msgData(t->msg));
        std::lock_guard<std::mutex> guard(lock);
        types.push_back(m->type);
        session = m->sessionId;
        if (m->data) body.append(m->data, size_t(m->length));
        g_free(m->data);
    };
    HTTP_REQUEST* req = nullptr;
    MsgBuf* buf = newRequest(HTTPREQ_GET_FLOW, 99, &req);
    g_strlcpy(req->url, url("/len/200000").c_str(), sizeof req->url);
    ASSERT_TRUE(postRequest(buf));
    auto count = [](int32_t type) {
        std::lock_guard<std::mutex> guard(lock);
        return std::count(types.begin(), types.end(), type);
    };
    int resumed = 0;
    // Polls every 2 ms until the done piece comes, answering each pause on the way. The limit of
    // 8000 rounds ends the loop if a resume is lost.
    for (int i = 0; i < 8000 && count(HTTPRESP_DONE) == 0; ++i) {
        // Paused pieces stay in the list, so resumed counts those already answered. With two
        // paused pieces and resumed at 1 there is exactly one pause to end.
        if (count(HTTPRESP_DATA_PAUSED) > resumed) {
            // Paused: nothing more comes until the resume.
            ASSERT_TRUE(fsmtest::syncLoop());
            size_t before;
            {
                std::lock_guard<std::mutex> guard(lock);
                before = types.size();
                // The pause notice must be the newest entry, or pieces were still sent after it.
                EXPECT_EQ(types.back(), HTTPRESP_DATA_PAUSED);
            }
            // Leaves time for pieces that would wrongly follow, and the sync lets the loop handle
            // them before counting again. The lock is not held meanwhile, because the callback
            // needs it on the loop thread and the sync would wait for that callback.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(fsmtest::syncLoop());
            {
                std::lock_guard<std::mutex> guard(lock);
                EXPECT_EQ(types.size(), before) << "pieces arrived while paused";
            }
            // Counted before the signal is posted, so the next round does not answer the same
            // pause twice.
            ++resumed;
            ASSERT_TRUE(fsmtest::post(fsmtest::SIG_A, {SPEC_connhandler, 0}));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(count(HTTPRESP_DONE), 1);
    // Without at least one pause the body would have come through in one go and the test would
    // have shown nothing.
    EXPECT_GE(resumed, 1);
    std::lock_guard<std::mutex> guard(lock);
    // Every byte is there, in order, across all the pauses.
    EXPECT_EQ(body, bodyOf(200000));
    ASSERT_TRUE(postRequest(newRequest(HTTPREQ_CLOSE, 99)));
}

// TLS against openssl s_server -WWW with a test CA.
TEST_F(HttpFsmTest, HttpsNamesAndChains) {
    // Two certificate authorities. The stranger's certificate carries the same names as the
    // server's, so only its issuer can tell the two apart.
    testpki::Pki pki, other;
    ASSERT_TRUE(pki.ok() && other.ok());
    ASSERT_TRUE(pki.leaf("server", "server.test", "DNS:server.test,IP:127.0.0.1"));
    ASSERT_TRUE(other.leaf("stranger", "server.test", "DNS:server.test,IP:127.0.0.1"));
    std::string content = bodyOf(7000);
    {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // whole before a server reads it.
        std::ofstream(pki.path("file.txt"), std::ios::binary) << content;
        std::ofstream(other.path("file.txt"), std::ios::binary) << content;
    }
    stop();
    // Set between stop() and start(), so that the restarted client trusts the test CA. It is unset
    // at the end, as the environment outlasts the test.
    setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
    start(httpfsm_defaultSettings());
    auto serve = [](const testpki::Pki& p, const std::string& name, int port) {
        // s_server -WWW serves files from its working directory, hence the cd. exec replaces the
        // shell, so the child process is openssl itself.
        std::string cmd = "cd " + p.dir() + " && exec openssl s_server -WWW -accept 127.0.0.1:" + std::to_string(port) +
                          " -cert " + name + ".pem -key " + name + ".key";
        return std::make_unique<testpki::Child>(std::vector<std::string>{"sh", "-c", cmd});
    };
    auto good = serve(pki, "server", 24443);
    auto stranger = serve(other, "stranger", 24444);
    ASSERT_TRUE(good->waitFor("ACCEPT"));
    ASSERT_TRUE(stranger->waitFor("ACCEPT"));

    // The connection goes to an address while the name to check is given apart from the URL, so
    // one server on loopback can be tried under several names.
    Result* ok = fetch("https://127.0.0.1:24443/file.txt", nullptr, nullptr, false, nullptr, true, "server.test");
    ASSERT_TRUE(ok->wait());
    EXPECT_EQ(ok->code, 200);
    EXPECT_EQ(ok->body, content);
    // --resolve sends curl to loopback while it checks the certificate against server.test, the
    // same check as the client's.
    EXPECT_EQ(curl("https://server.test:24443/file.txt",
                   "--resolve server.test:24443:127.0.0.1 --cacert " + pki.path("ca.pem")),
              content);

    // Here the issuer is trusted but the name does not match, which gives 11. The reverse case
    // further down, a matching name from an unknown issuer, gives 12.
    Result* wrongName = fetch("https://127.0.0.1:24443/file.txt", nullptr, nullptr, false, nullptr, true, "other.test");
    ASSERT_TRUE(wrongName->wait());
    EXPECT_EQ(wrongName->code, 11);
    EXPECT_EQ(wrongName->text, "Certificate error");

    // A kept TLS socket serves only requests that check the same name.
    std::string tlsStats = dir_ + "/tls-stats";
    testpki::Child tlsPeer(
        {"python3", HTTP_PEER_SCRIPT, tlsStats, kServerKey, pki.path("server.pem"), pki.path("server.key")});
    ASSERT_TRUE(tlsPeer.waitFor("READY")) << tlsPeer.output();
    std::string tlsUrl = "https://127.0.0.1:" + tlsPeer.output().substr(tlsPeer.output().find("READY") + 6);
    // The output ends in a line break. Left inside the URL it would be refused by HttpUrl_decode
    // as a control character.
    tlsUrl.erase(tlsUrl.find_last_not_of("\r\n") + 1);
    tlsUrl += "/len/5";
    auto accepted = [&] {
        std::istringstream in(readFile(tlsStats));
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line == "accept";
        return n;
    };
    // Four requests, three connections: this one opens the first, other.test may not take that
    // socket and fails on a second, server.test opens the third, and its repeat reuses it.
    Result* unchecked = fetch(tlsUrl);
    ASSERT_TRUE(unchecked->wait());
    EXPECT_EQ(unchecked->code, 200);
    Result* otherName = fetch(tlsUrl, nullptr, nullptr, false, nullptr, true, "other.test");
    ASSERT_TRUE(otherName->wait());
    EXPECT_EQ(otherName->code, 11);
    Result* checked = fetch(tlsUrl, nullptr, nullptr, false, nullptr, true, "server.test");
    ASSERT_TRUE(checked->wait());
    EXPECT_EQ(checked->code, 200);
    Result* again = fetch(tlsUrl, nullptr, nullptr, false, nullptr, true, "server.test");
    ASSERT_TRUE(again->wait());
    EXPECT_EQ(again->code, 200);
    EXPECT_EQ(again->body, "abcde");
    EXPECT_EQ(accepted(), 3);  // the last request reused the checked socket

    Result* untrusted =
        fetch("https://127.0.0.1:24444/file.txt", nullptr, nullptr, false, nullptr, true, "server.test");
    ASSERT_TRUE(untrusted->wait());
    EXPECT_EQ(untrusted->code, 12);
    EXPECT_EQ(untrusted->text, "SSL handshake error");
    stop();
    unsetenv("SSL_CERT_FILE");
}

// HTTPFSM answers its requester here: the test species frees the pieces and
// closes each session once done.
void closeSessionsWhenDone(FsmTask* t) {
    // Requests posted as HTTPS_Request are answered with this signal, and other signals carry no
    // such message.
    if (t->signal != HTTPS_Request_Resp) return;
    auto* m = static_cast<HTTP_REQUEST_RESP*>(fsm_msgData(t->msg));
    // Done for every piece, the last one included; g_free accepts a null pointer.
    g_free(m->data);
    // Closing any sooner would cut off the rest of the body.
    if (m->type != HTTPRESP_DONE) return;
    MsgBuf* buf = fsm_getBuf(t, sizeof(HTTP_REQUEST));
    auto* req = static_cast<HTTP_REQUEST*>(fsm_msgData(buf));
    memset(req, 0, sizeof *req);
    req->type = HTTPREQ_CLOSE;
    req->sessionId = m->sessionId;
    fsm_sendMsg(t, HTTPS_Request, SPEC_HTTPFSM_ID, 0, buf);
}

// A GET from the requester species with the given TLS texts, checking the
// server's name "server.test".
bool postTlsGet(const std::string& url, int32_t session, const HttpTlsSettings& tls, Result* r) {
    HTTP_REQUEST* req = nullptr;
    MsgBuf* buf = newRequest(HTTPREQ_GET, session, &req);
    g_strlcpy(req->url, url.c_str(), sizeof req->url);
    // The whole block is copied into the message, so the caller's texts may go once this returns.
    req->tls = tls;
    req->checkName = 1;
    // A heap copy that leaves with the request, like the body of a POST; it is not freed here.
    req->tlsServerName = g_strdup("server.test");
    // The outcome goes to r through these callbacks, while closeSessionsWhenDone sees to the
    // messages and ends the session.
    req->resultCb = Result::onResult;
    req->dataCb = Result::onData;
    req->userData = r;
    return postRequest(buf, HTTPS_Request);
}

HttpTlsSettings tlsTexts(const std::string& ca, const std::string& cert, const std::string& key,
                         const std::string& password = "") {
    // The path of the trust file goes into certName, the client's own certificate into certFile.
    // Empty texts mean that no certificate is presented, and the braces zero whatever is not set
    // here.
    HttpTlsSettings tls{};
    g_strlcpy(tls.certName, ca.c_str(), sizeof tls.certName);
    g_strlcpy(tls.certFile, cert.c_str(), sizeof tls.certFile);
    g_strlcpy(tls.keyFile, key.c_str(), sizeof tls.keyFile);
    g_strlcpy(tls.keyPassword, password.c_str(), sizeof tls.keyPassword);
    return tls;
}

// TLS client certificates: the request's TLS block gives the certificate, the
// key (plain or encrypted) and the trust file; a server that requires a
// client certificate signed by the test CA accepts ours and refuses the rest.
// Under TLS 1.3 the refusal is an alert after the client's side of the
// handshake is over, so it arrives as a network failure.
TEST_F(HttpFsmTest, HttpsClientCertificateFromTheRequest) {
    testpki::Pki pki, other;
    ASSERT_TRUE(pki.ok() && other.ok());
    ASSERT_TRUE(pki.leaf("server", "server.test", "DNS:server.test,IP:127.0.0.1"));
    // Both client certificates bear the same name and come from different authorities, so the last
    // case can fail only because of the issuer.
    ASSERT_TRUE(pki.leaf("client", "client.test"));
    ASSERT_TRUE(other.leaf("client", "client.test"));
    // The same key once more, encrypted. With the right password it has to give the same result as
    // the plain file.
    ASSERT_TRUE(testpki::sh("openssl pkey -in " + pki.path("client.key") +
                            " -aes256 -passout pass:k3y-pass-word -out " + pki.path("client-enc.key")));
    const std::string content = bodyOf(3000);
    std::ofstream(pki.path("file.txt"), std::ios::binary) << content;
    // -Verify demands a certificate from the client, and -verify_return_error makes a failed check
    // end the connection; without it s_server would report the error and carry on.
    const std::string cmd = "cd " + pki.dir() +
                            " && exec openssl s_server -WWW -Verify 1 -verify_return_error -CAfile ca.pem"
                            " -accept 127.0.0.1:24445 -cert server.pem -key server.key";
    testpki::Child server({"sh", "-c", cmd});
    ASSERT_TRUE(server.waitFor("ACCEPT"));
    fsmtest::onMessage = closeSessionsWhenDone;
    const std::string ca = pki.path("ca.pem");
    struct Case {
        const char* name;
        HttpTlsSettings tls;
        int code;
    } cases[] = {
        {"certificate and key", tlsTexts(ca, pki.path("client.pem"), pki.path("client.key")), 200},
        {"encrypted key", tlsTexts(ca, pki.path("client.pem"), pki.path("client-enc.key"), "k3y-pass-word"), 200},
        {"no certificate", tlsTexts(ca, "", ""), HTTP_ERR_NETWORK},
        {"wrong key password", tlsTexts(ca, pki.path("client.pem"), pki.path("client-enc.key"), "not-the-pass"),
         HTTP_ERR_NETWORK},
        {"certificate of another CA", tlsTexts(ca, other.path("client.pem"), other.path("client.key")),
         HTTP_ERR_NETWORK},
    };
    // Counted up for each case, from 701, so that a late message of one session cannot be taken
    // for the next.
    int32_t session = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        results_.push_back(std::make_unique<Result>());
        Result* r = results_.back().get();
        ASSERT_TRUE(postTlsGet("https://127.0.0.1:24445/file.txt", ++session, c.tls, r));
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->code, c.code);
        // A refused client must not get a single byte of the file.
        EXPECT_EQ(r->body, c.code == 200 ? content : "");
    }
    // Shows that the server accepts the client certificate from another program too, so the
    // failures above lie in what each case presents.
    EXPECT_EQ(
        curl("https://server.test:24445/file.txt", "--resolve server.test:24445:127.0.0.1 --cacert " + ca + " --cert " +
                                                       pki.path("client.pem") + " --key " + pki.path("client.key")),
        content);
}

// A kept TLS socket carries its handshake's client certificate: a request
// that would present another one, or none, makes a handshake of its own.
TEST_F(HttpFsmTest, AKeptTlsSocketServesOnlyTheSameClientCertificate) {
    testpki::Pki pki;
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(pki.leaf("server", "server.test", "DNS:server.test,IP:127.0.0.1"));
    ASSERT_TRUE(pki.leaf("client", "client.test"));
    // Signed by the same CA as the first, so the server accepts it as well and only the identity
    // differs.
    ASSERT_TRUE(pki.leaf("second", "second.test"));
    std::string tlsStats = dir_ + "/tls-stats";
    testpki::Child peer({"python3", HTTP_PEER_SCRIPT, tlsStats, kServerKey, pki.path("server.pem"),
                         pki.path("server.key"), pki.path("ca.pem")});
    ASSERT_TRUE(peer.waitFor("READY")) << peer.output();
    std::string port = peer.output().substr(peer.output().find("READY") + 6);
    port.erase(port.find_last_not_of("\r\n") + 1);
    const std::string url = "https://127.0.0.1:" + port + "/len/5";
    auto accepted = [&] {
        std::istringstream in(readFile(tlsStats));
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line == "accept";
        return n;
    };
    fsmtest::onMessage = closeSessionsWhenDone;
    const std::string ca = pki.path("ca.pem");
    // The steps build on one another: the first opens a socket, the second reuses it, the third is
    // turned away in a handshake of its own and adds no "accept" line, and the fourth opens
    // another connection.
    struct Step {
        const char* name;
        HttpTlsSettings tls;
        int code;
        int accepts;  // connections the server has taken after the step
    } steps[] = {
        {"first", tlsTexts(ca, pki.path("client.pem"), pki.path("client.key")), 200, 1},
        {"same certificate again", tlsTexts(ca, pki.path("client.pem"), pki.path("client.key")), 200, 1},
        {"no certificate", tlsTexts(ca, "", ""), HTTP_ERR_NETWORK, 1},
        {"another certificate", tlsTexts(ca, pki.path("second.pem"), pki.path("second.key")), 200, 2},
    };
    int32_t session = 800;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        results_.push_back(std::make_unique<Result>());
        Result* r = results_.back().get();
        ASSERT_TRUE(postTlsGet(url, ++session, step.tls, r));
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->code, step.code);
        EXPECT_EQ(r->body, step.code == 200 ? "abcde" : "");
        // This is the real check: a 200 alone would not tell whether the kept socket or a new one
        // was used.
        EXPECT_EQ(accepted(), step.accepts);
        // The session's close reaches HTTPFSM before the next request.
        ASSERT_TRUE(fsmtest::syncLoop());
    }
}

// HTTPFSM with a way in for requests through a proxy: the library's proxy
// path, which the species' own signals never take.
std::string g_proxyUrl;
// Stands in for runStateJob in a copy of the species descriptor. While g_proxyUrl is set, each
// HTTP_Request, the closing ones included, goes to HTTPFSM_doRequest with the proxy's URL; other
// signals, and requests without a proxy, take the species' own path.
void runWithProxy(FsmTask* task) {
    if (task->signal == HTTP_Request && !g_proxyUrl.empty())
        HTTPFSM_doRequest(task, static_cast<HttpPriv*>(task->privData), g_proxyUrl.c_str());
    else
        httpfsm_specDesc.runStateJob(task);
}

// Through a proxy the connection goes to the proxy and the request names the
// path and host of its own URL there; that URL's host is never looked up.
TEST_F(HttpFsmTest, RequestThroughAProxy) {
    stop();
    // Static, because the runtime works with this descriptor until TearDown stops it, after the
    // test body has returned.
    static SPEC_DESC proxied;
    proxied = httpfsm_specDesc;
    proxied.runStateJob = runWithProxy;
    start(testSettings(), false, &proxied);
    fsmtest::onMessage = [](FsmTask* t) {
        // The outcome is read through the callbacks; the pieces only have to be freed.
        if (t->signal == HTTP_Request_Resp) g_free(static_cast<HTTP_REQUEST_RESP*>(fsm_msgData(t->msg))->data);
    };
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
    // Names under .invalid do not resolve, so a 200 shows that only the proxy was contacted. The
    // second case keeps the port, path and query of its own URL apart from the proxy's "/ignored",
    // which must not be requested. In the last one the proxy's port, 99999, is over 65535, so the
    // proxy URL itself fails.
    struct Case {
        std::string url, proxy;
        int code;
        std::string body;
    } cases[] = {
        {"http://origin.example.invalid/host", proxy, 200, "origin.example.invalid"},
        {"http://origin.example.invalid:8080/len/7?x=1", proxy + "/ignored", 200, bodyOf(7)},
        {"ftp://origin.example.invalid/len/7", proxy, HTTP_ERR_INVALID_URL, ""},
        {"http://origin.example.invalid/len/7", "http://127.0.0.1:99999/", HTTP_ERR_INVALID_URL, ""},
    };
    int32_t session = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " via " + c.proxy);
        g_proxyUrl = c.proxy;
        results_.push_back(std::make_unique<Result>());
        Result* r = results_.back().get();
        HTTP_REQUEST* req = nullptr;
        MsgBuf* buf = newRequest(HTTPREQ_GET, ++session, &req);
        g_strlcpy(req->url, c.url.c_str(), sizeof req->url);
        req->resultCb = Result::onResult;
        req->dataCb = Result::onData;
        req->userData = r;
        ASSERT_TRUE(postRequest(buf));
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->body, c.body);
        // Frees the session and gives its socket back before the next case, which the connection
        // count below depends on.
        ASSERT_TRUE(postRequest(newRequest(HTTPREQ_CLOSE, session)));
    }
    // Cleared so that later requests take the normal path again.
    g_proxyUrl.clear();
    // The server logs path and query alone, each requested once, which also rules out a second
    // attempt.
    EXPECT_EQ(statCount("request /host"), 1);
    EXPECT_EQ(statCount("request /len/7?x=1"), 1);
    // The failed URL was decoded only once connected: it used the kept socket.
    EXPECT_EQ(statCount("accept"), 1);
}

// With trace flag 2 the species logs its calls; no log line carries a user
// name, password, Authorization line, proof or proof key.
TEST_F(HttpFsmTest, TraceLinesCarryNoSecrets) {
    // Collects log lines from before the flag is set, so the first traced call is in it too.
    fsmtest::LogCapture log;
    ASSERT_TRUE(setSpeciesTraceFlags("HTTPFSM", HTTPFSM_TRACE_CALLS, 0));
    // A GET with user, password and proof brings the secrets into play that the search at the end
    // looks for.
    Result* r = fetch(url("/proof/right"), "alice", "secret", true);
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->code, 200);
    // A POST from the requester: post-ready, then the body.
    fsmtest::onMessage = [](FsmTask* t) {
        if (t->signal != HTTP_Request_Resp) return;
        auto* m = static_cast<HTTP_REQUEST_RESP*>(fsm_msgData(t->msg));
        g_free(m->data);
        MsgBuf* buf = fsm_getBuf(t, sizeof(HTTP_REQUEST));
        auto* req = static_cast<HTTP_REQUEST*>(fsm_msgData(buf));
        memset(req, 0, sizeof *req);
        req->sessionId = m->sessionId;
        // Post-ready is answered with the body. For the done piece a request goes out whose type
        // stays 0 from the memset; the count below takes it as the close.
        if (m->type == HTTPRESP_POST_READY) {
            req->type = HTTPREQ_SEND_DATA;
            req->contentType = "text/plain";
            req->final = 1;
        } else if (m->type != HTTPRESP_DONE) {
            // The buffer was taken before the type was looked at, so it has to be given back when
            // nothing is sent.
            fsm_returnMsgBuf(t, buf);
            return;
        }
        fsm_sendMsg(t, HTTP_Request, SPEC_HTTPFSM_ID, 0, buf);
    };
    Result* posted = results_.emplace_back(std::make_unique<Result>()).get();
    HTTP_REQUEST* req = nullptr;
    MsgBuf* buf = newRequest(HTTPREQ_POST, 31, &req);
    g_strlcpy(req->url, url("/echo").c_str(), sizeof req->url);
    g_strlcpy(req->user, "alice", sizeof req->user);
    g_strlcpy(req->password, "secret", sizeof req->password);
    // Puts a real Authorization line into the request's extra header, so that the trace of the
    // POST has one to leave out.
    g_strlcpy(req->extraHeader, httpfsm_authorizationLine(false, "alice", "secret").c_str(), sizeof req->extraHeader);
    req->body = g_strdup("x=1");
    req->bodyLength = 3;
    req->completionCb = Result::onResult;
    req->userData = posted;
    ASSERT_TRUE(postRequest(buf));
    ASSERT_TRUE(posted->wait());
    EXPECT_EQ(posted->code, 200);
    // The result can arrive before the close has been handled; the sync makes sure that its trace
    // line is in the log before the four calls are counted.
    ASSERT_TRUE(fsmtest::syncLoop());

    EXPECT_EQ(log.count("**TRACE-2 HTTPFSM-0** Call@doRequest()\n"), 4u);  // GET, POST, its body, its close
    EXPECT_EQ(log.count("**TRACE-2 HTTPFSM-0** Call@ httpfsm_postready_cb. \n"), 1u);
    EXPECT_TRUE(log.contains("HTTP_handle_request: sending GET"));
    EXPECT_TRUE(log.contains("HTTP_create_post_msg:"));
    // Made from the same user, password and missing domain as the GET, to have the exact text to
    // look for.
    const std::string proof =
        HTTP_clientProof("alice", "secret", nullptr, httpfsm_defaultSettings().clientProofKey.c_str());
    // An empty text is contained in every line, so the search below would mean nothing without a
    // proof.
    ASSERT_FALSE(proof.empty());
    // "YWxpY2" is the beginning shared by the coded user name with and without a password, so one
    // entry covers both forms.
    for (const std::string& secret :
         {std::string("alice"), std::string("secret"), std::string("YWxpY2"), std::string("Authorization"),
          std::string("X-ClientProof"), proof, std::string(kServerKey), httpfsm_defaultSettings().clientProofKey}) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(log.contains(secret));
    }
    ASSERT_TRUE(setSpeciesTraceFlags("HTTPFSM", 0, 0));
}

// Every user callback runs under the client lock (held on the loop thread,
// so another thread cannot take it meanwhile); progress counts the body.
TEST_F(HttpFsmTest, CallbacksRunUnderTheClientLock) {
    struct Seen {
        std::mutex lock;
        std::vector<std::string> calls;  // callback and whether the client lock was held
        std::vector<std::pair<int, int>> progress;
    };
    // A static pointer, so that callbacks without a capture can reach the Seen of this run.
    static Seen* seen;
    Seen here;
    seen = &here;
    static void (*noteFn)(const char*) = [](const char* what) {
        bool held = false;
        // Tried from another thread on purpose: the client lock is recursive, so try_lock on the
        // loop thread would succeed even while that thread holds it. The join keeps the callback
        // from going on until the answer is known.
        std::thread([&] {
            std::recursive_mutex& lock = HTTPFSM_getData()->lock;
            held = !lock.try_lock();
            // A lock won by the attempt has to be released, or the client could not take it again.
            if (!held) lock.unlock();
        }).join();
        std::lock_guard<std::mutex> guard(seen->lock);
        seen->calls.push_back(std::string(what) + (held ? " locked" : " unlocked"));
    };
    Result* r = results_.emplace_back(std::make_unique<Result>()).get();
    const std::string path = dir_ + "/progress.bin";
    const int id = get(
        url("/chunked/3500").c_str(), nullptr, nullptr, nullptr, false, false, nullptr,
        [](void*, int, const char*) { noteFn("saved"); },
        [](void*, int, int received, int total) {
            // noteFn locks seen->lock itself and that mutex is not recursive, so the call must be
            // over before the guard below is taken.
            noteFn("progress");
            std::lock_guard<std::mutex> guard(seen->lock);
            seen->progress.emplace_back(received, total);
        },
        [](void* user, int id, int code, const char* text) {
            noteFn("result");
            Result::onResult(user, id, code, text);
        },
        [](void* user, int id, const char* type, const char* data, int length) {
            noteFn("data");
            Result::onData(user, id, type, data, length);
        },
        r, path.c_str());
    ASSERT_GT(id, 0);
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->body, bodyOf(3500));
    std::lock_guard<std::mutex> guard(here.lock);
    ASSERT_GE(here.progress.size(), 1u);
    EXPECT_EQ(here.progress.back(), std::make_pair(3500, 0));  // chunked: no total known
    // Strictly rising counts: no progress call without new bytes.
    for (size_t i = 1; i < here.progress.size(); ++i) EXPECT_GT(here.progress[i].first, here.progress[i - 1].first);
    // How many progress calls there are depends on how the bytes arrive, so the expected list
    // takes the number seen and then fixes the rest: saved, data, result, each under the lock.
    std::vector<std::string> expected(here.progress.size(), "progress locked");
    expected.insert(expected.end(), {"saved locked", "data locked", "result locked"});
    EXPECT_EQ(here.calls, expected);
}

// Against a misbehaving server (tests/http_raw_peer.py) that answers with the
// bytes the request's path names and ends the connection as told.
class HttpFsmRawPeerTest : public HttpFsmTest {
protected:
    void SetUp() override {
        // The base comes first because it makes dir_, which the path of the second stats file
        // needs.
        HttpFsmTest::SetUp();
        rawStats_ = dir_ + "/raw-stats";
        raw_ = std::make_unique<testpki::Child>(std::vector<std::string>{"python3", HTTP_RAW_PEER_SCRIPT, rawStats_});
        ASSERT_TRUE(raw_->waitFor("READY")) << raw_->output();
        std::istringstream ports(raw_->output().substr(raw_->output().find("READY") + 6));
        // Two ports follow READY: the first serves the responses named in the request path, the
        // second is the one from which a plain fetch is expected to end in a network failure.
        ports >> rawPort_ >> closingPort_;
        ASSERT_GT(rawPort_, 0);
        ASSERT_GT(closingPort_, 0);
    }
    void TearDown() override {
        // Stops the client while its server is still there, so that the shutdown under test is not
        // mixed up with a dying peer.
        HttpFsmTest::TearDown();
        raw_.reset();
    }
    // Two digits for each byte, so that CR LF, which becomes 0d0a, can travel inside a URL that
    // may hold no control characters. unsigned char keeps c >> 4 within 0 to 15 for bytes above
    // 0x7f.
    static std::string hex(const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }
    // The response itself is part of the path. The mode says how the connection goes on
    // afterwards; "close", "keep", "reset" and "notify" are used here.
    std::string sendUrl(const std::string& bytes, const char* mode) const {
        return "http://127.0.0.1:" + std::to_string(rawPort_) + "/send/" + hex(bytes) + "/" + mode;
    }
    int rawCount(const std::string& word) {
        std::istringstream in(readFile(rawStats_));
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line == word;
        return n;
    }
    bool waitRaw(const std::string& word, int n) {
        // The same 30 seconds of real time as in waitStat, on the raw server's own stats file.
        for (int i = 0; i < 6000; ++i) {
            if (rawCount(word) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::unique_ptr<testpki::Child> raw_;
    std::string rawStats_;
    int rawPort_ = 0, closingPort_ = 0;
};

// A response cut at every byte by the server's orderly close: only a body that
// runs to the close may end early; every other cut is a network failure, and a
// whole response is the same body as if nothing had been cut.
TEST_F(HttpFsmRawPeerTest, ResponseCutAtEveryByte) {
    struct Case {
        const char* name;
        std::string response;
        std::string body;
        bool endsAtClose;  // the body runs to the close
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", "hello", false},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\nX-T: y\r\n\r\n",
         "helloabc", false},
        {"close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", "hello", true},
    };
    for (const Case& c : cases) {
        // Index of the first body byte, 4 past the start of the empty line's CR LF pair.
        const size_t headEnd = c.response.find("\r\n\r\n") + 4;
        // Runs from an empty answer at 0 up to and including the full length, where nothing is
        // cut.
        for (size_t cut = 0; cut <= c.response.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            Result* r = fetch(sendUrl(c.response.substr(0, cut), "close"));
            ASSERT_TRUE(r->wait());
            if (cut == c.response.size()) {
                EXPECT_EQ(r->code, 200);
                EXPECT_EQ(r->body, c.body);
            } else if (c.endsAtClose && cut >= headEnd) {
                // Here the close is the only end mark. Cut two bytes into the body, the response
                // is a complete "he" to the client, which cannot know that more was meant.
                EXPECT_EQ(r->code, 200);
                EXPECT_EQ(r->body, c.response.substr(headEnd, cut - headEnd));
            } else {
                EXPECT_EQ(r->code, 4);
                EXPECT_EQ(r->text, "Network failure");
                // No data event: the part of the body that did arrive is not handed on.
                EXPECT_EQ(r->events, std::vector<std::string>{"result"});
            }
        }
    }
    // A reset is never an orderly end, not even of a body that runs to the close.
    Result* reset = fetch(sendUrl("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhel", "reset"));
    ASSERT_TRUE(reset->wait());
    EXPECT_EQ(reset->code, 4);
    Result* closing = fetch("http://127.0.0.1:" + std::to_string(closingPort_) + "/len/1");
    ASSERT_TRUE(closing->wait());
    EXPECT_EQ(closing->code, 4);
    EXPECT_EQ(closing->events, std::vector<std::string>{"result"});
}

// Framing no sound server sends. The server keeps the connection open, so a
// response the client took for unfinished would only end at the request timer.
TEST_F(HttpFsmRawPeerTest, BrokenFraming) {
    // Where two statements about the body compete, equal lengths are accepted, differing ones are
    // refused in either order, and chunks win over a length. A 204 and a 304 end with their head
    // whatever length they name. Code 5 is the protocol violation.
    struct Case {
        const char* name;
        std::string response;
        int code;
        std::string body;
    } cases[] = {
        {"no length, keep-alive: no body", "HTTP/1.1 200 OK\r\n\r\n", 200, ""},
        {"length twice, same value", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200,
         "hello"},
        {"lengths that differ, longer last", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello",
         5, ""},
        {"lengths that differ, shorter last", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nhello",
         5, ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", 5, ""},
        {"length over 2^31", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nhello", 5, ""},
        {"length of twenty digits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551621\r\n\r\nhello", 5, ""},
        {"chunk size over 0x7FFFFFFF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nab", 5, ""},
        {"chunk size of nine digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000000005\r\nhello", 5, ""},
        {"chunk size without digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello", 5, ""},
        {"chunked beside a length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         200, "ok"},
        {"folded header line", "HTTP/1.1 200 OK\r\nX-Long: a\r\n b\r\nContent-Length:\r\n 2\r\n\r\nok", 200, "ok"},
        {"interim heads", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         200, "ok"},
        {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 200, ""},
        {"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, ""},
        {"bytes behind a 204", "HTTP/1.1 204 No Content\r\n\r\nhello", 5, ""},
        {"bytes behind the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokXY", 5, ""},
        {"no reason phrase", "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", 5, ""},
        {"status out of range", "HTTP/1.1 600 Odd\r\nContent-Length: 2\r\n\r\nok", 5, ""},
        {"no status line", "Content-Length: 2\r\n\r\nok", 5, ""},
        // Redirects are the requester's to follow: the result carries the status.
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302, ""},
        {"redirect to another scheme", "HTTP/1.1 301 Moved\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n",
         301, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result* r = fetch(sendUrl(c.response, "keep"));
        // 20 seconds is less than the request timer's 30, so a result in time shows that the
        // client decided from the bytes and did not just run out of patience.
        ASSERT_TRUE(r->wait(20));
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->body, c.body);
    }
    // The first redirect points back at this server, so following it would have left a line here.
    EXPECT_EQ(rawCount("request /elsewhere"), 0);
}

// Heads and bodies past the limits end the request; a head of bare LF line
// ends never completes, and the close is a network failure.
TEST_F(HttpFsmRawPeerTest, OversizedAndBareLineEnds) {
    const std::string base = "http://127.0.0.1:" + std::to_string(rawPort_);
    // A /repeat/ path gives the beginning in hex, a count, the bytes to repeat in hex and the
    // mode; 61 is the letter a. The second case has 400 lines of 6 bytes, 2400 in all, each short
    // but together past the head limit.
    struct Case {
        std::string url;
        int code;
    } cases[] = {
        // 2000-byte head limit: one long header line, and many short ones.
        {base + "/repeat/" + hex("HTTP/1.1 200 OK\r\nX-Big: ") + "/3000/61/keep", 5},
        {base + "/repeat/" + hex("HTTP/1.1 200 OK\r\n") + "/400/" + hex("X: 1\r\n") + "/keep", 5},
        // 255-character chunk-size line (an extension that never ends).
        {base + "/repeat/" + hex("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;") + "/300/61/keep", 5},
        {sendUrl("HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "close"), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 120));
        Result* r = fetch(c.url);
        ASSERT_TRUE(r->wait(20));
        EXPECT_EQ(r->code, c.code);
        // An oversized response is refused whole, with no data callback for what fitted.
        EXPECT_EQ(r->events, std::vector<std::string>{"result"});
    }
}

// Teardown with a response in flight: a requester closing its session in the
// middle of a body hears nothing more of it and the socket is closed; stopping
// the client ends the requests still reading with 9, and the server's late
// bytes reach nobody.
TEST_F(HttpFsmRawPeerTest, RequestsEndedWhileTheServerIsSlow) {
    static std::mutex lock;
    // Static for the lambda below, and cleared at the start for a repeated run. Session ids are
    // kept along with the types, so that pieces of the closed session can be told from others.
    static std::vector<std::pair<int32_t, int32_t>> got;  // session id, type
    {
        std::lock_guard<std::mutex> guard(lock);
        got.clear();
    }
    fsmtest::onMessage = [](FsmTask* t) {
        if (t->signal != HTTP_Request_Resp) return;
        auto* m = static_cast<HTTP_REQUEST_RESP*>(fsm_msgData(t->msg));
        std::lock_guard<std::mutex> guard(lock);
        got.emplace_back(m->sessionId, m->type);
        g_free(m->data);
    };
    auto count = [](int32_t session) {
        std::lock_guard<std::mutex> guard(lock);
        return std::count_if(got.begin(), got.end(), [&](const auto& g) { return g.first == session; });
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(rawPort_);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    // The server sends the head and "hello" at once and holds back "world" until the .go file
    // appears, which stops the response in the middle of its body for as long as the test needs.
    const std::string slowUrl = base + "/slow/" + hex(head + "hello") + "/" + hex("world") + "/hold";

    HTTP_REQUEST* req = nullptr;
    MsgBuf* buf = newRequest(HTTPREQ_GET, 901, &req);
    g_strlcpy(req->url, slowUrl.c_str(), sizeof req->url);
    ASSERT_TRUE(postRequest(buf));
    // Closing before the first piece has come would test a request that had not begun its body.
    for (int i = 0; i < 4000 && count(901) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(count(901), 1);  // "hello"
    ASSERT_TRUE(postRequest(newRequest(HTTPREQ_CLOSE, 901)));
    // The close must have been handled before the server is let go, or its bytes could still be
    // delivered.
    ASSERT_TRUE(fsmtest::syncLoop());
    // The rest of the body now meets a closed socket.
    const std::string go = rawStats_ + ".go";
    std::ofstream(go).put('\n');
    ASSERT_TRUE(waitRaw("closed", 1));
    // Removed again so that the next two slow responses wait as well.
    ASSERT_EQ(unlink(go.c_str()), 0);
    ASSERT_TRUE(fsmtest::syncLoop());
    // Still the one piece: neither "world" nor a done piece follows a close.
    EXPECT_EQ(count(901), 1);

    // get() requests reading a body and waiting for a head when the client stops.
    Result* body = fetch(slowUrl);
    Result* headless = fetch(base + "/slow/" + hex("HTTP/1.1 200 OK\r\n") + "/" + hex("\r\n") + "/hold");
    // Three, counting the first request's line along with the two new ones. Both are then known to
    // be in the middle of a response when the client stops.
    ASSERT_TRUE(waitRaw("waiting", 3));
    ASSERT_TRUE(fsmtest::syncLoop());
    stop();
    for (Result* r : {body, headless}) {
        ASSERT_TRUE(r->wait(1));
        EXPECT_EQ(r->code, 9);
        EXPECT_EQ(r->text, "Internal error");
        // "hello" had already been received for one of them, yet only the result is reported.
        EXPECT_EQ(r->events, std::vector<std::string>{"result"});
    }
    // Lets the server send its late bytes after the stop. Waiting for all three connections to be
    // closed gives them time to do harm before the last check.
    std::ofstream(go).put('\n');
    ASSERT_TRUE(waitRaw("closed", 3));
    EXPECT_EQ(count(901), 1);
}


// get() answers with an id once the request is posted; a stop before the loop
// took it still gives it its result, as it does the sessions under way.
TEST_F(HttpFsmTest, RequestsPostedBeforeTheStopGetTheirResult) {
    std::vector<Result*> all;
    // Nothing is awaited before the stop, so requests may still be in the queue at that point.
    // Twenty is also the number of sessions, so none is turned away with 500.
    for (int i = 0; i < 20; ++i) all.push_back(fetch(url("/silent")));
    stop();
    for (Result* r : all) {
        ASSERT_TRUE(r->wait(1));
        EXPECT_EQ(r->code, 9);
        EXPECT_EQ(r->text, "Internal error");
        EXPECT_EQ(r->events, std::vector<std::string>{"result"});
    }
    // With the client stopped the call is refused by its return value, and no callback may follow:
    // the user pointer is null here, and onResult would write through it.
    EXPECT_EQ(get(url("/len/1").c_str(), nullptr, nullptr, nullptr, false, false, nullptr, nullptr, nullptr,
                  Result::onResult, Result::onData, nullptr, nullptr),
              -1);
}

// Over TLS: a server that ends the connection once the handshake is done, a
// length cut short, and a body that runs to the close: only the close_notify
// ends it, a TCP close without one may have cut it anywhere.
TEST_F(HttpFsmRawPeerTest, TlsServerThatEndsEarly) {
    testpki::Pki pki;
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(pki.leaf("server", "server.test", "DNS:server.test,IP:127.0.0.1"));
    // The client has to be started again to trust the test CA, in the same order as in
    // HttpsNamesAndChains.
    stop();
    setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
    start(httpfsm_defaultSettings());
    const std::string stats = dir_ + "/tls-raw-stats";
    testpki::Child tls({"python3", HTTP_RAW_PEER_SCRIPT, stats, pki.path("server.pem"), pki.path("server.key")});
    ASSERT_TRUE(tls.waitFor("READY")) << tls.output();
    int port = 0, closing = 0;
    std::istringstream(tls.output().substr(tls.output().find("READY") + 6)) >> port >> closing;
    ASSERT_GT(port, 0);
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const std::string toClose = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello";
    const std::string http10 = "HTTP/1.0 200 OK\r\n\r\nhello";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    // A length and a last chunk end the body by themselves, so those responses succeed without a
    // close_notify. A body that runs to the close has no other mark: without the notice even the
    // whole "hello" is a failure, since the client cannot tell it from the one cut to "hel".
    struct Case {
        const char* name;
        std::string url;
        int code;
        std::string body;
    } cases[] = {
        {"handshake, then the end", "https://127.0.0.1:" + std::to_string(closing) + "/x", 4, ""},
        {"whole length", base + "/send/" + hex(length) + "/close", 200, "hello"},
        {"length cut short", base + "/send/" + hex(length.substr(0, length.size() - 2)) + "/close", 4, ""},
        {"to the close, close_notify", base + "/send/" + hex(toClose) + "/notify", 200, "hello"},
        {"to the close, no close_notify", base + "/send/" + hex(toClose) + "/close", 4, ""},
        {"to the close cut short, no close_notify",
         base + "/send/" + hex(toClose.substr(0, toClose.size() - 2)) + "/close", 4, ""},
        {"to the close, reset", base + "/send/" + hex(toClose) + "/reset", 4, ""},
        {"HTTP/1.0 to the close, close_notify", base + "/send/" + hex(http10) + "/notify", 200, "hello"},
        {"HTTP/1.0 to the close, no close_notify", base + "/send/" + hex(http10) + "/close", 4, ""},
        {"chunked, no close_notify", base + "/send/" + hex(chunked) + "/close", 200, "hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is checked in each case, so a failure with 4 comes from the end of the
        // connection and not from a certificate.
        Result* r = fetch(c.url, nullptr, nullptr, false, nullptr, true, "server.test");
        ASSERT_TRUE(r->wait(20));
        EXPECT_EQ(r->code, c.code) << r->text;
        if (c.code == 4) {
            EXPECT_EQ(r->text, "Network failure");
        }
        EXPECT_EQ(r->body, c.body);
        // Only the last event is fixed, because the successful cases have a data event before it.
        EXPECT_EQ(r->events.back(), "result");
    }
    unsetenv("SSL_CERT_FILE");
}

}  // namespace
