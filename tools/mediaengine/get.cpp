// "mediaengine get URL": one GET through the HTTP client species, so a person
// can try the client by hand. Prints the result code and text and the body size.
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "cfg/applstrt.h"
#include "httpclient/httpfsm.h"
#include "sockhandler/socklib.h"

namespace {

// The callbacks fill this in while mediaengine_get waits, so every member is touched under lock
// until the runtime has been stopped. Only onResult sets done.
struct Outcome {
    std::mutex lock;
    std::condition_variable cond;
    bool done = false;
    int code = 0;
    std::string text;
    size_t bodySize = 0;
    bool saved = false;
};

// Copies text into a string, so nothing depends on the pointer after the callback returns; a null
// text becomes an empty one. done is set under the lock, so a result that arrives before the wait
// begins is still seen.
void onResult(void* user, int, int code, const char* text) {
    auto* o = static_cast<Outcome*>(user);
    std::lock_guard<std::mutex> guard(o->lock);
    o->code = code;
    o->text = text ? text : "";
    o->done = true;
    o->cond.notify_all();
}

// Keeps the length of the latest call, not a running sum, and none of the data itself.
void onData(void* user, int, const char*, const char*, int length) {
    auto* o = static_cast<Outcome*>(user);
    std::lock_guard<std::mutex> guard(o->lock);
    o->bodySize = size_t(length);
}

void onSaved(void* user, int, const char*) {
    auto* o = static_cast<Outcome*>(user);
    std::lock_guard<std::mutex> guard(o->lock);
    o->saved = true;
}

// Both species share this one instance table. No count goes along with kSpecies, so its last row,
// FSM_NO_ID with null pointers, marks the end and must stay last.
const int kOneInstance[] = {0};
const FsmInstCfg kOne = {1, kOneInstance, nullptr, 0, 0, 0};
const FsmSpecCfg kSpecies[] = {
    {FSM_ID(FSMMOD_SOCKHANDLER, 0), &sockhandler_specDesc, 1, &kOne},
    {SPEC_HTTPFSM_ID, &httpfsm_specDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

}  // namespace

// main passes argv + 1, so argv[0] is the word "get" and parsing starts at 1. Returns 2 for bad
// usage, 0 for a result code of 200 and 1 for everything else.
int mediaengine_get(int argc, char** argv) {
    std::string url, user, password, verify, file;
    bool proof = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. An option at the very end has no value and leads to the usage text.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--user")
            ok = value(user);
        else if (arg == "--password")
            ok = value(password);
        else if (arg == "--verify")
            ok = value(verify);
        else if (arg == "--file")
            ok = value(file);
        else if (arg == "--proof")
            proof = true;
        else if (url.empty() && arg[0] != '-')
            url = arg;
        else
            ok = false;
        // An unknown option and a second URL both end here.
        if (!ok) {
            fprintf(stderr, "usage: mediaengine get URL [--user U --password P --proof --verify NAME --file PATH]\n");
            return 2;
        }
    }
    if (url.empty()) {
        fprintf(stderr, "usage: mediaengine get URL [--user U --password P --proof --verify NAME --file PATH]\n");
        return 2;
    }
    // The runtime gets its species table before it starts; the table is withdrawn again only after
    // the stop.
    fsmcfg_setSpeciesConfig(kSpecies);
    if (start_zul_icemodule() != 0) {
        fprintf(stderr, "get: the runtime did not start\n");
        return 1;
    }
    Outcome o;
    // Options not given travel as null, except the password, which is passed as an empty string.
    // onSaved is registered only when a file is wanted, so saved stays false otherwise.
    int id = get(url.c_str(), user.empty() ? nullptr : user.c_str(), password.c_str(), nullptr, proof, !verify.empty(),
                 verify.empty() ? nullptr : verify.c_str(), file.empty() ? nullptr : onSaved, nullptr, onResult, onData,
                 &o, file.empty() ? nullptr : file.c_str());
    // Without a positive id there is no request to wait for, and the result is reported as none.
    if (id > 0) {
        std::unique_lock<std::mutex> guard(o.lock);
        // The client's own request timer ends a silent server; this bound only catches a fault.
        o.cond.wait_for(guard, std::chrono::seconds(120), [&] { return o.done; });
    }
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    if (id <= 0 || !o.done) {
        printf("result: none\n");
        return 1;
    }
    printf("result: %d %s\n", o.code, o.text.c_str());
    printf("body: %zu bytes\n", o.bodySize);
    if (o.saved) printf("saved: %s\n", file.c_str());
    // Only 200 counts as success: a 204 or a 302 is printed like any other result but still exits
    // with 1.
    return o.code == 200 ? 0 : 1;
}
