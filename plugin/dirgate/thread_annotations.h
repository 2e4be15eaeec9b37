/* Lock annotations for clang's thread-safety analysis (-Wthread-safety).
 *
 * A field marked GUARDED_BY(m) may be read or written only while m is held;
 * a function marked REQUIRES(m) is called with m held; ACQUIRE / RELEASE /
 * TRY_ACQUIRE mark the functions of a lock or guard type that take and give
 * back a lock. clang checks every use at compile time; other compilers see
 * nothing (the macros expand to nothing).
 */
#ifndef DIRGATE_THREAD_ANNOTATIONS_H
#define DIRGATE_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define DIRGATE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define DIRGATE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) DIRGATE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY DIRGATE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) DIRGATE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) DIRGATE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) \
  DIRGATE_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) \
  DIRGATE_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DIRGATE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  DIRGATE_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) DIRGATE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) \
  DIRGATE_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DIRGATE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) \
  DIRGATE_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  DIRGATE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) DIRGATE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) DIRGATE_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  DIRGATE_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif
