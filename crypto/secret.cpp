#include "crypto/secret.h"

#include <sodium.h>

namespace quenlaris::crypto::secret {

void wipe(void* data, std::size_t size) noexcept { sodium_memzero(data, size); }

}  // namespace quenlaris::crypto::secret
