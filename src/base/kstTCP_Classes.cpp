/*
 * Implements the message-text accessors under FFieldsLock and the Assign overrides of the option
 * records. Each override takes the source as its own class through SourceAs and copies the fields
 * one by one. A source of any other class falls through to TkstPersistent::Assign, which always
 * raises TkstAssignError. Subclass overrides run their base override first and copy their own
 * fields only when the source is also of their class. Nested records are copied with their own
 * Assign.
 */
#include "base/kstTCP_Classes.h"

#include <cstdio>

namespace kst {

TkstMemoryStream& TkstTCPConnection_Base::MsgBinaryReceived() {
  // The stream is made on the first call without a lock, which is why it is used only on the
  // connection's own thread.
  if (!FMsgBinaryReceived) FMsgBinaryReceived = std::make_unique<TkstMemoryStream>();
  return *FMsgBinaryReceived;
}

std::string TkstTCPConnection_Base::MsgException() const {
  std::lock_guard<std::mutex> guard(FFieldsLock);
  // Returns a copy, so the caller holds nothing that another thread may replace.
  return FMsgException;
}

void TkstTCPConnection_Base::SetMsgException(std::string Value) {
  std::lock_guard<std::mutex> guard(FFieldsLock);
  FMsgException = std::move(Value);
}

std::string TkstTCPConnection_Base::MsgError() const {
  std::lock_guard<std::mutex> guard(FFieldsLock);
  return FMsgError;
}

void TkstTCPConnection_Base::SetMsgError(std::string Value) {
  std::lock_guard<std::mutex> guard(FFieldsLock);
  FMsgError = std::move(Value);
}

void TkstPersistent::Assign(const TkstPersistent& Source) { AssignError(Source); }

void TkstPersistent::AssignError(const TkstPersistent& Source) const {
  char text[160];
  // The whole message is cut to 159 characters if the two class names are long.
  std::snprintf(text, sizeof text, kCannotAssign, Source.ClassName(), ClassName());
  throw TkstAssignError(text);
}

void TkstSocketKeepAlive::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstSocketKeepAlive>(Source);
  // SourceAs is a dynamic_cast, so a TkstTCPKeepAlive source is accepted. A TkstSocketThrottle
  // source raises "Cannot assign TkstSocketThrottle to TkstSocketKeepAlive".
  if (!s) return TkstPersistent::Assign(Source);
  // Each field is loaded and stored on its own, so a concurrent reader may see the record half
  // copied.
  Copy(Enabled, s->Enabled);
  Copy(Time, s->Time);
  Copy(Interval, s->Interval);
}

void TkstSocketLogFile::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstSocketLogFile>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
  // This is a plain string copy with no lock, so it relies on text fields being set only while the
  // owner is inactive.
  FileName = s->FileName;
}

void TkstWSLogFile::Assign(const TkstPersistent& Source) {
  // With a plain TkstSocketLogFile source, Enabled and FileName are copied and UnMaskFrames keeps
  // its value. A source of another class raises in this call.
  TkstSocketLogFile::Assign(Source);
  if (const auto* s = SourceAs<TkstWSLogFile>(Source)) Copy(UnMaskFrames, s->UnMaskFrames);
}

void TkstSocketThrottle::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstSocketThrottle>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(BitsPerSec, s->BitsPerSec);
  Copy(Enabled, s->Enabled);
}

void TkstTCPWatchDog_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstTCPWatchDog_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
  Copy(Interval, s->Interval);
  Copy(Attempts, s->Attempts);
}

void TkstWSWatchDogMonitorServer_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSWatchDogMonitorServer_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
  Copy(Timeout, s->Timeout);
}

void TkstWSWatchDogServer_Options::Assign(const TkstPersistent& Source) {
  // TkstWSWatchDog_Options has no override, so this resolves to TkstTCPWatchDog_Options::Assign.
  // Monitor is copied only from a server-options source.
  TkstWSWatchDog_Options::Assign(Source);
  if (const auto* s = SourceAs<TkstWSWatchDogServer_Options>(Source)) Monitor.Assign(s->Monitor);
}

void TkstWSHeartBeat_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSHeartBeat_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
  Copy(Interval, s->Interval);
  Copy(Timeout, s->Timeout);
}

void TkstWSQueue::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSQueue>(Source);
  // Level is the record's only field, so one Copy moves the whole record.
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Level, s->Level);
}

void TkstWSQueueOptions::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSQueueOptions>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  // Both sides are of the same class, so these nested calls never raise.
  Text.Assign(s->Text);
  Binary.Assign(s->Binary);
  Ping.Assign(s->Ping);
}

void TkstWSConnections_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSConnections_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
  Copy(CacheSize, s->CacheSize);
  Copy(GroupLevel, s->GroupLevel);
}

void TkstWSChannels_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSChannels_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
}

void TkstWSConnectionsFree_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSConnectionsFree_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
  Copy(Interval, s->Interval);
}

void TkstWSOptimization_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSOptimization_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Connections.Assign(s->Connections);
  Channels.Assign(s->Channels);
  ConnectionsFree.Assign(s->ConnectionsFree);
}

void TkstWSAuthentication_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSAuthentication_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
}

void TkstWSAuthentication_Session::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSAuthentication_Session>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
}

void TkstWSAuthentication_URL::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSAuthentication_URL>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
}

void TkstWSAuthentication_Basic::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSAuthentication_Basic>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
}

void TkstWSAuthentication_Token::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSAuthentication_Token>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  // These are plain strings, so they are copied directly rather than through the atomic helper.
  AuthName = s->AuthName;
  AuthToken = s->AuthToken;
  Copy(Enabled, s->Enabled);
}

}  // namespace kst
