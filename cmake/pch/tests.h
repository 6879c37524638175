// The suites' precompiled headers: the common ones and GoogleTest.
#include "common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
