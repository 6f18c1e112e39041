// kamailio as the registrar of one registration over UDP: its challenges,
// its bindings (kamcmd ul.dump), the expiry it grants and the refresh,
// de-registration, a refused password, an expired nonce, GRUUs; and SIPp as
// a scripted registrar (a redirect, Retry-After, a PING refused with 420, a
// server-timed keep-alive). The registration reaches
// them through the user agent, the layer, the transactions and the real
// transport; what arrived is read from kamailio's own log. Runs in a network
// namespace of its own (fixed ports).
#include "PortProbe.h"
#include "SipRegWireRig.h"
#include "sipfsmhelpers.h"
#include "sipregpriv.h"

namespace {

using namespace regwire;

const Binding kUdp{"127.0.0.1:5060", 5060, NET_PROTO_UDP, false};

class SipRegKamailioTest : public WireTest {
protected:
    static std::vector<std::map<std::string, std::string>> registers(const Registrar& kam) {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& r : kam.requests())
            if (r.at("method") == "REGISTER") out.push_back(r);
        return out;
    }
    // Registered again after a refresh: a new report saying so.
    bool registeredAfter(size_t reports) {
        return waitUntil([&] { return statuses(0).size() > reports && lastStatus(0) == SIP_REG_STATUS_REGISTERED; });
    }
};

TEST_F(SipRegKamailioTest, RegistersThroughTheChallengeRefreshesAndDeregisters) {
    Registrar kam(dir("kam"), 5060, false);
    ASSERT_TRUE(kam.ready()) << kam.log();
    registerAlice(SIP_DT_UDP, {kUdp}, {}, false);
    ASSERT_TRUE(waitUntil([&] { return lastStatus(0) == SIP_REG_STATUS_REGISTERED; })) << kam.log();
    auto regs = registers(kam);
    ASSERT_EQ(regs.size(), 2u) << kam.log();
    EXPECT_EQ(regs[0]["au"], "<null>");  // challenged, then answered
    EXPECT_EQ(regs[1]["au"], "alice");
    EXPECT_EQ(statuses(0).back().remaining, 30u);  // three quarters of the 40 s the registrar grants
    const auto servers = seen(SIP_Server_Status_Ind);
    ASSERT_FALSE(servers.empty());
    SipServerStatusInd ss{};
    memcpy(&ss, servers.back().bytes.data(), std::min(servers.back().bytes.size(), sizeof ss));
    EXPECT_EQ(ss.serverStatus, SIP_SERVER_STATUS_ANSWERING);
    EXPECT_EQ(std::string(ss.server).rfind("kamailio", 0), 0u) << ss.server;
    EXPECT_NE(kam.bindings().find("sip:alice@127.0.0.1:" + std::to_string(kOurPort)), std::string::npos)
        << kam.bindings();

    // The refresh leaves once 10 s or less remain: 20.1 s on the registration's
    // clock. A MESSAGE after 19.7 s (one UDP worker keeps the order) finds none before it.
    advance(19700);
    EXPECT_EQ(probeDefaultProxy(41), "405 Method Not Allowed at 5060");
    EXPECT_EQ(registers(kam).size(), 2u);
    const size_t reports = statuses(0).size();
    advance(400);
    ASSERT_TRUE(registeredAfter(reports)) << kam.log();
    regs = registers(kam);
    ASSERT_EQ(regs.size(), 3u);

    const size_t done = count(SIP_UnRegister_And_UnSubscribe_Cnf);
    post(SIP_UnRegister_And_UnSubscribe_Req, nullptr, 0);
    ASSERT_TRUE(waitUntil([&] { return count(SIP_UnRegister_And_UnSubscribe_Cnf) > done; }));
    EXPECT_EQ(lastStatus(0), SIP_REG_STATUS_INACTIVE);
    regs = registers(kam);
    ASSERT_EQ(regs.size(), 4u);
    EXPECT_EQ(regs[3]["exp"], "0");
    EXPECT_EQ(regs[3]["ci"], regs[2]["ci"]);
    EXPECT_EQ(regs[3]["ft"], regs[2]["ft"]);
    EXPECT_EQ(std::stoul(regs[3]["cs"]), std::stoul(regs[2]["cs"]) + 1);
    EXPECT_EQ(kam.bindings().find("alice"), std::string::npos) << kam.bindings();
}

