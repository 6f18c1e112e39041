// The main program's own threads: a run interface and a thread that runs one.
#pragma once

#include <string>

namespace zvf {

class Runnable {
public:
    virtual ~Runnable() = default;
    virtual void run() = 0;
};

struct ThreadBlock;

// Results are integers and problems are printed; nothing throws.
class Thread {
public:
    Thread();
    explicit Thread(const std::string& name);
    // Frees the object only: it neither waits for the thread nor releases it.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // 0 started; the system error code when creation failed; -1 without state.
    int start(Runnable* runnable);
    // 0; 1 when releasing the thread failed; -1 without state.
    int join();
    bool isRunning() const;
    std::string getName() const;
    void setName(const std::string& name);
    int getStackSize() const;
    // 0 stored; 1 refused while running; -1 without state.
    int setStackSize(int size);

    static void sleep(unsigned milliseconds);

private:
    ThreadBlock* block_;
};

}  // namespace zvf
