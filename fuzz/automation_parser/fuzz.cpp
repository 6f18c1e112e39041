// Arbitrary bytes as what a client sends: cut into blocks the way the server
// receives them (at most 1023 bytes each), every block is handled as a command.
// The splitter keeps its promises: no word is empty, holds white space or a
// zero byte, and the words come from before the first zero byte.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AutomationInterface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static AutomationInterface* port = new AutomationInterface(nullptr, "127.0.0.1");
    const char* text = reinterpret_cast<const char*>(data);

    for (size_t at = 0; at < size;) {
        size_t block = size - at < 1023 ? size - at : 1023;
        std::vector<std::string> words = AutomationInterface::splitWords(text + at, block);
        size_t end = strnlen(text + at, block);
        size_t total = 0;
        for (const std::string& w : words) {
            if (w.empty() || w.find('\0') != std::string::npos) std::abort();
            for (unsigned char c : w)
                if (std::isspace(c)) std::abort();
            total += w.size();
        }
        if (total > end) std::abort();
        if (words.size() > 1 && words[0] == "dtmf" &&
            AutomationInterface::checkDtmfArgument(words) == AutomationInterface::DTMF_OK &&
            words[1].size() != 1)
            std::abort();
        if (words.size() > 1) (void)AutomationInterface::bucketFromName(words[1]);
        port->handleCommand(text + at, block);
        at += block;
    }
    return 0;
}
