// A host that publishes no lock services, for the programs that build a
// piece of dirgate on its own: its locks are then native locks alone.
#include "host/locks.h"

extern "C" {
psi_rwlock_service_t *psi_rwlock_service = nullptr;
psi_mutex_service_t *psi_mutex_service = nullptr;
}