TEST_F(SipRegKamailioTest, WrongPasswordFailsWithTheStatusLineAndTheRetryDelay) {
    Registrar kam(dir("kam"), 5060, false);
    ASSERT_TRUE(kam.ready()) << kam.log();
    registerAlice(SIP_DT_UDP, {kUdp}, {}, false, "not-the-password");
    ASSERT_TRUE(waitUntil([&] { return lastStatus(0) == SIP_REG_STATUS_FAILED; })) << kam.log();
    // The challenge, the answer challenged again (answered once more), the refusal: nothing more.
    EXPECT_EQ(registers(kam).size(), 3u);
    const SipRegStatusInd st = statuses(0).back();
    EXPECT_STREQ(st.reason, "401 Unauthorized");
    EXPECT_GE(st.remaining, 36u);
    EXPECT_LE(st.remaining, 54u);
    EXPECT_EQ(kam.bindings().find("alice"), std::string::npos);
}

TEST_F(SipRegKamailioTest, GrantedGruuBecomesTheNextCallsContact) {
    Registrar kam(dir("kam"), 5060, false);
    ASSERT_TRUE(kam.ready()) << kam.log();
    registerAlice(SIP_DT_UDP, {kUdp}, {SIP_OPTION_GRUU}, false);
    ASSERT_TRUE(waitUntil([&] { return lastStatus(0) == SIP_REG_STATUS_REGISTERED; })) << kam.log();
    const auto regs = registers(kam);
    ASSERT_FALSE(regs.empty());
    EXPECT_NE(regs.back().at("sup").find("gruu"), std::string::npos) << regs.back().at("sup");
    EXPECT_NE(regs.back().at("ct").find("+sip.instance="), std::string::npos) << regs.back().at("ct");

    std::unique_ptr<SipUaInviteReq> invite(new SipUaInviteReq{});
    invite->ref = SipCallRef{101, 1, -1};
    SipUaPayloadPool_init(&invite->pool);
    post(SIPUA_Invite_Req, invite.get(), sizeof *invite);
    const auto calls = seen(SIPUA_Invite_Req);
    ASSERT_EQ(calls.size(), 1u);
    // kamailio's public GRUU: the AOR with the instance as "gr".
    const std::string gruu = calls[0].bytes;
    EXPECT_EQ(gruu.rfind("sip:alice@127.0.0.1;gr=", 0), 0u) << gruu;
    const std::string uuid = instanceId.substr(instanceId.find("urn:uuid:"), 45);
    EXPECT_NE(gruu.find(uuid), std::string::npos) << gruu << " " << instanceId;
}

TEST_F(SipRegKamailioTest, ExpiredNonceIsAnsweredSilently) {
    Registrar kam(dir("kam"), 5060, false, nullptr, 0, "WITH_SHORT_NONCE");
    ASSERT_TRUE(kam.ready()) << kam.log();
    registerAlice(SIP_DT_UDP, {kUdp}, {}, false);
    ASSERT_TRUE(waitUntil([&] { return lastStatus(0) == SIP_REG_STATUS_REGISTERED; })) << kam.log();
    ASSERT_EQ(registers(kam).size(), 2u);
    const size_t reports = statuses(0).size();
    // The registrar's nonce outlives its one second; the refresh carries it all the
    // same, and the registrar challenges it (without flagging it stale).
    usleep(2500 * 1000);
    advance(20100);
    ASSERT_TRUE(registeredAfter(reports)) << kam.log();
    const auto regs = registers(kam);
    ASSERT_EQ(regs.size(), 4u);
    EXPECT_EQ(regs[2].at("au"), "alice");
    EXPECT_EQ(regs[3].at("au"), "alice");
    // Silent: the only report is the binding registered again.
    EXPECT_EQ(statuses(0).size(), reports + 1);
}

