// From a controller's save to a waiting member's return: waitForSanConfigChange
// against a raw libldap client that waits on the same entry with the same
// operation (a content synchronization search, refreshAndPersist), each
// connecting and binding as the SAN's user for every wait. Then the dry run
// of a change check against the real check of the same change. Private
// slapd with syncprov (the first of a replicating pair); wall time.
#include <ldap.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "fixtures/sandbox.h"
#include "fixtures/slapd.h"
#include "kolt/change_check.h"
#include "kolt/change_plan.h"
#include "kolt/change_wait.h"
#include "unit/sync/change_check_support.h"

using namespace kolt;
using namespace kolt::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSaves = 100;

// A raw wait: connect, bind, sync search, return at the first entry after
// the refresh. False on any failure.
bool rawWait(const std::string& url, const std::string& userDn, const std::string& entryDn) {
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) return false;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  berval password{std::strlen(kSecret), const_cast<char*>(kSecret)};
  bool ok = ldap_sasl_bind_s(ld, userDn.c_str(), LDAP_SASL_SIMPLE, &password, nullptr, nullptr,
                             nullptr) == LDAP_SUCCESS;
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  berval value{0, nullptr};
  ber_printf(ber, "{e}", ber_int_t{LDAP_SYNC_REFRESH_AND_PERSIST});
  ber_flatten2(ber, &value, 0);
  LDAPControl* control = nullptr;
  ldap_control_create(LDAP_CONTROL_SYNC, 1, &value, 1, &control);
  ber_free(ber, 1);
  LDAPControl* controls[] = {control, nullptr};
  const char* attributes[] = {"entryCSN", "modifyTimestamp", nullptr};
  int msgid = 0;
  ok = ok && ldap_search_ext(ld, entryDn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                             const_cast<char**>(attributes), 0, controls, nullptr, nullptr, 0,
                             &msgid) == LDAP_SUCCESS;
  ldap_control_free(control);
  bool persisting = false;
  while (ok) {
    LDAPMessage* message = nullptr;
    const int rc = ldap_result(ld, msgid, LDAP_MSG_ONE, nullptr, &message);
    if (rc == LDAP_RES_SEARCH_ENTRY && persisting) {
      ldap_msgfree(message);
      break;
    }
    if (rc == LDAP_RES_INTERMEDIATE) persisting = true;  // refreshDone
    if (rc <= 0 || rc == LDAP_RES_SEARCH_RESULT) ok = false;
    ldap_msgfree(message);
  }
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return ok;
}

// Latency (ms) from the save's start to the waiter's return.
double sample(DirectoryNode& admin, Value& config, const std::function<bool()>& wait) {
  const std::string name = kSanName;
  Clock::time_point returned;
  bool ok = false;
  std::thread waiter([&] {
    ok = wait();
    returned = Clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the wait has begun
  const Clock::time_point saved = Clock::now();
  if (saveVornConfig(admin, config, &name, true, nullptr) != 0) std::abort();
  waiter.join();
  if (!ok) std::abort();
  return std::chrono::duration<double, std::milli>(returned - saved).count();
}

// Our wait and the raw one take turns, save by save, so that both meet the
// same moments of a noisy machine; each list comes back sorted.
void measure(DirectoryNode& admin, const std::function<bool()>& ours,
             const std::function<bool()>& raw, std::vector<double>* oursOut,
             std::vector<double>* rawOut) {
  Value config = publishedConfig(stringArray({}), kRevision1);
  for (int i = 0; i < kSaves; ++i) {
    oursOut->push_back(sample(admin, config, ours));
    rawOut->push_back(sample(admin, config, raw));
  }
  std::sort(oursOut->begin(), oursOut->end());
  std::sort(rawOut->begin(), rawOut->end());
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::unique_ptr<Slapd> a, b;
  std::string error;
  if (!Slapd::startReplicatingPair(&a, &b, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  Sandbox member;
  member.setHardwareUUID(kMemberUUID);
  ProcessRecorder processes(&member.env());  // no tool is started
  ScopedEnv use(&processes);
  auto admin = currentEnv().openDirectoryNode("/LDAPv3/" + a->ldapUrl(), nullptr);
  if (!admin ||
      !admin->setCredentials(kRecordTypeUsers, a->adminName(), a->adminPassword(), nullptr) ||
      !publish(*admin, publishedConfig(stringArray({a->ldapUrl()}), kRevision1))) {
    return 1;
  }
  member.writeFile(vornFile(".auth_secret"), kSecret, 0600);
  const Value document = memberDocument(stringArray({a->ldapUrl()}), "CLIENT");
  if (!saveConfigPlist(document)) return 1;

  const std::string userDn = Slapd::userDn(ldapSanUserNameForName(kSanName));
  const std::string entryDn = Slapd::groupDn(ldapSanConfNameForName(kSanName));
  std::vector<double> ours, raw;
  measure(
      *admin,
      [&] {
        ScopedEnv inThread(&processes);
        bool changed = false;
        return waitForSanConfigChange(30, &changed) == 0 && changed;
      },
      [&] { return rawWait(a->ldapUrl(), userDn, entryDn); }, &ours, &raw);
  // p90 beside p99: with 100 saves, p99 is the second-slowest save, which on
  // a shared machine is often a scheduling pause of either side.
  std::printf("%-28s %9s %9s %9s\n", "save to return (ms)", "median", "p90", "p99");
  for (const auto& [label, list] :
       {std::pair{"waitForSanConfigChange", &ours}, std::pair{"raw libldap sync search", &raw}}) {
    std::printf("%-28s %9.2f %9.2f %9.2f\n", label, percentile(*list, 0.5), percentile(*list, 0.9),
                percentile(*list, 0.99));
  }
  std::printf("%-28s %9.2f %9.2f %9.2f   (target <= 1.20)\n", "ratio",
              percentile(ours, 0.5) / percentile(raw, 0.5),
              percentile(ours, 0.9) / percentile(raw, 0.9),
              percentile(ours, 0.99) / percentile(raw, 0.99));

  // The dry run against the real check of the same change (a revision this
  // member has not applied; every side file to write).
  std::vector<double> planned, checked;
  for (int i = 0; i < 30; ++i) {
    for (bool dry : {true, false}) {
      if (!saveConfigPlist(document)) return 1;
      member.removeFile(vornFile("fsmlist"));
      const auto start = Clock::now();
      std::uint32_t mask = 0;
      const int rc =
          dry ? planSanConfigChange(nullptr, nullptr).result : checkSanConfigChange(&mask, nullptr);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (rc != 0) return 1;
      (dry ? planned : checked).push_back(ms);
    }
  }
  std::printf("dry run %.2f ms, real check %.2f ms (medians of 30), ratio %.2f\n",
              medianOf(planned), medianOf(checked), medianOf(planned) / medianOf(checked));
  return 0;
}
