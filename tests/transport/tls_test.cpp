#include <gtest/gtest.h>
#include "transport/tls.h"
