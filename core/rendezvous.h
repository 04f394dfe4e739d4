#pragma once
// What connecting by ID needs of the place where first-contact host keys are kept.

#include <optional>

#include "crypto/identity.h"
#include "proto/id.h"

namespace quenlaris::core::rendezvous {

// Trust on first use: connecting by ID asks `known_key` as soon as the rendezvous server names
// the host's key and refuses a different one before opening any path; after every successful
// connection it calls `remember` with the key the host proved.
class KnownHosts {
public:
  virtual ~KnownHosts() = default;
  virtual std::optional<crypto::identity::PublicKey> known_key(proto::id::DeviceId id) = 0;
  virtual void remember(proto::id::DeviceId id, const crypto::identity::PublicKey& key) = 0;
};

}  // namespace quenlaris::core::rendezvous
