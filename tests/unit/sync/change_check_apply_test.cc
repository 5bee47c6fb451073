// The change check's apply step on the in-memory directory: copied keys,
// side files, the role and its mask bits, certificates, joins, hostile
// shapes and failures half-way.
#include <gtest/gtest.h>

#include <cerrno>

#include "fixtures/fault_env.h"
#include "fixtures/log_capture.h"
#include "kolt/change_check.h"
#include "kolt/controller_helpers.h"
#include "unit/sync/change_check_support.h"
#include "unit/sync/memory_member_test.h"

namespace kolt::testing {
namespace {

// The globals keys the first test expects copied into the local document: each one the published
// globals hold is set on the expected document with its published value, and one they lack is not
// set at all.
constexpr const char* kCopiedKeys[] = {
    "sanConfigURLs", "desiredSearchPolicy", "notifications", "ownerEmail",     "ownerName",
    "sanAuthMethod", "primaryZombie",       "sanState",      "certSetRevision"};

// A member at kRevision1 whose every side file is out of date.
void prepareStaleMember(MemoryMachine& m, const char* role) {
  // The member joins at kRevision1 first; the side files are then overwritten, with fsmlist naming
  // Old and Projects while Scratch.cfgp holds other content, so an apply has volume files to add,
  // rewrite and remove as well as the ports and name-server files.
  makeMember(m.sandbox(), stringArray({kUrl1, kUrl2}), role, kRevision1);
  m.sandbox().writeFile(vornFile("fsports"), "old ports\n");
  m.sandbox().writeFile(vornFile("fsnameservers"), "10.9.9.9\n");
  m.sandbox().writeFile(vornFile("Old.cfgp"), "<plist/>");
  m.sandbox().writeFile(vornFile("Projects.cfgp"), "<plist/>");
  m.sandbox().writeFile(vornFile("Scratch.cfgp"), "<plist>old</plist>");
  m.sandbox().writeFile(vornFile("fsmlist"), "Old . 0\nProjects . 0\n");
}

// Builds on MemoryMemberTest, whose machine_, directory_, recorder(), check() and mask_ these
// tests use; check() runs the change check on the member and leaves its change bits in mask_.
class ChangeApplyTest : public MemoryMemberTest {
 protected:
  // The published configuration at a new revision, with `change` applied.
  template <class Change>
  void publishChange(Change change) {
    // Each call gets a revision no earlier call in the test used, so the following check always
    // sees a newer published revision than the one applied; `change` edits the globals and the
    // volumes in place before the whole record is published.
    Value config = publishedConfig(stringArray({kUrl1, kUrl2}), nextRevision());
    change(globalsOf(config), *config.find("volumes"));
    publishConfig(config);
  }
  // Gives a UUID-shaped revision whose last group is the counter.
  std::string nextRevision() {
    char text[40];
    // The counter is pre-incremented from 100 and zero-padded to twelve digits, so the first call
    // yields "0F0F0F0F-0000-4000-8000-000000000101"; the 36 characters and the terminator fit in
    // the 40-byte buffer.
    std::snprintf(text, sizeof text, "0F0F0F0F-0000-4000-8000-%012d", ++revisions_);
    return text;
  }
  // Reads through the environment in use and yields an empty Value when the document cannot be
  // loaded, so the checks compare instead of dereferencing nothing.
  Value local() { return loadConfigPlist().value_or(Value()); }
  std::optional<std::string> file(const std::string& name) {
    return machine_.sandbox().readFile(vornFile(name));
  }
  // Counts the recorded "vornctl unloadProfile" commands, the profile unloads the role and
  // dead-SAN cases expect.
  std::size_t unloads() { return recorder().countOf("vornctl unloadProfile"); }

