// The local document: loading, durable saving, the three questions answered
// from it, and the host-UUID cache; and reading fsmlist.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "config/hosted_volume_list.h"
#include "fixtures/fault_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "kolt/local_config.h"

namespace kolt {
namespace {

using namespace std::string_literals;
using testing::FaultEnv;
using testing::LogCapture;
using testing::LogLine;
using testing::Sandbox;

// Bytes that the faked platform reports as the hardware UUID; the HostUUID tests expect getOurUUID
// to give kHostUUID for them.
constexpr std::array<std::uint8_t, 16> kHostBytes = {
    0x4c, 0x4c, 0x45, 0x44, 0x00, 0x42, 0x35, 0x10, 0x80, 0x52, 0xb3, 0xc0, 0x4f, 0x4e, 0x32, 0xab};
constexpr const char* kHostUUID = "4C4C4544-0042-3510-8052-B3C04F4E32AB";

// Covers string, boolean, array, real, negative integer, date, data holding a NUL and a 0xff byte,
// and a string with XML-special and non-ASCII characters, so a round trip checks each type and the
// escaping.
Value sampleDocument() {
  Value doc;
  doc.set("sanName", Value("Studio SAN"));
  doc.set("role", Value("CONTROLLER"));
  doc.set("enableQuerixServer", Value::boolean(true));
  doc.set("sanConfigURLs", Value(Array{Value("ldap://10.0.0.7/")}));
  doc.set("notifications", Value(Array{Value::real(0.25), Value::integer(-9), Value::date(7e8),
                                       Value::data("\0\xff"s)}));
  doc.set("ownerName", Value("Zoë <admin> & \"ops\""));
  return doc;
}

TEST(LocalDocument, LoadsXmlAndBinaryDictionariesOnly) {
  Sandbox box;
  // errno is cleared before each load, so the check sees what loadConfigPlist set rather than a
  // leftover value.
  errno = 0;
  EXPECT_FALSE(loadConfigPlist().has_value());
  EXPECT_EQ(errno, ENOENT);
  // A hand-built binary property list; it must load, and configPlistIsController must accept it.
  box.writeFile(kConfigPlistPath,
                "bplist00\xd1\x01\x02Trole"
                "ZCONTROLLER\x08\x0b\x10\0\0\0\0\0\0"
                "\x01\x01\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x1b"s);
  const std::optional<Value> binary = loadConfigPlist();
  ASSERT_TRUE(binary.has_value());
  EXPECT_TRUE(configPlistIsController(*binary));
  // Empty bytes, an array at the root, bytes that are no property list, and truncated XML all give
  // nullopt with errno EINVAL.
  for (const std::string& bytes :
       {""s, "<plist version=\"1.0\"><array><string>a</string></array></plist>"s,
        "\x89PNG\r\n\x1a\n not a property list"s,
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>role</key>"s}) {
    box.writeFile(kConfigPlistPath, bytes);
    errno = 0;
    EXPECT_FALSE(loadConfigPlist().has_value()) << bytes;
    EXPECT_EQ(errno, EINVAL) << bytes;
  }
  box.removeFile(kConfigPlistPath);
  // A directory in place of the file also fails, but only some nonzero errno is required.
  box.makeDirectory(kConfigPlistPath);
  EXPECT_FALSE(loadConfigPlist().has_value());
  EXPECT_NE(errno, 0);
}

TEST(LocalDocument, SavesXmlThatLoadsBackEqualReadableByTheOwnerOnlyWithASecret) {
  Sandbox box;
  Value doc = sampleDocument();
  ASSERT_TRUE(saveConfigPlist(doc));
  EXPECT_EQ(loadConfigPlist(), doc);
  // The saved form is XML text starting with "<?xml", whatever form was loaded before.
  EXPECT_EQ(box.readFile(kConfigPlistPath)->rfind("<?xml", 0), 0u);
  EXPECT_EQ(box.fileMode(kConfigPlistPath), 0644u);
  doc.set("sharedSecret", Value("correct horse battery staple"));
  ASSERT_TRUE(saveConfigPlist(doc));
  // Adding sharedSecret narrows the mode from 0644 to 0600.
  EXPECT_EQ(box.fileMode(kConfigPlistPath), 0600u);
  // The save leaves no temporary file next to config.plist.
  EXPECT_EQ(box.listNames(kVornDirectory), std::vector<std::string>{"config.plist"});
  box.removeFile(kConfigPlistPath);
  box.removeFile("/Library/Preferences/Vorn");
  // With its directory removed, the save returns false.
  EXPECT_FALSE(saveConfigPlist(doc));
}

TEST(LocalDocument, ASaveStandsOnceRenamedAndAnEarlierFailureKeepsTheOldDocument) {
  Sandbox box;
  const Value before = sampleDocument();
  Value after = before;
  after.set("role", Value("CLIENT"));
  ASSERT_TRUE(saveConfigPlist(before));
  // A counting run through FaultEnv records how many env steps one save takes, so the loop can
  // fail exactly the last two.
  FaultEnv counter(&box.env());
  {
    ScopedEnv scoped(&counter);
    ASSERT_TRUE(saveConfigPlist(before));
  }
  const int steps = counter.steps();
  // The last step is the directory sync after the rename: the new document is
  // already what every reader sees, so the save has succeeded.
  for (int k : {steps - 1, steps}) {
    SCOPED_TRACE("failing step " + std::to_string(k));
    // Each iteration first restores the old document, so the result is checked against a known
    // file.
    ASSERT_TRUE(saveConfigPlist(before));
    FaultEnv env(&box.env());
    env.failStep(k, EIO);
    {
      ScopedEnv scoped(&env);
      // Failing the step before the last makes the save fail and keeps the old document; failing
      // the last step still reports success and leaves the new one in place.
      EXPECT_EQ(saveConfigPlist(after), k == steps);
    }
    EXPECT_EQ(loadConfigPlist(), k == steps ? after : before);
  }
}

// "CONTROLLER" itself: the binary document above.
TEST(LocalDocumentQuestions, ControllerIsExactlyTheUpperCaseRole) {
  // A null value and an array root are never controllers, whatever they hold.
  EXPECT_FALSE(configPlistIsController(Value()));
  EXPECT_FALSE(configPlistIsController(Value(Array{Value("CONTROLLER")})));
  for (const Value& role :
       {Value("controller"), Value("CONTROLLER "), Value("CLIENT"), Value::integer(1)}) {
    // A lower-case role, a trailing space, another role or a non-string role all fail the
    // comparison.
    EXPECT_FALSE(configPlistIsController(Value(Dictionary::fromEntries({{"role", role}}))));
  }
}

TEST(LocalDocumentQuestions, AZombieNeedsActivationOrNamesThisHostIgnoringCase) {
  Sandbox box;
  FaultEnv env(&box.env());
  env.fakeHardwareUUID(kHostBytes);
  ScopedEnv scoped(&env);
  // A document is a zombie when needsActivation is true (a boolean true or a nonzero number), or
  // when primaryZombie is a string equal to the host UUID ignoring case; a one-digit difference, a
  // trailing space or a data value does not match.
  const struct {
    std::optional<Value> needsActivation, primaryZombie;
    bool zombie;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {Value::boolean(true), Value("junk"), true},
      {Value::integer(1), Value::integer(5), true},  // a number's truth value counts
      {Value::boolean(false), Value("4c4c4544-0042-3510-8052-b3c04f4e32ab"), true},
      {std::nullopt, Value(kHostUUID), true},
      {std::nullopt, Value("4C4C4544-0042-3510-8052-B3C04F4E32AC"), false},
      {std::nullopt, Value(kHostUUID + " "s), false},
      {std::nullopt, Value::data(kHostUUID), false},
  };
  for (const auto& c : cases) {
    Value doc;
    if (c.needsActivation) doc.set("needsActivation", *c.needsActivation);
    if (c.primaryZombie) doc.set("primaryZombie", *c.primaryZombie);
    EXPECT_EQ(configPlistIsZombie(doc), c.zombie) << doc.description();
  }
}

TEST(HostUUID, IsTheHardwareUUIDInUpperCaseAskedForOnceAcrossRacingThreads) {
  // A slow platform widens the window in which threads would each fill.
  class SlowUUID : public FaultEnv {
   public:
    using FaultEnv::FaultEnv;
    // The delay keeps every thread inside the first fill at once, so a missing guard would show up
    // as more than one hardware-UUID call.
    int hardwareUUID(std::array<std::uint8_t, 16>* uuid) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return FaultEnv::hardwareUUID(uuid);
    }
  };
  Sandbox box;
  SlowUUID env(&box.env());
  env.fakeHardwareUUID(kHostBytes);
  ScopedEnv scoped(&env);
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  // Eight threads ask at the same moment; each must get the same upper-case answer.
  for (std::string& answer : answers) threads.emplace_back([&answer] { answer = getOurUUID(); });
  for (auto& t : threads) t.join();
  // A later fillInOurUUID call reuses the cached value and does not ask the platform again, so the
  // count stays at one.
  fillInOurUUID();
  EXPECT_EQ(env.hardwareUUIDCalls(), 1);
  EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()),
            std::set<std::string>{kHostUUID});
}

