#include <gtest/gtest.h>
#include "transport/error.h"
