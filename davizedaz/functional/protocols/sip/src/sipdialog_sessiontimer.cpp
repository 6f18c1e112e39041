// Session timers (interval, minimum and refresher from Session-Expires and
// Min-SE; refresh by UPDATE or by the application; expiry) and the dialog's
// command table.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sip/sipcmd.h"
#include "sip/sipmodule.h"
#include "sip/sipuabuild.h"
#include "sipdialogcall.h"

// One quirk switches session timers off for this peer. Both starting the timer and adding the
// headers ask here, so the peer is neither timed nor told of an interval.
bool SIPDIALOG_timersOff(const SipDialogData* d) { return SipServerQuirks_isSet(&d->features, SIP_QUIRK_NO_TIMER); }

// Starts the timer a little early at random, so that many calls set up together do not all refresh
// in the same second. An interval of 0 is refused with a warning and leaves a running timer as it
// is.
void SIPDIALOG_startSessionTimer(FsmTask* task, SipDialogData* d, uint32_t seconds) {
    if (SIPDIALOG_timersOff(d)) return;
    if (seconds == 0) {
        fsm_log(d->log, FSM_LOG_WARNING, "SipDialog(ui=%d,s=%d) Interval 0 not allowed!", SIPDIALOG_IDS(d));
        return;
    }
    uint32_t run = seconds;
    // Takes 0 to 4 seconds off: 90 becomes 86 to 90, and 6 becomes 2 to 6. Below 6 the value is
    // used unchanged, which keeps the result above zero.
    if (seconds >= 6) run = seconds - uint32_t(SIP_random16() % 5u);
    fsm_log(d->log, FSM_LOG_DEBUG, "SipDialog(ui=%d,s=%d) SIPDIALOG_startSessionTimer iSeconds=%u iInterval=%u",
            SIPDIALOG_IDS(d), run, seconds);
    SIPDIALOG_startTimerSeconds(task, d, SIPDIALOG_TIMER_SESSION, run);
}

void SIPDIALOG_stopSessionTimer(FsmTask* task, SipDialogData* d) {
    fsm_log(d->log, FSM_LOG_DEBUG, "SipDialog(ui=%d,s=%d) SIPDIALOG_stopSessionTimer", SIPDIALOG_IDS(d));
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_SESSION);
}

// Takes interval, minimum and refresher from a request or response and restarts the timer.
// weAreUac says whether we sent the request of this transaction; it decides which of the words uac
// and uas means the peer.
void SIPDIALOG_refreshSessionTimer(FsmTask* task, SipDialogData* d, const SipMsg* msg, bool weAreUac) {
    const SipHdrSlot* minSe = SipMsg_getHeader(msg, SIPHDR_MIN_SE);
    if (minSe && (minSe->number.flags & 1)) {
        // The minimum only grows here, and the interval is pulled up with it. With minimum 90 and
        // interval 100, a Min-SE of 120 sets both to 120.
        if (minSe->number.value > d->minInterval) d->minInterval = minSe->number.value;
        if (d->minInterval > d->sessionInterval) d->sessionInterval = d->minInterval;
    }
    const SipHdrSlot* se = SipMsg_getHeader(msg, SIPHDR_SESSION_EXPIRES);
    // The peer's interval replaces ours but never goes below the minimum: with a minimum of 90, a
    // value of 60 gives 90 and a value of 1800 gives 1800. Min-SE must have been read before this.
    if (se && (se->sessionExpires.flags & 1))
        d->sessionInterval =
            se->sessionExpires.interval > d->minInterval ? se->sessionExpires.interval : d->minInterval;
    const bool remoteSupport =
        (d->remoteSupported & SIPDIALOG_SUP_TIMER) != 0 || SIPDIALOG_hasOptionTag(msg, SIPHDR_SUPPORTED, "timer");
    const char* refresher = se && (se->sessionExpires.flags & 2) ? se->sessionExpires.refresher : nullptr;
    // The peer refreshes only if it supports timers and the header names its role. With a missing
    // refresher or no timer support the task falls to us, so that somebody keeps the session
    // alive.
    const bool peerRefreshes =
        remoteSupport && refresher && g_ascii_strcasecmp(refresher, weAreUac ? "uas" : "uac") == 0;
    d->localRefresher = peerRefreshes ? 0 : 1;
    // As refresher we act at half the interval, which leaves time for the refresh to succeed.
    // Otherwise the whole interval is waited for the peer: 1800 gives 900 for us and 1800 for the
    // peer, before the random reduction.
    SIPDIALOG_startSessionTimer(task, d, peerRefreshes ? d->sessionInterval : d->sessionInterval / 2);
    fsm_log(d->log, FSM_LOG_DEBUG,
            "SipDialog(ui=%d,s=%d) SIPDIALOG_refreshSessionTimer Remote support=%s, Interval=%u, Min-SE=%u, "
            "Refresher=%s",
            SIPDIALOG_IDS(d), remoteSupport ? "yes" : "no", d->sessionInterval, d->minInterval,
            d->localRefresher ? "local" : "remote");
}

