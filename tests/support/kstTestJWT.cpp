/*
 * Makes tokens for JWT tests once per process. The first call to Get runs a Python script with a
 * new temporary directory and a random secret, then reads the script's output as
 * whitespace-separated name and token pairs. When python3 or openssl is missing or the script
 * fails, FError says why and FAvailable stays false.
 */
#include "support/kstTestJWT.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace kst::test {

namespace {

// Returns empty when neither path is executable, which the constructor treats as unavailable.
std::string FindPython() {
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (access(candidate, X_OK) == 0) return candidate;
  return {};
}

std::string RandomText(size_t Size) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string text;
  // The modulus is 36, since sizeof counts the closing NUL.
  for (size_t i = 0; i < Size; ++i) text += kChars[device() % (sizeof kChars - 1)];
  return text;
}

}  // namespace

const TkstTestJWT& TkstTestJWT::Get() {
  // A function-local static is built once, so the script runs only on the first call.
  static const TkstTestJWT instance;
  return instance;
}

TkstTestJWT::TkstTestJWT() {
  const std::string python = FindPython();
  if (python.empty() || access("/usr/bin/openssl", X_OK) != 0) {
    FError = "python3 or openssl missing";
    return;
  }
  // The process id and eight random characters keep the directories of parallel test runs apart.
  FDir = (std::filesystem::temp_directory_path() /
          ("kst_jwt_" + std::to_string(getpid()) + "_" + RandomText(8)))
             .string();
  std::filesystem::create_directories(FDir);
  FSecret = "test-" + RandomText(24);
  const std::filesystem::path script =
      std::filesystem::path(__FILE__).parent_path() / "jwt_tokens.py";
  const std::string command =
      python + " '" + script.string() + "' '" + FDir + "' '" + FSecret + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    FError = "cannot run " + command;
    return;
  }
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  if (status != 0) {
    FError = "jwt_tokens.py failed: " + output;
    return;
  }
  std::istringstream lines(output);
  // A later line with the same name overwrites the earlier token.
  for (std::string name, token; lines >> name >> token;) FTokens[name] = token;
  FAvailable = FTokens.count("HS256") == 1;
  if (!FAvailable) FError = "no tokens: " + output;
}

TkstTestJWT::~TkstTestJWT() {
  if (FDir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(FDir, ignored);
}

std::vector<std::string> TkstTestJWT::KeyLines(const std::string& Name) const {
  std::vector<std::string> lines;
  std::ifstream file(KeyFile(Name));
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::string TamperSignature(const std::string& Token) {
  std::string tampered = Token;
  const size_t dot = tampered.rfind('.');
  // With no dot, or fewer than two characters after it, an x is appended instead.
  if (dot == std::string::npos || dot + 2 >= tampered.size()) return tampered + "x";
  // A character in the middle carries six whole bits of the signature.
  char& c = tampered[dot + 1 + (tampered.size() - dot - 1) / 2];
  // Swapping A and B always changes the character, even when it was already A.
  c = c == 'A' ? 'B' : 'A';
  return tampered;
}

}  // namespace kst::test
