// The full species configuration on the running runtime: instance counts,
// species and signal names, state tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cfg/applstrt.h"
#include "sip/sipmodule.h"

namespace {

// The full table is chosen before the start and the reduced one put back after the stop, so the
// table never changes under a running runtime and later tests find the reduced one again.
class FullConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        fsmcfg_selectSpeciesConfig(FSMCFG_FULL);
        ASSERT_EQ(start_zul_icemodule(), 0);
    }
    void TearDown() override
    {
        stop_zul_icemodule();
        fsmcfg_selectSpeciesConfig(FSMCFG_REDUCED);
    }
};

TEST_F(FullConfig, InstanceCountsOfEveryRow)
{
    // Lists 21 species, the number of rows the next test counts; a new row needs an entry here and
    // a new total there.
    const struct {
        uint32_t species;
        uint32_t count;
    } cases[] = {
        {SPEC_SipSession, 10}, {SPEC_SipDialog, 11}, {SPEC_SipTrans, 30},  {SPEC_SipReg, 12},
        {SPEC_ice_fsm, 10},    {SPEC_SipStack, 1},   {SPEC_SipUa, 1},      {SPEC_SipTrLay, 1},
        {SPEC_SipTrnsp, 1},    {SPEC_SipEvNotify, 1}, {SPEC_SipOoSessionInfo, 1}, {SPEC_SipService, 1},
        {SPEC_dnsresolver, 1}, {SPEC_SockHandler, 1}, {SPEC_HTTPFSM, 1},   {SPEC_bfcp_fcs, 1},
        {SPEC_bfcp_fp, 1},     {SPEC_HQFSM, 1},      {SPEC_connhandler, 1}, {SPEC_xmpp_client, 1},
        {SPEC_turn_prober, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(sys_getIndCount(c.species), c.count) << fsm_getSpecieName(c.species);
    // SipTest has no row in this configuration, so its address does not exist. Instances count
    // from 0: with 30 transactions, 29 is the last address and 30 the first beyond.
    EXPECT_FALSE(fsm_verifyAddr(sys_getGlobData(), FsmAddr{SPEC_SipTest, 0}));
    EXPECT_TRUE(fsm_verifyAddr(sys_getGlobData(), FsmAddr{SPEC_SipTrans, 29}));
    EXPECT_FALSE(fsm_verifyAddr(sys_getGlobData(), FsmAddr{SPEC_SipTrans, 30}));
}

TEST_F(FullConfig, RowsEndAfterTwentyOneInProcessOne)
{
    const SpeciesConfigRow* rows = sip_fullSpeciesConfig();
    int n = 0;
    // Only the FSM_NO_ID row ends the table, so n stops at the number of real rows and the last
    // one is rows[20].
    for (; rows[n].specId != FSM_NO_ID; ++n) {
        EXPECT_EQ(rows[n].procId, 1);
        EXPECT_GE(fsm_instCount(rows[n].inst), 1u);
    }
    EXPECT_EQ(n, 21);
    EXPECT_EQ(rows[0].specId, SPEC_dnsresolver);
    EXPECT_EQ(rows[20].specId, SPEC_turn_prober);
}

TEST_F(FullConfig, NameLookups)
{
    // A species without a row gives FSM_NO_ID. The next line shows that the lookup of species
    // names ignores case, unlike that of state names below.
    EXPECT_EQ(fsm_getSpecieByName("MsPresence"), FSM_NO_ID);
    EXPECT_EQ(fsm_getSpecieByName("sipstack"), uint32_t(SPEC_SipStack));
    EXPECT_EQ(fsm_getSpecieByName("SockHandler"), uint32_t(SPEC_SockHandler));
    EXPECT_STREQ(fsm_getSpecieName(SPEC_SipOoSessionInfo), "SipOoSessionInfo");

    // The edges of the signal table: 0x30000 is the first id, 0x300eb the last, and 0x300ec, one
    // past it, gets the asterisks that stand for an unknown id.
    const struct {
        uint32_t id;
        const char* name;
    } signals[] = {
        {0x30000, "SIP_Config_Req"},
        {0x300c6, "SipEvNotify_Go_Inactive"},
        {0x300eb, "SIP_Ringing_Timeout"},
        {SIPTrans_Req, "SIPTrans_Req"},
        {SipTrnsp_Recv_Msg_Ind, "SipTrnsp_Recv_Msg_Ind"},
        {0x300ec, "**********"},
    };
    for (const auto& s : signals) EXPECT_STREQ(fsm_getSignalName(s.id), s.name) << std::hex << s.id;
}

// Not on the FullConfig fixture, so it selects the table, starts and stops the runtime and
// restores the reduced table itself.
TEST(SipModule, SignalIdsAreDenseFromZero)
{
    // The enum and the runtime's table must not drift apart: every id up to the
    // last has a distinct, non-unknown name.
    fsmcfg_selectSpeciesConfig(FSMCFG_FULL);
    ASSERT_EQ(start_zul_icemodule(), 0);
    std::string previous;
    for (uint32_t i = 0; i < SIP_SIGNAL_COUNT; ++i) {
        const char* name = fsm_getSignalName(FSM_ID(FSMMOD_SIP, i));
        EXPECT_STRNE(name, "**********") << i;
        // Each name is compared with the one before it, which catches a row entered twice in a
        // row. The empty start value makes id 0 need a name too.
        EXPECT_NE(previous, name);
        previous = name;
    }
    // Ties the last enum value to the count: a signal added after it must move this line along.
    EXPECT_EQ(SIP_Ringing_Timeout, FSM_ID(FSMMOD_SIP, SIP_SIGNAL_COUNT - 1));
    stop_zul_icemodule();
    fsmcfg_selectSpeciesConfig(FSMCFG_REDUCED);
}

// Needs no running runtime; sip_stateTable is asked directly.
TEST(SipModule, StateTables)
{
    const SipStateTable* stack = sip_stateTable(SPEC_SipStack);
    ASSERT_NE(stack, nullptr);
    // State names are matched with case, and -1 means not found.
    EXPECT_EQ(fsm_stateTableIndex(stack->rows, stack->count, "ready"), -1);
    EXPECT_EQ(fsm_stateTableIndex(stack->rows, stack->count, "Ready"), 6);

    // The initial state is looked up through the table's own initial field, not taken as row 0,
    // and last is the row at count - 1. The two may share a name: HTTPFSM has five states and its
    // row 4 is called Idle, like its initial one.
    const struct {
        uint32_t species;
        int count;
        const char* initial;
        const char* last;
    } cases[] = {
        {SPEC_SipTrnsp, 3, "Idle", "Ready"},
        {SPEC_SipTrans, 23, "Created", "Server_Regular_Completed"},
        {SPEC_SipTrLay, 7, "Idle", "Ready"},
        {SPEC_SipDialog, 21, "Idle", "Terminated"},
        {SPEC_SipUa, 7, "Idle", "Ready"},
        {SPEC_SipReg, 3, "Idle", "Active"},
        {SPEC_SipSession, 4, "Idle", "Active"},
        {SPEC_SipOoSessionInfo, 2, "Idle", "Active"},
        {SPEC_bfcp_fcs, 1, "Ready", "Ready"},
        {SPEC_bfcp_fp, 5, "Idle", "TcpMode"},
        {SPEC_HTTPFSM, 5, "Idle", "Idle"},
        {SPEC_xmpp_client, 6, "Idle", "Signedin"},
    };
    for (const auto& c : cases) {
        const SipStateTable* t = sip_stateTable(c.species);
        ASSERT_NE(t, nullptr) << std::hex << c.species;
        EXPECT_EQ(t->count, c.count);
        // A row's index must equal its position, so a state inserted in the middle means
        // renumbering those after it.
        for (int i = 0; i < t->count; ++i) EXPECT_EQ(t->rows[i].index, i);
        EXPECT_STREQ(fsm_stateTableName(t->rows, t->count, t->initial), c.initial);
        EXPECT_STREQ(fsm_stateTableName(t->rows, t->count, t->count - 1), c.last);
    }
    // Names that differ only in spelling stay as they are.
    const SipStateTable* ua = sip_stateTable(SPEC_SipUa);
    EXPECT_EQ(fsm_stateTableIndex(ua->rows, ua->count, "Wait_Trlay_Idle"), 5);
    EXPECT_EQ(fsm_stateTableIndex(ua->rows, ua->count, "Wait_TrLay_Idle"), -1);
    // A species without a state table gives null, which is why the loop above asserts before it
    // reads the table.
    EXPECT_EQ(sip_stateTable(SPEC_SipTest), nullptr);
}

}  // namespace
