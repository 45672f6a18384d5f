#pragma once
// A small, lenient JSON document model. Values keep the text that was read
// (strings keep their escape sequences, numbers their spelling), so reading
// and writing gives back the input in a compact layout without decoding.
//
// Containers own their members and members own their child containers, all
// through shared_ptr: a member or container handed out stays valid for its
// holder after the document was cleared. A document is not safe for
// concurrent use; each user holds its own. Only the factory's list of
// ownerless documents is shared, under its own lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kst {

// Member kinds, stored as one byte in this order.
enum TkstJSONtype : uint8_t {
  kstJSONUndefined,
  kstJSONObject,
  kstJSONList,
  kstJSONString,
  kstJSONNumber,
  kstJSONBoolean,
  kstJSONNull
};

// Deepest nesting Read accepts; deeper input is a parse failure, so hostile
// text cannot exhaust the stack.
inline constexpr int kJSONMaxDepth = 512;

// A small variant: empty, text, integer, floating value or boolean.
enum TkstVariantKind : uint8_t { vkEmpty, vkText, vkInteger, vkFloat, vkBoolean };

class TkstVariant {
 public:
  TkstVariant() = default;
  explicit TkstVariant(std::string Value) : FValue(std::move(Value)) {}
  explicit TkstVariant(const char* Value) : FValue(std::string(Value)) {}
  explicit TkstVariant(int32_t Value) : FValue(int64_t{Value}) {}
  explicit TkstVariant(int64_t Value) : FValue(Value) {}
  explicit TkstVariant(double Value) : FValue(Value) {}
  explicit TkstVariant(bool Value) : FValue(Value) {}

  TkstVariantKind Kind() const { return static_cast<TkstVariantKind>(FValue.index()); }
  bool IsEmpty() const { return Kind() == vkEmpty; }

  // Empty gives "", a boolean "true"/"false", a floating value its shortest
  // round-trip form with "." as decimal separator.
  std::string AsString() const;
  // Empty gives 0, a boolean 1/0, a floating value is rounded to nearest; text
  // goes through StrToInt/StrToInt64 and raises TkstConvertError when it is
  // not an integer (the empty text included).
  int AsInteger() const;
  int64_t AsInt64() const;
  // Text is read in the C locale ("." as decimal separator) and raises
  // TkstConvertError when it is not a number.
  double AsFloat() const;

  bool operator==(const TkstVariant& Other) const = default;

 private:
  std::variant<std::monostate, std::string, int64_t, double, bool> FValue;
};

class IkstObjectJSON;

// A container: a document, or the child of an object or array member.
class IkstJSON {
 public:
  virtual ~IkstJSON() = default;

  virtual int Count() const = 0;
  // First member with exactly this name, or none.
  virtual std::shared_ptr<IkstObjectJSON> Node(const std::string& Name) const = 0;
  // Replaces the first member with this name; nothing when there is none.
  // Setting none removes that member.
  virtual void SetNode(const std::string& Name, std::shared_ptr<IkstObjectJSON> Value) = 0;
  // Member by zero-based index; none at or past the count. A negative index
  // raises TkstListError.
  virtual std::shared_ptr<IkstObjectJSON> Item(int Index) const = 0;
  // Replaces only an index below the count; setting none removes the member.
  virtual void SetItem(int Index, std::shared_ptr<IkstObjectJSON> Value) = 0;
  virtual bool IsArray() const = 0;
  virtual void SetIsArray(bool Value) = 0;

  // Add a member, or update the member that has exactly this name.
  virtual std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name,
                                                  const std::string& Value) = 0;
  virtual std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name, const char* Value) = 0;
  virtual std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name, int32_t Value) = 0;
  virtual std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name, int64_t Value) = 0;
  virtual std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name, double Value) = 0;
  virtual std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name, bool Value) = 0;
  // A null member.
  virtual std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name) = 0;
  // Object or array member whose child container is read from Text.
  virtual std::shared_ptr<IkstObjectJSON> AddObject(const std::string& Name,
                                                    const std::string& Text) = 0;
  virtual std::shared_ptr<IkstObjectJSON> AddArray(const std::string& Name,
                                                   const std::string& Text) = 0;

  virtual void Clear() = 0;
  // Replaces the content by the parsed text. Never raises; a malformed text
  // keeps the members read before the fault.
  virtual void Read(std::string_view Text) noexcept = 0;
  // The container written as JSON, without whitespace.
  virtual std::string Text() const = 0;
};

// One member of a container.
class IkstObjectJSON {
 public:
  virtual ~IkstObjectJSON() = default;

  // The child container, created on first use; reading it makes the member
  // an object unless it is an array.
  virtual std::shared_ptr<IkstJSON> JSONObject() = 0;
  virtual void SetJSONObject(std::shared_ptr<IkstJSON> Value) = 0;
  virtual TkstJSONtype JSONType() const = 0;
  virtual void SetJSONType(TkstJSONtype Value) = 0;
  // Forwarded to the child container (reads give none when it does not exist).
  virtual std::shared_ptr<IkstObjectJSON> Node(const std::string& Name) const = 0;
  virtual void SetNode(const std::string& Name, std::shared_ptr<IkstObjectJSON> Value) = 0;
  virtual std::shared_ptr<IkstObjectJSON> Item(int Index) const = 0;
  virtual void SetItem(int Index, std::shared_ptr<IkstObjectJSON> Value) = 0;
  // An object gives its child's text, an array its child's text in brackets,
  // any other kind the stored value.
  virtual TkstVariant Value() = 0;
  virtual void SetValue(const TkstVariant& Value) = 0;
  // Members of the child container; 0 when it does not exist.
  virtual int Count() const = 0;
  virtual std::string Name() const = 0;
  virtual void SetName(const std::string& Value) = 0;
  // Drops the child container.
  virtual void Clear() = 0;
};