// Writes the dialog's current timer values into a request or response. For a response
// SIPDIALOG_refreshSessionTimer has to run first, since it settles the interval and the refresher
// that are written here.
void SIPDIALOG_addSessionTimerHeaders(SipDialogData* d, SipMsg* msg, bool request, bool firstInvite) {
    if (SIPDIALOG_timersOff(d)) return;
    // An earlier Session-Expires is removed first, so the message carries a single one.
    SipMsg_removeHeader(msg, SIPHDR_SESSION_EXPIRES);
    SipHdrSlot* se = SipMsg_addHeader(msg, SIPHDR_SESSION_EXPIRES);
    if (!se) return;
    SipHdr_init(se, SIPHDR_SESSION_EXPIRES);
    se->sessionExpires.interval = d->sessionInterval;
    se->sessionExpires.flags = 1;
    // The first INVITE offers just the interval; the refresher is left open until the peer has
    // answered.
    if (firstInvite) return;
    SipMsg_removeHeader(msg, SIPHDR_MIN_SE);
    if (SipHdrSlot* ms = SipMsg_addHeader(msg, SIPHDR_MIN_SE)) {
        SipHdr_init(ms, SIPHDR_MIN_SE);
        ms->number.value = d->minInterval;
        ms->number.flags = 1;
    }
    // The role is that of the current transaction: in a request we are the uac, in a response the
    // uas. As local refresher we therefore write uac into our request but uas into our response.
    const char* who = request ? (d->localRefresher ? "uac" : "uas") : (d->localRefresher ? "uas" : "uac");
    se = SipMsg_getHeader(msg, SIPHDR_SESSION_EXPIRES);
    se->sessionExpires.refresher = StrPool_addString(&msg->pool, who);
    se->sessionExpires.flags |= 2;
    // Require is added only for a peer known to support timers, since one that does not would have
    // to reject the request. The tag is not added twice.
    if (!SipServerQuirks_isSet(&d->features, SIP_QUIRK_DIALOG_17) && (d->remoteSupported & SIPDIALOG_SUP_TIMER) &&
        !SIPDIALOG_hasOptionTag(msg, SIPHDR_REQUIRE, "timer"))
        SIPUA_addHeaderText(msg, SIPHDR_REQUIRE, "timer");
}

// The session timer's work. As refresher we renew the session and run on; otherwise the peer's
// refresh did not come in time and the session counts as expired. A requested BYE takes precedence
// over a refresh.
void SIPDIALOG_RefreshSession(FsmTask* task, SipDialogData* d) {
    if (d->localRefresher && !d->byeRequested) {
        // If the peer takes UPDATE and supports timers, the dialog refreshes by itself through a
        // self message. Otherwise the application is asked to start the update.
        if (SIPDIALOG_allowUpdate(d) && (d->remoteSupported & SIPDIALOG_SUP_TIMER))
            sipspecies::selfMsg(task, SIPUA_SessionRefresh_Update_Req);
        else
            SIPDIALOG_sendCallRef(task, d, SIPUA_Update_Req_Ind);
        // Restarted without waiting for the result, so the next refresh is already planned; a
        // successful response sets the timer anew.
        SIPDIALOG_startSessionTimer(task, d, d->sessionInterval / 2);
        return;
    }
    fsm_log(d->log, FSM_LOG_DEBUG, "SipDialog(ui=%d,s=%d) SIPDIALOG_RefreshSession we are not refresher - BYE BYE",
            SIPDIALOG_IDS(d));
    SIPDIALOG_stopSessionTimer(task, d);
    if (d->byeRequested) {
        SIPDIALOG_sendBye(task, d, nullptr);
        SIPDIALOG_processSaved(task);
        return;
    }
    fsm_log(d->log, FSM_LOG_DEBUG,
            "SipDialog(ui=%d,s=%d) W SessionRefresh fails we no update (%d) supported or not donedisc (%d)? !",
            SIPDIALOG_IDS(d), int(d->localRefresher), 0);
    SIPDIALOG_sendException(task, d, SIPDIALOG_EXC_SESSION_EXPIRED);
}

