// Any bytes as the answer values of one client call, met where an application
// meets them: a service in this process (plain sockets, on loopback) answers
// the exported function of the input's function id (its first two bytes) with
// result 0 and the rest of the input. Whatever the function hands out is freed
// as the application would; a positive result, a record handed out after a
// failure or missing after a success, or a success with a handle left
// unwritten, stops the run.
#include "qmx/qmx_client.h"

#include "qmx/Logger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

// The answer values the service gives the next call that is not a start-up request.
std::mutex answerMutex;
std::vector<unsigned char> nextAnswer;

bool readAll(int fd, unsigned char* p, size_t n) {
    while (n) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

void put16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// Frames: a 24-bit length, then a 16-byte header (version 2 and type in the first
// byte, function id, transaction id, payload length, session id, the rest 0).
void serve(int listener) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    for (;;) {
        unsigned char prefix[3];
        if (!readAll(fd, prefix, 3)) break;
        std::vector<unsigned char> body((prefix[0] << 16) | (prefix[1] << 8) | prefix[2]);
        if (body.size() < 16 || !readAll(fd, body.data(), body.size())) break;
        const unsigned fid = (body[1] << 8) | body[2];
        const unsigned tid = (body[3] << 8) | body[4];
        if (tid == 0) continue;  // not awaited
        std::vector<unsigned char> payload(4, 0);  // result 0
        const bool startUp = fid == 0x0302 || fid == 0xfd08 || fid == 0xfd01 || fid == 0xfd02;
        if (!startUp) {
            std::lock_guard<std::mutex> lock(answerMutex);
            payload.insert(payload.end(), nextAnswer.begin(), nextAnswer.end());
        }
        std::vector<unsigned char> frame(3 + 16 + payload.size(), 0);
        const size_t n = 16 + payload.size();
        frame[0] = static_cast<unsigned char>(n >> 16);
        frame[1] = static_cast<unsigned char>(n >> 8);
        frame[2] = static_cast<unsigned char>(n);
        frame[3] = 0x23;
        put16(&frame[4], fid);
        put16(&frame[6], tid);
        put16(&frame[8], payload.size() >= 0xFFFF ? 0xFFFF : unsigned(payload.size()));
        std::memcpy(&frame[19], payload.data(), payload.size());
        size_t done = 0;
        while (done < frame.size()) {
            const ssize_t w = ::write(fd, frame.data() + done, frame.size() - done);
            if (w <= 0) break;
            done += size_t(w);
        }
    }
    ::close(fd);
}

class Silent : public qmx::LogBackendFactory {
public:
    qmx::LoggerBackend* createBackend(qmx::LogInfo::Type) override { return nullptr; }
};

void silent(qmx::Logger& logger) {
    static Silent factory;
    logger.configure("stdout", factory);
}

struct World {
    World() {
        qmx::LoggerRepository::setConfigurator(&silent);
        const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof a;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        std::thread(serve, listener).detach();
        ::setenv("QMX_IPC_PORT", std::to_string(ntohs(a.sin6_port)).c_str(), 1);
        qmx_client_attr_t attr{};
        if (qmx_init2("fuzz", "1.0", &attr) != 0) std::abort();
        // The client's threads stop before the process's statics go.
        std::atexit([] { qmx_exit(); });
    }
};

// A result from the library's own range: 0 or a negative code (the function's
// own checks may refuse before or after the answer; never a positive one).
void check(int r) {
    if (r > 0) std::abort();
}

// A getter that hands out a record: NULL after a failure, a record after success.
template <typename T>
void handedOut(int r, T* out, void (*release)(T*)) {
    check(r);
    if ((r == 0) != (out != nullptr)) std::abort();
    release(out);
}

// A value no 8 bytes of the answer read as: a handle the answer carries can
// never be mistaken for one left unwritten.
uint64_t staleFor() {
    std::vector<unsigned char> answer;
    {
        std::lock_guard<std::mutex> lock(answerMutex);
        answer = nextAnswer;
    }
    std::unordered_set<uint64_t> carried;
    for (size_t i = 0; i + 8 <= answer.size(); ++i) {
        uint64_t v = 0;
        for (size_t k = 0; k < 8; ++k) v = (v << 8) | answer[i + k];
        carried.insert(v);
    }
    uint64_t stale = 0xDEADBEEF;
    while (carried.count(stale)) ++stale;
    return stale;
}

