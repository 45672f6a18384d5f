/*
 * Test helpers that turn spaced hex text into byte vectors and back, convert between strings and
 * byte vectors, and join byte vectors, so protocol tests can state expected wire bytes as readable
 * hex.
 */
#pragma once
// Hex vectors shared by the protocol tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/kstBase_Types.h"

namespace kst::test {

// "81 05 48" -> bytes; blanks are ignored.
inline TkstBytes Hex(const std::string& Text) {
  TkstBytes Out;
  int Nibble = -1;
  for (char C : Text) {
    int V;
    if (C >= '0' && C <= '9')
      V = C - '0';
    else if (C >= 'a' && C <= 'f')
      V = C - 'a' + 10;
    else if (C >= 'A' && C <= 'F')
      V = C - 'A' + 10;
    else
      continue;
    // Any character that is not a hex digit is skipped, so separators are free. Two digits make
    // one byte and a lone final digit is dropped, e.g. "8 1 0" gives only 0x81.
    if (Nibble < 0) {
      Nibble = V;
    } else {
      Out.push_back(static_cast<uint8_t>(Nibble * 16 + V));
      Nibble = -1;
    }
  }
  return Out;
}

inline std::string ToHex(const TkstBytes& B) {
  static const char* Digits = "0123456789ABCDEF";
  std::string Out;
  for (size_t i = 0; i < B.size(); ++i) {
    if (i) Out += ' ';
    Out += Digits[B[i] >> 4];
    Out += Digits[B[i] & 15];
  }
  return Out;
}

inline TkstBytes Bytes(const std::string& S) { return TkstBytes(S.begin(), S.end()); }
inline std::string Str(const TkstBytes& B) { return std::string(B.begin(), B.end()); }

inline TkstBytes Concat(std::initializer_list<TkstBytes> Parts) {
  TkstBytes Out;
  for (const auto& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

}  // namespace kst::test
