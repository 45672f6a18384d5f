#include "program/kstCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/kstBase_Exceptions.h"

namespace kst {

namespace {

inline constexpr char kOn[] = "ON";
inline constexpr char kOff[] = "OFF";

bool IsSwitchArgument(const std::string& Arg) {
  return !Arg.empty() && (Arg[0] == '-' || Arg[0] == '/');
}

bool SameTextASCII(const std::string& A, const std::string& B) {
  return A.size() == B.size() && UpperCaseASCII(A) == UpperCaseASCII(B);
}

}  // namespace

void ConsoleWriteLine(const std::string& Line) {
  static std::mutex lock;
  const std::string text = Line + '\n';
  std::lock_guard<std::mutex> guard(lock);
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (!written || std::fflush(stdout) != 0) {
    const int error = errno;
    std::clearerr(stdout);
    throw TkstIOError(kConsoleWriteFailed + std::string(std::strerror(error)));
  }
}

std::string UpperCaseASCII(std::string Text) {
  for (char& c : Text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return Text;
}

bool FindCmdLineSwitch(const std::vector<std::string>& Args, const std::string& Name,
                       std::string* Value) {
  if (Value) Value->clear();
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string& arg = Args[i];
    if (!IsSwitchArgument(arg)) continue;
    const size_t colon = arg.find(':');
    const std::string name = arg.substr(1, colon == std::string::npos ? colon : colon - 1);
    if (!SameTextASCII(name, Name)) continue;
    if (Value) {
      if (colon != std::string::npos)
        *Value = arg.substr(colon + 1);
      else if (i + 1 < Args.size() && !IsSwitchArgument(Args[i + 1]))
        *Value = Args[i + 1];
    }
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// TkstCommandLog

TkstCommandLog::TkstCommandLog() : FOutput(ConsoleWriteLine) {}

TkstCommandLog::~TkstCommandLog() {
  if (FJSON) ReleaseJSONDocument(FJSON);
}

bool TkstCommandLog::IsOff(const std::string& Text) const { return UpperCaseASCII(Text) == kOff; }

bool TkstCommandLog::IsOn(const std::string& Text) const { return UpperCaseASCII(Text) == kOn; }

void TkstCommandLog::SetOutput(TkstOutputSink Sink) {
  TkstLock guard(FOutputLock);
  FOutput = Sink ? std::move(Sink) : TkstOutputSink(ConsoleWriteLine);
}

void TkstCommandLog::WriteLine(const std::string& Text) {
  TkstLock guard(FOutputLock);
  FOutput(Text);
}

void TkstCommandLog::DoOutput(const std::string& Text) { WriteLine(Text); }

std::shared_ptr<IkstJSON> TkstCommandLog::JSON() {
  TkstLock guard(FCommandLock);
  if (!FJSON) FJSON = CreateJSONDocument();
  return FJSON;
}

void TkstCommandLog::DoJSON(const std::string& Text) {
  TkstLock guard(FCommandLock);
  JSON()->Read(Text);
  DoProcessJSON();
}

void TkstCommandLog::DoProcessJSON() { throw TkstAbstractError(kAbstractDoProcessJSON); }

void TkstCommandLog::DoHelp() {
  for (const char* line : {kUsageTCPServer, kUsageParameters, kUsageServer, kUsageServerPort,
                           kUsageServerIPPort, "", ""})
    WriteLine(line);
}

void TkstCommandLog::GetParamValue(TkstVariant& Result, const std::string& Name,
                                   const std::shared_ptr<IkstObjectJSON>& Parent) {
  try {
    const auto member = Parent ? Parent->Node(Name) : JSON()->Node(Name);
    // Value gives an object's text, and an array's text in brackets.
    if (member) Result = member->Value();
  } catch (const std::exception&) {
    Result = TkstVariant(std::string());
  }
}

void TkstCommandLog::Initialize(const std::vector<std::string>& Args) {
  if (!FindCmdLineSwitch(Args, kSwitchServer)) return;
  std::string ip = kDefaultServerIP;
  std::string port = kDefaultServerPort;
  std::string value;
  if (FindCmdLineSwitch(Args, kSwitchServerIP, &value) && !value.empty()) ip = value;
  if (FindCmdLineSwitch(Args, kSwitchServerPort, &value) && !value.empty()) port = value;
  StartLogServer(ip, port);
}

void TkstCommandLog::StartLogServer([[maybe_unused]] const std::string& IP,
                                    const std::string& Port) {
  // A port that is not a number is reported before anything else.
  [[maybe_unused]] const int port = StrToInt(Port);
  throw TkstException(kLogServerUnavailable);
}

}  // namespace kst