class TkstObjectJSON;

class TkstJSON : public IkstJSON {
 public:
  TkstJSON() = default;
  TkstJSON(const TkstJSON&) = delete;
  TkstJSON& operator=(const TkstJSON&) = delete;

  int Count() const override;
  std::shared_ptr<IkstObjectJSON> Node(const std::string& Name) const override;
  void SetNode(const std::string& Name, std::shared_ptr<IkstObjectJSON> Value) override;
  std::shared_ptr<IkstObjectJSON> Item(int Index) const override;
  void SetItem(int Index, std::shared_ptr<IkstObjectJSON> Value) override;
  bool IsArray() const override { return FIsArray; }
  void SetIsArray(bool Value) override { FIsArray = Value; }

  std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name,
                                          const std::string& Value) override;
  std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name, const char* Value) override;
  std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name, int32_t Value) override;
  std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name, int64_t Value) override;
  std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name, double Value) override;
  std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name, bool Value) override;
  std::shared_ptr<IkstObjectJSON> AddPair(const std::string& Name) override;
  std::shared_ptr<IkstObjectJSON> AddObject(const std::string& Name,
                                            const std::string& Text) override;
  std::shared_ptr<IkstObjectJSON> AddArray(const std::string& Name,
                                           const std::string& Text) override;

  void Clear() override;
  void Read(std::string_view Text) noexcept override;
  std::string Text() const override;

  // Escape names and text values given to AddPair (not part of the interface).
  bool EscapeStrings() const { return FEscapeStrings; }
  void SetEscapeStrings(bool Value) { FEscapeStrings = Value; }

 private:
  friend class TkstJSONParser;
  friend class TkstObjectJSON;

  std::shared_ptr<TkstObjectJSON> Find(const std::string& Name) const;
  std::shared_ptr<IkstObjectJSON> Add(const std::string& Name, TkstJSONtype Kind,
                                      const TkstVariant& Value);
  // The members' texts joined by "," (each in array form when ArrayForm).
  std::string MembersText(bool ArrayForm) const;

  bool FIsArray = false;
  bool FEscapeStrings = false;
  std::vector<std::shared_ptr<TkstObjectJSON>> FList;
};

class TkstObjectJSON : public IkstObjectJSON {
 public:
  TkstObjectJSON() = default;
  TkstObjectJSON(const TkstObjectJSON&) = delete;
  TkstObjectJSON& operator=(const TkstObjectJSON&) = delete;

  std::shared_ptr<IkstJSON> JSONObject() override;
  void SetJSONObject(std::shared_ptr<IkstJSON> Value) override;
  TkstJSONtype JSONType() const override { return FJSONType; }
  void SetJSONType(TkstJSONtype Value) override { FJSONType = Value; }
  std::shared_ptr<IkstObjectJSON> Node(const std::string& Name) const override;
  void SetNode(const std::string& Name, std::shared_ptr<IkstObjectJSON> Value) override;
  std::shared_ptr<IkstObjectJSON> Item(int Index) const override;
  void SetItem(int Index, std::shared_ptr<IkstObjectJSON> Value) override;
  TkstVariant Value() override;
  void SetValue(const TkstVariant& Value) override { FValue = Value; }
  int Count() const override;
  std::string Name() const override { return FName; }
  void SetName(const std::string& Value) override { FName = Value; }
  void Clear() override { FJSONObject.reset(); }

  // A string member is written inside quotes (false for raw JSON text values).
  bool Quoted() const { return FQuoted; }
  void SetQuoted(bool Value) { FQuoted = Value; }

 private:
  friend class TkstJSON;
  friend class TkstJSONParser;

  TkstJSON& Child();
  // The member as written inside its container; empty when it writes nothing.
  std::string WriteText(bool ArrayForm) const;
  std::string ValueText() const;

  std::string FName;
  TkstVariant FValue;
  TkstJSONtype FJSONType = kstJSONUndefined;
  std::shared_ptr<TkstJSON> FJSONObject;
  bool FQuoted = true;
};

// Escapes a UTF-8 text for a JSON string: the short escapes for 8, 9, 10, 12
// and 13, a backslash before quote, "/" and backslash, \uXXXX (upper-case hex)
// for other controls and for every code point of 128 or more (surrogate pairs
// above U+FFFF). A byte that is not valid UTF-8 becomes \uFFFD.
std::string JSONEscape(std::string_view Text);

// A new, empty document. Documents made here are also kept in a process-wide
// list until ReleaseJSONDocument is called for them or the process ends.
std::shared_ptr<IkstJSON> CreateJSONDocument();
// Drops the factory's reference; the document ends when its last holder lets go.
void ReleaseJSONDocument(const std::shared_ptr<IkstJSON>& Document);

}  // namespace kst
