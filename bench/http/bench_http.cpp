// get() of the HTTP client beside libcurl's easy interface: the same 1 MB
// bodies (Content-Length and chunked) from the same loopback server, as interleaved
// repetitions; each pair's medians on the summary line (goal: at most 2x).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "../common/RatioReporter.h"
#include "cfg/applstrt.h"
#include "httpclient/httpfsm.h"
#include "sockhandler/socklib.h"

namespace {

// Fetches a 1 MB body over loopback with our get() and with libcurl and compares the wall times.
// Two complete responses are built in memory first, and a small threaded server sends one or the
// other according to the path asked for. Our client reports through callbacks, so fetchOurs blocks
// on a Wait until the result is in; libcurl simply runs in the calling thread. Both fetches check
// the body's length, so a short transfer counts as an error. main has to build the responses,
// start the server and start the loop module before the benchmarks run.
constexpr size_t kBody = 1 << 20;
int g_port = 0;
std::string g_lengthResponse, g_chunkedResponse;

void buildResponses() {
    std::string body(kBody, 'x');
    for (size_t i = 0; i < kBody; ++i) body[i] = char('a' + i % 26);
    g_lengthResponse = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + body;
    g_chunkedResponse = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The body splits into 1048576 / 16384 = 64 chunks, each headed by its size in hex, here
    // "4000". The min shortens the last chunk should kBody stop being a multiple of 16384.
    for (size_t off = 0; off < kBody; off += 16384) {
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", std::min<size_t>(16384, kBody - off));
        g_chunkedResponse += size + body.substr(off, 16384) + "\r\n";
    }
    g_chunkedResponse += "0\r\n\r\n";
}

// One thread per connection; requests on a connection are answered in turn.
void serveConnection(int fd) {
    // Holds what has been received but not yet answered. It outlives a single request, so bytes of
    // the next one that arrive in the same read are kept.
    std::string pending;
    char buf[8192];
    for (;;) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                close(fd);
                return;
            }
            pending.append(buf, size_t(n));
        }
        std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        // The spaces tie the match to the target in the request line, as in "GET /chunked
        // HTTP/1.1". Any other path gets the Content-Length response.
        const std::string& out = head.find(" /chunked ") != std::string::npos ? g_chunkedResponse : g_lengthResponse;
        size_t sent = 0;
        while (sent < out.size()) {
            // send may take only part of the response, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error return; otherwise SIGPIPE would end the whole
            // benchmark.
            ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                close(fd);
                return;
            }
            sent += size_t(n);
        }
    }
}

// Binds to port 0, so the system picks a free port, and reads the choice back into g_port for
// url(). The socket is already listening on return, so a client can connect even before the accept
// thread has run.
void startServer() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) abort();
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    g_port = ntohs(a.sin_port);
    std::thread([s] {
        for (;;) {
            int fd = accept(s, nullptr, nullptr);
            if (fd < 0) return;
            std::thread(serveConnection, fd).detach();
        }
    }).detach();
}

struct Wait {
    std::mutex lock;
    std::condition_variable cond;
    bool done = false;
    int code = 0;
    size_t length = 0;
};

void onResult(void* user, int, int code, const char*) {
    auto* w = static_cast<Wait*>(user);
    std::lock_guard<std::mutex> guard(w->lock);
    w->code = code;
    w->done = true;
    // Notified with the lock still held, because the Wait is on fetchOurs's stack: once the waiter
    // can take the lock and see done, it may return and destroy cond.
    w->cond.notify_all();
}

// The length is set, not added up, and without the lock. fetchOurs therefore relies on one call
// carrying the whole body, made before onResult on the same thread.
void onData(void* user, int, const char*, const char*, int length) {
    static_cast<Wait*>(user)->length = size_t(length);
}

bool fetchOurs(const std::string& url) {
    Wait w;
    if (get(url.c_str(), nullptr, nullptr, nullptr, false, false, nullptr, nullptr, nullptr, onResult, onData, &w,
            nullptr) <= 0)
        return false;
    std::unique_lock<std::mutex> guard(w.lock);
    // The predicate also covers a result that came in before the wait began.
    w.cond.wait(guard, [&] { return w.done; });
    return w.code == 200 && w.length == kBody;
}

// libcurl aborts the transfer if the returned count differs from what it handed over.
size_t curlWrite(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One handle serves all fetches, which lets libcurl keep its connection open from one to the next.
CURL* g_curl = nullptr;

bool fetchCurl(const std::string& url) {
    std::string body;
    body.reserve(kBody);
    curl_easy_setopt(g_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(g_curl, CURLOPT_WRITEFUNCTION, curlWrite);
    curl_easy_setopt(g_curl, CURLOPT_WRITEDATA, &body);
    return curl_easy_perform(g_curl) == CURLE_OK && body.size() == kBody;
}

std::string url(const char* path) { return "http://127.0.0.1:" + std::to_string(g_port) + path; }

void BM_get(benchmark::State& state, const char* path) {
    for (auto _ : state)
        if (!fetchOurs(url(path))) state.SkipWithError("get failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBody));
}

void BM_curl(benchmark::State& state, const char* path) {
    for (auto _ : state)
        if (!fetchCurl(url(path))) state.SkipWithError("curl failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBody));
}

BENCHMARK_CAPTURE(BM_get, length, "/length")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_curl, length, "/length")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_get, chunked, "/chunked")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_curl, chunked, "/chunked")->Unit(benchmark::kMillisecond);

const int kOne[] = {0};
const FsmInstCfg kOneInst = {1, kOne, nullptr, 0, 0, 0};
// The table is handed over without a count; the row with FSM_NO_ID marks its end.
const FsmSpecCfg kSpecies[] = {
    {FSM_ID(FSMMOD_SOCKHANDLER, 0), &sockhandler_specDesc, 1, &kOneInst},
    {SPEC_HTTPFSM_ID, &httpfsm_specDesc, 1, &kOneInst},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

}  // namespace

int main(int argc, char** argv) {
    buildResponses();
    startServer();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_curl = curl_easy_init();
    fsmcfg_setSpeciesConfig(kSpecies);
    if (start_zul_icemodule() != 0) return 1;
    initializeInterleaved(argc, argv);
    // Wall time: get()'s work runs on the loop thread.
    tolqbench::RatioReporter reporter({{"BM_get/length", "BM_curl/length", "HTTP get 1 MB, Content-Length", 2.0},
                                       {"BM_get/chunked", "BM_curl/chunked", "HTTP get 1 MB, chunked", 2.0}},
                                      true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    stop_zul_icemodule();
    curl_easy_cleanup(g_curl);
    curl_global_cleanup();
    return 0;
}
