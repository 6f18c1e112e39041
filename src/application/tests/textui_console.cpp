// The text console over a real broker on this process's terminal, for the
// terminal test: registers through the call server whose port is given when
// asked to, and leaves when the console's loop ends.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>

#include "FrontendsRig.h"
#include "TextUI.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <call server port> <data folder>\n", argv[0]);
        return 2;
    }
    setenv("APPDATA", argv[2], 1);
    setenv("LOCALAPPDATA", argv[2], 1);
    frontends::QuietStreamFactory streams;
    // Like qzc, the program ends by _exit: nothing is torn down behind the console.
    auto* broker = new tolq::qzc::QzCCBroker(&streams);
    auto* component = new QZCCComponent(broker, &streams);
    mrw::control::setConfigServer(broker->getCallControlManager(), "http", std::atoi(argv[1]));
    auto* console = new TextUI(broker, component);
    int code = console->start();
    console->join();
    std::printf("console ended\n");
    std::fflush(stdout);
    _exit(code);
}
