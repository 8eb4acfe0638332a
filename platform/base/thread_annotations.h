// Clang thread-safety annotations and an annotated mutex.
//
// Mark every member that a mutex guards with GUARDED_BY(mu_), every function
// that expects the caller to hold it with REQUIRES(mu_) (REQUIRES_SHARED when
// a reader's hold is enough) and every function that takes it itself with
// EXCLUDES(mu_); a clang build with -Wthread-safety then rejects code that
// touches guarded state unlocked, or writes it under a reader's hold. The
// macros expand to nothing on other compilers.
//
//   class Counter {
//    public:
//     void Add() EXCLUDES(mu_) { MutexLock lock(&mu_); ++n_; }
//    private:
//     Mutex mu_;
//     int n_ GUARDED_BY(mu_) = 0;
//   };
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TARNIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARNIX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TARNIX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TARNIX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TARNIX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TARNIX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) TARNIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TARNIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARNIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TARNIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARNIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TARNIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARNIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TARNIX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARNIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TARNIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_HELD(x) TARNIX_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_HELD(x) TARNIX_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) TARNIX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TARNIX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

// std::mutex with the annotations the analysis needs. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the mutex where it cannot see it.
  void AssertHeld() const ASSERT_HELD(this) {}

  // For CondVar only.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for the lifetime of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A mutex with a shared (reader) mode besides the exclusive one, for state
// that many threads read and few change (a map of children looked up on
// every update, made once each). Readers hold it together; a writer alone.
// A separate type rather than a mode of Mutex: CondVar needs the plain
// std::mutex, and most locks are held briefly by writers, where
// std::shared_mutex costs more. Not recursive, and a reader's hold cannot be
// raised to a writer's: release it first.
//
//   mutable SharedMutex mu_;
//   std::map<Key, Child> children_ GUARDED_BY(mu_);
//   Child* Find(const Key& k) const { ReaderMutexLock lock(&mu_); ... }
//   void Add(Key k) { WriterMutexLock lock(&mu_); children_.emplace(...); }
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void ReaderLock() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const ASSERT_HELD(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_HELD(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for the lifetime of the scope.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterMutexLock() RELEASE() { mu_->Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds a SharedMutex as a reader for the lifetime of the scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderMutexLock() RELEASE_GENERIC() { mu_->ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// A condition variable for Mutex. Wait* must be called with the mutex held
// (REQUIRES); the mutex is held again when they return.
class CondVar {
 public:
  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->native(), std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  template <class Pred>
  void Wait(Mutex* mu, Pred pred) REQUIRES(mu) {
    while (!pred()) Wait(mu);
  }
  // Returns false when the time ran out (the predicate may still be false).
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex* mu, const std::chrono::time_point<Clock, Duration>& when, Pred pred) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->native(), std::adopt_lock);
    bool ok = cv_.wait_until(lock, when, pred);
    lock.release();
    return ok;
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex* mu, const std::chrono::duration<Rep, Period>& d, Pred pred) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d, pred);
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace platform
