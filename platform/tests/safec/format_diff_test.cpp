#include "safec.h"
#include <gtest/gtest.h>
