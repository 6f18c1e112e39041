// The application's command families (sessions and flows, monitors,
// neighbours, discovery ...): each in its own source file, registered with a
// static CommandRegistrar.
#pragma once

#include "qmx/qmx_client.h"

#include <cstdint>
#include <string>
#include <vector>

struct CommandFamily {
    // Runs cmd when it is one of the family's commands; false otherwise.
    bool (*run)(const std::string& cmd, const std::vector<std::string>& args);
    // Prints an event's details when the family knows the event; false
    // otherwise. May be null.
    bool (*printEvent)(const qmx_event_notification_t& n);
};

void registerCommands(const CommandFamily& family);

struct CommandRegistrar {
    explicit CommandRegistrar(const CommandFamily& family) { registerCommands(family); }
};

// "mediaclient: CALL = R (TEXT)"
void printResult(const std::string& call, int r);

// A handle argument of the sessions family: a number, or @sN / @fN, the N-th
// session or flow (from 1) this run created; 0 for one it did not create.
uint64_t sessionFamilyHandle(const std::string& arg);
