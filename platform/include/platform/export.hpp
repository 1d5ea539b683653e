#pragma once

// Marks a type or function that leaves a shared library. Everything else stays hidden.
#define PLATFORM_VISIBLE __attribute__((visibility("default")))
