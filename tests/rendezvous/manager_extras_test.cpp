// Extra rendezvous servers: the list text, managers started and stopped as it changes, their
// statuses and JSON, and the main ID they keep.
#include <gtest/gtest.h>

#include "rendezvous/manager_fixture.h"

namespace quenlaris::test {
namespace {

}  // namespace
}  // namespace quenlaris::test
