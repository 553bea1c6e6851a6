// The registry, backed by a tree of directories below <Root()>/Registry.
//
//   HKEY_LOCAL_MACHINE         <root>/Registry/HKLM
//   HKEY_USERS\<SID>           <root>/Registry/HKU/<SID>, that user's own directory (0700)
//   HKEY_CURRENT_USER          HKEY_USERS\<SID of Token::Current()>
//   HKEY_CLASSES_ROOT          HKEY_LOCAL_MACHINE\SOFTWARE\Classes
//
// A key is a directory; its values are in the text file ".values" of that directory, one per
// line in creation order (see README.md for the format), so fixtures and people can read and
// edit them. Key and value names compare case-insensitively and keep the case they were created
// with; subkeys enumerate in case-insensitive order, values in creation order, as on Windows.
// A name never leaves the tree: each key is opened relative to its parent without following
// links, and characters that mean something to the file system are escaped on disk. Writers of a
// key hold an exclusive lock on its ".lock", which only the hive's owner can open; readers take
// no lock, since ".values" is only ever replaced whole.
//
// HKEY_LOCAL_MACHINE (and so HKEY_CLASSES_ROOT) opens for write access only for LocalSystem
// (uid 0); HKEY_USERS\<SID> only for LocalSystem and that user. Other opens fail with
// ERROR_ACCESS_DENIED. Failures carry the Windows codes (errors.h): ERROR_FILE_NOT_FOUND for a
// missing key or value, ERROR_MORE_DATA for a short buffer, ERROR_NO_MORE_ITEMS at the end of an
// enumeration, ERROR_KEY_DELETED on a key deleted while open, ERROR_BADDB for a malformed file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/time.h"

namespace winapi {

// Predefined keys.
enum class HKEY { kLocalMachine, kCurrentUser, kUsers, kClassesRoot };

// Key access rights.
enum : uint32_t {
  KEY_QUERY_VALUE = 0x0001,
  KEY_SET_VALUE = 0x0002,
  KEY_CREATE_SUB_KEY = 0x0004,
  KEY_ENUMERATE_SUB_KEYS = 0x0008,
  KEY_NOTIFY = 0x0010,
  KEY_CREATE_LINK = 0x0020,
  KEY_WOW64_64KEY = 0x0100,
  KEY_WOW64_32KEY = 0x0200,
  KEY_READ = 0x20019,
  KEY_WRITE = 0x20006,
  KEY_EXECUTE = 0x20019,
  KEY_ALL_ACCESS = 0xF003F,
};

// Value types.
enum : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

// The error of a typed read of a value of another type.
inline const base::Error& ErrUnexpectedType = base::Sentinel("unexpected key value type");

// A value's type and its data exactly as stored (text as UTF-16LE, terminators included).
struct Value {
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;
};

// The answer of QueryValue and EnumValue: the value's type and data size. err is
// ERROR_MORE_DATA when the buffer was too small for the data (size is then what it needs).
struct ValueInfo {
  std::string name;  // EnumValue only
  uint32_t type = REG_NONE;
  uint32_t size = 0;
  base::Error err;
};

// An open key. Moving transfers it; destruction closes it.
class Key {
 public:
  Key();
  ~Key();
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;

  // RegOpenKeyEx: the key at path (components separated by "\", "" for the key itself).
  static base::Result<Key> Open(HKEY root, std::string_view path, uint32_t access);
  base::Result<Key> OpenSubKey(std::string_view path, uint32_t access) const;
  // RegCreateKeyEx: opens the key, creating it and any missing keys on the way; *existed
  // (when given) tells whether it was there before.
  static base::Result<Key> Create(HKEY root, std::string_view path, uint32_t access,
                                  bool* existed = nullptr);
  base::Result<Key> CreateSubKey(std::string_view path, uint32_t access,
                                 bool* existed = nullptr) const;

  // RegCloseKey. Later calls on the key fail with ERROR_INVALID_HANDLE.
  void Close();
  bool IsOpen() const;
  uint32_t Access() const;

