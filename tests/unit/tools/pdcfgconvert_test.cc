// The volume-configuration converter, run as the controller-side volume
// collection runs it: installed at its system path in a sandbox root, started
// through the Env with KOLT_ROOT naming the root, standard output a pipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/sandbox.h"
#include "kolt/env.h"
#include "kolt/plist.h"

namespace kolt {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kToolPath = std::string(testing::kToolDirectory) + "pdcfgconvert";
constexpr const char* kVolumeDirectory = "/Library/Preferences/Vorn/";
constexpr const char* kStderrPath = "/converter-stderr.txt";
const fs::path kSamples = fs::path(KOLT_SOURCE_DIR) / "tests/fixtures/volumes";

std::string readHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each case: a source, the line at fault (0: none) and a fragment of the
// message.
struct SourceCase {
  std::string source;
  int line;
  std::string fragment;
};

class PdcfgconvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(fs::path(KOLT_BINARY_DIR) / "pdcfgconvert", sandbox_.hostPath(kToolPath));
  }

  fs::path hostVolumePath(const std::string& fileName) const {
    return sandbox_.hostPath(kVolumeDirectory + fileName);
  }
  void writeVolumeFile(const std::string& fileName, const std::string& contents) {
    sandbox_.writeFile(kVolumeDirectory + fileName, contents);
  }
  void installSample(const std::string& fileName) {
    writeVolumeFile(fileName, readHostFile(kSamples / fileName));
  }

  // Runs the converter through the sandbox's Env (which names its root in
  // KOLT_ROOT) with standard input the null device, standard output `output`
  // and standard error a file of the sandbox.
  ProcessResult run(std::vector<std::string> arguments, StreamSpec output = StreamSpec::pipe()) {
    sandbox_.writeFile(kStderrPath, "");
    ProcessSpec child{kToolPath, std::move(arguments), {},
                      {},        std::move(output),    StreamSpec::appendTo(kStderrPath)};
    ProcessResult process;
    EXPECT_EQ(sandbox_.env().runProcess(child, /*wait=*/true, &process), 0);
    process.errorOutput = sandbox_.readFile(kStderrPath).value_or("");
    return process;
  }
  // The volume collection's command line for a source file of the directory.
  ProcessResult convert(const std::string& volume, const std::string& fileName,
                        bool auxData = false) {
    std::vector<std::string> arguments = {"-n", volume, "-F", "plist"};
    if (auxData) arguments.push_back("-A");
    arguments.push_back(std::string(kVolumeDirectory) + "/" + fileName);
    return run(arguments);
  }
  // Converts and parses; fails the test when either step fails.
  Value convertToValue(const std::string& volume, const std::string& fileName,
                       bool auxData = false) {
    const ProcessResult result = convert(volume, fileName, auxData);
    EXPECT_EQ(result.exitStatus, 0) << result.errorOutput;
    EXPECT_EQ(result.errorOutput, "");
    std::optional<Value> value = parsePropertyList(result.output);
    EXPECT_TRUE(value.has_value()) << result.output;
    return value.value_or(Value());
  }

  // A failing run: non-zero status, nothing on standard output, and a message
  // holding every fragment.
  void expectFailure(const ProcessResult& result, int exitStatus,
                     const std::vector<std::string>& fragments) {
    EXPECT_EQ(result.exitStatus, exitStatus) << result.errorOutput;
    EXPECT_EQ(result.output, "");
    for (const std::string& fragment : fragments) {
      EXPECT_NE(result.errorOutput.find(fragment), std::string::npos)
          << "message lacks \"" << fragment << "\": " << result.errorOutput;
    }
  }

  // Converts `c.source` as `fileName` of volume "v": the message names the
  // file, the line at fault and the problem.
  void expectSourceError(const std::string& fileName, const SourceCase& c) {
    SCOPED_TRACE(c.source.substr(0, 200));
    writeVolumeFile(fileName, c.source);
    const std::string line = c.line == 0 ? "" : ":" + std::to_string(c.line);
    expectFailure(convert("v", fileName), 1, {fileName + line + ": ", c.fragment});
  }

  testing::Sandbox sandbox_;
};

// A small valid volume in the text form; tests append to or edit it.
constexpr const char* kMinimalText =
    "[Global]\n"
    "[Disk d0]\n"
    "Sectors 1000\n"
    "[StripeGroup all]\n"
    "Metadata yes\n"
    "Journal yes\n"
    "Node d0 0\n";

TEST_F(PdcfgconvertTest, TextAndXmlFormsGiveTheExpectedPropertyList) {
  for (const std::string volume : {"Projects", "Scratch"}) {
    installSample(volume + ".cfg");
    installSample(volume + ".cfgx");
    const std::string expected = readHostFile(kSamples / "converted" / (volume + ".cfgp"));
    for (const std::string& source : {volume + ".cfg", volume + ".cfgx"}) {
      const ProcessResult result = convert(volume, source);
      EXPECT_EQ(result.exitStatus, 0) << result.errorOutput;
      EXPECT_EQ(result.output, expected) << source;
      EXPECT_TRUE(fs::exists(hostVolumePath(source)));  // removing it is the caller's job
    }
  }
  // CR LF line ends, tabs, indentation, comments and blank lines change nothing.
  writeVolumeFile("a.cfg", kMinimalText);
  writeVolumeFile("b.cfg",
                  "# comment\r\n\r\n  [Global]  \r\n\t[ Disk\td0 ]\r\n\tSectors\t1000\r\n"
                  "   # indented comment\r\n[StripeGroup all]\r\nNode d0 0\r\nJournal true\r\n"
                  "Metadata yes");
  EXPECT_EQ(convert("a", "b.cfg").output, convert("a", "a.cfg").output);
}

TEST_F(PdcfgconvertTest, CompanionFileIsMergedOnlyWithTheAuxDataOption) {
  installSample("Projects.cfg");
  const Value plain = convertToValue("Projects", "Projects.cfg", /*auxData=*/true);
  // -A without a companion file adds nothing.
  EXPECT_EQ(plain, *parsePropertyList(readHostFile(kSamples / "converted/Projects.cfgp")));
  installSample("Projects-auxdata.plist");
  Value expected = plain;
  expected.set("auxData", *parsePropertyList(readHostFile(kSamples / "Projects-auxdata.plist")));
  EXPECT_EQ(convertToValue("Projects", "Projects.cfg", /*auxData=*/true), expected);
  EXPECT_EQ(convertToValue("Projects", "Projects.cfg", /*auxData=*/false), plain);

  writeVolumeFile("Projects-auxdata.plist", "<plist><dict><key>a</key></dict></plist>");
  expectFailure(convert("Projects", "Projects.cfg", true), 1,
                {"Projects-auxdata.plist", "not a valid property list"});
}

TEST_F(PdcfgconvertTest, CommandLineErrorsExitWithStatusTwo) {
  installSample("Scratch.cfg");
  installSample("Scratch.cfgx");
  const std::string source = std::string(kVolumeDirectory) + "Scratch.cfg";
  const struct {
    std::vector<std::string> arguments;
    std::string fragment;
  } cases[] = {
      {{}, "volume name"},
      {{"-n"}, "-n needs a value"},
      {{"-x", "-n", "Scratch", source}, "unknown option \"-x\""},
      {{"-n", "Scratch", "-A", source + "x"}, "-A applies to a .cfg source only"},
      {{"-n", "Scratch", std::string(kVolumeDirectory) + "Scratch.cfgp"}, "end in .cfg or .cfgx"},
      {{"-n", "../Scratch", source}, "bad volume name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    expectFailure(run(c.arguments), 2, {c.fragment, "usage:"});
  }
}

TEST_F(PdcfgconvertTest, UnreadableSourcesFailWithTheReason) {
  // A path below the root cannot climb out of it.
  expectFailure(run({"-n", "v", "/Library/../Library/Preferences/Vorn/v.cfg"}), 1, {"\"..\""});
  expectFailure(convert("v", "v.cfg"), 1, {"v.cfg", "No such file or directory"});
  fs::create_directory(hostVolumePath("d.cfgx"));
  expectFailure(convert("d", "d.cfgx"), 1, {"d.cfgx", "Is a directory"});
  // Larger than the limit, though each line alone is fine.
  std::string large = kMinimalText;
  while (large.size() <= (4u << 20)) large += "# padding padding padding padding padding\n";
  writeVolumeFile("big.cfg", large);
  expectFailure(convert("big", "big.cfg"), 1, {"big.cfg", "larger than 4 MiB"});
}

const SourceCase kTextErrors[] = {
    {"[Global]\nFoo 1\n", 2, "unknown key \"Foo\" in [Global]"},
    {"[Globl]\n", 1, "unknown section \"Globl\""},
    {"FileLocks yes\n[Global]\n", 1, "before any section header"},
    {"# c\n[Global\n", 2, "section header"},
    {"[Global]\n[Disk]\n", 2, "[Disk] needs a name"},
    {"[Global]\n[Disk a/b]\n", 2, "bad name \"a/b\""},
    {"[Global]\nFileLocks maybe\n", 2,
     "FileLocks: expected yes, no, true or false, found \"maybe\""},
    {"[Global]\nFileLocks\n", 2, "FileLocks takes 1 value, found 0"},
    {"[Global]\nInodeCacheSize 12abc\n", 2, "InodeCacheSize: expected a whole number"},
    {"[Global]\nJournalSize 16X\n", 2, "JournalSize: expected a size"},
    {"[Global]\nBlockSize 12K\n", 2, "BlockSize: expected a power of two"},
    {"[Global]\nAllocationStrategy round\n", 2, "expected Round, Fill or Balance"},
    {"[Global]\nQuotas no\nQuotas no\n", 3, "duplicate Quotas in [Global] (first at line 2)"},
    {"[Global]\nFileLocks \x01yes\n", 2, "control character 0x01"},
    {"[Global]\nFileLocks yes\0\n"s, 2, "control character 0x00"},
    {"[Global]\n# caf\xC3\xA9 is fine\nFileLocks \xFFyes\n", 3, "not UTF-8"},
    {"[Global]\n# overlong \xC0\xAF\n", 2, "not UTF-8"},
    {"[Global]\n# \xED\xA0\x80 surrogate\n", 2, "not UTF-8"},
    // Checks of the volume as a whole.
    {"", 0, "no [Global] section"},
    {"[Global]\n", 0, "no stripe group"},
    {"[Global]\nVolume other\n", 2, "\"other\" does not match the name given with -n, \"v\""},
    {"[Global]\n[Disk d0]\nSectorSize 512\n", 2, "[Disk d0] has no Sectors"},
    {"[Global]\n[Disk d0]\nSectors 1\n[StripeGroup s]\nMetadata yes\nJournal yes\n", 4,
     "[StripeGroup s] has no Node"},
    {"[Global]\n[Disk d0]\nSectors 1\n[StripeGroup s]\nMetadata yes\nNode d0 0\n", 0,
     "no stripe group holds the journal"},
    {std::string(kMinimalText) + "[Disk d1]\nSectors 1\n[StripeGroup t]\nJournal yes\nNode d1 0\n",
     11, "[StripeGroup t] holds the journal too"},
    {std::string(kMinimalText) + "Node d9 1\n", 8, "Node d9 1 in [StripeGroup all]: no disk"},
    {std::string(kMinimalText) + "[StripeGroup t]\nNode d0 0\n", 9, "already used at line 7"},
    {"[Global]\n[Disk d0]\nSectors 1\n[StripeGroup s]\nMetadata yes\nJournal yes\n"
     "StripeBreadth 20K\nNode d0 0\n",
     7, "StripeBreadth 20K of [StripeGroup s] is not a multiple of the block size 16K"},
};

// kMinimalText with one more line in each section; `diskLine` replaces the
// disk's Sectors when given.
std::string minimalWith(const std::string& globalLine, const std::string& diskLine,
                        const std::string& groupLine) {
  return "[Global]\n" + globalLine + "\n[Disk d0]\n" +
         (diskLine.empty() ? "Sectors 1000" : diskLine) +
         "\n[StripeGroup all]\nMetadata yes\nJournal yes\nNode d0 0\n" + groupLine + "\n";
}

TEST_F(PdcfgconvertTest, ValuesAtTheirBoundaries) {
  const struct {
    std::string source;
    bool accepted;
  } cases[] = {
      {minimalWith("", "Sectors 9223372036854775807", ""), true},
      {minimalWith("", "Sectors 9223372036854775808", ""), false},
      {minimalWith("JournalSize 1048575", "", ""), false},
      {minimalWith("JournalSize 1048576", "", ""), true},
      {minimalWith("MaxConnections 65536", "", ""), false},
      {minimalWith("", "", "StripeBreadth 8388608T"), false},  // 2^63: overflows
      {minimalWith("", "Sectors 1\nSectorSize 8192", ""), false},
      {minimalWith("#" + std::string(4095, 'x'), "", ""), true},
      {minimalWith("#" + std::string(4096, 'x'), "", ""), false},
      {minimalWith("#" + std::string(4095, 'x') + "\r", "", ""), true},
  };
  for (const auto& [source, accepted] : cases) {
    writeVolumeFile("v.cfg", source);
    EXPECT_EQ(convert("v", "v.cfg").exitStatus, accepted ? 0 : 1) << source.substr(0, 120);
  }
  writeVolumeFile("v.cfg", minimalWith("JournalSize 64G", "Sectors 9223372036854775807", ""));
  const Value volume = convertToValue("v", "v.cfg");
  EXPECT_EQ(*volume.find("disks")->find("d0")->find("sectors"), Value::integer(INT64_MAX));
  EXPECT_EQ(*volume.find("global")->find("journalSize"), Value::integer(64LL << 30));
}

TEST_F(PdcfgconvertTest, FailureToWriteTheOutputIsReported) {
  installSample("Scratch.cfg");
  sandbox_.makeDirectory("/dev");
  fs::create_symlink("/dev/full", sandbox_.hostPath("/dev/full"));
  const ProcessResult result = run({"-n", "Scratch", std::string(kVolumeDirectory) + "Scratch.cfg"},
                                   StreamSpec::appendTo("/dev/full"));
  expectFailure(result, 1, {"cannot write to standard output"});
}

TEST_F(PdcfgconvertTest, TextSourceErrorsNameTheProblemAndTheLine) {
  for (const SourceCase& c : kTextErrors) expectSourceError("v.cfg", c);
}

// A small valid volume in the XML form; tests edit it.
constexpr const char* kMinimalXml =
    "<?xml version=\"1.0\"?>\n"
    "<volumeConfig version=\"1\">\n"
    "  <global/>\n"
    "  <disk name=\"d0\"><sectors>1000</sectors></disk>\n"
    "  <stripeGroup name=\"all\">\n"
    "    <metadata>yes</metadata>\n"
    "    <journal>yes</journal>\n"
    "    <node disk=\"d0\" index=\"0\"/>\n"
    "  </stripeGroup>\n"
    "</volumeConfig>\n";

// kMinimalXml with the line `line` (1-based) replaced by `replacement`.
std::string editedXml(int line, const std::string& replacement) {
  std::istringstream in(kMinimalXml);
  std::string result, current;
  for (int n = 1; std::getline(in, current); ++n)
    result += (n == line ? replacement : current) + "\n";
  return result;
}

TEST_F(PdcfgconvertTest, XmlSourceErrorsNameTheProblemAndTheLine) {
  writeVolumeFile("v.cfgx", kMinimalXml);
  writeVolumeFile("v.cfg", kMinimalText);
  ASSERT_EQ(convert("v", "v.cfgx").output, convert("v", "v.cfg").output);
  const SourceCase cases[] = {
      {editedXml(3, "<global><fileLocks>maybe</fileLocks></global>"), 3,
       "<fileLocks>: expected yes, no, true or false, found \"maybe\""},
      {editedXml(3, "<global>\n<fileLock>yes</fileLock></global>"), 4,
       "unknown element <fileLock> in <global>"},
      {editedXml(3, "stray <global/>"), 3, "unexpected text \"stray\""},
      {editedXml(8, "<node disk=\"d0\"/>"), 8, "<node> needs the attribute \"index\""},
      {editedXml(8, "<node disk=\"d1\" index=\"0\"/>"), 8,
       "<node> d1 0 in <stripeGroup name=\"all\">"},
      {editedXml(2, "<volume>"), 2, "the root element must be <volumeConfig>, found <volume>"},
      {editedXml(9, "  </stripeGroups>"), 9, "malformed XML"},
      {"", 1, "malformed XML"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE volumeConfig [<!ENTITY a \"aaaa\">]>\n"
       "<volumeConfig>&a;</volumeConfig>\n",
       2, "document type declarations are not allowed"},
  };
  for (const SourceCase& c : cases) expectSourceError("v.cfgx", c);
}

TEST_F(PdcfgconvertTest, HostileSourcesFailCleanly) {
  // One line of a megabyte.
  writeVolumeFile("v.cfg", "[Global]\n# " + std::string(1 << 20, 'x') + "\n");
  expectFailure(convert("v", "v.cfg"), 1, {"v.cfg:2: ", "longer than 4096 bytes"});

  // Many sections, the last repeating the first: found without comparing
  // every pair.
  std::string many = "[Global]\n";
  for (int i = 0; i < 200000; ++i) many += "[Disk d" + std::to_string(i) + "]\n";
  writeVolumeFile("v.cfg", many + "[Disk d0]\n");
  expectFailure(convert("v", "v.cfg"), 1,
                {"v.cfg:200002: ", "duplicate section [Disk d0] (first at line 2)"});

  // Binary garbage in both forms, from a fixed seed.
  std::mt19937 random(20240611);
  std::string garbage(64 << 10, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  writeVolumeFile("v.cfg", garbage);
  expectFailure(convert("v", "v.cfg"), 1, {"v.cfg:"});
  writeVolumeFile("v.cfgx", garbage);
  expectFailure(convert("v", "v.cfgx"), 1, {"v.cfgx:"});

  // Deep nesting stops at the first element below a key.
  std::string deep = "<volumeConfig><global><fileLocks>";
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  writeVolumeFile("v.cfgx", deep);
  expectFailure(convert("v", "v.cfgx"), 1, {"unexpected element <a> inside <fileLocks>"});

  // An element name of a megabyte is shown cut short.
  writeVolumeFile("v.cfgx", "<volumeConfig><" + std::string(1 << 20, 'g') + "/></volumeConfig>");
  const ProcessResult longElement = convert("v", "v.cfgx");
  expectFailure(longElement, 1, {"v.cfgx:1: ", "unknown element <gggg"});
  EXPECT_LT(longElement.errorOutput.size(), 500u);

  // Key text beyond the limit, split by the parser into several pieces.
  writeVolumeFile("v.cfgx",
                  editedXml(3, "<global><volume>" + std::string(5000, 'v') + "</volume></global>"));
  expectFailure(convert("v", "v.cfgx"), 1, {"v.cfgx:3: ", "longer than 4096 bytes"});
}

}  // namespace
}  // namespace kolt
