#pragma once

// Marks what the meter interface's libraries export; everything else stays inside them.
#define VELMORIF_API __attribute__((visibility("default")))
