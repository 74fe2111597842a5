// Clang's thread-safety attributes, checked by a build with -Wthread-safety
// (scripts/check-thread-safety.sh). Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TAVRE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRE_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (the annotated Mutex in Utils/Mutex.h).
#ifndef CAPABILITY
#define CAPABILITY(name) TAVRE_THREAD_ANNOTATION(capability(name))
#endif
// An RAII holder of a lock (MutexLock).
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY TAVRE_THREAD_ANNOTATION(scoped_lockable)
#endif
// A member read or written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) TAVRE_THREAD_ANNOTATION(guarded_by(x))
#endif
// A pointer member whose target is read or written only with the lock held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) TAVRE_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
// The caller holds the lock.
#ifndef REQUIRES
#define REQUIRES(...) TAVRE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
// The caller must not hold the lock: the function takes it itself.
#ifndef EXCLUDES
#define EXCLUDES(...) TAVRE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) TAVRE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) TAVRE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) TAVRE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
// For a function whose locking the analysis cannot follow; say why beside it.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS TAVRE_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
