#pragma once

#include "platform/export.hpp"

// Marks what libVelmorIF2.so exports; everything else stays inside it.
#define VELMORIF_API PLATFORM_VISIBLE
