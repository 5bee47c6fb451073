/*
 * Implements directory nodes, records and proxy sessions on top of one shared LdapConnection per
 * node, mapping each record attribute to an LDAP attribute that depends on the record type.
 * openLdapNode and openLdapProxySession build the connection and check it answers; every node,
 * record and session made from it holds the same shared_ptr, and each server call first takes an
 * LdapConnection::Use and then calls ready(). Queries build LdapRecord objects whose values are
 * string views into the LDAP result message, which each record keeps alive. Later writes copy
 * values into the record. Operations that fail in a way a wrong base explains get at most one
 * retry, after refreshStaleBase.
 */
#include "platform/directory/ldap_directory.h"

#include <strings.h>

#include <list>
#include <memory>

#include "platform/directory/directory_error.h"
#include "platform/directory/new_record_values.h"
#include "platform/directory/ldap_connection.h"
#include "platform/directory/ldap_escape.h"
#include "platform/directory/ldap_record_wait.h"
#include "platform/directory/server_certificates.h"
#include "platform/directory/trust_store.h"
#include "platform/host_name.h"

namespace kolt {
namespace {

using Message = std::shared_ptr<LDAPMessage>;
using ValueViews = std::map<Attribute, std::vector<std::string_view>>;

constexpr const char* kUserClass = "inetOrgPerson";
constexpr const char* kGroupClass = "vornGroup";
constexpr const char* kPlistAttribute = "vornXMLPlist";
// The change stamp: the CSN where the server keeps one (replicated with the
// entry), else the modification time.
constexpr const char* kCsnAttribute = "entryCSN";
constexpr const char* kModifyTimeAttribute = "modifyTimestamp";

// Users are named by uid and groups by cn, both in the search filter and in a new record's
// attributes.
const char* nameAttribute(RecordType type) {
  return type == RecordType::kUsers ? "uid" : "cn";
}

// The LDAP attribute that holds `attribute` in a record of `type`.
const char* ldapAttribute(RecordType type, Attribute attribute) {
  // The same Attribute maps to different LDAP attributes by type: the full name is cn for a user
  // but displayName for a group, because a group's cn is its record name.
  switch (attribute) {
    case Attribute::kRecordName:
      return nameAttribute(type);
    case Attribute::kFullName:
      return type == RecordType::kUsers ? "cn" : "displayName";
    case Attribute::kXMLPlist:
      return kPlistAttribute;
    case Attribute::kChangeStamp:
      return kCsnAttribute;
  }
  // An Attribute value outside the cases above maps to the plist attribute.
  return kPlistAttribute;
}

// The attribute list of a search that fetches `attribute`, null-terminated.
std::vector<const char*> searchAttributes(RecordType type, Attribute attribute) {
  // A change stamp asks for both attributes because which one the server keeps is only known from
  // the reply; readEntry prefers the CSN.
  if (attribute == Attribute::kChangeStamp) return {kCsnAttribute, kModifyTimeAttribute, nullptr};
  return {ldapAttribute(type, attribute), nullptr};
}

// LDAP attribute names are case-insensitive, so "CN" and "cn" both match. kRecordName is tried
// first, so a group's cn resolves to the record name and readEntry skips it.
std::optional<Attribute> attributeFor(RecordType type, const berval& name) {
  const std::string text(name.bv_val, name.bv_len);
  for (Attribute a : {Attribute::kRecordName, Attribute::kFullName, Attribute::kXMLPlist,
                      Attribute::kChangeStamp}) {
    if (::strcasecmp(text.c_str(), ldapAttribute(type, a)) == 0) return a;
  }
  return std::nullopt;
}

// The entry's values, as views into the message (no copy: a configuration
// may be megabytes long).
bool readEntry(LDAP* ld, LDAPMessage* entry, RecordType type, ValueViews* out) {
  BerElement* ber = nullptr;
  berval dn{0, nullptr};
  // Starts the BER walk over the entry, leaving `ber` positioned at its first attribute.
  if (ldap_get_dn_ber(ld, entry, &ber, &dn) != LDAP_SUCCESS) return false;
  berval attr{0, nullptr};
  BerVarray values = nullptr;
  bool ok = true;
  std::vector<std::string_view> modifyTimes;
  for (;;) {
    const int rc = ldap_get_attribute_ber(ld, entry, ber, &attr, &values);
    if (rc != LDAP_SUCCESS) {
      ok = false;
      break;
    }
    // A null attribute name marks the end of the entry's attributes.
    if (attr.bv_val == nullptr) break;
    const std::optional<Attribute> a = attributeFor(type, attr);
    // The length check stops a prefix such as "modify" from matching, since strncasecmp only
    // compares bv_len characters.
    const bool modifyTime =
        ::strncasecmp(attr.bv_val, kModifyTimeAttribute, attr.bv_len) == 0 &&
        attr.bv_len == std::char_traits<char>::length(kModifyTimeAttribute);
    // The record name is the DN's; a second cn of a group is not its name.
    if (modifyTime || (a && *a != Attribute::kRecordName)) {
      auto& list = modifyTime ? modifyTimes : (*out)[*a];
      for (int i = 0; values != nullptr && values[i].bv_val != nullptr; ++i) {
        list.emplace_back(values[i].bv_val, values[i].bv_len);
      }
    }
    // Only the array is freed; the bytes its bervals pointed at stay in the message, which is what
    // the stored views refer to.
    ber_memfree(values);
    values = nullptr;
  }
  ber_memfree(values);
  // The second argument 0 leaves the buffer, which belongs to the message, in place.
  ber_free(ber, 0);
  // The modification time stands in only for a server that keeps no CSN.
  if (!modifyTimes.empty() && out->count(Attribute::kChangeStamp) == 0) {
    (*out)[Attribute::kChangeStamp] = std::move(modifyTimes);
  }
  // On a decoding failure `out` may already hold some attributes; callers discard it when this
  // returns false.
  return ok;
}

std::string entryDn(LDAP* ld, LDAPMessage* entry) {
  char* dn = ldap_get_dn(ld, entry);
  // A failed ldap_get_dn gives an empty DN, which no record name matches.
  std::string text = dn ? dn : "";
  ldap_memfree(dn);
  return text;
}

// LDAPMod arrays over caller-owned values.
class Modifications {
 public:
  // Values the caller keeps alive until the operation ends.
  void add(int op, const char* type, const std::vector<std::string>& values) {
    // Each add appends one berval list, terminated by nullptr, and one LDAPMod whose mod_bvalues
    // points at that list.
    auto& bvs = values_.emplace_back();
    for (const std::string& v : values) {
      // The bervals point at the strings' own bytes, so those strings must not change or die
      // before the operation returns. const_cast is needed only because the C API is not
      // const-correct.
      bvs.push_back(new berval{static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
    }
    bvs.push_back(nullptr);
    mods_.push_back(std::make_unique<LDAPMod>());
    LDAPMod& m = *mods_.back();
    // LDAP_MOD_BVALUES makes libldap read mod_bvalues (binary-safe, with lengths) rather than
    // NUL-terminated strings.
    m.mod_op = op | LDAP_MOD_BVALUES;
    m.mod_type = const_cast<char*>(type);
    m.mod_bvalues = bvs.data();
  }
  // Values kept here (small ones: classes, names).
  void add(int op, const char* type, std::vector<std::string>&& values) {
    // A std::list never moves its elements when one is added, so strings kept from earlier calls
    // stay where their bervals point.
    add(op, type, kept_.emplace_back(std::move(values)));
  }
  // Rebuilt on every call, so the same set can be sent twice, as createRecord does on its retry
  // after a base refresh.
  LDAPMod** get() {
    pointers_.clear();
    for (auto& m : mods_) pointers_.push_back(m.get());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }
  // Only the berval structs are freed; the bytes belong to the caller or to kept_.
  ~Modifications() {
    for (auto& list : values_) {
      for (berval* bv : list) delete bv;
    }
  }

 private:
  std::list<std::vector<std::string>> kept_;
  std::vector<std::vector<berval*>> values_;
  std::vector<std::unique_ptr<LDAPMod>> mods_;
  std::vector<LDAPMod*> pointers_;
};

// A record caches values per attribute. views_ is what callers read, and it points either into
// messages_ (fetched values) or into owned_ (values this process wrote).
class LdapRecord final : public DirectoryRecord {
 public:
  LdapRecord(std::shared_ptr<LdapConnection> connection, RecordType type, std::string dn,
             std::string name)
      : connection_(std::move(connection)),
        type_(type),
        dn_(std::move(dn)),
        name_(std::move(name)) {
    // The name is pinned to name_, which comes from the DN, and adopt never overwrites it.
    views_[Attribute::kRecordName] = {name_};
  }

  // Keeps `message` alive for views into it.
  void adopt(Message message, ValueViews views) {
    // The shared_ptr keeps the whole result message alive; records from one query share one
    // message.
    messages_.push_back(std::move(message));
    for (auto& [attribute, list] : views) {
      if (attribute != Attribute::kRecordName) views_[attribute] = std::move(list);
    }
  }
  void own(Attribute attribute, std::vector<std::string> values) {
    auto& stored = owned_[attribute];
    // The old strings are replaced first, then the views are rebuilt over the new ones, so no view
    // is left pointing at a freed string.
    stored = std::move(values);
    views_[attribute].assign(stored.begin(), stored.end());
  }
  // Attributes the query fetched but the entry lacks have no values.
  void fetched(Attribute attribute) { views_.try_emplace(attribute); }

  const std::string& dn() const { return dn_; }
  const std::shared_ptr<LdapConnection>& connection() const { return connection_; }

  RecordType recordType() const override { return type_; }
  const std::string& recordName() const override { return name_; }

  std::optional<std::vector<std::string_view>> valuesForAttribute(Attribute attribute,
                                                                  ErrorSlot* error) override {
    // Any cached entry, even an empty one, is answered without a server round trip.
    if (auto it = views_.find(attribute); it != views_.end()) return it->second;
    LdapConnection::Use use(*connection_);
    if (auto e = connection_->ready()) return failWithNothing(error, std::move(*e));
    LDAP* ld = connection_->handle();
    std::vector<const char*> attrs = searchAttributes(type_, attribute);
    LDAPMessage* result = nullptr;
    timeval timeout{kLdapOperationTimeoutSeconds, 0};
    // A base-scope search of the record's own DN with a size limit of 1: at most one entry comes
    // back.
    const int rc =
        ldap_search_ext_s(ld, dn_.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                          const_cast<char**>(attrs.data()), 0, nullptr, nullptr, &timeout, 1,
                          &result);
    // The message is owned from here on, so it is freed on every return path below, or kept by
    // adopt.
    Message message(result, ldap_msgfree);
    if (rc != LDAP_SUCCESS) return failWithNothing(error, connection_->error(rc));
    LDAPMessage* entry = ldap_first_entry(ld, result);
    ValueViews views;
    // A successful search that yields no entry is reported as noSuchObject.
    if (entry == nullptr) return failWithNothing(error, directoryError(LDAP_NO_SUCH_OBJECT));
    if (!readEntry(ld, entry, type_, &views))
      return failWithNothing(error, connection_->error(LDAP_DECODING_ERROR));
    adopt(std::move(message), std::move(views));
    // Marks the attribute fetched even when the entry lacks it, so the next lookup hits the cache.
    fetched(attribute);
    return views_[attribute];
  }

  bool setValues(Attribute attribute, const std::vector<std::string>& values,
                 ErrorSlot* error) override {
    // The record name is the DN's naming value, so changing it would mean a rename, which is
    // refused.
    if (attribute == Attribute::kRecordName) {
      return failWithFalse(error,
                           directoryError(LDAP_NOT_SUPPORTED, "the record name cannot be changed"));
    }
    LdapConnection::Use use(*connection_);
    if (auto e = connection_->ready()) return failWithFalse(error, std::move(*e));
    // The plist holds the configuration, which may only travel over TLS where the transport rule
    // asks for it.
    if (attribute == Attribute::kXMLPlist) {
      if (auto e = connection_->protectSecrets()) return failWithFalse(error, std::move(*e));
    }
    Modifications mods;
    // REPLACE with an empty list removes every value of the attribute.
    mods.add(LDAP_MOD_REPLACE, ldapAttribute(type_, attribute), values);
    const int rc =
        ldap_modify_ext_s(connection_->handle(), dn_.c_str(), mods.get(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return failWithFalse(error, connection_->error(rc));
    // The cache is updated only after the server accepted the change.
    own(attribute, values);
    return true;
  }

  bool synchronize(ErrorSlot*) override { return true; }  // every change is stored at once

  bool changePassword(const std::optional<std::string>& oldPassword, const std::string& newPassword,
                      ErrorSlot* error) override {
    if (type_ != RecordType::kUsers) {
      return failWithFalse(error, directoryError(LDAP_NOT_SUPPORTED, "only users have passwords"));
    }
    // An empty new password would make the server generate one.
    if (newPassword.empty()) {
      return failWithFalse(error, directoryError(LDAP_PARAM_ERROR, "an empty password is refused"));
    }
    LdapConnection::Use use(*connection_);
    if (auto e = connection_->ready()) return failWithFalse(error, std::move(*e));
    if (auto e = connection_->protectSecrets()) return failWithFalse(error, std::move(*e));
    // C++17 std::string::data() is non-const, so the DN can go straight into the berval.
    berval user{static_cast<ber_len_t>(dn_.size()), dn_.data()};
    berval next{static_cast<ber_len_t>(newPassword.size()), const_cast<char*>(newPassword.data())};
    berval old{0, nullptr};
    // Without an old password, nullptr is passed and no old password is sent to the server.
    if (oldPassword)
      old = {static_cast<ber_len_t>(oldPassword->size()), const_cast<char*>(oldPassword->data())};
    berval generated{0, nullptr};
    const int rc = ldap_passwd_s(connection_->handle(), &user, oldPassword ? &old : nullptr, &next,
                                 &generated, nullptr, nullptr);
    // A generated password can only come back when none was supplied, which the empty check above
    // rules out; the buffer is freed either way.
    ber_memfree(generated.bv_val);
    if (rc != LDAP_SUCCESS) return failWithFalse(error, connection_->error(rc));
    return true;
  }

  bool addMemberRecord(const DirectoryRecord& member, ErrorSlot* error) override {
    // The member must be an LDAP record, so that its DN can be used; a record of any other kind
    // fails the cast.
    const auto* user = dynamic_cast<const LdapRecord*>(&member);
    if (type_ != RecordType::kGroups || user == nullptr || user->type_ != RecordType::kUsers) {
      return failWithFalse(error, directoryError(LDAP_PARAM_ERROR, "a group takes user records"));
    }
    LdapConnection::Use use(*connection_);
    if (auto e = connection_->ready()) return failWithFalse(error, std::move(*e));
    Modifications mods;
    // Membership is stored as the user's full DN in the group's member attribute.
    mods.add(LDAP_MOD_ADD, "member", {user->dn_});
    const int rc =
        ldap_modify_ext_s(connection_->handle(), dn_.c_str(), mods.get(), nullptr, nullptr);
    // Already a member: nothing to do.
    if (rc != LDAP_SUCCESS && rc != LDAP_TYPE_OR_VALUE_EXISTS) {
      return failWithFalse(error, connection_->error(rc));
    }
    return true;
  }

  bool deleteRecord(ErrorSlot* error) override {
    LdapConnection::Use use(*connection_);
    if (auto e = connection_->ready()) return failWithFalse(error, std::move(*e));
    // Deleting does not touch this object's cache; later reads still answer from views_ until the
    // object is destroyed.
    const int rc = ldap_delete_ext_s(connection_->handle(), dn_.c_str(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return failWithFalse(error, connection_->error(rc));
    return true;
  }

 private:
  std::shared_ptr<LdapConnection> connection_;
  RecordType type_;
  std::string dn_;  // as the server returned it, or as we built it
  std::string name_;
  std::vector<Message> messages_;
  std::map<Attribute, std::vector<std::string>> owned_;
  ValueViews views_;
};

class LdapNode final : public DirectoryNode {
 public:
  LdapNode(std::string nodeName, std::shared_ptr<LdapConnection> connection)
      : nodeName_(std::move(nodeName)), connection_(std::move(connection)) {}

  const std::string& nodeName() const override { return nodeName_; }

  bool setCredentials(std::string_view recordType, const std::string& recordName,
                      const std::string& password, ErrorSlot* error) override {
    // Only user records can bind, so any other record type is refused before the connection is
    // touched.
    if (recordType != kRecordTypeUsers) {
      setError(error, directoryError(LDAP_PARAM_ERROR, "credentials are those of a user"));
      return false;
    }
    LdapConnection::Use use(*connection_);
    if (auto e = connection_->setCredentials(recordName, password)) {
      setError(error, std::move(*e));
      return false;
    }
    return true;
  }

  std::optional<std::vector<std::unique_ptr<DirectoryRecord>>> queryRecords(
      RecordType type, const std::string& recordName, Attribute returnAttribute,
      std::size_t maxResults, ErrorSlot* error) override {
    LdapConnection::Use use(*connection_);
    if (auto e = connection_->ready()) {
      setError(error, std::move(*e));
      return std::nullopt;
    }
    LDAP* ld = connection_->handle();
    // For example, users named "admin" give "(&(objectClass=inetOrgPerson)(uid=admin))". The name
    // is escaped so that characters such as * or ( match literally.
    const std::string filter = std::string("(&(objectClass=") +
                               (type == RecordType::kUsers ? kUserClass : kGroupClass) + ")(" +
                               nameAttribute(type) + "=" + escapeFilterValue(recordName) + "))";
    std::vector<const char*> attrs = searchAttributes(type, returnAttribute);
    // The sizelimit is an int. Counts past INT_MAX become 0, which asks for no limit, and
    // maxResults 0 also means no limit.
    const int limit = maxResults > 0x7fffffff ? 0 : static_cast<int>(maxResults);
    Message message;
    auto search = [&] {
      LDAPMessage* result = nullptr;
      timeval timeout{kLdapOperationTimeoutSeconds, 0};
      // The container is computed inside the lambda because a base refresh between the two
      // searches changes it.
      const std::string container = connection_->container(type);
      const int rc = ldap_search_ext_s(ld, container.c_str(), LDAP_SCOPE_ONELEVEL, filter.c_str(),
                                       const_cast<char**>(attrs.data()), 0, nullptr, nullptr,
                                       &timeout, limit, &result);
      message.reset(result, ldap_msgfree);
      return rc;
    };
    int rc = search();
    // A missing container may mean a base the server no longer has.
    if (LdapConnection::wrongBaseExplains(rc) && connection_->refreshStaleBase()) {
      // The handle is fetched again, since the refresh works through the connection and may leave
      // it with another one.
      ld = connection_->handle();
      rc = search();
    }
    LDAPMessage* result = message.get();
    std::vector<std::unique_ptr<DirectoryRecord>> records;
    // A container the session may not see holds nothing it may read.
    if (rc == LDAP_NO_SUCH_OBJECT) return records;
    // When more entries match than the limit, for example six with maxResults 5, the query fails
    // instead of returning the first five.
    if (rc == LDAP_SIZELIMIT_EXCEEDED) {
      setError(error, directoryError(rc, "more records match; partial results are refused"));
      return std::nullopt;
    }
    if (rc != LDAP_SUCCESS) {
      setError(error, connection_->error(rc));
      return std::nullopt;
    }
    // All records built in this loop share `message`, so it is freed only when the last of them
    // dies.
    for (LDAPMessage* e = ldap_first_entry(ld, result); e != nullptr; e = ldap_next_entry(ld, e)) {
      const std::string dn = entryDn(ld, e);
      // The server matches names without regard to letter case; a record
      // name is exact, so an entry named in another case is not this one.
      const std::optional<std::string> name = firstRdnValue(dn);
      // firstRdnValue yields nullopt for a DN it cannot split; such an entry is skipped like any
      // other mismatch.
      if (!name || *name != recordName) continue;
      ValueViews views;
      if (!readEntry(ld, e, type, &views)) {
        setError(error, connection_->error(LDAP_DECODING_ERROR));
        return std::nullopt;
      }
      // The DN is kept as the server returned it, so later operations address exactly this entry.
      auto record = std::make_unique<LdapRecord>(connection_, type, dn, *name);
      record->adopt(message, std::move(views));
      // Marks the queried attribute fetched, so an entry without it reads as having no values
      // rather than triggering another search.
      record->fetched(returnAttribute);
      records.push_back(std::move(record));
    }
    return records;
  }

  std::unique_ptr<DirectoryRecord> createRecord(
      RecordType type, const std::string& recordName,
      const std::map<Attribute, std::vector<std::string>>& attributes, ErrorSlot* error) override {
    // Rejects both "" and names of spaces only, for example "   ", where find_first_not_of returns
    // npos.
    if (recordName.find_first_not_of(' ') == std::string::npos) {
      setError(error, directoryError(LDAP_INVALID_DN_SYNTAX, "empty record name"));
      return nullptr;
    }
    AttributeValues values;
    // The values are checked and converted before the connection is locked, so invalid input never
    // reaches the server.
    if (auto e = newRecordValues(type, recordName, attributes, &values)) {
      setError(error, std::move(*e));
      return nullptr;
    }
    LdapConnection::Use use(*connection_);
    if (auto e = connection_->ready()) {
      setError(error, std::move(*e));
      return nullptr;
    }
    if (auto e = connection_->protectSecrets()) {
      setError(error, std::move(*e));
      return nullptr;
    }
    Modifications mods;
    // The name list is kept alive until the add returns, because the const-reference add stores
    // pointers into it.
    const std::vector<std::string> name{recordName};
    if (type == RecordType::kUsers) {
      mods.add(LDAP_MOD_ADD, "objectClass", {kUserClass});
      mods.add(LDAP_MOD_ADD, "uid", name);
      // A user's sn gets the record name as well.
      mods.add(LDAP_MOD_ADD, "sn", name);
    } else {
      mods.add(LDAP_MOD_ADD, "objectClass", {kGroupClass});
      mods.add(LDAP_MOD_ADD, "cn", name);
    }
    // `values` outlives both add attempts, so these caller-owned bervals stay valid for the retry.
    for (const auto& [attribute, list] : values) {
      mods.add(LDAP_MOD_ADD, ldapAttribute(type, attribute), list);
    }
    std::string dn = connection_->recordDn(type, recordName);
    int rc = ldap_add_ext_s(connection_->handle(), dn.c_str(), mods.get(), nullptr, nullptr);
    if (LdapConnection::wrongBaseExplains(rc)) {
      // A missing container may mean a base the server no longer has.
      Error first = connection_->error(rc);
      if (!connection_->refreshStaleBase()) {
        setError(error, std::move(first));
        return nullptr;
      }
      // The DN is rebuilt under the refreshed base, and the same modifications are sent again.
      dn = connection_->recordDn(type, recordName);
      rc = ldap_add_ext_s(connection_->handle(), dn.c_str(), mods.get(), nullptr, nullptr);
    }
    if (rc != LDAP_SUCCESS) {
      setError(error, connection_->error(rc));
      return nullptr;
    }
    auto record = std::make_unique<LdapRecord>(connection_, type, dn, recordName);
    // The new record caches what it wrote, so reading those attributes back costs no search.
    for (auto& [attribute, list] : values) record->own(attribute, list);
    return record;
  }

  bool customCall(int code, ErrorSlot* error) override {
    if (code != kCustomCallClientAddCACerts) {
      setError(error, directoryError(LDAP_NOT_SUPPORTED, "no such custom call"));
      return false;
    }
    // Held while the certificates are fetched, which keeps SIGPIPE away and serializes this with
    // other use of the connection.
    LdapConnection::Use use(*connection_);
    std::vector<std::string> pems;
    std::optional<Error> e =
        fetchServerCaCertificates(connection_->address(), kLdapConnectTimeoutSeconds, &pems);
    // Trusting is attempted only when fetching succeeded; either failure is reported.
    if (!e) e = addTrustedCertificates(connection_->env(), pems);
    if (e) {
      setError(error, std::move(*e));
      return false;
    }
    return true;
  }

  std::optional<RecordChange> waitForRecordChange(RecordType type, const std::string& recordName,
                                                  const std::string* knownStamp,
                                                  double timeoutSeconds,
                                                  ErrorSlot* error) override {
    {
      // The Use lives only in this block. std::mutex is not recursive, so the lock must be
      // released before the fallback, whose calls to this node take it again.
      LdapConnection::Use use(*connection_);
      if (auto e = connection_->ready()) return failWithNothing(error, std::move(*e));
      bool unsupported = false;
      std::optional<RecordChange> result =
          waitForLdapEntryChange(*connection_, connection_->recordDn(type, recordName), knownStamp,
                                 timeoutSeconds, &unsupported, error);
      // Both a result and an error from the server are returned as they are; only `unsupported`
      // leads to polling.
      if (!unsupported) return result;
    }
    // A server with neither operation: its change stamp is polled.
    return DirectoryNode::waitForRecordChange(type, recordName, knownStamp, timeoutSeconds, error);
  }

 private:
  std::string nodeName_;
  std::shared_ptr<LdapConnection> connection_;
};

// The server's own local directory, as a node name inside a proxy session.
constexpr std::string_view kLocalNodeName = "/LDAPv3/ldapi://%2Fvar%2Frun%2Fldapi";

class LdapProxySession final : public DirectorySession {
 public:
  explicit LdapProxySession(std::shared_ptr<LdapConnection> connection)
      : connection_(std::move(connection)) {}

  std::unique_ptr<DirectoryNode> openNode(const std::string& nodeName,
                                          ErrorSlot* error) override {
    // A proxy session serves only the server's local node, addressed by this one fixed name.
    if (nodeName != kLocalNodeName) {
      setError(error, directoryError(LDAP_PARAM_ERROR, "not a node of this session"));
      return nullptr;
    }
    {
      LdapConnection::Use use(*connection_);
      // Checked at open, so a node handed out is one whose server answered with the session's
      // credentials.
      if (auto e = connection_->ready()) {
        setError(error, std::move(*e));
        return nullptr;
      }
    }
    return std::make_unique<LdapNode>(nodeName, connection_);
  }

 private:
  std::shared_ptr<LdapConnection> connection_;
};

}  // namespace

std::unique_ptr<DirectoryNode> openLdapNode(Env& env, const std::string& nodeName,
                                            ErrorSlot* error) {
  // The node name gives the scheme, host, port and URL.
  std::optional<NodeAddress> address = parseNodeName(nodeName);
  if (!address) {
    setError(error, directoryError(LDAP_PARAM_ERROR, "not a directory node name"));
    return nullptr;
  }
  // Opening connects, finds the search base (from the Env's cache, or the
  // root DSE) and, on ldapi, binds as the local superuser: a node that opens
  // is one whose server answered.
  const bool ldaps = address->scheme == LdapScheme::kLdaps;
  // Shared because the node and every record it yields use this one connection.
  auto connection = std::make_shared<LdapConnection>(env, *address);
  {
    LdapConnection::Use use(*connection);
    if (auto e = connection->ready()) {
      // An ldaps server whose certificate is not trusted yet still answers a
      // handshake that does not verify it. Its node opens, so that the
      // custom call can trust it; every other operation fails with the TLS
      // error until then, and nothing is read from or sent to it.
      std::vector<std::string> presented;
      // fetchServerCaCertificates returns an error when even the unverified handshake fails. Only
      // when it succeeds does an ldaps node open despite the error from ready().
      if (!ldaps || fetchServerCaCertificates(*address, kLdapConnectTimeoutSeconds, &presented)) {
        setError(error, std::move(*e));
        return nullptr;
      }
    }
  }
  return std::make_unique<LdapNode>(nodeName, std::move(connection));
}

std::unique_ptr<DirectorySession> openLdapProxySession(Env& env, const std::string& host,
                                                       int port, const std::string& userName,
                                                       const std::string& password,
                                                       ErrorSlot* error) {
  const HostKind kind = classifyHost(host);
  // Valid ports are 1 to 65535; 0 and negative values are refused along with invalid hosts.
  if (kind == HostKind::kInvalid || port <= 0 || port > 65535) {
    setError(error, directoryError(LDAP_PARAM_ERROR, "not a host name or address"));
    return nullptr;
  }
  NodeAddress address;
  address.scheme = LdapScheme::kLdap;
  address.host = host;
  address.port = port;
  address.url = "ldap://" + (kind == HostKind::kIPv6 ? "[" + host + "]" : host) + ":" +
                std::to_string(port);
  auto connection = std::make_shared<LdapConnection>(env, std::move(address));
  {
    LdapConnection::Use use(*connection);
    // The session binds at once as the given user, so wrong credentials fail here rather than at
    // openNode.
    if (auto e = connection->setCredentials(userName, password)) {
      setError(error, std::move(*e));
      return nullptr;
    }
  }
  return std::make_unique<LdapProxySession>(std::move(connection));
}

}  // namespace kolt
