// The key operations and read_vorn_cfg_file.
#include "volumes/key_operations.h"

#include "config/utf8_text.h"
#include "kolt/env.h"
#include "kolt/local_config.h"
#include "kolt/volume_files.h"

namespace kolt {
namespace {

std::string vornFilePath(const std::string& name) {
  // The name is appended directly, with no separator added between the two.
  return std::string(kVornDirectory) + name;
}

void markChanged(std::uint8_t* changed) {
  // OR keeps any other bits the caller already holds in the flag.
  if (changed != nullptr) *changed |= kKeyChanged;
}

}  // namespace

std::optional<std::string> read_vorn_cfg_file(const std::string& name) {
  std::string text;
  if (currentEnv().readFile(vornFilePath(name), &text) != 0) return std::nullopt;
  // Text that is not valid UTF-8 is treated the same as a missing file.
  if (!utf8::isValid(text)) return std::nullopt;
  return text;
}

void copyValue(Dictionary* destination, const Dictionary& source, const std::string& key,
               std::uint8_t* changed) {
  const Value* from = source.find(key);
  const Value* to = destination->find(key);
  if (from != nullptr) {
    // Values are compared whole, so a destination already equal to the source is left as it is and
    // the flag stays unset.
    if (to != nullptr && *to == *from) return;
    destination->set(key, *from);
    markChanged(changed);
  } else if (to != nullptr) {
    destination->erase(key);
    markChanged(changed);
  }
}

void update_from_file(Dictionary* dictionary, const std::string& fileName, const std::string& key,
                      std::uint8_t* changed) {
  const std::optional<std::string> text = read_vorn_cfg_file(fileName);
  const Value* current = dictionary->find(key);
  // A file that is unreadable or not UTF-8 counts as absent, so an existing key is removed in that
  // case.
  if (!text && current == nullptr) return;
  if (text && current != nullptr && *current == Value(*text)) return;
  markChanged(changed);
  if (text) {
    dictionary->set(key, *text);
  } else {
    dictionary->erase(key);
  }
}

bool update_from_config(const Dictionary& dictionary, const std::string& fileName,
                        const std::string& key, mode_t mode) {
  Env& env = currentEnv();
  const std::string path = vornFilePath(fileName);
  const Value* value = dictionary.find(key);
  if (value == nullptr) {
    FileInfo info;
    // When the file's info cannot be read, as for a missing file, nothing is removed and the call
    // succeeds.
    return env.fileInfo(path, &info) != 0 || env.removeFile(path) == 0;
  }
  const std::string* text = value->asString();
  if (text == nullptr) return true;
  const std::optional<std::string> onDisk = read_vorn_cfg_file(fileName);
  if (onDisk && *onDisk == *text) {
    // Unchanged text, but never leave the file more open than asked.
    FileInfo info;
    // Only bits granted beyond `mode` count: mode 0600 with a 0644 file gives 044, so the file is
    // narrowed; a 0400 file gives 0 and stays as it is.
    if (env.fileInfo(path, &info) == 0 && (info.mode & ~mode & 0777) != 0) {
      return env.setPermissions(path, mode) == 0;
    }
    return true;
  }
  return writeFileAtomically(env, path, *text, mode) == 0;
}

}  // namespace kolt
