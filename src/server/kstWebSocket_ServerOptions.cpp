/*
 * Implements Assign for each server option record. When the source has the same type, fields are
 * copied one by one: scalar atomics through Copy, strings, vectors and shared pointers by plain
 * assignment, and nested records through their own Assign. Any other source type goes to
 * TkstPersistent::Assign. The server session record differs: it always assigns its base part first
 * and then copies TimeOut only from a server session source.
 */
#include "server/kstWebSocket_ServerOptions.h"

namespace kst {

void TkstWSOptionsServer::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSOptionsServer>(Source);
  // A source of another type is handed to the base class, and none of this record's fields change.
  if (!s) return TkstPersistent::Assign(Source);
  Copy(ReadTimeOut, s->ReadTimeOut);
  Copy(WriteTimeOut, s->WriteTimeOut);
  Copy(FirstRequestTimeOut, s->FirstRequestTimeOut);
  Copy(MaxPendingSend, s->MaxPendingSend);
  Copy(ValidateUTF8, s->ValidateUTF8);
  Copy(CleanDisconnect, s->CleanDisconnect);
  Copy(RaiseDisconnectExceptions, s->RaiseDisconnectExceptions);
  Copy(FragmentedMessages, s->FragmentedMessages);
  Copy(JavascriptFiles, s->JavascriptFiles);
  Copy(HTMLFiles, s->HTMLFiles);
}

void TkstWSSecurityOptions::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSSecurityOptions>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  // The whole mask list is replaced, so an empty source string allows every origin here too.
  OriginsAllowed = s->OriginsAllowed;
}

void TkstWSThreadPool_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSThreadPool_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(MaxThreads, s->MaxThreads);
  Copy(PoolSize, s->PoolSize);
}

void TkstWSIOHandler_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSIOHandler_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(IOHandlerType, s->IOHandlerType);
  Copy(EPOLLThreads, s->EPOLLThreads);
  Copy(IOCPThreads, s->IOCPThreads);
  Copy(IOCPTimeout, s->IOCPTimeout);
  Copy(IOCPAcceptMultiplier, s->IOCPAcceptMultiplier);
}

void TkstWSFallBack_Flash::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSFallBack_Flash>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
  // Strings are copied directly rather than through Copy, which is used only for the atomic
  // fields.
  Domain = s->Domain;
  Ports = s->Ports;
}

void TkstWSFallBack_SSE::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSFallBack_SSE>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
  Copy(Retry, s->Retry);
}

void TkstWSFallBack_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSFallBack_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  // Nested records use their own Assign, so each sub-record's type check and fallback apply
  // separately.
  Flash.Assign(s->Flash);
  ServerSentEvents.Assign(s->ServerSentEvents);
}

// Constructed defaults only; Assign overwrites both switches from any source of this type.
TkstWSAuthenticationServer_Options::TkstWSAuthenticationServer_Options() {
  // The server accepts URL credentials and session ids unless told otherwise.
  URL.Enabled = true;
  Session.Enabled = true;
}

void TkstWSAuthenticationServer_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSAuthenticationServer_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
  Copy(AllowNonAuth, s->AllowNonAuth);
  AuthUsers = s->AuthUsers;
  // Sub-records are assigned through their own Assign rather than replaced, so each keeps its own
  // copying rules.
  URL.Assign(s->URL);
  Session.Assign(s->Session);
  Basic.Assign(s->Basic);
  JWT.Assign(s->JWT);
  OAuth.Assign(s->OAuth);
}

void TkstWSAuthenticationServer_Session::Assign(const TkstPersistent& Source) {
  // The base part is assigned for any source, so a plain session source still updates the shared
  // fields while TimeOut keeps its current value.
  TkstWSAuthentication_Session::Assign(Source);
  if (const auto* s = SourceAs<TkstWSAuthenticationServer_Session>(Source))
    Copy(TimeOut, s->TimeOut);
}

void TkstWSAuthenticationServer_JWT::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSAuthenticationServer_JWT>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  // Copying the shared pointer makes both records use the same validator object, not a copy of it.
  JWT = s->JWT;
}

void TkstWSAuthenticationServer_OAuth::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSAuthenticationServer_OAuth>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  OAuth2 = s->OAuth2;
  OAuth2Provider = s->OAuth2Provider;
}

void TkstWSLoadBalancer_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSLoadBalancer_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
  Host = s->Host;
  Copy(Port, s->Port);
  Copy(AutoRestart, s->AutoRestart);
  Copy(AutoRegisterBindings, s->AutoRegisterBindings);
  // Bindings is replaced as a whole vector, not merged with the current entries.
  Bindings = s->Bindings;
  Guid = s->Guid;
}

void TkstWSHTTP2_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSHTTP2_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
}

}  // namespace kst