  // Kept for the whole test, so revisions never repeat across loops.
  int revisions_ = 100;
};

TEST_F(ChangeApplyTest, APublishedChangeReachesTheDocumentAndEverySideFile) {
  joinMember("CLIENT", kRevision1,
             dict({{"vornAddr", "10.0.0.50"},
                   {"ownerEmail", "old@example.test"},
                   {"primaryZombie", "old"},
                   {"sharedSecret", "left-by-an-old-release"}}));
  // Mode 0600 and stale content let the test see the rewrite both change the text and set the mode
  // to 0644.
  machine_.sandbox().writeFile(vornFile("fsports"), "old ports\n", 0600);
  Value published = publishedConfig(stringArray({kUrl1, kUrl2}), kRevision2);
  globalsOf(published).erase("ownerEmail");
  publishConfig(published);
  EXPECT_EQ(check(), 0);

  // Only the applied bit: the member is not listed as a controller, so its CLIENT role stands.
  EXPECT_EQ(mask_, std::uint32_t(kChangeApplied));
  // The copied keys as published (a key published without is removed), the
  // loaded address, and the controllers' address map.
  Value want = memberDocument(stringArray({kUrl1, kUrl2}), "CLIENT", kRevision2);
  for (const char* key : kCopiedKeys) {
    if (const Value* value = globalsOf(published).find(key)) want.set(key, *value);
  }
  // vornAddr comes from the loaded document, not the published one, and sharedSecret left by the
  // join is absent from the expected document.
  want.set("vornAddr", "10.0.0.50");
  // Built from the published controllers: each controller's address maps to its host name.
  want.set("controllerIPMap", dict({{"10.0.0.1", "ctl1.example.test"}}));
  EXPECT_EQ(local(), want);

  // Every side file follows the published record: the ports text, mode 0644, name servers taken
  // from the controllers, fsmlist naming only Scratch, and Projects.cfgp gone.
  EXPECT_EQ(file("fsports"), "FsmPortRange 50000-50100\n");
  EXPECT_EQ(machine_.sandbox().fileMode(vornFile("fsports")), 0644u);
  EXPECT_EQ(file(".auth_secret"), kSecret);
  EXPECT_EQ(file("fsnameservers"), "10.0.0.1\n");
  EXPECT_EQ(file("fsmlist"), "Scratch . 0\n");
  EXPECT_TRUE(file("Scratch.cfgp"));
  EXPECT_FALSE(file("Projects.cfgp"));
  // Scratch is started exactly once and no profile is unloaded.
  EXPECT_EQ(recorder().countOf("qmadmin -e start Scratch"), 1u);
  EXPECT_EQ(unloads(), 0u);
}

TEST_F(ChangeApplyTest, TheNameServerFileIsRewrittenOnlyWhenItsAddressesDiffer) {
  joinMember("CLIENT");
  machine_.sandbox().writeFile(vornFile("fsnameservers"), "10.0.0.1\n");
  // Back-dating the file lets an unchanged modification time prove the file was not rewritten when
  // its addresses already match.
  machine_.sandbox().setModificationTime(vornFile("fsnameservers"), 600000000);
  publishChange([](Value&, Value&) {});
  ASSERT_EQ(check(), 0);
  EXPECT_EQ(machine_.sandbox().modificationTime(vornFile("fsnameservers")), 600000000.0);

  publishChange([](Value& globals, Value&) {
    // Prepending a second address makes the published list differ, so the file is rewritten with
    // one address per line in list order.
    Array list = *globals.findArray("fsnameservers");
    list.emplace(list.begin(), "10.0.0.2");
    globals.set("fsnameservers", Value(std::move(list)));
  });
  ASSERT_EQ(check(), 0);
  EXPECT_EQ(file("fsnameservers"), "10.0.0.2\n10.0.0.1\n");

  // The same two addresses in another order still count as different and are rewritten.
  publishChange([](Value& globals, Value&) {
    globals.set("fsnameservers", stringArray({"10.0.0.1", "10.0.0.2"}));
  });
  ASSERT_EQ(check(), 0);
  EXPECT_EQ(file("fsnameservers"), "10.0.0.1\n10.0.0.2\n") << "order counts";
}

TEST_F(ChangeApplyTest, TheRoleAndItsMaskBits) {
  // One row per role transition; the remaining fields are what the published globals carry and
  // what the check must end with.
  struct Case {
    const char* oldRole;  // null: none
    bool listed;          // the member is in "controllers"
    const char* primaryZombie;
    const char* role;
    std::uint32_t mask;
    std::size_t unloads;
    const char* sanState = "active";
  };
  // For instance, a listed CLIENT becomes CONTROLLER with the role bit, an unlisted CONTROLLER
  // becomes CLIENT with the controller-to-client bit and one unload, a member without a role or
  // with an unknown one becomes CLIENT with the role bit, and primaryZombie naming the member's
  // own UUID makes it CONTROLLER.
  const Case cases[] = {
      {"CLIENT", false, nullptr, "CLIENT", kChangeApplied, 0},
      {nullptr, false, nullptr, "CLIENT", kChangeApplied | kChangeRole, 0},
      {"CLIENT", true, nullptr, "CONTROLLER", kChangeApplied | kChangeRole, 0},
      {"CONTROLLER", true, nullptr, "CONTROLLER", kChangeApplied, 0},
      {"CONTROLLER", false, nullptr, "CLIENT", kChangeApplied | kChangeControllerToClient, 1},
      {"CLIENT", false, kMemberUUID, "CONTROLLER", kChangeApplied | kChangeRole, 0},
      // The host's UUID in lower case names another host here.
      {"CLIENT", false, "5a5a5a5a-1111-4222-8333-44444444cafe", "CLIENT", kChangeApplied, 0},
      {"WEIRD", false, nullptr, "CLIENT", kChangeApplied | kChangeRole, 0},
      // A dead SAN is applied, then its profile unloaded.
      {"CONTROLLER", true, nullptr, "CONTROLLER", kChangeApplied, 1, "dead"},
  };
  // Each row rejoins with its old role first, so no row inherits the state a previous row left.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.oldRole ? c.oldRole : "(none)") +
                 " listed=" + std::to_string(c.listed) +
                 " zombie=" + (c.primaryZombie ? c.primaryZombie : "-") + " " + c.sanState);
    joinMember(c.oldRole);
    publishChange([&](Value& globals, Value&) {
      if (c.listed) {
        globals.findDictionary("controllers")
            ->set(kMemberUUID, controllerEntry("member.example.test", "10.0.0.60"));
      }
      if (c.primaryZombie) globals.set("primaryZombie", c.primaryZombie);
      globals.set("sanState", c.sanState);
    });
    // Clearing the recorder makes the unload count and the waited flags cover only this row's
    // check.
    recorder().commands.clear();
    recorder().waited.clear();
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(*local().findString("role"), c.role);
    EXPECT_EQ(mask_, c.mask);
    EXPECT_EQ(unloads(), c.unloads);
    // waited is indexed alongside commands; each command must have been started without being
    // waited for.
    for (std::size_t i = 0; i < recorder().commands.size(); ++i) {
      EXPECT_FALSE(recorder().waited[i]) << "started, not waited for";
    }
  }
}

