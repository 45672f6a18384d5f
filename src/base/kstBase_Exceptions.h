#pragma once
// The library's exception hierarchy. Every error the library raises derives
// from TkstException; the console prints ClassName() + ": " + what().

#include <exception>
#include <string>

namespace kst {

class TkstException : public std::exception {
 public:
  explicit TkstException(std::string Message) : FMessage(std::move(Message)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }
  virtual const char* ClassName() const noexcept { return "TkstException"; }
  // A copy of the same class, for delivery to another thread.
  virtual TkstException* Clone() const { return new TkstException(*this); }

 private:
  std::string FMessage;
};

#define KST_DECLARE_EXCEPTION(Name, Base)                             \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Name; } \
    TkstException* Clone() const override { return new Name(*this); } \
  };

// Raised by the WebSocket layer with one of its fixed message texts.
KST_DECLARE_EXCEPTION(TkstWSException, TkstException)
// A text that should be a number is not one.
KST_DECLARE_EXCEPTION(TkstConvertError, TkstException)
// Console or file input/output failed.
KST_DECLARE_EXCEPTION(TkstIOError, TkstException)
// A list operation was given a bad index or a refused duplicate.
KST_DECLARE_EXCEPTION(TkstListError, TkstException)
// An operation that a subclass must provide was called on the base.
KST_DECLARE_EXCEPTION(TkstAbstractError, TkstException)
// Assign was given a source of another class.
KST_DECLARE_EXCEPTION(TkstAssignError, TkstException)

// Integer conversion in the lenient style of the command front-end: optional
// blanks around an optional sign and decimal digits (or $/0x hex). Anything else
// raises TkstConvertError "'<text>' is not a valid integer value".
long long StrToInt64(const std::string& Text);
int StrToInt(const std::string& Text);

}  // namespace kst
