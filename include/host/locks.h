/* Lock instrumentation. The host exports the two service tables below as
 * data; they are usable from the moment a plug-in library is loaded, so a
 * lock created by a static constructor can be instrumented.
 *
 * A plug-in registers its locks once (category, infos), creates each lock's
 * instrument from a key the registration filled in, and reports every wait
 * and unlock. A null instrument handle means "not instrumented": the caller
 * uses its native lock alone. Instrument key 0 names an unregistered lock;
 * the host still gives it a handle.
 */
#ifndef QUARN_HOST_LOCKS_H
#define QUARN_HOST_LOCKS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int psi_key;

/* One lock to register: the host writes its key into *key. */
struct psi_lock_info {
  psi_key *key;
  const char *name;
  int flags;
  const char *documentation;
};

struct psi_rwlock; /* an instrumented read/write lock, owned by the host */
struct psi_mutex;  /* an instrumented mutex, owned by the host */
struct psi_locker; /* one wait in progress */

enum psi_rwlock_op {
  PSI_RWLOCK_READLOCK = 0,
  PSI_RWLOCK_WRITELOCK = 1,
  PSI_RWLOCK_TRYREADLOCK = 2,
  PSI_RWLOCK_TRYWRITELOCK = 3
};
enum psi_mutex_op { PSI_MUTEX_LOCK = 0, PSI_MUTEX_TRYLOCK = 1 };

struct psi_rwlock_service_t {
  void (*register_rwlock)(const char *category, struct psi_lock_info *info,
                          int count);
  /* `identity` is the address of the native lock. */
  struct psi_rwlock *(*init_rwlock)(psi_key key, const void *identity);
  void (*destroy_rwlock)(struct psi_rwlock *lock);
  struct psi_locker *(*start_rwlock_rdwait)(struct psi_rwlock *lock,
                                            enum psi_rwlock_op op,
                                            const char *src_file,
                                            unsigned int src_line);
  /* rc: 0 when the lock was taken. */
  void (*end_rwlock_rdwait)(struct psi_locker *locker, int rc);
  struct psi_locker *(*start_rwlock_wrwait)(struct psi_rwlock *lock,
                                            enum psi_rwlock_op op,
                                            const char *src_file,
                                            unsigned int src_line);
  void (*end_rwlock_wrwait)(struct psi_locker *locker, int rc);
  void (*unlock_rwlock)(struct psi_rwlock *lock);
};

struct psi_mutex_service_t {
  void (*register_mutex)(const char *category, struct psi_lock_info *info,
                         int count);
  struct psi_mutex *(*init_mutex)(psi_key key, const void *identity);
  void (*destroy_mutex)(struct psi_mutex *mutex);
  struct psi_locker *(*start_mutex_wait)(struct psi_mutex *mutex,
                                         enum psi_mutex_op op,
                                         const char *src_file,
                                         unsigned int src_line);
  void (*end_mutex_wait)(struct psi_locker *locker, int rc);
  void (*unlock_mutex)(struct psi_mutex *mutex);
};

__attribute__((visibility(
    "default"))) extern struct psi_rwlock_service_t *psi_rwlock_service;
__attribute__((visibility(
    "default"))) extern struct psi_mutex_service_t *psi_mutex_service;

#ifdef __cplusplus
}
#endif

#endif