TEST_F(ChangeApplyTest, ControllerCertificatesAreLoadedByClientsOfANewCertificateSet) {
  // Each directory custom call counts as one certificate load.
  auto customCalls = [&] { return directory_->callCount(DirectoryOperation::kCustomCall); };
  joinMember("CLIENT");
  publishChange([](Value& globals, Value&) { globals.set("certSetRevision", kCertSet1); });
  std::size_t before = customCalls();
  ASSERT_EQ(check(), 0);
  EXPECT_EQ(customCalls(), before + 1);
  // The controller's URL is trusted with port 389.
  EXPECT_EQ(directory_->trustedServers(), std::set<std::string>{"ldap://10.0.0.1:389"});

  // The same set again: nothing to load.
  publishChange([](Value& globals, Value&) { globals.set("certSetRevision", kCertSet1); });
  before = customCalls();
  ASSERT_EQ(check(), 0);
  EXPECT_EQ(customCalls(), before);

  // A new set for a controller: none to load.
  publishChange([](Value& globals, Value&) {
    // Listing the member makes it a controller, so the new set loads nothing.
    globals.set("certSetRevision", "CE000000-0000-4000-8000-000000000002");
    globals.findDictionary("controllers")->set(kMemberUUID, controllerEntry("m", "10.0.0.60"));
  });
  ASSERT_EQ(check(), 0);
  EXPECT_EQ(customCalls(), before);

  // A set without any directory URL to ask: said, and nothing loaded.
  for (Value urls : {Value::array(), stringArray({""}), Value()}) {
    // Rejoining for each shape resets the member to a client with the URLs it joined with.
    joinMember("CLIENT");  // the member still finds the directory through its own URLs
    publishChange([&](Value& globals, Value&) {
      globals.set("certSetRevision", "CE000000-0000-4000-8000-0000000000FF");
      if (urls.isDictionary()) {
        globals.erase("sanConfigURLs");
      } else {
        globals.set("sanConfigURLs", urls);
      }
    });
    before = customCalls();
    // Captures the log lines the check writes, so the refusal message can be looked for.
    LogCapture logs;
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(customCalls(), before);
    EXPECT_TRUE(logs.contains("no controller certificates loaded"));
  }
}

