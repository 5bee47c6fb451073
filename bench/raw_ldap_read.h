// The raw libldap read that benchmarks set kolt against: the least any
// client does to read one attribute of a SAN's configuration record (a
// fresh connection, a simple bind, a one-level search, the first value).
#ifndef KOLT_BENCH_RAW_LDAP_READ_H
#define KOLT_BENCH_RAW_LDAP_READ_H

#include <ldap.h>

#include <cstring>
#include <string>

#include "fixtures/slapd.h"

namespace kolt::bench {

struct RawRecordRead {
  std::string url;         // ldap:// or ldapi://
  std::string bindDn;
  std::string password;
  std::string groupName;   // the record's name, under cn=groups of the suffix
  std::string attribute;   // e.g. "vornXMLPlist" or "entryCSN"
  bool withRootDse = false;  // read the root DSE first, as every kolt node does
};

// Runs the read; returns the size of the attribute's first value, or -1
// when any step fails or the record holds no such value.
inline long runRawRecordRead(const RawRecordRead& r) {
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, r.url.c_str()) != LDAP_SUCCESS) return -1;
  const int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  std::string secret = r.password;
  berval password{secret.size(), secret.data()};
  long size = -1;
  LDAPMessage* result = nullptr;
  std::string attribute = r.attribute;
  char* attributes[] = {attribute.data(), nullptr};
  const std::string base = std::string("cn=groups,") + kolt::testing::Slapd::kBaseDn;
  const std::string filter = "(&(objectClass=vornGroup)(cn=" + r.groupName + "))";
  if (r.withRootDse) {
    LDAPMessage* dse = nullptr;
    char namingContexts[] = "namingContexts";
    char* dseAttributes[] = {namingContexts, nullptr};
    ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", dseAttributes, 0, nullptr,
                      nullptr, nullptr, 0, &dse);
    ldap_msgfree(dse);
  }
  if (ldap_sasl_bind_s(ld, r.bindDn.c_str(), LDAP_SASL_SIMPLE, &password, nullptr, nullptr,
                       nullptr) == LDAP_SUCCESS &&
      ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_ONELEVEL, filter.c_str(), attributes, 0,
                        nullptr, nullptr, nullptr, 1, &result) == LDAP_SUCCESS) {
    if (LDAPMessage* entry = ldap_first_entry(ld, result)) {
      if (berval** values = ldap_get_values_len(ld, entry, attribute.c_str())) {
        if (values[0] != nullptr && values[0]->bv_len > 0) size = static_cast<long>(values[0]->bv_len);
        ldap_value_free_len(values);
      }
    }
  }
  if (result != nullptr) ldap_msgfree(result);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return size;
}

}  // namespace kolt::bench

#endif  // KOLT_BENCH_RAW_LDAP_READ_H
