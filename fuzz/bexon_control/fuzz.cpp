// Feeds arbitrary lines to the in-memory library's control commands.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ControlSocket.h"
#include "bexon/Bexon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<dqv::Bexon> lib = dqv::Bexon::create(dqv::BackendKind::Memory);
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string answer = dqv::ControlServer::execute(*lib, input.substr(start, end - start));
        if (answer.empty()) __builtin_trap();  // every line gets an answer
        start = end + 1;
    }
    // Each input starts from an empty list.
    for (const auto& d : lib->getDeviceMonitor()->getAllDeviceInfos()) lib->control().removeDevice(d->getId());
    return 0;
}