// ---- commands ----------------------------------------------------------------------------------------

namespace {

// Accepts a whole decimal number that fits 32 bits. "90" gives 90, while an empty text, "90s" and
// "4294967296" are refused and leave *out untouched.
bool decimal(const char* text, uint32_t* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    if (*end || v > 0xffffffffull) return false;
    *out = uint32_t(v);
    return true;
}

// The count includes the command word: two means start or stop, three means a setting and its
// value. An unknown word or a number that decimal refuses changes nothing and prints nothing.
void cmdSessionTimer(FsmTask* task, void* instance, int argc, char** argv) {
    auto* d = static_cast<SipDialogData*>(instance);
    if (argc == 2) {
        if (strcmp(argv[1], "start") == 0) {
            printf("Start session timer, interval %u\n", d->sessionInterval);
            SIPDIALOG_startSessionTimer(task, d, d->sessionInterval);
        } else if (strcmp(argv[1], "stop") == 0) {
            printf("Stop session timer\n");
            SIPDIALOG_stopSessionTimer(task, d);
        }
        return;
    }
    if (argc != 3) {
        printf("%s: Invalid number of arguments\n", argv[0]);
        return;
    }
    uint32_t value;
    if (strcmp(argv[1], "refresher") == 0) {
        if (g_ascii_strcasecmp(argv[2], "true") == 0) {
            d->localRefresher = 1;
            printf("Session timer refresher now true\n");
        } else if (g_ascii_strcasecmp(argv[2], "false") == 0) {
            d->localRefresher = 0;
            printf("Session timer refresher now false\n");
        }
    } else if (strcmp(argv[1], "interval") == 0 && decimal(argv[2], &value)) {
        // Only the stored value changes. A running timer keeps its time, and the new interval
        // counts from the next start.
        d->sessionInterval = value;
        printf("Session timer interval now %u\n", value);
    } else if (strcmp(argv[1], "min-se") == 0 && decimal(argv[2], &value)) {
        d->minInterval = value;
        printf("Session timer min-SE now %u\n", value);
    }
}

// Changes the allow table, which is fetched without reference to a dialog, so the setting is not
// tied to the call on which the command was given.
void cmdAllow(char** argv, bool enable) {
    if (g_ascii_strcasecmp(argv[1], "update") == 0)
        SipAllowTable_set(SIPUA_allowTable(), "UPDATE", enable);
    else if (g_ascii_strcasecmp(argv[1], "refer") == 0)
        SipAllowTable_set(SIPUA_allowTable(), "REFER", enable);
    else
        printf("%s: unknown method \"%s\"\n", argv[0], argv[1]);
}

}  // namespace

// The one sessiontimer row takes both forms; the second row gives the help line of the two-argument form.
const CmdTableRow SIPDIALOG_commands[] = {
    {"sessiontimer", SIPCMD_ANY_ARGS, cmdSessionTimer, "sessiontimer < start | stop >"},
    {"sessiontimer", 2, cmdSessionTimer, "sessiontimer < refresher <true|false> | interval <#> | min-se <#> >"},
    {"allow", 1, [](FsmTask*, void*, int, char** v) { cmdAllow(v, true); }, "allow < update | refer >"},
    {"disallow", 1, [](FsmTask*, void*, int, char** v) { cmdAllow(v, false); }, "disallow < update, refer >"},
    {nullptr, 0, nullptr, nullptr},
};
