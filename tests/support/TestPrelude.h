#pragma once
// The test programs' precompiled header (cmake/QvTest.cmake): the headers that
// most test sources include, parsed once per tree instead of once for every
// test program. A test source still includes what it uses itself.

#include "platform/threads.h"
#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"
#include "quorvel/target/Target.h"
#include "support/TargetEmulator.h"
#include "vorpa/LogLine.h"
#include "vorpa/UDPV6.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
