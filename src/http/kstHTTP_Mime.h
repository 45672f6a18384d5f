#pragma once
// File extension to media type table used when serving files.
//
// Shared by every connection thread: lookups and additions take the table's
// own lock.

#include <map>
#include <string>

#include "base/kstWebSocket_Classes_SyncObjs.h"

namespace kst {

inline constexpr char kMIMEDefaultType[] = "application/octet-stream";

class TkstMIMETable {
 public:
  // Filled with the common web types.
  TkstMIMETable();
  TkstMIMETable(const TkstMIMETable&) = delete;
  TkstMIMETable& operator=(const TkstMIMETable&) = delete;

  // The type for FileName's extension (case-insensitive); the default type
  // when the name has no known extension.
  std::string GetFileMIMEType(const std::string& FileName);
  // Ext with or without the leading dot; replaces an existing entry.
  void AddMimeType(const std::string& Ext, const std::string& MIMEType);
  // The first extension (with its dot) registered for MIMEType, or empty.
  std::string GetDefaultFileExt(const std::string& MIMEType);

 private:
  TkstCriticalSection FLock;
  std::map<std::string, std::string> FTypes;  // lower-case ".ext" -> type; guarded by FLock
};

// The process-wide table the HTTP runtime uses.
TkstMIMETable& DefaultMIMETable();

}  // namespace kst
