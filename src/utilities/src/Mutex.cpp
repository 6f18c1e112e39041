/*
 * Wraps a heap-allocated recursive mutex whose calls return 1 when that allocation failed and 0
 * otherwise. The scope guard forgets its mutex after an early unlock, so its destructor cannot
 * release the lock a second time.
 */
#include "zvf/Mutex.h"

#include <cstdio>
#include <new>

namespace zvf {

Mutex::Mutex() : section_(new (std::nothrow) std::recursive_mutex) {
    if (!section_) std::printf("Error in Mutex::Mutex(): could not allocate memory\n");
}

Mutex::~Mutex() { delete section_; }

int Mutex::lock() {
    if (!section_) return 1;
    section_->lock();
    return 0;
}

int Mutex::unlock() {
    if (!section_) return 1;
    section_->unlock();
    return 0;
}

ScopedLock::ScopedLock(Mutex& mutex) : mutex_(&mutex) { mutex_->lock(); }

ScopedLock::~ScopedLock() {
    if (mutex_) mutex_->unlock();
}

int ScopedLock::unlock() {
    if (!mutex_) return 0;
    int result = mutex_->unlock();
    mutex_ = nullptr;
    return result;
}

}  // namespace zvf
