// Lane slots recalled and added or removed on the edit side while a started sub-rate thread
// walks the lane list as the generator does.
#include "LaneTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Calliven;
using namespace Calliven::Testing;
