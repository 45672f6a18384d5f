#pragma once
// Small string, clock and identity helpers shared by every layer.

#include <cstdint>
#include <string>
#include <vector>

namespace kst {

// A connection identifier: 32 upper-case hexadecimal characters of a random
// (version 4) UUID, taken from the kernel's cryptographic random source.
std::string NewGuid();

}  // namespace kst