  // RegQueryValueEx: copies the data into buf when it fits.
  ValueInfo QueryValue(std::string_view name, std::span<uint8_t> buf) const;
  // The whole value.
  base::Result<Value> GetValue(std::string_view name) const;
  // REG_SZ or REG_EXPAND_SZ, up to the first NUL, not expanded; *type gets the type.
  base::Result<std::string> GetStringValue(std::string_view name, uint32_t* type = nullptr) const;
  // REG_DWORD (exactly 4 bytes) or REG_QWORD (exactly 8 bytes).
  base::Result<uint64_t> GetIntegerValue(std::string_view name, uint32_t* type = nullptr) const;
  // REG_MULTI_SZ: its strings in order; empty data gives none.
  base::Result<std::vector<std::string>> GetStringsValue(std::string_view name) const;
  // REG_BINARY.
  base::Result<std::vector<uint8_t>> GetBinaryValue(std::string_view name) const;

  // RegSetValueEx with raw data.
  base::Error SetValue(std::string_view name, uint32_t type, std::span<const uint8_t> data) const;
  base::Error SetStringValue(std::string_view name, std::string_view text) const;
  base::Error SetExpandStringValue(std::string_view name, std::string_view text) const;
  // Strings may be neither empty nor contain NUL (ERROR_INVALID_PARAMETER).
  base::Error SetStringsValue(std::string_view name, const std::vector<std::string>& list) const;
  base::Error SetDWordValue(std::string_view name, uint32_t v) const;
  base::Error SetQWordValue(std::string_view name, uint64_t v) const;
  base::Error SetBinaryValue(std::string_view name, std::span<const uint8_t> data) const;
  // RegDeleteValue.
  base::Error DeleteValue(std::string_view name) const;

  // RegEnumValue: the value at index (creation order); ERROR_NO_MORE_ITEMS past the end.
  ValueInfo EnumValue(uint32_t index, std::span<uint8_t> buf) const;
  // All value names in creation order.
  base::Result<std::vector<std::string>> ReadValueNames() const;
  // RegEnumKeyEx: the subkey name at index (case-insensitive order); ERROR_NO_MORE_ITEMS past
  // the end.
  base::Result<std::string> EnumKey(uint32_t index) const;
  // All subkey names in case-insensitive order.
  base::Result<std::vector<std::string>> ReadSubKeyNames() const;

  // RegDeleteKey: deletes the subkey at path, which must have no subkeys of its own
  // (ERROR_ACCESS_DENIED otherwise). Needs DELETE-capable write access on this key.
  base::Error DeleteSubKey(std::string_view path) const;

  struct Impl;

 private:
  friend class KeyWatcher;
  explicit Key(std::unique_ptr<Impl> impl);
  // Fills a machine hive that was just created (hive_fd is its directory) with its defaults.
  static base::Error SeedMachineHiveAt(int hive_fd);
  std::unique_ptr<Impl> impl_;
};

// RegDeleteKey below a predefined key.
base::Error DeleteKey(HKEY root, std::string_view path);

// RegNotifyChangeKeyValue as a waitable: it fires when the key's values or subkeys change (and,
// with subtree, anything below it), whoever made the change, including other processes editing
// the files. Changes that come while nobody waits merge into one firing (auto-reset).
class KeyWatcher {
 public:
  ~KeyWatcher();
  KeyWatcher(const KeyWatcher&) = delete;
  KeyWatcher& operator=(const KeyWatcher&) = delete;

  // Watches key, which must be open with KEY_NOTIFY.
  static base::Result<std::unique_ptr<KeyWatcher>> New(const Key& key, bool subtree);

  // Waits until a change (true) or the timeout (false); a negative timeout waits without end.
  // Fails once Close has been called.
  base::Result<bool> Wait(base::Duration timeout);
  // A file descriptor that polls readable when something may have changed; Wait(0) tells
  // whether it did and consumes it.
  int Fd() const;
  // Stops the watcher and wakes a waiting Wait. Safe from another thread.
  void Close();

  struct Impl;

 private:
  explicit KeyWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Text forms of the value file format, for tests and tools: the data of one value line
// ("dword:2", "sz:\"text\"", ...) and back.
std::string FormatValueData(uint32_t type, std::span<const uint8_t> data);
base::Result<Value> ParseValueData(std::string_view text);

// UTF-8 <-> UTF-16LE as the registry stores text. Invalid UTF-8 becomes U+FFFD.
std::vector<uint8_t> ToUTF16(std::string_view utf8, bool terminate);
std::string FromUTF16(std::span<const uint8_t> utf16le);

}  // namespace winapi
