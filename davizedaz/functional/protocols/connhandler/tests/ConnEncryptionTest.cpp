// TLS on a stream connection with the name the caller expects: an openssl
// server of the test (own network namespace) shows a certificate of a test
// CA; the owner hears Cnf only when the chain and the expected name hold.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "FsmResourceCheck.h"
#include "TestPki.h"
#include "cfg/applstrt.h"
#include "connhandler/connhandler.h"

extern const SPEC_DESC turn_prober_specDesc;

namespace {

constexpr uint32_t SPEC_owner = FSM_ID(FSMMOD_SOCKHANDLER, 0);
constexpr int kConn = 8100;
constexpr int kPort = 15090;

std::mutex g_lock;
std::condition_variable g_cond;
std::vector<uint32_t> g_signals;

struct OwnerPriv {
    FsmStateJob state;
};
void ownerState(FsmTask* task) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_signals.push_back(task->signal);
    g_cond.notify_all();
}
const FsmStateRow kOwnerStates[] = {{0, "Common", ownerState}};
void ownerConstruct(FsmTask* task) {
    auto* p = static_cast<OwnerPriv*>(g_malloc0(sizeof(OwnerPriv)));
    p->state = ownerState;
    task->privData = p;
}
void ownerDestruct(FsmTask* task) { g_free(task->privData); }
const char* ownerName(int i) { return fsm_stateTableName(kOwnerStates, 1, i); }
int ownerIndex(const char* n) { return fsm_stateTableIndex(kOwnerStates, 1, n); }
int ownerCurrent(const void* p) { return fsm_stateTableCurrent(kOwnerStates, 1, p); }
void ownerSet(void* p, int i) { fsm_stateTableSet(kOwnerStates, 1, p, i); }
const SPEC_DESC kOwnerDesc = {fsm_runStateJob, ownerConstruct, ownerDestruct, ownerName,
                              ownerIndex,      ownerCurrent,   ownerSet};

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmSpecCfg kSpecies[] = {{SPEC_connhandler, &connhandler_specDesc, 1, &kOne},
                               {SPEC_turn_prober, &turn_prober_specDesc, 1, &kOne},
                               {SPEC_owner, &kOwnerDesc, 1, &kOne},
                               {FSM_NO_ID, nullptr, -1, nullptr}};

// Waits for the first of these signals to reach the owner; 0 when none came.
uint32_t waitSignal(std::initializer_list<uint32_t> wanted) {
    std::unique_lock<std::mutex> lock(g_lock);
    uint32_t found = 0;
    g_cond.wait_for(lock, std::chrono::seconds(20), [&] {
        for (uint32_t s : g_signals)
            for (uint32_t w : wanted)
                if (s == w) return (found = s) != 0;
        return false;
    });
    return found;
}

bool listening(int port) {
    for (int i = 0; i < 500; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (open) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct Case {
    const char* certName;  // the name the server's certificate carries
    const char* expected;  // the name the client asks for
    uint32_t answer;
};

class ConnEncryption : public ::testing::TestWithParam<Case> {};

TEST_P(ConnEncryption, VerifiesTheExpectedName) {
    const Case c = GetParam();
    testpki::Pki pki;
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(pki.leaf("server", c.certName, std::string("DNS:") + c.certName));
    // The client trusts the test CA only.
    setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
    const pid_t server = testpki::spawnQuiet({"openssl", "s_server", "-quiet", "-accept", std::to_string(kPort),
                                              "-cert", pki.path("server.pem"), "-key", pki.path("server.key")});
    ASSERT_GT(server, 0);
    ASSERT_TRUE(listening(kPort));
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_signals.clear();
    }
    fsmcfg_setSpeciesConfig(kSpecies);
    ASSERT_EQ(start_zul_icemodule(), 0);
    fsmtest::ResourceCheck resources;
    resources.begin();

    const FsmAddr owner{SPEC_owner, 0};
    ASSERT_TRUE(connhandler_connection_req(kConn, 0, "127.0.0.1", kPort, false, &owner, nullptr));
    ASSERT_EQ(waitSignal({CONN_Connection_Cnf, CONN_Connection_Rej}), uint32_t(CONN_Connection_Cnf));
    ASSERT_TRUE(connhandler_start_encryption_req(kConn, c.expected));
    EXPECT_EQ(waitSignal({CONN_Start_Encryption_Cnf, CONN_Start_Encryption_Rej}), c.answer) << c.expected;

    connhandler_connection_free(kConn, nullptr);
    resources.end();
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    unsetenv("SSL_CERT_FILE");
}

INSTANTIATE_TEST_SUITE_P(
    Names, ConnEncryption,
    ::testing::Values(Case{"xmpp.test", "xmpp.test", CONN_Start_Encryption_Cnf},
                      // A chain of the trusted CA for another name.
                      Case{"other.test", "xmpp.test", CONN_Start_Encryption_Rej},
                      // No name given and no TURN server configured: nothing to check against.
                      Case{"xmpp.test", "", CONN_Start_Encryption_Rej}));

}  // namespace
