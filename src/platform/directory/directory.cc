#include "kolt/directory.h"

namespace kolt {

DirectoryRecord::~DirectoryRecord() = default;
DirectoryNode::~DirectoryNode() = default;
DirectorySession::~DirectorySession() = default;

}  // namespace kolt
