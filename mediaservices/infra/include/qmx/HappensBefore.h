// Tells ThreadSanitizer about hand-overs that Qt makes through its own futex-based
// locks, which it cannot see (Debian's Qt is not instrumented): what one thread
// wrote before queueing work is visible to the thread that runs it, and back.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QMX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QMX_TSAN 1
#endif
#endif

#ifdef QMX_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define QMX_HAND_OVER(addr) __tsan_release(static_cast<void*>(addr))
#define QMX_TAKE_OVER(addr) __tsan_acquire(static_cast<void*>(addr))
#else
#define QMX_HAND_OVER(addr) ((void)0)
#define QMX_TAKE_OVER(addr) ((void)0)
#endif

#include <QMutex>

namespace qmx {

// QMutexLocker (of a QMutex or QRecursiveMutex) that also tells ThreadSanitizer: a contended QMutex is handed
// over inside Qt, where it cannot see.
template <typename Mutex>
class MutexLocker {
public:
    explicit MutexLocker(Mutex* mutex) : _mutex(mutex) { relock(); }
    ~MutexLocker() {
        if (_locked) unlock();
    }
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;
    void unlock() {
        QMX_HAND_OVER(_mutex);
        _mutex->unlock();
        _locked = false;
    }
    void relock() {
        _mutex->lock();
        QMX_TAKE_OVER(_mutex);
        _locked = true;
    }
    Mutex* mutex() const { return _mutex; }

private:
    Mutex* _mutex;
    bool _locked = false;
};

}  // namespace qmx
