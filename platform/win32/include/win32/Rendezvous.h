// Named global mutexes used only as a rendezvous between processes: a name exists
// exactly while some process holds it. On Linux a holder keeps a listening UNIX
// socket bound to the name in the abstract namespace, which the kernel releases
// when the holder closes it or dies.
#pragma once

#include <string>

namespace win32 {

class Rendezvous {
public:
    Rendezvous() = default;
    ~Rendezvous();
    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;

    // Whether another holder of the name exists (OpenMutex succeeding).
    static bool exists(const std::string& name);
    // Takes the name; false when somebody else holds it or the socket fails.
    bool create(const std::string& name);
    void close();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace win32
