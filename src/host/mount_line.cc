/*
 * Builds the tab-separated mount-table line of one volume from its settings: the escaped LABEL
 * field, the mount point, the type kolt and a comma-separated option list. The AutoMount value
 * picks the first option, and MountOptions string pairs follow unless they exactly match a
 * default. Any invalid part rejects the whole line, and the reason is logged.
 */
#include "host/mount_line.h"

#include <cstdio>

#include "config/utf8_text.h"
#include "kolt/log.h"

namespace kolt::host {
namespace {

constexpr const char* kIgnoring = "vornd_make_mount_for_dict: ignoring volume %@ due to ";

// Options left out when they have these values, compared as text.
struct DefaultOption {
  const char* name;
  const char* value;
};
// Values are matched as exact text, so threads set to "012" stays in the line.
constexpr DefaultOption kDefaults[] = {
    {"atimedelay", "no"}, {"dircachesize", "10485760"}, {"threads", "12"}};

bool isDefault(const std::string& name, const std::string& value) {
  for (const DefaultOption& d : kDefaults) {
    if (name == d.name && value == d.value) return true;
  }
  return false;
}

// An option word that mount reads back as it was: no separator, quote,
// escape, white space or control character (bytes beyond ASCII are UTF-8).
bool isPlainOptionText(std::string_view text, bool isName) {
  for (const unsigned char c : text) {
    // The test c <= ' ' covers space, tab and every lower control byte. Bytes of 0x80 and above
    // pass here and are judged by the UTF-8 check. '=' is refused only in names, so a value may
    // contain it.
    if (c <= ' ' || c == 0x7f || c == ',' || c == '"' || c == '\'' || c == '\\') return false;
    if (isName && c == '=') return false;
  }
  return utf8::isValid(text);
}

}  // namespace

std::string escapeMountField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (c == ' ' || c == '\\' || c < 0x20 || c == 0x7f) {
      char octal[5];
      // Five bytes hold the backslash, three octal digits and the terminator, so a space becomes
      // \040.
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string labelField(std::string_view volumeName) {
  return "LABEL=" + escapeMountField(volumeName);
}

std::optional<std::string> makeMountLine(const std::string& volumeName,
                                         const Dictionary* settings) {
  const Value* style = settings ? settings->find("AutoMount") : nullptr;
  const std::string* styleText = style ? style->asString() : nullptr;
  std::string options;
  // Only "no", "rw" and "ro" are accepted. A null settings pointer also reaches the rejecting
  // branch, so settings is non-null from here on.
  if (styleText && *styleText == "no") {
    options = "noauto";
  } else if (styleText && (*styleText == "rw" || *styleText == "ro")) {
    options = *styleText;
  } else {
    log(std::string(kIgnoring) + "invalid mount style '%@'", volumeName, style);
    return std::nullopt;
  }
  if (volumeName.empty() || !utf8::isValid(volumeName)) {
    log(std::string(kIgnoring) + "an invalid name", volumeName);
    return std::nullopt;
  }
  std::string mountPoint = "none";
  if (const Value* at = settings->find("At")) {
    const std::string* text = at->asString();
    if (text == nullptr || text->empty() || !utf8::isValid(*text)) {
      log(std::string(kIgnoring) + "invalid mount point '%@'", volumeName, at);
      return std::nullopt;
    }
    mountPoint = escapeMountField(*text);
  }
  if (const Value* extra = settings->find("MountOptions")) {
    const Dictionary* entries = extra->asDictionary();
    if (entries == nullptr) {
      log(std::string(kIgnoring) + "invalid mount options '%@'", volumeName, extra);
      return std::nullopt;
    }
    for (const auto& [name, value] : *entries) {
      const std::string* text = value.asString();
      if (text == nullptr || name.empty() || !isPlainOptionText(name, true) ||
          !isPlainOptionText(*text, false)) {
        log(std::string(kIgnoring) + "invalid mount option '%@'", volumeName, name);
        return std::nullopt;
      }
      // With AutoMount "rw" and {"threads": "8"}, the options become "rw,threads=8". With threads
      // set to "12", they stay "rw".
      if (!isDefault(name, *text)) options += "," + name + "=" + *text;
    }
  }
  return labelField(volumeName) + "\t" + mountPoint + "\tkolt\t" + options;
}

}  // namespace kolt::host