TEST(HostUUID, APlatformThatFailsGivesTheZeroUUIDAndOneLogLineWhateverItWrote) {
  class Scribbling : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    // The platform writes 0xee into the buffer before failing, so the result must not come from
    // the buffer after a failure.
    int hardwareUUID(std::array<std::uint8_t, 16>* uuid) override {
      uuid->fill(0xee);
      return EIO;
    }
  };
  Sandbox box;
  Scribbling env(&box.env());
  ScopedEnv scoped(&env);
  LogCapture capture;
  EXPECT_EQ(getOurUUID(), "00000000-0000-0000-0000-000000000000");
  // The second call neither asks again nor logs again: exactly one log line, at priority 13,
  // naming the returned error number.
  EXPECT_EQ(getOurUUID(), kZeroUUID);
  EXPECT_EQ(capture.lines(), (std::vector<LogLine>{{13, "fillInOurUUID returned error 5"}}));
}

// A line that starts with whitespace, including no-break and ideographic spaces, is skipped; every
// other line gives the text before its first whitespace, and duplicates are kept. One invalid
// UTF-8 sequence empties the whole result, even lines that would parse on their own.
TEST(HostedVolumeList, TakesTheFirstFieldOfEachLineNotStartingWithASpace) {
  const std::pair<const char*, Array> cases[] = {
      {"vol1 . 0\n\n  vol2 . 0\nvol3", {Value("vol1"), Value("vol3")}},
      {"a . 0\na . 0\nb\tx\n", {Value("a"), Value("a"), Value("b")}},
      {"\n\n", {}},
      // No-break and ideographic spaces separate fields and lead empty lines.
      {"c\xC2\xA0"
       "d\ne\xE3\x80\x80"
       "f . 0\n\xC2\xA0vol\n",
       {Value("c"), Value("e")}},
      // A carriage return is part of the field: the file is written with "\n".
      {"vol1\r\n", {Value("vol1\r")}},
      {"vol1 . 0\n\xC0\xAF . 0\n", {}},  // not UTF-8
  };
  for (const auto& [text, volumes] : cases) EXPECT_EQ(parseHostedVolumeList(text), volumes) << text;
}

}  // namespace
}  // namespace kolt
