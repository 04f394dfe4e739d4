#pragma once
// The provisioning profile in force, as the settings keep it.

#include <string>

namespace quenlaris::core::profile {

// Written in this field order; in the settings file an object with exactly these four keys, or
// null when no profile is applied.
struct Applied {
  std::string name;
  std::string server;  // the rendezvous server the profile sets
  bool locked = false; // whether the profile fixes that server
  std::string signature;

  friend bool operator==(const Applied&, const Applied&) = default;
};

}  // namespace quenlaris::core::profile
