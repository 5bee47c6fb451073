// Reading the globals of a stored configuration without parsing the rest,
// and what the check does with what it reads.
#include "config/fetched_configuration.h"

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "kolt/change_check.h"
#include "unit/sync/change_check_support.h"

namespace kolt::testing {
namespace {

// findGlobalsInXml gives begin and end offsets into xml; the text between them is returned, or
// "(none)" when nothing is found.
std::string globalsOfXml(std::string_view xml) {
  const auto range = findGlobalsInXml(xml);
  return range ? std::string(xml.substr(range->first, range->second - range->first)) : "(none)";
}

// In the first case, text after the globals dictionary is malformed, so the search must stop at
// that dictionary's end.
TEST(FindGlobalsInXmlTest, FindsTheTopLevelGlobalsDictionaryOnly) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  // Where it is, and where it stops.
  EXPECT_EQ(globalsOfXml(head + "<dict><key>globals</key><dict><key>revision</key><string>R"
                                "</string></dict><key>volumes</key><dict>unparsed &bad;"),
            "<dict><key>revision</key><string>R</string></dict>");
  // Bytes before the XML declaration do not prevent the find.
  EXPECT_EQ(globalsOfXml("\xEF\xBB\xBF" + head + "<dict><key>globals</key><dict/></dict></plist>"),
            "<dict/>");
  EXPECT_EQ(globalsOfXml(head + "<dict><key>volumes</key><dict><key>globals</key><dict>"
                                "<key>x</key><true/></dict></dict><key>globals</key><dict>"
                                "<key>y</key><false/></dict></dict></plist>"),
            "<dict><key>y</key><false/></dict>")
      << "a volume's own \"globals\" is not the configuration's";
  // Where it is not.
  for (const std::string& xml : {
           // The cases are, in order: no globals key; globals that is not a dictionary; a
           // top-level array; "globals" only as a string value; a declared non-UTF-8 encoding; a
           // binary header; and empty input.
           head + "<dict><key>volumes</key><dict/></dict></plist>",
           head + "<dict><key>globals</key><string>x</string></dict></plist>",
           head + "<array><dict><key>globals</key><dict/></dict></array></plist>",
           head + "<dict><key>other</key><string>globals</string><key>x</key><dict/></dict>",
           std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><dict>"
                       "<key>globals</key><dict/></dict></plist>"),
           std::string("bplist00\xd1\x01\x02"),
           std::string(),
       }) {
    EXPECT_EQ(globalsOfXml(xml), "(none)") << xml;
  }
}

class FetchedConfigurationTest : public ::testing::Test {
 protected:
  // Sets up the SAN user with the secret, a member configuration at kRevision1, and the secret
  // file with mode 0600.
  FetchedConfigurationTest()
      : directory_(MemoryDirectory::create()),
        machine_(directory_, kMemberUUID),
        scoped_(&machine_.env()) {
    user_ = ldapSanUserNameForName(kSanName);
    directory_->addUser(user_, kSecret);
    EXPECT_TRUE(
        saveConfigPlist(memberDocument(stringArray({"ldap://10.0.0.1"}), "CLIENT", kRevision1)));
    machine_.sandbox().writeFile(vornFile(".auth_secret"), kSecret, 0600);
  }
  // Globals first, as kolt writes them, then volumes that are no property list.
  void store(const std::string& revision, const std::string& moreGlobals = "") {
    // The volumes end in a malformed element, so any parse of the whole document fails. Only a
    // reader that stops after the globals can succeed.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>globals</key>"
        "<dict><key>revision</key><string>" +
        revision + "</string>" + moreGlobals + "</dict><key>volumes</key><dict><key>v</key><oops>";
    directory_->addGroup(ldapSanConfNameForName(kSanName), std::nullopt, xml, {user_});
  }
  std::shared_ptr<MemoryDirectory> directory_;
  MemoryMachine machine_;
  ScopedEnv scoped_;
  std::string user_;
  std::uint32_t mask_ = 0;
};

// The stored revision matches the local one, so the check returns 0 with an empty mask. The
// globals carry the shared secret, yet the logged configuration omits it.
TEST_F(FetchedConfigurationTest, AnUnchangedRevisionReadsNoFurtherThanTheGlobals) {
  store(kRevision1, "<key>sanName</key><string>" + std::string(kSanName) +
                        "</string><key>sharedSecret</key><string>" + kSecret + "</string>");
  LogCapture logs;
  EXPECT_EQ(checkSanConfigChange(&mask_, nullptr), 0);
  EXPECT_EQ(mask_, 0u);
  EXPECT_TRUE(logs.contains("Got config "));
  EXPECT_FALSE(logs.contains(kSecret));
}

// A different revision forces a full parse. That parse fails on the broken volumes with 22, and
// the snapshot shows that no file changed.
TEST_F(FetchedConfigurationTest, AnyOtherRevisionParsesTheWholeConfiguration) {
  // The same text at another revision cannot be applied.
  store(kRevision2);
  const FileSnapshot before = snapshotFiles(machine_.sandbox().root());
  EXPECT_EQ(checkSanConfigChange(&mask_, nullptr), 22);
  EXPECT_TRUE(differences(before, snapshotFiles(machine_.sandbox().root())).empty());
}

}  // namespace
}  // namespace kolt::testing
