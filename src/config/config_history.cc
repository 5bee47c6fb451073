// The configuration history: recording, listing, pruning, roll-back.
#include "config/config_history.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "config/generation.h"
#include "config/uuid_text.h"
#include "kolt/directory_records.h"
#include "kolt/env.h"
#include "kolt/log.h"

namespace kolt {
namespace {

// Prefix of each index record name, and of the index's full name.
constexpr const char* kHistoryPrefix = "com.orvat.vorn.hist.";

// The index as read: its record (null while none exists) and its contents.
struct Index {
  // Null until an index record exists; writeIndex creates the record and keeps it here, so later
  // writes update it instead of creating another.
  std::unique_ptr<DirectoryRecord> record;
  // Used only while no record exists; readIndex replaces it with the stored depth.
  std::int64_t depth = kDefaultConfigHistoryDepth;
  std::vector<SanConfigHistoryEntry> entries;  // oldest first
};

// The general reason given when no lower-level error explains a failure.
Error unreadable(const std::string& sanName) {
  return Error::posix(kPosixEINVAL, "The configuration history " +
                                        configHistoryIndexName(sanName) + " is unreadable");
}

// *ok tells a failed query (false) apart from no match (true with a null result); only the first
// match is returned.
std::unique_ptr<DirectoryRecord> findRecord(DirectoryNode& node, const std::string& name,
                                            Attribute attribute, bool* ok, ErrorSlot* error) {
  auto found = node.queryRecords(RecordType::kGroups, name, attribute, 1, error);
  *ok = found.has_value();
  if (!found || found->empty()) return nullptr;
  return std::move(found->front());
}

// The record's configuration attribute, parsed.
std::optional<Value> parsedValue(DirectoryRecord& record, ErrorSlot* error) {
  // A failed read of the attribute gives nothing, with the reason from the record; only the first
  // value is parsed.
  auto values = record.valuesForAttribute(Attribute::kXMLPlist, error);
  if (!values) return std::nullopt;
  if (values->empty()) return Value();  // an empty dictionary
  return parsePropertyList(values->front(), error);
}

std::optional<SanConfigHistoryEntry> entryFrom(const Value& v) {
  const std::string* revision = v.findString("revision");
  const Value* sequence = v.find("sequence");
  const Value* published = v.find("published");
  // Requires a revision that parses as a UUID, a signed integer sequence and a date; the revision
  // is kept as written, and a generation that is missing or not a signed integer is simply left
  // unset.
  if (revision == nullptr || !parseUUID(*revision) || sequence == nullptr ||
      !sequence->isInteger() || sequence->asInteger()->isUnsigned || published == nullptr ||
      !published->isDate()) {
    return std::nullopt;
  }
  SanConfigHistoryEntry entry{*revision, sequence->asInteger()->bits,
                              published->asDate()->seconds, std::nullopt};
  if (const Value* g = v.find("generation"); g && g->isInteger() && !g->asInteger()->isUnsigned) {
    entry.generation = g->asInteger()->bits;
  }
  return entry;
}

// Gives nothing on a failed query, unreadable text or a bad entry; gives an Index with a null
// record and the default depth when no record exists; otherwise gives the stored depth and
// entries.
std::optional<Index> readIndex(DirectoryNode& node, const std::string& sanName,
                               ErrorSlot* error) {
  Index index;
  bool ok = false;
  index.record = findRecord(node, configHistoryIndexName(sanName), Attribute::kXMLPlist, &ok, error);
  if (!ok) return std::nullopt;
  if (!index.record) return index;
  ErrorSlot slot;
  std::optional<Value> value = parsedValue(*index.record, &slot);
  // Only a directory-domain error is passed on; a parse failure or an error from another domain
  // ends in the general unreadable error below.
  if (!value && slot && slot->domain() == kDirectoryErrorDomain) {
    setError(error, std::move(*slot));  // the read failed, not the text
    return std::nullopt;
  }
  const Value* depth = value ? value->find("depth") : nullptr;
  const Array* entries = value ? value->findArray("entries") : nullptr;
  // A depth outside 1..kMaxConfigHistoryDepth is rejected rather than clamped.
  if (depth == nullptr || !depth->isInteger() || depth->asInteger()->bits < 1 ||
      depth->asInteger()->bits > kMaxConfigHistoryDepth || entries == nullptr) {
    setError(error, unreadable(sanName));
    return std::nullopt;
  }
  index.depth = depth->asInteger()->bits;
  // One bad entry rejects the whole index, so no caller acts on a partial list.
  for (const Value& v : *entries) {
    std::optional<SanConfigHistoryEntry> entry = entryFrom(v);
    if (!entry) {
      setError(error, unreadable(sanName));
      return std::nullopt;
    }
    index.entries.push_back(std::move(*entry));
  }
  return index;
}

// Stores the index, creating its record the first time.
bool writeIndex(DirectoryNode& node, Index& index, const std::string& sanName, ErrorSlot* error) {
  Array entries;
  for (const SanConfigHistoryEntry& e : index.entries) {
    Value v = Value::dictionary();
    v.set("revision", e.revision);
    v.set("sequence", Value::integer(e.sequence));
    v.set("published", Value::date(e.published));
    if (e.generation) v.set("generation", Value::integer(*e.generation));
    entries.push_back(std::move(v));
  }
  Value value = Value::dictionary();
  value.set("depth", Value::integer(index.depth));
  value.set("entries", Value(std::move(entries)));
  std::optional<std::string> xml = writeXmlPropertyList(value, error);
  if (!xml) return false;
  // An existing record is updated and then synchronized; if setValues fails, synchronize is
  // skipped.
  if (index.record) {
    return index.record->setValues(Attribute::kXMLPlist, {std::move(*xml)}, error) &&
           index.record->synchronize(error);
  }
  // The record name uses the SAN's LDAP form of the name, while the full name uses sanName as
  // given.
  index.record = node.createRecord(RecordType::kGroups, configHistoryIndexName(sanName),
                                   {{Attribute::kXMLPlist, {std::move(*xml)}},
                                    {Attribute::kFullName, {kHistoryPrefix + sanName}}},
                                   error);
  return index.record && index.record->synchronize(error);
}

// Deletes the entry record of `revision`; one that is absent already is no
// failure.
bool deleteEntry(DirectoryNode& node, const std::string& sanName, const std::string& revision,
                 ErrorSlot* error) {
  // A failed query is a failure; a query that finds nothing counts as success.
  bool ok = false;
  std::unique_ptr<DirectoryRecord> record = findRecord(
      node, configHistoryEntryName(sanName, revision), Attribute::kRecordName, &ok, error);
  if (!ok) return false;
  return !record || record->deleteRecord(error);
}

// Takes the entries beyond the depth out of the index (oldest first).
std::vector<SanConfigHistoryEntry> takeExcess(Index& index) {
  if (index.entries.size() <= static_cast<std::size_t>(index.depth)) return {};
  // With depth 3 and five entries, cut is at position 2: entries 0 and 1 are returned as excess
  // and entries 2 to 4 stay.
  const auto cut = index.entries.end() - index.depth;
  std::vector<SanConfigHistoryEntry> excess(index.entries.begin(), cut);
  index.entries.erase(index.entries.begin(), cut);
  return excess;
}

// Deletes the records of entries the stored index no longer lists. Those
// whose record could not be deleted go back into the index beyond the depth
// (never listed), so that the next save drops them again.
bool dropEntries(DirectoryNode& node, Index& index, const std::string& sanName,
                 const std::vector<SanConfigHistoryEntry>& dropped, ErrorSlot* error) {
  std::vector<SanConfigHistoryEntry> kept;
  for (const SanConfigHistoryEntry& e : dropped) {
    ErrorSlot slot;
    if (!deleteEntry(node, sanName, e.revision, &slot)) {
      // Only the first failed deletion's reason goes to error, but every failed entry is
      // collected.
      if (kept.empty()) setError(error, slot ? std::move(*slot) : unreadable(sanName));
      kept.push_back(e);
    }
  }
  if (kept.empty()) return true;
  // The failed entries go in front of the listed ones; with depth 3 and one failure there are four
  // entries, and the next takeExcess cuts that one off again.
  kept.insert(kept.end(), index.entries.begin(), index.entries.end());
  index.entries = std::move(kept);
  ErrorSlot ignored;
  // A failed rewrite is only logged; the result is false either way once any deletion failed.
  if (!writeIndex(node, index, sanName, &ignored)) {
    log("Unable to list undeleted history entries of %s again: %@", sanName.c_str(), ignored);
  }
  return false;
}

// The configuration's XML without any "sharedSecret" (top level and
// globals), written in place: the configuration holds every volume and is
// not copied. The caller's value is whole again on return.
std::optional<std::string> xmlWithoutSecret(Value& configuration, ErrorSlot* error) {
  // The secrets are moved out and set back after the write whether or not it succeeded; the
  // top-level copy and the globals copy are handled separately.
  std::optional<Value> top, inGlobals;
  if (Value* s = configuration.find("sharedSecret")) {
    top = std::move(*s);
    configuration.erase("sharedSecret");
  }
  if (Value* globals = configuration.find("globals")) {
    if (Value* s = globals->find("sharedSecret")) {
      inGlobals = std::move(*s);
      globals->erase("sharedSecret");
    }
  }
  std::optional<std::string> xml = writeXmlPropertyList(configuration, error);
  if (top) configuration.set("sharedSecret", std::move(*top));
  // globals exists here, because its secret was taken from it above.
  if (inGlobals) configuration.find("globals")->set("sharedSecret", std::move(*inGlobals));
  return xml;
}

// Puts the index back as it was (`before`; removed when there was none) and
// deletes the entry of `revision`, after a later step of the save failed.
void withdraw(DirectoryNode& node, Index& index, const std::string& sanName,
              const std::string& revision, std::vector<SanConfigHistoryEntry> before,
              bool hadIndex) {
  // Failures here are only logged, because the save has already failed with its own error.
  ErrorSlot slot;
  index.entries = std::move(before);
  // While it stays listed its record stays too, so a listed entry can be
  // rolled back to.
  const bool unlisted = hadIndex ? writeIndex(node, index, sanName, &slot)
                                 : !index.record || index.record->deleteRecord(&slot);
  // The entry record is deleted only after it is unlisted; a failed unlisting skips the deletion.
  if (!unlisted || !deleteEntry(node, sanName, revision, &slot)) {
    log("Unable to withdraw the history entry of revision %s: %@", revision.c_str(), slot);
  }
}

}  // namespace

// Entry names add "@" and the revision to this name, so index name N gives entry name
// N@<revision>.
std::string configHistoryIndexName(const std::string& sanName) {
  return kHistoryPrefix + ldapSanNameForName(sanName);
}

std::string configHistoryEntryName(const std::string& sanName, const std::string& revision) {
  return configHistoryIndexName(sanName) + "@" + revision;
}

// Steps run in order: read the index, store a secret-free entry record, list it in the index while
// leaving out entries beyond the depth, save the configuration, then delete the left-out records;
// a failure up to the save undoes the earlier steps.
int saveConfigWithHistory(DirectoryNode& node, Value& configuration, const std::string* sanName,
                          ErrorSlot* error) {
  const Value* globals = configuration.find("globals");
  // An explicit sanName takes precedence over the one in globals.
  if (sanName == nullptr && globals != nullptr) sanName = globals->findString("sanName");
  const std::string* revision = globals ? globals->findString("revision") : nullptr;
  if (sanName == nullptr || sanName->empty() || revision == nullptr) {
    // Nothing to name the history by: the save fails or succeeds alone.
    return doCreateOrSaveConfig(node, configuration, sanName, /*create=*/false, error);
  }
  // Copies are taken because both strings may point into configuration, which is changed below.
  const std::string name = *sanName, published = *revision;
  ErrorSlot slot;
  std::optional<Index> index = readIndex(node, name, &slot);
  std::optional<std::string> xml;
  // A failed index read leaves xml and entry empty, so the branch below reports the read's error.
  if (index) xml = xmlWithoutSecret(configuration, &slot);
  std::unique_ptr<DirectoryRecord> entry;
  if (xml) {
    entry = node.createRecord(RecordType::kGroups, configHistoryEntryName(name, published),
                              {{Attribute::kXMLPlist, {std::move(*xml)}}}, &slot);
  }
  // An entry that was created but not synchronized is deleted again before returning 1.
  if (!entry || !entry->synchronize(&slot)) {
    ErrorSlot ignored;
    if (entry && !entry->deleteRecord(&ignored)) log("Unable to remove the history entry %@", ignored);
    setError(error, slot ? std::move(*slot) : unreadable(name));
    return 1;
  }
  // The sequence continues from the newest entry: a newest of 7 gives 8, and an empty index starts
  // at 1.
  const std::int64_t last = index->entries.empty() ? 0 : index->entries.back().sequence;
  SanConfigHistoryEntry added{published, last + 1, currentEnv().now(), std::nullopt};
  // globals exists here, because revision was read from it.
  if (const Value* g = configuration.find("globals")->find("generation");
      g && g->isInteger() && !g->asInteger()->isUnsigned) {
    added.generation = g->asInteger()->bits;
  }
  // One write of the index lists the new entry and leaves out those beyond
  // the depth; their records go only once the record is saved.
  const bool hadIndex = index->record != nullptr;
  // The earlier entries are kept so that withdraw can put the index back exactly.
  std::vector<SanConfigHistoryEntry> before = index->entries;
  index->entries.push_back(added);
  // The excess is taken out before the single write, so that one write both adds the new entry and
  // unlists the old ones.
  const std::vector<SanConfigHistoryEntry> dropped = takeExcess(*index);
  if (!writeIndex(node, *index, name, &slot)) {
    // Half a write (the value stored, its store failed) may have listed it.
    withdraw(node, *index, name, published, std::move(before), hadIndex);
    setError(error, slot ? std::move(*slot) : unreadable(name));
    return 1;
  }

  // The configuration is saved only after its revision is listed in the history.
  const int status = doCreateOrSaveConfig(node, configuration, &name, /*create=*/false, error);
  if (status != 0) {
    withdraw(node, *index, name, published, std::move(before), hadIndex);
    return status;
  }
  ErrorSlot pruneError;
  // A failed prune does not fail the save, which has already been stored.
  if (!dropEntries(node, *index, name, dropped, &pruneError)) {
    log("Unable to drop old history entries of %s (the next save tries again): %@", name.c_str(),
        pruneError);
  }
  return 0;
}

// Returns entries newest first, at most depth of them, so entries kept beyond the depth after a
// failed prune are not returned.
std::optional<std::vector<SanConfigHistoryEntry>> listConfigHistory(DirectoryNode& node,
                                                                    const std::string& sanName,
                                                                    ErrorSlot* error) {
  std::optional<Index> index = readIndex(node, sanName, error);
  if (!index) return std::nullopt;
  std::vector<SanConfigHistoryEntry> newest;
  for (auto it = index->entries.rbegin();
       it != index->entries.rend() && newest.size() < static_cast<std::size_t>(index->depth); ++it) {
    newest.push_back(*it);
  }
  return newest;
}

int rollbackConfigHistory(DirectoryNode& node, const std::string& sanName,
                          const std::string& revision, ErrorSlot* error,
                          std::string* newRevision) {
  const std::optional<UUIDBytes> bytes = parseUUID(revision);
  if (!bytes) {
    setError(error, Error::posix(kPosixEINVAL, "Not a revision: " + revision));
    return 1;
  }
  // The UUID is put into formatUUID's form before it is compared with the listed revisions and
  // used to name the record.
  const std::string wanted = formatUUID(*bytes);
  ErrorSlot slot;
  // The current configuration must exist before the history is read; without it and without a
  // reason, the error is kVornNoConfiguration.
  std::optional<Value> current = getVornConfig(node, &sanName, &slot);
  std::optional<std::vector<SanConfigHistoryEntry>> listed;
  if (current) listed = listConfigHistory(node, sanName, &slot);
  if (!listed) {
    setError(error, slot ? std::move(*slot) : Error::vorn(kVornNoConfiguration));
    return 1;
  }
  // Only revisions listed within the depth can be rolled back to; an unlisted entry record is not
  // used.
  const bool known = std::any_of(listed->begin(), listed->end(),
                                 [&](const SanConfigHistoryEntry& e) { return e.revision == wanted; });
  bool ok = known;
  std::unique_ptr<DirectoryRecord> record;
  if (known) {
    record = findRecord(node, configHistoryEntryName(sanName, wanted), Attribute::kXMLPlist, &ok,
                        &slot);
  }
  if (!ok || !record) {
    setError(error, slot ? std::move(*slot)
                         : Error::posix(kPosixENOENT, "The configuration history of " + sanName +
                                                          " holds no revision " + wanted));
    return 1;
  }
  std::optional<Value> chosen = parsedValue(*record, &slot);
  if (!chosen || !chosen->findDictionary("globals")) {
    setError(error, slot ? std::move(*slot) : unreadable(sanName));
    return 1;
  }
  Value& globals = *chosen->find("globals");
  const Value* currentGlobals = current->find("globals");
  const Value* uuid = currentGlobals ? currentGlobals->find("sanUUID") : nullptr;
  const Value* chosenUUID = globals.find("sanUUID");
  // When the current configuration has a sanUUID, the chosen one must carry an equal value;
  // without a current sanUUID, any is accepted.
  if (uuid != nullptr && (chosenUUID == nullptr || !(*chosenUUID == *uuid))) {
    setError(error, Error::vorn(kVornSanUuidMismatch));
    return 1;
  }
  // The entry holds no secret: the record's present one goes with it.
  const Value* secret = currentGlobals ? currentGlobals->find("sharedSecret") : nullptr;
  if (secret != nullptr) globals.set("sharedSecret", *secret);
  // A default Value is passed when the current configuration has no globals.
  takePresentGeneration(currentGlobals ? *currentGlobals : Value(), &globals);
  // The chosen contents are saved as a new revision, and the revision it received is read back
  // from chosen's globals afterwards.
  if (saveVornConfig(node, *chosen, &sanName, /*newRevision=*/true, error) != 0) return 1;
  if (newRevision != nullptr) *newRevision = *chosen->find("globals")->findString("revision");
  return 0;
}

int setConfigHistoryDepth(DirectoryNode& node, const std::string& sanName, int depth,
                          ErrorSlot* error) {
  if (depth < 1 || depth > kMaxConfigHistoryDepth) {
    setError(error, Error::posix(kPosixEINVAL, "The history depth must be 1 to " +
                                                   std::to_string(kMaxConfigHistoryDepth)));
    return 1;
  }
  ErrorSlot slot;
  bool ok = false;
  // The configuration record must exist; the index need not, and writeIndex then creates one with
  // this depth.
  const bool exists =
      findRecord(node, ldapSanConfNameForName(sanName), Attribute::kRecordName, &ok, &slot) !=
      nullptr;
  std::optional<Index> index;
  if (exists) index = readIndex(node, sanName, &slot);
  if (!ok || !exists || !index) {
    setError(error, slot ? std::move(*slot) : Error::vorn(kVornNoConfiguration));
    return 1;
  }
  index->depth = depth;
  // Lowering the depth prunes the oldest entries at once; raising it drops nothing, and entries
  // kept beyond the old depth become listed again.
  const std::vector<SanConfigHistoryEntry> dropped = takeExcess(*index);
  // The index is written before any deletion, so a failed deletion does not leave a listed entry
  // without its record.
  if (!writeIndex(node, *index, sanName, &slot) ||
      !dropEntries(node, *index, sanName, dropped, &slot)) {
    setError(error, slot ? std::move(*slot) : unreadable(sanName));
    return 1;
  }
  return 0;
}

bool removeConfigHistory(DirectoryNode& node, const std::string& sanName, ErrorSlot* error) {
  ErrorSlot slot;
  std::optional<Index> index = readIndex(node, sanName, &slot);
  // No index record means there is nothing to remove, which counts as success.
  if (index && !index->record) return true;
  bool all = index.has_value();
  if (index) {
    for (const SanConfigHistoryEntry& e : index->entries) {
      // Only the first failure's reason is kept; later deletions still run, but without an error
      // slot.
      if (!deleteEntry(node, sanName, e.revision, all ? &slot : nullptr)) all = false;
    }
    // The index goes last: while it stays, a second removal finds the rest.
    if (all && !index->record->deleteRecord(&slot)) all = false;
  }
  // An unreadable index also fails and leaves every record in place.
  if (!all) setError(error, slot ? std::move(*slot) : unreadable(sanName));
  return all;
}

}  // namespace kolt
