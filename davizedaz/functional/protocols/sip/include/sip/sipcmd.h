// Species command lines (CMD_Exec_Req): command tables, the dispatcher and
// the help listing. Output goes to standard output.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "sip/sipconfig.h"

typedef void (*SipCmdHandler)(FsmTask* task, void* instance, int argc, char** argv);

struct CmdTableRow {
    const char* name;  // null ends the table
    int32_t argc;      // -1: any number
    SipCmdHandler handler;
    const char* help;
};

#define SIPCMD_ANY_ARGS (-1)
#define SIPCMD_MAX_WORDS 16

void SipCmd_dispatch(const CmdTableRow* table, FsmTask* task, void* instance, int argc, char** argv);
void SipCmd_help(const CmdTableRow* table);
// Splits text in place at blanks; the number of words (at most max).
int SipCmd_split(char* text, char** words, int max);

// SipStack's table; its instance is the stack's SipProxyOverride.
extern const CmdTableRow sipStack_cmdTable[];
