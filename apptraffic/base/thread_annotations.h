// Clang's thread-safety attributes: which mutex guards a field, which locks a
// function expects, takes or gives back. A clang build with -Wthread-safety
// checks them at compile time; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define VELNOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELNOR_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(x) VELNOR_THREAD_ANNOTATION(capability(x))
// A type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY VELNOR_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the lock held.
#define GUARDED_BY(x) VELNOR_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) VELNOR_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before / after the ones named.
#define ACQUIRED_BEFORE(...) VELNOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELNOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the locks named.
#define REQUIRES(...) VELNOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes / gives back the locks named (the object itself when
// none is named).
#define ACQUIRE(...) VELNOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELNOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELNOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller does not hold the locks named (the function takes them).
#define EXCLUDES(...) VELNOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns the lock named.
#define RETURN_CAPABILITY(x) VELNOR_THREAD_ANNOTATION(lock_returned(x))
// The function is left out of the check; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS VELNOR_THREAD_ANNOTATION(no_thread_safety_analysis)