// SIPp with a registrar scenario on 127.0.0.1:5060 (UDP), for one call.
class ScriptedRegistrar {
public:
    ScriptedRegistrar(const std::string& dir, const char* scenario) : dir_(dir) {
        mkdir(dir.c_str(), 0700);
        pid_ = testpki::spawnQuiet(
            {SIPP_EXE, "-sf", std::string(SIPREG_TEST_DIR) + "/sipp/" + scenario, "-i", "127.0.0.1", "-p", "5060", "-m",
             "1", "-nostdin", "-timeout", "60s", "-trace_err", "-error_file", dir + "/errors.log"},
            dir + "/sipp.log");
    }
    ~ScriptedRegistrar() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    // Its port is taken once it listens.
    bool ready() const {
        if (pid_ <= 0) return false;
        for (int i = 0; i < scaled(10000) / 20; ++i) {
            if (sippeer::udpPortBound(5060)) return true;
            usleep(20000);
        }
        return false;
    }
    // The scenario ran to its end: SIPp leaves with status 0 once its one call is done.
    template <typename Test>
    void expectFinished(Test& t) {
        int status = -1;
        if (!t.waitUntilPublic([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
            ADD_FAILURE() << "SIPp did not finish its scenario\n" << log();
            return;
        }
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
    }
    std::string log() const { return readFile(dir_ + "/sipp.log") + readFile(dir_ + "/errors.log"); }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

class SipRegScriptedTest : public WireTest {
public:
    bool waitUntilPublic(const std::function<bool()>& cond) { return waitUntil(cond); }

protected:
    static SipRegData* regData(int index) {
        return static_cast<SipRegData*>(sys_getIndInfo(sys_getGlobData(), SPEC_SipReg, uint32_t(index))->privData);
    }
    // No part of the registration starts its keep-alive timer (each place that would only logs "Not
    // scheduling keep-alive"); the test starts it as such a place would, at the binding's interval.
    // The interval in seconds.
    uint32_t startKeepAliveTimer(int index) {
        uint32_t seconds = 0;
        EXPECT_TRUE(onLoop([&] {
            SipRegData* p = regData(index);
            FsmTask task{};
            task.globData = sys_getGlobData();
            task.self = FsmAddr{SPEC_SipReg, uint32_t(index)};
            p->timerValues[SIPREG_T_KEEPALIVE] = sipspecies::nextTimerValue(p->timerSerial);
            p->timers[SIPREG_T_KEEPALIVE] = fsm_startTimer(
                &task, p->keepAliveInterval * 1000u, SIP_Reg_Keepalive_Timeout, p->timerValues[SIPREG_T_KEEPALIVE]);
            seconds = p->keepAliveInterval;
        }));
        return seconds;
    }
    uint32_t keepAliveInterval(int index) {
        uint32_t seconds = 0;
        EXPECT_TRUE(onLoop([&] { seconds = regData(index)->keepAliveInterval; }));
        return seconds;
    }
    bool quirk(int index, int word) {
        bool set = false;
        EXPECT_TRUE(onLoop([&] { set = SipServerQuirks_isSet(&regData(index)->target.quirks, word); }));
        return set;
    }
    void deregister() {
        const size_t done = count(SIP_UnRegister_And_UnSubscribe_Cnf);
        post(SIP_UnRegister_And_UnSubscribe_Req, nullptr, 0);
        ASSERT_TRUE(waitUntil([&] { return count(SIP_UnRegister_And_UnSubscribe_Cnf) > done; }));
        EXPECT_EQ(lastStatus(0), SIP_REG_STATUS_INACTIVE);
    }
};

// SIPp answers what kamailio does not: a redirect, then 503 with Retry-After 5.
TEST_F(SipRegScriptedTest, SippRedirectsThenAsksForARetryAfter) {
    ScriptedRegistrar sipp(dir("sipp"), "sipreg-registrar.xml");
    ASSERT_TRUE(sipp.ready()) << "SIPp did not start\n" << sipp.log();

    registerAlice(SIP_DT_UDP, {kUdp}, {}, false);
    ASSERT_TRUE(waitUntil([&] { return lastStatus(0) == SIP_REG_STATUS_FAILED; })) << sipp.log();
    const auto redirects = seen(SIP_Register_Redirect_Ind);
    ASSERT_EQ(redirects.size(), 1u);
    SipRegisterRedirectInd redirect{};
    memcpy(&redirect, redirects[0].bytes.data(), std::min(redirects[0].bytes.size(), sizeof redirect));
    EXPECT_STREQ(redirect.contact, "sip:alice@127.0.0.1:5090");
    SipRegStatusInd st = statuses(0).back();
    EXPECT_STREQ(st.reason, "302 Moved Temporarily");
    EXPECT_GE(st.remaining, 36u);
    EXPECT_LE(st.remaining, 54u);

    // The layer above asks again after the delay.
    const size_t reports = statuses(0).size();
    registerAgain();
    ASSERT_TRUE(waitUntil([&] { return statuses(0).size() > reports && lastStatus(0) == SIP_REG_STATUS_FAILED; }));
    st = statuses(0).back();
    EXPECT_STREQ(st.reason, "503 Service Unavailable");
    EXPECT_EQ(st.remaining, 11u);
    sipp.expectFinished(*this);
}

// Server type 5 keeps the binding alive with PING. A registrar that answers it 420 switches
// that off: the next keep-alive sends nothing (SIPp fails on any request but the de-registration).
TEST_F(SipRegScriptedTest, PingAnswered420SwitchesPingKeepAliveOff) {
    ScriptedRegistrar sipp(dir("sipp"), "sipreg-ping.xml");
    ASSERT_TRUE(sipp.ready()) << "SIPp did not start\n" << sipp.log();
    fsmtest::LogCapture capture;
    serverType = SIP_SERVER_TYPE_5;
    registerAlice(SIP_DT_UDP, {kUdp}, {}, false);
    ASSERT_TRUE(waitUntil([&] { return lastStatus(0) == SIP_REG_STATUS_REGISTERED; })) << sipp.log();
    ASSERT_TRUE(quirk(0, SIP_QUIRK_PING_KEEPALIVE));
    ASSERT_TRUE(onLoop([] { fsm_setLogLevel(fsm_getLogModule("SipReg"), FSM_LOG_DEBUG); }));

    const uint32_t interval = startKeepAliveTimer(0);
    EXPECT_EQ(interval, 30u);  // ping mode
    advance(uint64_t(interval) * 1000);
    ASSERT_TRUE(waitUntil([&] { return quirk(0, SIP_QUIRK_NO_KEEPALIVE); })) << "the 420 was not taken\n" << sipp.log();
    EXPECT_FALSE(quirk(0, SIP_QUIRK_PING_KEEPALIVE));
    EXPECT_EQ(capture.count("Sending ping request for sip:alice@127.0.0.1"), 1u);

    advance(uint64_t(startKeepAliveTimer(0)) * 1000);
    EXPECT_EQ(capture.count("Sending ping request for sip:alice@127.0.0.1"), 1u);
    EXPECT_EQ(lastStatus(0), SIP_REG_STATUS_REGISTERED);
    deregister();
    sipp.expectFinished(*this);
}

// Server type 4 takes its keep-alive interval from the registrar: two thirds of the
// "ms-keep-alive" timeout of the answer that grants the binding.
TEST_F(SipRegScriptedTest, ServerTimedKeepAliveTakesTwoThirdsOfTheTimeout) {
    ScriptedRegistrar sipp(dir("sipp"), "sipreg-mskeepalive.xml");
    ASSERT_TRUE(sipp.ready()) << "SIPp did not start\n" << sipp.log();
    serverType = SIP_SERVER_TYPE_4;
    registerAlice(SIP_DT_UDP, {kUdp}, {}, false);
    ASSERT_TRUE(waitUntil([&] { return lastStatus(0) == SIP_REG_STATUS_REGISTERED; })) << sipp.log();
    EXPECT_EQ(keepAliveInterval(0), 200u);
    deregister();
    sipp.expectFinished(*this);
}

}  // namespace