// Set when a handed-in document's settings differ from the loaded ones;
// without a new document, never.
TEST_F(ChangeApplyTest, SearchServiceSettingsThatDifferSetBit4) {
  // Takes the document by value, so the settings are set on a copy.
  auto settings = [](Value document, const char* volume) {
    document.set("enableQuerixServer", Value::boolean(true));
    document.set("querixServerVolumeList", stringArray({volume}));
    return document;
  };
  // The loaded document enables the search service for Projects.
  joinMember("CLIENT", kRevision1, settings(Value(), "Projects"));
  // "" hands in no document, so the bit stays clear; "Projects" matches the loaded settings and
  // also clears it; only "Scratch" differs and sets it.
  for (const char* volume : {"", "Projects", "Scratch"}) {
    SCOPED_TRACE(volume);
    publishChange([](Value&, Value&) {});
    Value handedIn = settings(memberDocument(stringArray({kUrl1})), volume);
    ASSERT_EQ(check(*volume ? &handedIn : nullptr), 0);
    EXPECT_EQ(mask_ & kChangeQuerixServer,
              volume == std::string("Scratch") ? kChangeQuerixServer : 0u);
  }
}

// A join keeps the loaded document's address and migration, and stores the
// handed-in secret. At a new revision the published settings and role
// apply; at the applied one the loaded document's role stands, and its
// absence too. A dead SAN's join is saved, then refused.
TEST_F(ChangeApplyTest, AJoinThroughTheDirectory) {
  // One row per join: whether the published revision is new, the loaded and handed-in roles,
  // whether a secret is handed in, the expected mask, SAN state and return code.
  struct Case {
    bool newRevision;
    const char* loadedRole;
    const char* handedInRole;
    bool secret;  // handed in; without it, ".auth_secret" is the one logged in with
    std::uint32_t mask;
    const char* sanState = "active";
    int code = 0;
  };
  // The last row publishes a dead SAN: the join is still applied and the check returns 500.
  const Case cases[] = {
      {true, "CLIENT", nullptr, true, kChangeNewConfig | kChangeApplied},
      {false, "CLIENT", "CONTROLLER", true, kChangeNewConfig},
      {false, nullptr, "CLIENT", false, kChangeNewConfig},
      {true, "CLIENT", nullptr, true, kChangeNewConfig | kChangeApplied, "dead", 500},
  };
  for (const Case& c : cases) {
    // The row's index, taken by pointer difference, labels failures.
    SCOPED_TRACE(std::to_string(&c - cases));
    // The loaded address and migratedVersion must survive the join unchanged.
    joinMember(c.loadedRole, kRevision1,
               dict({{"vornAddr", "10.0.0.50"}, {"migratedVersion", Value::integer(2)}}));
    if (c.newRevision) {
      publishChange([&](Value& globals, Value&) { globals.set("sanState", c.sanState); });
    } else {
      // Republishing at kRevision1 makes the published revision equal to the applied one, so no
      // published change applies.
      publishConfig(publishedConfig(stringArray({kUrl1, kUrl2}), kRevision1));
    }
    Value newConfig = memberDocument(stringArray({kUrl1}), c.handedInRole, kRevision1);
    if (c.secret) {
      // Removing .auth_secret first shows the file is written from the handed-in sharedSecret.
      machine_.sandbox().removeFile(vornFile(".auth_secret"));
      newConfig.set("sharedSecret", kSecret);
    }
    // The handed-in vornAddr and notifications must lose to the loaded address and the published
    // notifications.
    newConfig.set("vornAddr", "10.0.0.99");
    newConfig.set("notifications", "mine");
    EXPECT_EQ(check(&newConfig), c.code);

    EXPECT_EQ(mask_, c.mask);
    const Value doc = local();
    EXPECT_EQ(*doc.findString("vornAddr"), "10.0.0.50");
    EXPECT_EQ(*doc.find("migratedVersion"), Value::integer(2));
    EXPECT_EQ(doc.findString("role") ? *doc.findString("role") : "(none)",
              c.loadedRole ? c.loadedRole : "(none)");
    if (c.newRevision) {
      EXPECT_EQ(*doc.find("notifications"), stringArray({"admin@example.test"}));
      EXPECT_EQ(*doc.findString("sanState"), c.sanState);
    }
    // The check strips sharedSecret from the caller's document itself.
    EXPECT_EQ(newConfig.find("sharedSecret"), nullptr) << "the caller's document is the one saved";
    EXPECT_EQ(file(".auth_secret"), kSecret);
    // The secret file ends at mode 0600 in every row.
    EXPECT_EQ(machine_.sandbox().fileMode(vornFile(".auth_secret")), 0600u);
  }
}

