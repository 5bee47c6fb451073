// A keyed archive's object reference (a binary property list's UID object):
// the index of an object in the archive's "$objects". It appears only in the
// property lists that the keyed archiver writes and the unarchiver reads.
#ifndef KOLT_PLIST_ARCHIVE_UID_H
#define KOLT_PLIST_ARCHIVE_UID_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kolt/archivable.h"

namespace kolt::plist_internal {

class ArchiveUid final : public ArchivableObject {
 public:
  static Value value(std::uint64_t index) {
    std::shared_ptr<ArchiveUid> uid(new ArchiveUid());
    uid->index_ = index;
    return Value(std::shared_ptr<const ArchivableObject>(std::move(uid)));
  }
  std::uint64_t index() const { return index_; }

  const std::vector<std::string>& classChain() const override {
    static const std::vector<std::string> kChain{"KeyedArchiveUID"};
    return kChain;
  }
  bool equals(const ArchivableObject& other) const override {
    const auto* o = dynamic_cast<const ArchiveUid*>(&other);
    return o != nullptr && o->index_ == index_;
  }
  std::string description() const override {
    return "<UID " + std::to_string(index_) + ">";
  }

 private:
  ArchiveUid() = default;
  std::uint64_t index_ = 0;
};

}  // namespace kolt::plist_internal

#endif  // KOLT_PLIST_ARCHIVE_UID_H
