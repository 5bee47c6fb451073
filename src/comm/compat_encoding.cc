/*
 * Converts dictionaries and arrays to and from a form that an XML property list can carry.
 * Strings, numbers, booleans, dates and data pass unchanged, and nested containers are converted
 * recursively. Any other value that supports keyed archiving is replaced by its archive as data. A
 * dictionary then records the archived keys as an archived set under kArchivedKeysMarker, and an
 * array appends [kArchivedIndexesMarker, archived index set] as its last element. Decoding reads
 * that marker, unarchives exactly the listed entries, recurses into the rest, and gives nothing at
 * the first entry that fails.
 */
#include "comm/compat_encoding.h"

#include "kolt/archivable.h"
#include "kolt/error.h"
#include "kolt/log.h"

namespace kolt {
namespace {

bool keptUnchanged(const Value& v) {
  return v.isString() || v.isNumber() || v.isBoolean() || v.isDate() || v.isData();
}

Value objectValue(std::shared_ptr<const ArchivableObject> object) {
  return Value(std::move(object));
}

// The archive of an archivable object, or nothing.
std::optional<Value> archived(const Value& v) {
  if (!supportsKeyedArchiving(v)) return std::nullopt;
  std::optional<std::string> bytes = keyedArchive(v);
  if (!bytes) return std::nullopt;
  return Value::data(std::move(*bytes));
}

bool looksLikeIndexMarker(const Value& v) {
  const Array* a = v.asArray();
  return a != nullptr && !a->empty() && a->front() == Value(kArchivedIndexesMarker);
}

std::optional<Value> unarchived(const Value& v) {
  const Data* d = v.asData();
  if (d == nullptr) return std::nullopt;
  return keyedUnarchive(d->bytes);
}

// Decodes a nested container in place; false when it cannot be decoded.
bool decodeNested(Value& v) {
  if (const Dictionary* d = v.asDictionary()) {
    std::optional<Dictionary> decoded = dictionaryWithPropertyListDictionary(*d);
    if (!decoded) return false;
    v = Value(std::move(*decoded));
  } else if (const Array* a = v.asArray()) {
    std::optional<Array> decoded = arrayWithPropertyListArray(*a);
    if (!decoded) return false;
    v = Value(std::move(*decoded));
  }
  return true;
}

}  // namespace

Dictionary propertyListDictionary(const Dictionary& dictionary) {
  Dictionary copy;
  std::vector<Value> archivedKeys;
  for (const auto& [key, value] : dictionary) {
    if (keptUnchanged(value)) {
      copy.set(key, value);
    } else if (const Dictionary* d = value.asDictionary()) {
      copy.set(key, Value(propertyListDictionary(*d)));
    } else if (const Array* a = value.asArray()) {
      copy.set(key, Value(propertyListArray(*a)));
    } else if (std::optional<Value> archive = archived(value)) {
      copy.set(key, std::move(*archive));
      archivedKeys.push_back(Value(key));
    } else {
      // The entry is left out of the copy, so the result may hold fewer keys than the input.
      log("Cannot make object %@ for key %@ property list compatible!", value, key);
    }
  }
  if (!archivedKeys.empty()) {
    copy.set(kArchivedKeysMarker, *archived(objectValue(SetObject::create(std::move(archivedKeys)))));
  }
  return copy;
}

Array propertyListArray(const Array& array) {
  Array copy;
  copy.reserve(array.size() + 1);
  std::vector<IndexRange> positions;
  for (const Value& element : array) {
    if (keptUnchanged(element)) {
      copy.push_back(element);
    } else if (const Dictionary* d = element.asDictionary()) {
      copy.push_back(Value(propertyListDictionary(*d)));
    } else if (const Array* a = element.asArray()) {
      copy.push_back(Value(propertyListArray(*a)));
    } else if (std::optional<Value> archive = archived(element)) {
      // The position is taken in the copy, not in the input. With [unencodable, archivable], the
      // first element is logged and dropped, so the archive is recorded at index 0.
      positions.push_back({copy.size(), 1});
      copy.push_back(std::move(*archive));
    } else {
      log("Cannot make object %@ property list compatible!", element);
    }
  }
  // An array whose last element already looks like the marker gets a marker too, even with an
  // empty index set. The decoder then strips only the added marker and keeps the original last
  // element, instead of taking it for the marker.
  if (!positions.empty() || (!copy.empty() && looksLikeIndexMarker(copy.back()))) {
    Value indexes = objectValue(IndexSetObject::create(std::move(positions)));
    copy.push_back(Value(Array{Value(kArchivedIndexesMarker), *archived(indexes)}));
  }
  return copy;
}

std::optional<std::string> _dataForDictionary1(const Dictionary& dictionary, bool retry) {
  // With retry the encoded form goes out at once: for a dictionary that XML
  // can carry it is the same document, and only it keeps an array that ends
  // in a marker look-alike from being misread at the far end.
  if (retry) return _dataForDictionary1(propertyListDictionary(dictionary), false);
  std::optional<Error> error;
  std::optional<std::string> xml = writeXmlPropertyList(Value(dictionary), &error);
  if (!xml) log("Failed to serialize transaction payload: %@", error->description().value_or(""));
  return xml;
}

std::optional<Dictionary> dictionaryWithPropertyListDictionary(const Dictionary& dictionary) {
  Dictionary copy = dictionary;
  std::shared_ptr<const ArchivableObject> keys;
  if (const Value* marker = copy.find(kArchivedKeysMarker)) {
    std::optional<Value> set = unarchived(*marker);
    // A marker that does not unarchive to a set fails the whole dictionary rather than being kept
    // as an ordinary entry.
    if (!set || set->asObjectOf<SetObject>() == nullptr) return std::nullopt;
    keys = set->objectRef();
    copy.erase(kArchivedKeysMarker);
  }
  const auto* keySet = static_cast<const SetObject*>(keys.get());
  for (auto& [key, value] : copy) {
    // A data value whose key is not listed stays data, so genuine data entries come back
    // unchanged.
    if (value.isData() && keySet != nullptr && keySet->contains(Value(key))) {
      std::optional<Value> object = unarchived(value);
      if (!object) return std::nullopt;
      value = std::move(*object);
    } else if (!decodeNested(value)) {
      return std::nullopt;
    }
  }
  return copy;
}

std::optional<Array> arrayWithPropertyListArray(const Array& array) {
  Array copy = array;
  std::shared_ptr<const ArchivableObject> positions;
  if (!copy.empty() && looksLikeIndexMarker(copy.back())) {
    const Array& marker = *copy.back().asArray();
    // A marker with other than two elements, or whose second element is not an archived index set,
    // fails the whole decode.
    std::optional<Value> set = marker.size() == 2 ? unarchived(marker[1]) : std::nullopt;
    if (!set || set->asObjectOf<IndexSetObject>() == nullptr) return std::nullopt;
    positions = set->objectRef();
    // The marker is removed before the loop, so the listed indexes line up with the elements as
    // they were encoded.
    copy.pop_back();
  }
  const auto* indexSet = static_cast<const IndexSetObject*>(positions.get());
  for (std::size_t i = 0; i < copy.size(); ++i) {
    Value& element = copy[i];
    if (element.isData() && indexSet != nullptr && indexSet->contains(i)) {
      std::optional<Value> object = unarchived(element);
      if (!object) return std::nullopt;
      element = std::move(*object);
    } else if (!decodeNested(element)) {
      return std::nullopt;
    }
  }
  return copy;
}

}  // namespace kolt