void call(unsigned fid) {
    switch (fid) {
    case 0x0301: {
        qmx_version_t v;
        check(qmx_get_srv_version(&v));
        break;
    }
    case 0x040d: {
        qmx_session_attr_t* a = nullptr;
        handedOut(qmx_session_get_attr(1, &a), a, &qmx_session_attr_free);
        break;
    }
    case 0x040b: {
        qmx_flow_attr_t* a = nullptr;
        handedOut(qmx_flow_get_attr(1, &a), a, &qmx_flow_attr_free);
        break;
    }
    case 0x0405: {
        qmx_flow_list_t* l = nullptr;
        handedOut(qmx_session_get_flows(1, &l), l, &qmx_flow_list_free);
        break;
    }
    case 0x0401:
    case 0x0406:
    case 0x0408: {
        // A success always writes the handle (0 when the answer has none).
        const uint64_t stale = staleFor();
        uint64_t h = stale;
        sockaddr_storage local{}, remote{};
        reinterpret_cast<sockaddr_in*>(&local)->sin_family = AF_INET;
        reinterpret_cast<sockaddr_in*>(&remote)->sin_family = AF_INET;
        const int r = fid == 0x0401   ? qmx_session_create(&h)
                      : fid == 0x0406 ? qmx_flow_create(1, &local, &remote, QMX_IP_PROTOCOL_UDP, &h)
                                      : qmx_flow_get_session(1, &h);
        check(r);
        if (r == 0 && h == stale) std::abort();
        break;
    }
    case 0x0409: {
        sockaddr_storage local{}, remote{};
        qmx_ip_protocol_t p;
        check(qmx_flow_get_5tuple(1, &local, &remote, &p));
        break;
    }
    case 0xfd09: {
        qmx_client_attr_t* a = nullptr;
        check(qmx_client_get_attr(&a));  // handed out whatever the result
        qmx_client_attr_free(a);
        break;
    }
    case 0xfd05: {
        qmx_proto_list_t* l = nullptr;
        handedOut(qmx_proto_get_all(&l), l, &qmx_proto_list_free);
        break;
    }
    case 0xfd04: {
        qmx_log_info_list_t* l = nullptr;
        handedOut(qmx_log_server_get_logs(&l), l, &qmx_log_info_list_free);
        break;
    }
    case 0x0101:
    case 0x0102: {
        qmx_nghbr_list_t* l = nullptr;
        handedOut(fid == 0x0101 ? qmx_nghbr_get_all(&l) : qmx_nghbr_get_by_if(1, &l), l, &qmx_nghbr_list_free);
        break;
    }
    case 0x0103: {
        qmx_endpoint_info_t* e = nullptr;
        handedOut(qmx_nghbr_get_endpoint_info(&e), e, &qmx_endpoint_info_free);
        break;
    }
    case 0x0106: {
        qmx_app_spec_tlv_list_t* l = nullptr;
        handedOut(qmx_nghbr_get_appspec_tlv(&l), l, &qmx_app_spec_tlv_list_free);
        break;
    }
    case 0x0201: {
        qmx_location_list_t* l = nullptr;
        handedOut(qmx_location_get_all(&l), l, &qmx_location_list_free);
        break;
    }
    case 0x0202: {
        qmx_location_t* l = nullptr;
        handedOut(qmx_location_get_best(&l), l, &qmx_location_free);
        break;
    }
    case 0x0701: {
        qmx_sd_backend_list_t* l = nullptr;
        handedOut(qmx_sd_backend_get_all(&l), l, &qmx_sd_backend_list_free);
        break;
    }
    case 0x0702: {
        qmx_string_list_t* l = nullptr;
        handedOut(qmx_sd_service_type_get_all(&l), l, &qmx_string_list_free);
        break;
    }
    case 0x0706: {
        uint64_t h = 0;
        check(qmx_sd_discover_service_types("example.org", &h));
        break;
    }
    case 0x0501: {
        uint64_t m = 0;
        check(qmx_vm_create_monitor(1, 0, 5, &m));
        break;
    }
    case 0x0503: {
        uint64_t f = 0;
        check(qmx_vm_get_flow(1, &f));
        break;
    }
    case 0x0504: {
        qmx_vm_handle_list_t* l = nullptr;
        check(qmx_vm_get_monitors(1, &l));  // handed out whatever the result
        qmx_vm_handle_list_free(l);
        break;
    }
    case 0x0505: {
        qmx_vm_statistics_t* s = nullptr;
        check(qmx_vm_get_stats(1, 1, &s));  // handed out whatever the result
        qmx_vm_statistics_free(s);
        break;
    }
    case 0x0605: {
        uint64_t f = 0;
        check(qmx_pz_get_flow(1, &f));
        break;
    }
    case 0x0606: {
        qmx_pz_status_t s;
        std::memset(&s, 0, sizeof s);
        check(qmx_pz_get_session_status(1, &s));
        std::free(s.status_string);
        break;
    }
    case 0x0607: {
        char* report = nullptr;
        check(qmx_pz_get_report(1, 1, &report));
        std::free(report);
        break;
    }
    case 0x0902: {
        qmx_md_attr_list_t* l = nullptr;
        check(qmx_md_get_attr(1, &l));
        qmx_md_attr_list_free(l);
        break;
    }
    case 0x0905: {
        qmx_md_attribute_list_t* l = nullptr;
        check(qmx_md_get_attributes(1, &l));
        qmx_md_attribute_list_free(l);
        break;
    }
    default:
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size < 2) return 0;
    {
        std::lock_guard<std::mutex> lock(answerMutex);
        nextAnswer.assign(data + 2, data + size);
    }
    call((unsigned(data[0]) << 8) | data[1]);
    return 0;
}
