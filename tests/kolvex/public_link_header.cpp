// Compiled as C++17 on its own: the public header needs nothing else.
#include <kolvex/Link.hpp>
