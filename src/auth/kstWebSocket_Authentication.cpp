/*
 * Locked accessors for a connection's user, password and session ID; each takes FLock, so a reader
 * on another thread never sees a text mid-write.
 */
#include "auth/kstWebSocket_Authentication.h"

#include "base/kstBase_Helpers.h"

namespace kst {

std::string TkstWSConnectionAuthentication::User() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FUser;
}

void TkstWSConnectionAuthentication::SetUser(std::string Value) {
  std::lock_guard<std::mutex> guard(FLock);
  FUser = std::move(Value);
}

std::string TkstWSConnectionAuthentication::Password() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FPassword;
}

void TkstWSConnectionAuthentication::SetPassword(std::string Value) {
  std::lock_guard<std::mutex> guard(FLock);
  FPassword = std::move(Value);
}

std::string TkstWSConnectionAuthentication::SessionID() {
  std::lock_guard<std::mutex> guard(FLock);
  // Made under the same lock, so concurrent first callers all get one ID; after SetSessionID with
  // an empty text the next call makes a new one.
  if (FSessionID.empty()) FSessionID = NewGuid();
  return FSessionID;
}

void TkstWSConnectionAuthentication::SetSessionID(std::string Value) {
  std::lock_guard<std::mutex> guard(FLock);
  FSessionID = std::move(Value);
}

}  // namespace kst