TEST_F(ChangeApplyTest, AJoinWithNameServersOnlyContactsNoDirectory) {
  joinMember("CLIENT", kRevision1, dict({{"vornAddr", "10.0.0.50"}}));
  // A world-readable old secret must be replaced by the handed-in one at 0600.
  machine_.sandbox().writeFile(vornFile(".auth_secret"), "old", 0644);

  // fsnameservers mixes an entry with addr and uuid and a plain address; both end up as lines, in
  // order.
  Value newConfig = dict({
      {"sanName", kSanName},
      {"sharedSecret", kSecret},
      {"fsports", "ports\n"},
      {"fsnameservers",
       Value(Array{dict({{"addr", "10.0.0.7"}, {"uuid", kMemberUUID}}), Value("10.0.0.8")})},
      {"controllers", dict({{kMemberUUID, controllerEntry("member.example.test", "10.0.0.7")}})},
  });
  // Passed as the second argument of check beside the handed-in document.
  const std::string server = "srv.example.test";

  EXPECT_EQ(check(&newConfig, &server), 0);

  // No node is opened and the directory sees no open call.
  EXPECT_TRUE(recorder().openedNodes.empty());
  EXPECT_EQ(directory_->callCount(DirectoryOperation::kOpenNode), 0u);
  // The controllers list the member's UUID, so the role becomes CONTROLLER and the role bit is
  // set.
  EXPECT_EQ(mask_, std::uint32_t(kChangeNewConfig | kChangeApplied | kChangeRole));
  const Value doc = local();
  EXPECT_EQ(*doc.findString("role"), "CONTROLLER");
  EXPECT_EQ(doc.find("vornAddr"), nullptr) << "not carried over on this path";
  EXPECT_EQ(*doc.find("controllerIPMap"), dict({{"10.0.0.7", "member.example.test"}}));
  EXPECT_EQ(file(".auth_secret"), kSecret);
  EXPECT_EQ(machine_.sandbox().fileMode(vornFile(".auth_secret")), 0600u);
  EXPECT_EQ(file("fsnameservers"), "10.0.0.7\n10.0.0.8\n");
  EXPECT_EQ(file("fsports"), "ports\n");
  EXPECT_EQ(unloads(), 0u);
}

TEST_F(ChangeApplyTest, HostileShapesInThePublishedConfiguration) {
  joinMember("CLIENT");
  machine_.sandbox().writeFile(vornFile("Scratch.cfgp"), "kept");
  machine_.sandbox().writeFile(vornFile("fsmlist"), "Scratch . 0\n");
  machine_.sandbox().writeFile(vornFile("fsnameservers"), "10.9.9.9\n");
  // Each key is given a shape other than the one the apply expects, and the check must still
  // return 0.
  publishChange([](Value& globals, Value& volumes) {
    volumes = Value("not a dictionary");
    globals.set("controllers", stringArray({"x"}));
    globals.set("fsnameservers", "10.0.0.1");
    globals.set("fsports", Value::integer(5));
    globals.set("primaryZombie", Value::integer(1));
  });
  EXPECT_EQ(check(), 0);
  // An integer primaryZombie and an array of controllers leave the role as CLIENT.
  EXPECT_EQ(*local().findString("role"), "CLIENT");
  // A controllers value that is no dictionary yields an empty address map.
  EXPECT_EQ(*local().find("controllerIPMap"), Value::dictionary());
  EXPECT_EQ(file("Scratch.cfgp"), "kept") << "volumes that are no dictionary touch no volume file";
  EXPECT_EQ(file("fsmlist"), "Scratch . 0\n");
  EXPECT_EQ(file("fsnameservers"), "10.9.9.9\n") << "a list that is no array publishes none";
}

