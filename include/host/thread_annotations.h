/* Lock annotations for clang's thread-safety analysis (-Wthread-safety),
 * shared by the host and both plug-ins.
 *
 * A field marked GUARDED_BY(m) may be read or written only while m is held;
 * a function marked REQUIRES(m) is called with m held; ACQUIRE / RELEASE /
 * TRY_ACQUIRE mark the functions of a lock or guard type that take and give
 * back a lock. clang checks every use at compile time; other compilers see
 * nothing (the macros expand to nothing).
 */
#ifndef QUARN_HOST_THREAD_ANNOTATIONS_H
#define QUARN_HOST_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define QUARN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QUARN_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QUARN_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY QUARN_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) QUARN_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) QUARN_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) \
  QUARN_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUARN_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUARN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  QUARN_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUARN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) \
  QUARN_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUARN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) \
  QUARN_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  QUARN_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUARN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QUARN_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  QUARN_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif
