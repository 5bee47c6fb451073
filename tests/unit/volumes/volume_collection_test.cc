// The volume collection on a controller: which source is converted and how,
// what a failed conversion leaves behind, and how the found volumes merge
// into the record's "volumes".
#include "volumes/volume_collection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

#include "config/hosted_volume_list.h"
#include "fixtures/fault_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"

namespace kolt {
namespace {

namespace fs = std::filesystem;
using testing::FaultEnv;
using testing::FaultOp;
using testing::LogCapture;
using testing::Sandbox;

constexpr const char* kOurUUID = "5A5A5A5A-1111-4222-8333-444444444444";
constexpr const char* kOtherUUID = "0B0B0B0B-1111-4222-8333-444444444444";
const std::string kVorn = "/Library/Preferences/Vorn/";
const std::string kConverter = std::string(testing::kToolDirectory) + "pdcfgconvert";
constexpr double kNine = 700000000;  // 09:00 of some day, whole seconds
constexpr double kTen = kNine + 3600;

// A small valid text source; `inodes` tells one version from another.
std::string miniCfg(int inodes) {
  return "[Global]\nInodeCacheSize " + std::to_string(inodes) +
         "\n[Disk D0]\nSectors 100\n[StripeGroup A]\nMetadata yes\nJournal yes\nNode D0 0\n";
}

std::string sample(const std::string& name) {
  std::ifstream in(fs::path(KOLT_SOURCE_DIR) / "tests/fixtures/volumes" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Value markerConfig(const std::string& marker) {
  Value v;
  v.set("marker", marker);
  return v;
}

// A volume entry; `mtime` NAN leaves "mtime" out.
Value entry(const Value& config, double mtime, std::vector<std::string> controllers) {
  Value e;
  e.set("config", config);
  if (!std::isnan(mtime)) e.set("mtime", Value::date(mtime));
  Array list;
  for (auto& c : controllers) list.emplace_back(c);
  e.set("controllers", Value(std::move(list)));
  return e;
}

// Records the converter's arguments and forwards every start.
class ConverterRecordingEnv : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  int runProcess(const ProcessSpec& spec, bool wait, ProcessResult* result) override {
    if (spec.executable == kConverter) conversions.push_back(spec.arguments);
    return EnvWrapper::runProcess(spec, wait, result);
  }
  std::vector<std::vector<std::string>> conversions;
};

class VolumeCollectionTest : public ::testing::Test {
 protected:
  VolumeCollectionTest() : faults_(&sandbox_.env()), spawns_(&faults_), scoped_(&spawns_) {
    sandbox_.setHardwareUUID(kOurUUID);
    fs::copy_file(fs::path(KOLT_BINARY_DIR) / "pdcfgconvert", sandbox_.hostPath(kConverter));
    sandbox_.installTool("qmadmin");
    host({"Projects", "Scratch", "Mini"});
  }

  void host(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += n + " . 0\n";
    sandbox_.writeFile(kFsmlistPath, text);
  }
  void put(const std::string& name, const std::string& contents, double date) {
    sandbox_.writeFile(kVorn + name, contents);
    sandbox_.setModificationTime(kVorn + name, date);
  }
  void putCfgp(const std::string& name, const Value& config, double date) {
    put(name + ".cfgp", *writeXmlPropertyList(config), date);
  }
  // Replaces the real converter with the recording stand-in.
  void useStandInConverter(int exitStatus, const std::string& output) {
    sandbox_.installTool("pdcfgconvert");
    sandbox_.setToolExitStatus("pdcfgconvert", exitStatus);
    sandbox_.setToolOutput("pdcfgconvert", output);
  }
  int collect(Value& volumes, int flags = 0) {
    buildVolumeConfig(volumes, &flags);
    return flags;
  }
  std::optional<double> date(const std::string& name) {
    return sandbox_.modificationTime(kVorn + name);
  }
  bool exists(const std::string& name) { return sandbox_.exists(kVorn + name); }
  // Every file in the directory with its contents and date.
  std::vector<std::tuple<std::string, std::string, std::optional<double>>> files() {
    std::vector<std::tuple<std::string, std::string, std::optional<double>>> out;
    for (const std::string& n : sandbox_.listNames(kVorn))
      out.emplace_back(n, *sandbox_.readFile(kVorn + n), date(n));
    return out;
  }

  Sandbox sandbox_;
  FaultEnv faults_;
  ConverterRecordingEnv spawns_;
  ScopedEnv scoped_;
  LogCapture logs_;
};

// --- Conversion -------------------------------------------------------------

TEST_F(VolumeCollectionTest, TheNewerSourceIsConvertedAndOnlyItIsRemoved) {
  struct Case {
    std::vector<std::pair<std::string, double>> files;  // sample files and their dates
    std::vector<std::string> arguments;
    std::vector<std::string> left;
  };
  const std::string dir = "/Library/Preferences/Vorn//";
  const Case cases[] = {
      // A newer ".cfg" goes with its companion; the older ".cfgx" stays.
      {{{"Projects.cfg", kTen}, {"Projects-auxdata.plist", kTen}, {"Projects.cfgx", kNine}},
       {"-n", "Projects", "-F", "plist", "-A", dir + "Projects.cfg"},
       {"Projects.cfgp", "Projects.cfgx", "fsmlist"}},
      // Equal dates pick the ".cfg".
      {{{"Projects.cfg", kTen}, {"Projects.cfgx", kTen}},
       {"-n", "Projects", "-F", "plist", "-A", dir + "Projects.cfg"},
       {"Projects.cfgp", "Projects.cfgx", "fsmlist"}},
      // A newer ".cfgx" goes without the companion; ".cfg" and companion stay.
      {{{"Scratch.cfg", kNine}, {"Scratch.cfgx", kTen}},
       {"-n", "Scratch", "-F", "plist", dir + "Scratch.cfgx"},
       {"Scratch-auxdata.plist", "Scratch.cfg", "Scratch.cfgp", "fsmlist"}},
  };
  for (const Case& c : cases) {
    const std::string name = c.arguments[1];
    SCOPED_TRACE(c.arguments.back());
    for (const std::string& file : sandbox_.listNames(kVorn)) {
      if (file != "fsmlist") sandbox_.removeFile(kVorn + file);
    }
    spawns_.conversions.clear();
    for (const auto& [file, date] : c.files) put(file, sample(file), date);
    if (name == "Scratch") put("Scratch-auxdata.plist", "<plist/>", kNine);
    Value volumes = Value::dictionary();

    EXPECT_EQ(collect(volumes), kBuildPublish);

    EXPECT_EQ(spawns_.conversions, std::vector<std::vector<std::string>>{c.arguments});
    EXPECT_EQ(date(name + ".cfgp"), kTen);
    // No temporary file is left behind.
    EXPECT_EQ(sandbox_.listNames(kVorn), c.left);
    ASSERT_NE(volumes.find(name), nullptr);
    const Value* config = volumes.find(name)->find("config");
    EXPECT_TRUE(*config == *parsePropertyList(*sandbox_.readFile(kVorn + name + ".cfgp")));
    EXPECT_EQ(config->find("auxData") != nullptr, c.files.size() == 3 && name == "Projects");
    EXPECT_TRUE(*volumes.find(name) == entry(*config, kTen, {kOurUUID}));
  }
}

TEST_F(VolumeCollectionTest, OnlyASourceDatedAfterItsCfgpIsConverted) {
  put("Mini.cfg", miniCfg(1), kTen);
  putCfgp("Mini", markerConfig("current"), kTen);
  put("Scratch.cfgx", sample("Scratch.cfgx"), kNine + 0.5);
  putCfgp("Scratch", markerConfig("newer"), kTen);
  Value volumes = Value::dictionary();

  collect(volumes);

  EXPECT_TRUE(spawns_.conversions.empty());
  EXPECT_TRUE(exists("Mini.cfg"));
  EXPECT_TRUE(*volumes.find("Mini")->find("config") == markerConfig("current"));
  EXPECT_TRUE(*volumes.find("Scratch")->find("config") == markerConfig("newer"));

  // An edit within the second of the last conversion is converted.
  putCfgp("Mini", markerConfig("old"), kTen + 0.2);
  put("Mini.cfg", miniCfg(2048), kTen + 0.7);
  volumes = Value::dictionary();
  collect(volumes);
  ASSERT_EQ(spawns_.conversions.size(), 1u);
  const Value* global = volumes.find("Mini")->find("config")->find("global");
  EXPECT_EQ(*global->find("inodeCacheSize"), Value::integer(2048));
}

// --- What a failed conversion leaves ----------------------------------------

// The state a failed conversion must leave exactly as it was: the edited
// source, the older ".cfgp", another volume's entry and a stale entry that a
// merge would have released.
class FailedConversionTest : public VolumeCollectionTest {
 protected:
  void SetUp() override {
    put("Mini.cfg", miniCfg(4096), kTen);
    putCfgp("Mini", markerConfig("old"), kNine);
    putCfgp("Projects", markerConfig("projects"), kNine);
    volumes_.set("Mini", entry(markerConfig("old"), kNine, {kOurUUID}));
    volumes_.set("Released", entry(markerConfig("r"), kNine, {kOurUUID}));
    before_ = volumes_;
    files_ = files();
  }
  void expectUntouched(int flags) {
    EXPECT_EQ(flags, 0);
    EXPECT_TRUE(volumes_ == before_) << volumes_.description();
    EXPECT_EQ(files(), files_);
  }
  Value volumes_;
  Value before_;
  std::vector<std::tuple<std::string, std::string, std::optional<double>>> files_;
};

TEST_F(FailedConversionTest, ConverterFailingOrPrintingNoWholeListOrMissing) {
  const std::pair<int, std::string> runs[] = {
      {3, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>"},
      {0, "not a property list"},
      {0, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>"},
      {0, ""}};
  for (const auto& [status, output] : runs) {
    SCOPED_TRACE(output);
    useStandInConverter(status, output);
    expectUntouched(collect(volumes_));
  }
  EXPECT_TRUE(logs_.contains("Error creating cfgp for volume Mini"));
  EXPECT_TRUE(logs_.contains("Code=3"));
  EXPECT_TRUE(logs_.contains("Code=506"));
  sandbox_.removeFile(kConverter);
  expectUntouched(collect(volumes_));
}

TEST_F(FailedConversionTest, FailureWhileReplacingTheCfgp) {
  // The second rename is the one that puts the dated file in place.
  const std::pair<FaultOp, int> faults[] = {
      {FaultOp::kCreate, 1}, {FaultOp::kAppend, 1}, {FaultOp::kFileSync, 1},
      {FaultOp::kClose, 1},  {FaultOp::kRename, 1}, {FaultOp::kSetModificationTime, 1},
      {FaultOp::kRename, 2}};
  for (const auto& [op, nth] : faults) {
    SCOPED_TRACE(std::string(testing::faultOpName(op)) + " #" + std::to_string(nth));
    faults_.clearFaults();
    faults_.failNth(op, nth, EIO);
    expectUntouched(collect(volumes_));
  }
  // Once the disk recovers, the edit goes through.
  faults_.clearFaults();
  EXPECT_EQ(collect(volumes_), kBuildPublish);
  EXPECT_FALSE(exists("Mini.cfg"));
  EXPECT_EQ(date("Mini.cfgp"), kTen);
}

TEST_F(VolumeCollectionTest, ConverterOutputThatIsNotUtf8IsPassedOverSilently) {
  useStandInConverter(0, "<plist>\xff\xfe</plist>");
  put("Mini.cfg", miniCfg(1), kTen);
  Value volumes;
  volumes.set("Released", entry(markerConfig("r"), kNine, {kOtherUUID, kOurUUID}));

  EXPECT_EQ(collect(volumes), kBuildPublish);

  EXPECT_FALSE(exists("Mini.cfgp"));
  EXPECT_TRUE(exists("Mini.cfg"));
  // The rest of the build goes on: the volume without files is released.
  EXPECT_TRUE(volumes == Value(Dictionary::fromEntries(
                             {{"Released", entry(markerConfig("r"), kNine, {kOtherUUID})}})));
}

// --- Scan -------------------------------------------------------------------

TEST_F(VolumeCollectionTest, VolumeFileNotInFsmlistIsIgnoredAndReleased) {
  host({"Projects"});
  putCfgp("Projects", markerConfig("p"), kNine);
  putCfgp("Other", markerConfig("o"), kNine);
  put("Other.cfg", miniCfg(1), kTen);
  put("Evil\x1b[2J.cfgp", "x", kTen);
  Value volumes;
  volumes.set("Projects", entry(markerConfig("p"), kNine, {kOurUUID}));
  volumes.set("Other", entry(markerConfig("o"), kNine, {kOtherUUID, kOurUUID, kOurUUID}));

  EXPECT_EQ(collect(volumes), kBuildPublish);

  EXPECT_TRUE(logs_.contains("Ignoring extraneous volume config Other.cfgp"));
  EXPECT_TRUE(logs_.contains("Ignoring extraneous volume config Other.cfg"));
  EXPECT_TRUE(logs_.contains("Ignoring extraneous volume config Evil\\x1B[2J.cfgp"));
  EXPECT_TRUE(spawns_.conversions.empty());
  EXPECT_TRUE(volumes == Value(Dictionary::fromEntries(
                             {{"Other", entry(markerConfig("o"), kNine, {kOtherUUID})},
                              {"Projects", entry(markerConfig("p"), kNine, {kOurUUID})}})));
}

TEST_F(VolumeCollectionTest, NewControllerJoinsEveryVolumeAndWritesItsFiles) {
  host({"Projects"});
  putCfgp("Projects", markerConfig("p"), kNine);
  Value volumes;
  volumes.set("Projects", entry(markerConfig("p"), kNine, {kOtherUUID}));
  volumes.set("Remote", entry(markerConfig("remote"), kNine, {kOtherUUID}));

  const int flags = collect(volumes, kBuildNewController);

  // Joining Projects (which it has files for) is a change; joining Remote
  // alone would not be.
  EXPECT_EQ(flags, kBuildNewController | kBuildPublish);
  const Value joined(Dictionary::fromEntries(
      {{"Projects", entry(markerConfig("p"), kNine, {kOtherUUID, kOurUUID})},
       {"Remote", entry(markerConfig("remote"), kNine, {kOtherUUID, kOurUUID})}}));
  EXPECT_TRUE(volumes == joined);
  // The volume update ran: both volumes are now hosted here.
  EXPECT_EQ(sandbox_.readFile(kFsmlistPath), "Projects . 0\nRemote . 0\n");
  EXPECT_EQ(sandbox_.waitForToolCalls(1).size(), 1u);  // qmadmin starts Remote

  // Without files of its own, joining is no change of this controller's.
  host({});
  sandbox_.removeFile(kVorn + "Projects.cfgp");
  volumes.set("Projects", entry(markerConfig("p"), kNine, {kOtherUUID}));
  EXPECT_EQ(collect(volumes, kBuildNewController), kBuildNewController);
  EXPECT_TRUE(*volumes.find("Projects") == *joined.find("Projects"));
}

TEST_F(VolumeCollectionTest, ListingFailureLeavesTheVolumesAlone) {
  class FailingListEnv : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    int listDirectory(const std::string&, std::vector<DirectoryEntry>* entries) override {
      entries->assign(1, DirectoryEntry{"Projects.cfgp", kNine, false});
      return EMFILE;
    }
  } failing(&spawns_);
  ScopedEnv scoped(&failing);
  putCfgp("Projects", markerConfig("p"), kNine);
  Value volumes;
  volumes.set("Mini", entry(markerConfig("m"), kNine, {kOurUUID}));
  const Value before = volumes;

  EXPECT_EQ(collect(volumes), 0);

  EXPECT_TRUE(volumes == before);
  EXPECT_TRUE(logs_.contains("Error got error '"));
  EXPECT_TRUE(logs_.contains("' for url 'file:///Library/Preferences/Vorn/'"));
}

// --- Merge ------------------------------------------------------------------

TEST_F(VolumeCollectionTest, EachEntryMergesWithTheFileOfThisController) {
  struct Case {
    const char* what;
    const char* cfgp;  // marker of Mini.cfgp, "garbage" for an unreadable one, null: none
    double fileDate;
    Value before, after;
    int flags;
  };
  const Case cases[] = {
      // The file keeps its fraction; the record, which went through XML, does not.
      {"current at whole seconds", "m", kTen + 0.75,
       entry(markerConfig("published"), kTen, {kOtherUUID, kOurUUID}),
       entry(markerConfig("published"), kTen, {kOtherUUID, kOurUUID}), 0},
      {"stale", "new", kTen, entry(markerConfig("old"), kTen - 1, {kOurUUID}),
       entry(markerConfig("new"), kTen, {kOurUUID}), kBuildPublish},
      // Current for another controller: kept as published, this one joins.
      {"theirs", "mine", kTen, entry(markerConfig("theirs"), kTen, {kOtherUUID}),
       entry(markerConfig("theirs"), kTen, {kOtherUUID, kOurUUID}), kBuildPublish},
      {"no mtime", "m", kTen, entry(markerConfig("x"), NAN, {kOurUUID}),
       entry(markerConfig("m"), kTen, {kOurUUID}), kBuildPublish},
      {"unreadable", "garbage", kTen, entry(markerConfig("m"), kNine, {kOurUUID}),
       entry(markerConfig("m"), kNine, {kOurUUID}), 0},
      // No files here: this controller leaves, every time it is listed.
      {"gone", nullptr, 0, entry(markerConfig("g"), kNine, {kOurUUID, kOtherUUID, kOurUUID}),
       entry(markerConfig("g"), kNine, {kOtherUUID}), kBuildPublish},
      {"only theirs", nullptr, 0, entry(markerConfig("t"), kNine, {kOtherUUID}),
       entry(markerConfig("t"), kNine, {kOtherUUID}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox_.removeFile(kVorn + "Mini.cfgp");
    if (c.cfgp && std::string(c.cfgp) == "garbage")
      put("Mini.cfgp", "garbage", c.fileDate);
    else if (c.cfgp)
      putCfgp("Mini", markerConfig(c.cfgp), c.fileDate);
    Value volumes;
    volumes.set("Mini", c.before);
    EXPECT_EQ(collect(volumes), c.flags);
    EXPECT_TRUE(volumes == Value(Dictionary::fromEntries({{"Mini", c.after}})))
        << volumes.description();
  }
}

}  // namespace
}  // namespace kolt