// A change (a controller made a client of a new certificate set) or a join
// whose step k fails, or whose power goes after k - 1 steps: every file is
// as before or as after a clean run. A check that succeeds has done it all;
// a failed one (22, as when a file cannot be renamed, removed or re-dated)
// has not applied the revision and hands back the caller's document as
// given. The next check mends it all.
TEST_F(ChangeApplyTest, EveryFileIsOldOrNewWhateverStepFailsAndTheNextCheckMendsIt) {
  // The record is published once and read by every machine below, all sharing directory_.
  Value published = publishedConfig(stringArray({kUrl1, kUrl2}), kRevision2);
  globalsOf(published).set("certSetRevision", kCertSet1);
  publishConfig(published);
  // "change" is a CONTROLLER not listed in the record; the joins are CLIENTs handing in a
  // document, with or without a revision.
  struct Scenario {
    const char* name;
    const char* role;
    bool join;
    const char* joinRevision;  // the handed-in document's "sanRevision"
  };
  const Scenario scenarios[] = {{"change", "CONTROLLER", false, nullptr},
                                {"join", "CLIENT", true, nullptr},
                                {"join at the same revision", "CLIENT", true, kRevision2}};
  for (const Scenario& s : scenarios) {
    Value given = memberDocument(stringArray({kUrl1}), nullptr, s.joinRevision);
    given.set("sharedSecret", kSecret);
    // Every machine is prepared the same way, so each run starts from identical stale files; a
    // join also starts with an older secret on disk.
    auto prepare = [&](MemoryMachine& m) {
      prepareStaleMember(m, s.role);
      if (s.join) m.sandbox().writeFile(vornFile(".auth_secret"), "an older secret", 0600);
    };
    Value newConfig;
    // newConfig is reset from `given` before each run, so after a failed run it can be compared
    // with what was handed in.
    auto run = [&](Env& env) {
      ScopedEnv use(&env);
      newConfig = given;
      std::uint32_t mask = 0;
      return checkSanConfigChange(&mask, s.join ? &newConfig : nullptr);
    };
    // One clean run counts the steps and gives the new state.
    MemoryMachine clean(directory_, kMemberUUID);
    prepare(clean);
    const FileSnapshot before = snapshotFiles(clean.sandbox().root());
    FaultEnv counting(&clean.env());
    ASSERT_EQ(run(counting), 0) << s.name;
    const FileSnapshot after = snapshotFiles(clean.sandbox().root());
    // The step count from the clean run bounds k below, and more than ten steps ensures many
    // operations are faulted.
    ASSERT_GT(counting.steps(), 10);

    // For each k both faults are tried: step k fails with EIO, or the machine stops after k - 1
    // steps, so k = 1 stops before any step.
    for (int k = 1; k <= counting.steps(); ++k) {
      for (bool powerLoss : {false, true}) {
        SCOPED_TRACE(std::string(s.name) + ": step " + std::to_string(k) +
                     (powerLoss ? " power loss" : " fails"));
        MemoryMachine m(directory_, kMemberUUID);
        prepare(m);
        FaultEnv faults(&m.env());
        if (powerLoss) {
          faults.crashAfterSteps(k - 1);
        } else {
          faults.failStep(k, EIO);
        }
        const int result = run(faults);
        if (powerLoss) {
          ASSERT_EQ(faults.crash(), 0);
        } else if (result != 0) {
          EXPECT_EQ(result, 22);
          ScopedEnv use(&m.env());
          EXPECT_EQ(*loadConfigPlist()->findString("sanRevision"), kRevision1);
          EXPECT_EQ(newConfig, given);
        }
        const FileSnapshot now = snapshotFiles(m.sandbox().root());
        // neitherOldNorNew names each file matching neither the before nor the after snapshot; it
        // must name none.
        EXPECT_EQ(neitherOldNorNew(before, after, now), std::vector<std::string>{});
        if (!powerLoss && result == 0) {
          EXPECT_EQ(neitherOldNorNew(after, after, now), std::vector<std::string>{})
              << "a check that succeeds has done it all";
        }
        // The secret may appear only in .auth_secret, never in any other file the run left behind.
        for (const std::string& path : filesContaining(now, kSecret)) {
          EXPECT_EQ(path, "Library/Preferences/Vorn/.auth_secret");
        }
        // A second run without faults on the same machine must reach the clean run's final state.
        EXPECT_EQ(run(m.env()), 0);
        EXPECT_EQ(neitherOldNorNew(after, after, snapshotFiles(m.sandbox().root())),
                  std::vector<std::string>{});
      }
    }
  }
}

