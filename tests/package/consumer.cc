// Parses a property list and a broken one through the installed library,
// with nothing but the property-list header and the constants.
#include <kolt/constants.h>
#include <kolt/plist.h>

#include <cstdio>

int main() {
  auto document = kolt::parsePropertyList(
      "<plist version=\"1.0\"><dict><key>sanName</key><string>Post "
      "Production</string></dict></plist>");
  std::optional<kolt::Error> error;
  if (!document || !document->findString("sanName") || kolt::parsePropertyList("<plist>", &error) ||
      !error) {
    return 1;
  }
  std::printf("%s|%lld|%s\n", document->findString("sanName")->c_str(),
              static_cast<long long>(error->code()), configKey);
  return 0;
}
