// First byte: which stream the rest arrives on (0 "QzccLibQ", 1 "QzcSettingsQ",
// 2 "Tolq Info TX"). Every message on "Tolq Info TX" must get exactly one 16-byte
// answer on "Tolq Info RX".
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QZCCComponent.h"
#include "QzCCBroker.h"
#include "cantlow/ZvfLogger.h"
#include "devicemgr/StreamFactory.h"
#include "morrow/Control.h"
#include "win32/DataProtection.h"

namespace {

// Stands in for a real stream: it keeps what the broker side sends and holds the observer through
// which the target injects messages. The mutex guards sent, which both Send and the target touch.
class Stream final : public QzcCommunication::IStream {
public:
    void RegisterObserver(QzcCommunication::IStreamObserver* o) override { observer = o; }
    void UnregisterObserver(QzcCommunication::IStreamObserver*) override { observer = nullptr; }
    bool IsAvailable() override { return true; }
    int Send(const char* data, int size) override {
        std::lock_guard<std::mutex> g(m);
        sent.emplace_back(data, data + size);
        return 0;
    }
    int Receive(char**, int*, int) override { return QzcCommunication::STREAM_NOT_ALLOWED; }
    QzcCommunication::IStreamObserver* observer = nullptr;
    std::mutex m;
    std::vector<std::string> sent;
};

class Streams : public devicemgr::StreamFactory {
public:
    // Creating a name a second time destroys the earlier Stream, so pointers to that one go stale.
    // The map stays the owner of whatever is handed out.
    int createStream(QzcCommunication::IStream** s, const char* name, int, bool, bool) override {
        auto& slot = streams[name];
        slot.reset(new Stream());
        *s = slot.get();
        return 0;
    }
    // Nothing is deleted here because the map owns the streams; a released one stays valid until
    // its name is created again.
    void releaseStream(QzcCommunication::IStream*) override {}
    std::map<std::string, std::unique_ptr<Stream>> streams;
};

struct World {
    Streams streams;
    tolq::qzc::QzCCBroker* broker = nullptr;
    QZCCComponent* component = nullptr;
};

// Built on the first input and then shared by all later ones, so broker and component state
// carries over between inputs. The broker comes first because the component is constructed on it.
World* world() {
    static World* w = [] {
        auto* n = new World();
        n->broker = new tolq::qzc::QzCCBroker(&n->streams);
        n->broker->getVoskConnection().setLocalAddressAttempts(1);
        n->component = new QZCCComponent(n->broker, &n->streams);
        // Tells the observers that their streams are up. Indexing the map adds a null entry for a
        // name nobody created, hence the check on the pointer.
        for (const char* name : {"QzcQ", "QzcSettingsQ", "QzccLibQ", "Tolq Info RX"})
            if (Stream* s = n->streams.streams[name].get())
                if (s->observer) s->observer->OnStreamStateChange(s, true);
        return n;
    }();
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Whatever address a message names, nothing may leave this machine: a private
    // network namespace (no interface up) makes every look-up and connect fail at once.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        // Without the namespace the run stops, since going on would leave the network reachable.
        std::perror("unshare");
        std::abort();
    }
    // Static because mkdtemp writes the final name into it and the exit handler, which captures
    // nothing, reads it later.
    static char folder[] = "/tmp/fuzzbroker.XXXXXX";
    if (mkdtemp(folder)) {
        std::atexit([] { std::system((std::string("rm -rf '") + folder + "'").c_str()); });
        setenv("APPDATA", folder, 1);
        setenv("LOCALAPPDATA", folder, 1);
        win32::setDataProtectionKeyFile(std::string(folder) + "/protection.key");
    }
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    World* w = world();
    const char* payload = reinterpret_cast<const char*>(data + 1);
    const int length = static_cast<int>(size - 1);
    static const char* const names[] = {"QzccLibQ", "QzcSettingsQ", "Tolq Info TX"};
    // The remainder picks the stream: a first byte of 5 gives 2, so the payload arrives on "Tolq
    // Info TX".
    const int which = data[0] % 3;
    Stream* stream = w->streams.streams[names[which]].get();
    Stream* rx = w->streams.streams["Tolq Info RX"].get();
    size_t before;
    {
        std::lock_guard<std::mutex> g(rx->m);
        // The count is taken beforehand because, on the first input, building the world may
        // already have sent something here.
        before = rx->sent.size();
    }
    if (stream->observer) stream->observer->OnStreamMessageReceived(stream, payload, length);
    if (which == 2) {
        std::lock_guard<std::mutex> g(rx->m);
        // Checked as soon as the observer returns, so the answer has to be sent within that call,
        // not later from a queue.
        if (rx->sent.size() != before + 1 || rx->sent.back().size() != 16) std::abort();
    }
    // Settle what the call-control library queued, so events do not pile up.
    mrw::control::waitForEvents(w->broker->getCallControlManager(), 5000);
    {
        std::lock_guard<std::mutex> g(rx->m);
        rx->sent.clear();
    }
    // Recorded messages are dropped after each input; otherwise they would add up over the whole
    // run.
    for (auto& s : w->streams.streams) {
        std::lock_guard<std::mutex> g(s.second->m);
        s.second->sent.clear();
    }
    return 0;
}