// The generation guard refuses only a lower number of the same series,
// and only to a plain check; the applied generation is recorded with the
// revision it came with.
TEST_F(ChangeApplyTest, OnlyALowerGenerationOfTheAppliedSeriesIsRefused) {
  struct GenerationCase {
    const char* name;
    const char* publishedOrigin;  // null: the record carries no generation
    std::int64_t published;
    const char* appliedRevision;  // what "sanGeneration" vouches for
    bool join;
    bool applies;
  };
  // The series recorded as applied in every row.
  constexpr const char* kSeries = "5E5E5E5E-0000-4000-8000-000000000001";
  // Only the first row is refused: the same series, a number below the recorded 7, a record
  // vouching for the loaded kRevision1, and a plain check; an equal number, another series, no
  // published generation, a record for kRevision2 or a join all apply.
  const GenerationCase cases[] = {
      {"lower, same series", kSeries, 6, kRevision1, false, false},
      {"higher", kSeries, 8, kRevision1, false, true},
      {"equal, another revision", kSeries, 7, kRevision1, false, true},
      {"lower, another series", kZeroUUID, 6, kRevision1, false, true},
      {"no generation published", nullptr, 0, kRevision1, false, true},
      {"recorded for another revision", kSeries, 6, kRevision2, false, true},
      {"lower, but a join", kSeries, 6, kRevision1, true, true},
  };
  for (const GenerationCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Value applied =
        dict({{"origin", kSeries}, {"number", Value::integer(7)}, {"revision", c.appliedRevision}});
    joinMember("CLIENT", kRevision1, dict({{"sanGeneration", applied}}));
    std::string revision;
    publishChange([&](Value& globals, Value&) {
      // The published revision is captured before the early return, so rows without a generation
      // still know it.
      revision = *globals.findString("revision");
      if (c.publishedOrigin == nullptr) return;
      globals.set("generationOrigin", c.publishedOrigin);
      globals.set("generation", Value::integer(c.published));
    });
    Value join = memberDocument(stringArray({kUrl1, kUrl2}), nullptr);
    join.set("sharedSecret", kSecret);
    EXPECT_EQ(check(c.join ? &join : nullptr), 0);
    const Value document = local();
    EXPECT_EQ(*document.findString("sanRevision"), c.applies ? revision : kRevision1);
    const Value* recorded = document.find("sanGeneration");
    // An applied generation is recorded with the new revision and the published number; when none
    // was published, the old record is dropped.
    if (c.applies && c.publishedOrigin != nullptr) {
      ASSERT_NE(recorded, nullptr);
      EXPECT_EQ(*recorded->findString("revision"), revision);
      EXPECT_EQ(recorded->find("number")->asInteger()->bits, c.published);
    } else if (c.applies) {
      EXPECT_EQ(recorded, nullptr) << "a generation left beside a revision it is not of";
    }
  }
}

// Saves with a new revision number the record's saves: the first starts a
// series, later ones count up in it, and a record whose series cannot go on
// starts a new one.
TEST_F(ChangeApplyTest, EverySaveWithANewRevisionRaisesTheGeneration) {
  auto node = adminNode();
  publishConfig(publishedConfig(stringArray({kUrl1}), kRevision1));
  const std::string sanName = kSanName;
  Value config = publishedConfig(stringArray({kUrl1}), kRevision1);
  std::vector<std::pair<std::string, std::int64_t>> seen;
  for (int save = 0; save < 3; ++save) {
    // The third save starts from a generation that cannot be raised, so a new series starting at 1
    // is expected.
    if (save == 2) globalsOf(config).set("generation", Value::integer(INT64_MAX));
    ASSERT_EQ(saveVornConfig(*node, config, &sanName, /*newRevision=*/true, nullptr), 0);
    const std::optional<Value> stored = getVornConfig(*node, &sanName, nullptr);
    ASSERT_TRUE(stored);
    const Value& globals = *stored->find("globals");
    EXPECT_NE(*globals.findString("revision"), kRevision1);
    seen.emplace_back(*globals.findString("generationOrigin"),
                      globals.find("generation")->asInteger()->bits);
  }
  // The first save starts a series at 1, the second counts up to 2 in it, and the third starts
  // another series at 1.
  EXPECT_EQ(seen[0].second, 1);
  EXPECT_EQ(seen[1], std::make_pair(seen[0].first, std::int64_t{2}));
  EXPECT_EQ(seen[2].second, 1);
  EXPECT_NE(seen[2].first, seen[0].first);
}

}  // namespace
}  // namespace kolt::testing
