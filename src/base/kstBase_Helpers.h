#pragma once
// Small string, clock and identity helpers shared by every layer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kst {

// N bytes from the kernel's cryptographic random source, drawn 4 KiB at a
// time into one process-wide pool (any thread may ask). Raises TkstException
// when the kernel does not serve.
void RandomBytes(uint8_t* Out, size_t N);

// A then B in one new buffer.
std::vector<uint8_t> JoinBytes(const uint8_t* A, size_t ASize, const uint8_t* B, size_t BSize);

// A connection identifier: 32 upper-case hexadecimal characters of a random
// (version 4) UUID, taken from RandomBytes.
std::string NewGuid();

// Every occurrence of From replaced by To, case-sensitive, left to right and
// without rescanning replaced text. An empty From leaves Text unchanged.
std::string ReplaceAll(const std::string& Text, const std::string& From, const std::string& To);

// The local time now as "yyyymmddhhnnsszzz" (17 digits, milliseconds last).
std::string LocalTimeStampMs();

// Milliseconds on a monotonic clock; only differences mean anything.
uint64_t Ticks();
// New - Old; 0 when New is older than Old, so a swapped pair never looks like
// an enormous elapsed time.
uint64_t ElapsedTicks(uint64_t Old, uint64_t New);

// Each pair of hexadecimal digits (either case) becomes one byte; an odd last
// digit is ignored. A pair holding anything but hexadecimal digits raises
// TkstConvertError: a half-decoded key or vector is never returned.
std::vector<uint8_t> HexToBytes(const std::string& Text);
// As HexToBytes, each byte becoming one character.
std::string HexToString(const std::string& Text);

// Directory of the running executable, with its trailing "/".
std::string ApplicationPath();

}  // namespace kst
