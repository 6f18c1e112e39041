/*
 * Runs a Runnable on a POSIX thread, with the state of both sides kept in one heap block that the
 * new thread receives as its argument. The running flag is set before launch and cleared after
 * run() returns, while join waits for the end and gives up the handle.
 */
#include "zvf/Thread.h"

#include "win32/CrashDump.h"
#include "zvf/Mutex.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

namespace zvf {

struct ThreadBlock {
    std::string name = "Unknown name";
    int stackSize = 0;
    Runnable* runnable = nullptr;
    bool hasHandle = false;
    pthread_t handle{};
    // Atomic because the new thread clears it while other threads may read it.
    std::atomic<bool> running{false};
    Mutex startLock;
};

namespace {
void* threadEntry(void* arg) {
    auto* block = static_cast<ThreadBlock*>(arg);
    // A stack overflow on this thread still reaches the crash handler.
    win32::installThreadCrashStack();
    if (block->runnable) {
        block->runnable->run();
        block->running = false;
    }
    return nullptr;
}
}  // namespace

Thread::Thread() : block_(new (std::nothrow) ThreadBlock) {}

Thread::Thread(const std::string& name) : block_(new (std::nothrow) ThreadBlock) {
    if (block_) block_->name = name;
}

// Deletes the block without waiting, so a started thread has to be joined first: threadEntry uses
// the block until after run() has returned.
Thread::~Thread() { delete block_; }

int Thread::start(Runnable* runnable) {
    if (!block_) return -1;
    // Held until start returns, so two calls cannot mix their runnable and handle.
    ScopedLock guard(block_->startLock);
    // Only the pointer is kept, so the runnable has to outlive the thread.
    block_->runnable = runnable;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A size of 0 keeps the platform default.
    if (block_->stackSize > 0) pthread_attr_setstacksize(&attr, static_cast<size_t>(block_->stackSize));
    // Set before the thread can see it, so a run() that ends at once leaves it false.
    block_->running = true;
    pthread_t handle;
    int error = pthread_create(&handle, &attr, threadEntry, block_);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        block_->running = false;
        std::printf("Error creating thread: %d.\n", error);
        return error;
    }
    block_->handle = handle;
    block_->hasHandle = true;
    return 0;
}

int Thread::join() {
    if (!block_) return -1;
    if (!block_->hasHandle) {
        // Nothing to wait for: reported, but not a failure.
        std::printf("Error waiting for thread: %d\n", ESRCH);
        return 0;
    }
    int error = pthread_join(block_->handle, nullptr);
    // Cleared even when the join failed, so a second join returns 0 instead of using the handle
    // again.
    block_->hasHandle = false;
    if (error != 0) {
        std::printf("Error waiting for thread: %d\n", error);
        std::printf("Error closing thread handle\n");
        return 1;
    }
    return 0;
}

bool Thread::isRunning() const { return block_ ? block_->running.load() : false; }

std::string Thread::getName() const { return block_ ? block_->name : std::string(); }

void Thread::setName(const std::string& name) {
    if (block_) block_->name = name;
}

int Thread::getStackSize() const { return block_ ? block_->stackSize : -1; }

// Refused with 1 while running, since the size takes effect only when start creates a thread.
int Thread::setStackSize(int size) {
    if (!block_) return -1;
    if (block_->running) return 1;
    block_->stackSize = size;
    return 0;
}

void Thread::sleep(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace zvf
